// Exports of include/mivoro/mivoro_node.h: the running node's state for a
// host program to show (registration, bound ports, pongs, refused orders),
// read from the client peer like the other exports (never during P2PInit or
// P2PClose).
#include <cstring>

#include "api/library_state.h"
#include "mivoro/mivoro_node.h"
#include "peer/client_peer.h"
#include "sync/sync_orders.h"

int32_t MIVORO_CALL mivoro_registration_state(void) {
  CClientPeer* peer = ClientPeer();
  return peer ? static_cast<int32_t>(peer->RegState()) : -1;
}

int32_t MIVORO_CALL mivoro_last_registration(MivoroRegistration* out) {
  CClientPeer* peer = ClientPeer();
  if (!peer || !out) return -1;
  const CClientPeer::RegistrationRecord r = peer->LastRegistration();
  std::memset(out, 0, sizeof *out);
  if (r.answers == 0) return 1;
  out->answers = r.answers;
  out->tracker_ip = r.tracker.GetIp();
  out->tracker_port = r.tracker.GetPort();
  out->public_udp_port = r.public_udp_port;
  out->public_ip = r.public_ip;
  out->private_ip = r.private_ip;
  out->private_udp_port = r.private_udp_port;
  out->keep_alive_ms = r.keep_alive_ms;
  out->client_id = r.client_id;
  return 0;
}

int32_t MIVORO_CALL mivoro_bound_port(int32_t kind) {
  CClientPeer* peer = ClientPeer();
  if (!peer) return -1;
  // Initialize leaves the bound ports in the peer's own record.
  const CPeerBase self = peer->Self();
  switch (kind) {
    case MIVORO_PORT_UDP: return self.GetPrivateUdpPort();
    case MIVORO_PORT_TCP: return self.GetPrivateTcpPort();
    default: return -1;
  }
}

int32_t MIVORO_CALL mivoro_pongs(MivoroPongs* out) {
  CClientPeer* peer = ClientPeer();
  if (!peer || !out) return -1;
  const CClientPeer::PongRecord r = peer->Pongs();
  std::memset(out, 0, sizeof *out);
  out->count = r.count;
  out->last_ip = r.last.GetIp();
  out->last_port = r.last.GetPort();
  out->last_tcp = r.last.IsTcp() ? 1 : 0;
  return 0;
}

namespace {
uint32_t OrderCode(const char* order) {
  if (std::strcmp(order, "sync") == 0) return MIVORO_ORDER_SYNC;
  if (std::strcmp(order, "deploy") == 0) return MIVORO_ORDER_DEPLOY;
  if (std::strcmp(order, "delete") == 0) return MIVORO_ORDER_DELETE;
  return 0;
}
}  // namespace

int32_t MIVORO_CALL mivoro_refused_orders(MivoroRefusedOrders* out) {
  CClientPeer* peer = ClientPeer();
  if (!peer || !out) return -1;
  std::memset(out, 0, sizeof *out);
  CSyncOrders* orders = peer->SyncOrders();
  if (!orders) return 0;  // no LAN orders taken: none refused
  const CSyncOrders::RefusedSenders r = orders->Refused();
  out->count = r.count;
  out->last_ip = r.last.GetIp();
  out->last_port = r.last.GetPort();
  out->last_tcp = r.last.IsTcp() ? 1 : 0;
  out->last_order = OrderCode(r.last_order);
  return 0;
}
