// Process-wide state shared by the exports.
//
// The client peer pointer is written only by P2PInit and the close body;
// the host does not call those concurrently with other exports, so the
// other exports read it without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class CClientPeer;

struct LibraryState {
  std::atomic<CClientPeer*> peer{nullptr};
  // Local address every listening socket binds to, from the debug marker.
  std::string lock_address;
  std::atomic<bool> console_open{false};
  std::atomic<bool> task_dump{false};
  std::atomic<uint32_t> last_task_dump{0};
};

LibraryState& Library();
inline CClientPeer* ClientPeer() { return Library().peer.load(std::memory_order_acquire); }
