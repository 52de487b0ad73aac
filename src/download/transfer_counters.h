// Process-wide totals of block data moving through this node: the payload
// bytes of data packets taken in by any download task and sent out by any
// download or share task. A host reads them to show what a node received
// and served over its whole run; per-game figures stay in StatisticsData.
//
// Threads: every function is safe from any thread. The totals are relaxed
// atomics (a reader may see a value a packet old); the table of recent
// receivers takes a small lock of its own.
#pragma once

#include <cstdint>

class CInetAddr;

// A data packet of `bytes` payload bytes was accounted as received.
void CountReceivedData(uint32_t bytes);
// A data packet of `bytes` payload bytes was handed to the network for `to`.
void CountServedData(uint32_t bytes, const CInetAddr& to);

uint64_t ReceivedDataTotal();
uint64_t ServedDataTotal();

// Distinct addresses (IPv4 address and port) sent data within the last
// `window_ms` milliseconds, counting at most kServedPeerSlots of them.
uint32_t RecentlyServedPeers(uint32_t window_ms);
constexpr uint32_t kServedPeerSlots = 64;
