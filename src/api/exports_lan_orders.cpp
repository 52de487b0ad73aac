// Exports of the LAN orders: push (sync), deploy and delete on another
// machine of the network, and the machines this node takes such orders from.
#include "api/library_state.h"
#include "mivoro/mivoro.h"
#include "mivoro/mivoro_orders.h"
#include "peer/client_peer.h"
#include "sync/sync_orders.h"

namespace {

// Null while the library is not running (no client peer) or when the peer has no sync orders
// object; each export below then returns -1 without sending anything.
CSyncOrders* Orders() {
  CClientPeer* peer = ClientPeer();
  return peer ? peer->SyncOrders() : nullptr;
}

// Keeps only the low 16 bits, so 65546 (0x1000A) becomes 10 and -1 becomes 65535; no range check
// is made.
uint16_t PortOf(int32_t port) { return static_cast<uint16_t>(port & 0xFFFF); }

}  // namespace

int32_t MIVORO_CALL P2PSyncGameTo(const char* ip, int32_t port, uint32_t game,
                                  const unsigned char* game_id, const char* path, int32_t speed,
                                  int32_t key) {
  CSyncOrders* orders = Orders();
  if (!orders) return -1;
  // The signed speed is reinterpreted as unsigned, so a negative value arrives as a very large
  // rate.
  return orders->StartSyncGameTo(ip, PortOf(port), game, game_id, path,
                                 static_cast<uint32_t>(speed), key);
}

int32_t MIVORO_CALL P2PDeployGameTo(const char* ip, int32_t port, uint32_t game,
                                    const unsigned char* game_id, const char* url, int32_t key) {
  CSyncOrders* orders = Orders();
  if (!orders) return -1;
  return orders->StartDeployGameTo(ip, PortOf(port), game, game_id, url, key);
}

int32_t MIVORO_CALL P2PDeleteNodeGame(const char* ip, int32_t port, uint32_t game,
                                      const unsigned char* game_id, const char* path,
                                      int32_t key) {
  CSyncOrders* orders = Orders();
  if (!orders) return -1;
  return orders->SendDeleteOrder(ip, PortOf(port), game, game_id, path, key);
}

int32_t MIVORO_CALL mivoro_set_orderers(const char* list) {
  CSyncOrders* orders = Orders();
  // A null list is refused here, before the peer's orders object sees it.
  if (!orders || !list) return -1;
  return orders->SetTrustedOrderers(list);
}
