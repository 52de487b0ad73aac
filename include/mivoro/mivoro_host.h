/*
 * Mivoro host statistics: process-wide transfer totals a host program can
 * show beside the per-task figures of mivoro.h, and what a stalled download
 * still lacks. The totals do not need P2PInit: before it, and after
 * P2PClose, they report what the process has moved so far (0 in a fresh
 * process).
 *
 * Threading: every function may be called from any thread at any time.
 */
#ifndef MIVORO_MIVORO_HOST_H
#define MIVORO_MIVORO_HOST_H

#include <stdint.h>

#include "mivoro/mivoro.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Payload bytes of block data packets this process has received and
 * accounted to a block in transfer, over every download task since the
 * process started. Packets refused on arrival (no such block in transfer,
 * not from a partner) are not counted; packets taken but found duplicate
 * or damaged later are. */
MIVORO_EXPORT uint64_t MIVORO_CALL mivoro_received_data_bytes(void);

/* Payload bytes of block data packets this process has handed to the
 * network for other nodes, over every download and shared game since the
 * process started. */
MIVORO_EXPORT uint64_t MIVORO_CALL mivoro_served_data_bytes(void);

/* Number of distinct nodes (address and port) this process has sent block
 * data to within the last window_ms milliseconds; at most 64. */
MIVORO_EXPORT uint32_t MIVORO_CALL mivoro_served_peer_count(uint32_t window_ms);

/* Blocks the download still lacks that none of its present partners holds,
 * going by the bitmaps the partners sent: blocks there is nobody to ask
 * for. A download whose progress has stopped while this is above 0 cannot
 * complete from the partners it has (the game may still come whole once
 * another node holding those blocks joins). Waits up to one second for the
 * task's own thread.
 * Returns the count; 0 for a complete download; -1 for a handle that is not
 * a task of the running library; -2 when it cannot be told now (no seed
 * yet, the task paused or stopped, or busy checking its directory). */
MIVORO_EXPORT int32_t MIVORO_CALL mivoro_unheld_block_count(MivoroTaskHandle handle);

#ifdef __cplusplus
}
#endif

#endif /* MIVORO_MIVORO_HOST_H */
