#include "download/transfer_counters.h"

#include <array>
#include <atomic>
#include <mutex>

#include "base/inet_addr.h"
#include "runtime/tee_time.h"

namespace {

std::atomic<uint64_t> g_received{0};
std::atomic<uint64_t> g_served{0};

// The receivers of the most recent data, each with the tick of its last
// packet. A full table forgets its oldest entry: a node serving more
// receivers than slots at once shows the slot count.
struct RecentReceiver {
  uint64_t key = 0;  // address << 16 | port; 0 marks a free slot
  uint32_t last_ms = 0;
};
std::mutex g_recent_lock;
std::array<RecentReceiver, kServedPeerSlots> g_recent;

uint64_t KeyOf(const CInetAddr& to) {
  return (uint64_t{to.GetIp()} << 16 | to.GetPort()) + 1;  // never 0
}

}  // namespace

void CountReceivedData(uint32_t bytes) { g_received.fetch_add(bytes, std::memory_order_relaxed); }

void CountServedData(uint32_t bytes, const CInetAddr& to) {
  g_served.fetch_add(bytes, std::memory_order_relaxed);
  const uint64_t key = KeyOf(to);
  const uint32_t now = tee_get_tick();
  std::lock_guard<std::mutex> guard(g_recent_lock);
  RecentReceiver* oldest = &g_recent[0];
  for (RecentReceiver& r : g_recent) {
    if (r.key == key) {
      r.last_ms = now;
      return;
    }
    // Free slots first, then the one silent longest (tick differences
    // survive the tick's wrap).
    if (oldest->key != 0 && (r.key == 0 || now - r.last_ms > now - oldest->last_ms)) oldest = &r;
  }
  *oldest = RecentReceiver{key, now};
}

uint64_t ReceivedDataTotal() { return g_received.load(std::memory_order_relaxed); }

uint64_t ServedDataTotal() { return g_served.load(std::memory_order_relaxed); }

uint32_t RecentlyServedPeers(uint32_t window_ms) {
  const uint32_t now = tee_get_tick();
  uint32_t count = 0;
  std::lock_guard<std::mutex> guard(g_recent_lock);
  for (const RecentReceiver& r : g_recent) {
    if (r.key != 0 && now - r.last_ms <= window_ms) ++count;
  }
  return count;
}
