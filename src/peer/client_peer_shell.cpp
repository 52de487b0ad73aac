// What the debug shell asks of the client peer: a fresh registration, test
// packets (registration, ping, NAT traversal, remote console) and the check
// of who may switch this node's console from the network.
#include "net/transmitter.h"
#include "peer/client_peer.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"

namespace {

constexpr uint32_t kLoopbackIp = 0x7F000001;  // 127.0.0.1

}  // namespace

void CClientPeer::ResetRegistration() {
  SetRegState(kRegNone);
  schedule_.Reset();
}

int CClientPeer::SendRegisterTo(const CInetAddr& target) {
  if (!Transmitter()) return -1;
  Send(MakeRegPacket(CTransmitter::GetLocalhostIpAddr()),
       CInetAddr(target.GetIp(), target.GetPort(), false), kPortUdp);
  return 0;
}

int CClientPeer::SendPingTo(const CInetAddr& target) {
  if (!Transmitter()) return -1;
  auto* ping = new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), kPingProbeValue, 0,
                                       0, Self());
  Send(ping, CInetAddr(target.GetIp(), target.GetPort(), false), kPortUdp);
  return 0;
}

int CClientPeer::SendNatRequestFor(const CInetAddr& target) {
  if (!Transmitter()) return -1;
  CInetAddr tracker = NextTracker();
  if (tracker.GetIp() == 0 || tracker.GetPort() == 0) return -1;
  CPeerBase self = Self();
  auto* request = new CNatTransReqPkt(self.GetPublicIp(), self.GetPublicUdpPort(), target.GetIp(),
                                      target.GetPort());
  Send(request, CInetAddr(tracker.GetIp(), tracker.GetPort(), false), kPortUdp);
  return 0;
}

int CClientPeer::SendOpenConsoleTo(const CInetAddr& target) {
  if (!Transmitter()) return -1;
  auto* packet = new CPacketBase(TEE_PACKET_HEADER_LEN, TEE_CODE_CLIENT, TEE_PEER_OPEN_CONSOL,
                                 TEE_TASK_CLIENT_PEER);
  Send(packet, CInetAddr(target.GetIp(), target.GetPort(), false), kPortUdp);
  return 0;
}

bool CClientPeer::MayToggleConsole(const CInetAddr& source) const {
  // The console runs commands typed on this machine's standard input; a
  // packet that switches it on is a remote control switch, so it is taken
  // only from this machine or from a tracker this node registered with.
  return source.GetIp() == kLoopbackIp || IsTracker(source);
}
