// Exports of include/mivoro/mivoro_host.h: process-wide transfer totals for
// host programs. They read counters that live outside the client peer, so
// they answer with or without a running library.
#include "download/transfer_counters.h"
#include "mivoro/mivoro_host.h"

uint64_t MIVORO_CALL mivoro_received_data_bytes(void) { return ReceivedDataTotal(); }

uint64_t MIVORO_CALL mivoro_served_data_bytes(void) { return ServedDataTotal(); }

uint32_t MIVORO_CALL mivoro_served_peer_count(uint32_t window_ms) {
  return RecentlyServedPeers(window_ms);
}
