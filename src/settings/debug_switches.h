// Switches and values the debug shell sets: print switches and a few
// scheduling values that the download engine, the LAN sync code and the
// callback log read. The received- and sent-packet print filters live with
// the transport (net/packet_trace.h); the task dump switch in LibraryState.
//
// Inline variables, so any subsystem can read them without linking the
// host interface. Thread safety: any thread may read or change them; each is
// a single atomic word and a reader may see a change a little late.
#pragma once

#include <atomic>
#include <cstdint>

// "show_syncto_info": print the progress of LAN sync transfers.
inline std::atomic<bool> g_show_syncto_info{false};
// "show_push": log the pushing of piece requests in the slots.
inline std::atomic<bool> g_show_push{false};
// "show_delay": report response delays (scheduler, game buffer manager).
inline std::atomic<bool> g_show_delay{false};
// "use_bc": let the scheduler request blocks from "BC" members.
inline std::atomic<bool> use_bc{true};
// "use_peer": let the scheduler request blocks from ordinary peers.
inline std::atomic<bool> use_peer{true};
// "show_sch": the game number whose scheduler prints its decisions.
inline std::atomic<uint32_t> g_show_sch_game{1};
// "slot_timeout": a partner's slot time-out grows only while below this.
constexpr uint32_t kDefaultSlotTimeoutLimitMs = 2500;
inline std::atomic<uint32_t> g_slot_timeout_limit_ms{kDefaultSlotTimeoutLimitMs};
// "fast": a flag nothing else reads yet.
inline std::atomic<bool> g_fast{false};
// "hit_ip": the message filter address (host byte order; 0 any address),
// its port always 0. Nothing else reads it yet.
inline std::atomic<uint32_t> g_hit_ip{0};
