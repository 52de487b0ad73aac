/*
 * Mivoro LAN pull with the host's own limits: P2PSyncGameFrom of mivoro.h
 * with a rate limit, and the text of its result.
 *
 * Threading: as P2PSyncGameFrom, the whole pull runs on the calling thread,
 * which also receives the pull's events (MIVORO_CMD_GAME_SYNC_HASHING,
 * MIVORO_CMD_GAME_SYNC_STATE, MIVORO_CMD_GAME_BLOCK_ERROR) through the
 * callback given to P2PInit; answering -1 to one of them cancels the pull.
 */
#ifndef MIVORO_MIVORO_PULL_H
#define MIVORO_MIVORO_PULL_H

#include <stdint.h>

#include "mivoro/mivoro.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Brings the directory `dir` up to date with the game version `game_id`
 * (20 bytes) of game number `game`, served by the node at host:port (its TCP
 * port, the UDP port + 10), fetching only the blocks that differ, at most
 * `rate` bytes per second (0: no limit). Files are replaced whole, never
 * left half-written; the seed file ".mivoro_seed_info" is written last.
 *
 * Returns 0 when the directory equals the game; otherwise the pull's error
 * code (-1 cannot connect, -2 a block the server could not give or that was
 * not asked for, -6 unknown host, -8 socket error, -9 time-out, -10/-11 no
 * seed, -16/-17/-21..-27 local file errors, -18 a seed that is not the game
 * asked for, -20 out of memory, -28 cancelled, -30 a block failing its hash)
 * or -4 when the library is not running or an argument is null. When
 * `error_text` is given (size > 0) it receives the error text in UTF-8,
 * zero-terminated and cut to fit; empty on success. */
MIVORO_EXPORT int32_t MIVORO_CALL mivoro_sync_game_from(const char* host, int32_t port,
                                                        uint32_t game,
                                                        const unsigned char* game_id,
                                                        const char* dir, uint32_t rate,
                                                        int32_t key, char* error_text,
                                                        int32_t error_size);

#ifdef __cplusplus
}
#endif

#endif /* MIVORO_MIVORO_PULL_H */
