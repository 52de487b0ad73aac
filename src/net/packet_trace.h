// The packet print filters of the debug shell ("show_netpack_recv",
// "show_netpack_sent"): 0 off, 1 every address, any other value one IPv4
// address in host byte order. Read on every packet, so they are atomics.
//
// Thread safety: any thread may read or set them.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint32_t> g_nRecvPacketFilter;
extern std::atomic<uint32_t> g_nSentPacketFilter;

// True when a filter value selects the address (host byte order).
inline bool PacketFilterMatches(uint32_t filter, uint32_t ipHost) {
  return filter != 0 && (filter == 1 || filter == ipHost);
}
inline bool RecvTraceOn(uint32_t ipHost) {
  return PacketFilterMatches(g_nRecvPacketFilter.load(std::memory_order_relaxed), ipHost);
}
inline bool SentTraceOn(uint32_t ipHost) {
  return PacketFilterMatches(g_nSentPacketFilter.load(std::memory_order_relaxed), ipHost);
}
