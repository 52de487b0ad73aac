/*
 * Mivoro LAN orders: the machines whose push (sync), deploy and delete
 * orders this node carries out.
 *
 * Such an order makes a node overwrite or delete a directory, or download a
 * game, so a node obeys only the orderers it trusts: by default this machine
 * alone (127.0.0.1), or the list in Config.ini (next to the host program,
 * or where an installed one keeps its files: README, "Installing"), section
 * [Sync], key Orderers. A site puts its server PC's address there.
 * An order from any other address is answered with the order's error result
 * (MIVORO_CMD_SYNC_TO_NORMAL_ERR, MIVORO_CMD_GAME_DEPLOY_ERR or
 * MIVORO_CMD_GAME_DELETE_ERR on the orderer) and named in the system log.
 *
 * Threading: any host thread, while the library runs.
 */
#ifndef MIVORO_MIVORO_ORDERS_H
#define MIVORO_MIVORO_ORDERS_H

#include <stdint.h>

#include "mivoro/mivoro.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the trusted orderers with `list`: IPv4 addresses and CIDR ranges
 * separated by commas or spaces, "192.168.1.10, 10.1.0.0/16"; an empty list
 * trusts nobody. Returns 0, or -1 when the library is not running, `list`
 * is null or an entry is neither an address nor a range (the list in force
 * then stays). */
MIVORO_EXPORT int32_t MIVORO_CALL mivoro_set_orderers(const char* list);

#ifdef __cplusplus
}
#endif

#endif /* MIVORO_MIVORO_ORDERS_H */
