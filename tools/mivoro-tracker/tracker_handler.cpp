/*
 * Decodes one received packet by its type, applies it to the TrackerState and appends any encoded
 * answer to out. HandlePacket first checks the header length and, for the four answered request
 * types arriving over UDP, takes a slot in the per-address answer table; it then dispatches to one
 * On* method per type. Each On* method decodes the packet, derives the node's UDP endpoint with
 * NodeEndpoint and calls the matching TrackerState method. It counts the packet as handled only
 * when that call succeeds and any answer encodes. Packets that fail to decode are counted as
 * malformed and get no answer.
 */
#include "tracker_handler.h"

#include <random>

#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/storage_packets.h"
#include "protocol/tracker_packets.h"
#include "protocol/wire_io.h"

namespace tracker {
namespace {

// Encodes a packet built with header values; false when it does not encode.
bool EncodeTo(CPacketBase& packet, std::vector<uint8_t>* bytes) {
  // The buffer is sized by GetLength, then cut to the count Encode returns; on a negative count
  // the caller sends nothing.
  bytes->resize(packet.GetLength());
  int n = packet.Encode(bytes->data(), bytes->size());
  if (n < 0) return false;
  bytes->resize(static_cast<size_t>(n));
  return true;
}

// The node's UDP endpoint: the source itself for a datagram, the source
// address and the UDP port the packet reports for a TCP frame.
Endpoint NodeEndpoint(Endpoint source, bool tcp, uint16_t reportedUdpPort) {
  return tcp ? Endpoint{source.ip, reportedUdpPort} : source;
}

}  // namespace

TrackerHandler::TrackerHandler(TrackerState& state)
    : m_state(state), m_hashKey((uint64_t{std::random_device{}()} << 32) | std::random_device{}()) {}

bool TrackerHandler::TakeAnswer(uint32_t ip, uint64_t nowMs) {
  // The keyed multiply-and-shift spreads addresses over kAnswerSlots slots; two addresses that
  // land in one slot share it, and each arrival of the other address restarts the count.
  uint64_t h = (ip ^ m_hashKey) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  AnswerCount& slot = m_answers[(h ^ (m_hashKey >> 17)) % kAnswerSlots];
  const uint64_t second = nowMs / 1000;
  // A new second or a different address resets the slot. With answersPerAddress = 5, a sixth
  // answer at nowMs 12999 is refused, while one at 13000 starts second 13 at count 0 and is taken.
  if (slot.ip != ip || slot.second != second) slot = AnswerCount{ip, second, 0};
  if (slot.count >= m_state.Config().answersPerAddress) return false;
  ++slot.count;
  return true;
}

void TrackerHandler::HandlePacket(const uint8_t* data, size_t len, Endpoint source, bool tcp,
                                  uint64_t nowMs, std::vector<Outgoing>* out) {
  // The header length is checked before PeekType reads the type field from it.
  if (data == nullptr || len < TEE_PACKET_HEADER_LEN) {
    m_state.Refuse(Refusal::kMalformed);
    return;
  }
  const uint16_t type = CPacketBase::PeekType(data, len);
  const bool answered = type == TEE_PEER_REG_REQ || type == TEE_PEER_JOIN_REQ ||
                        type == TEE_PEER_JOIN_LEFT_REQ || type == TEE_PEER_JOIN_RIGHT_REQ;
  // Only UDP is limited. Keep-alives, speed reports and finished lists get no answer, and over TCP
  // the source is the connection's peer.
  if (answered && !tcp && !TakeAnswer(source.ip, nowMs)) {
    m_state.Refuse(Refusal::kAnswerRate);
    return;
  }
  switch (type) {
    case TEE_PEER_REG_REQ:
      return OnRegister(data, len, source, tcp, nowMs, out);
    case TEE_PEER_ALIVE_MSG:
      return OnKeepAlive(data, len, source, tcp, nowMs);
    case TEE_PEER_JOIN_REQ:
    case TEE_PEER_JOIN_LEFT_REQ:
    case TEE_PEER_JOIN_RIGHT_REQ:
      return OnJoin(data, len, source, tcp, nowMs, out);
    case TEE_NAT_TRANS_REQ:
      return OnNatRequest(data, len, source, tcp, nowMs, out);
    case TEE_PEER_REPORT_SEEPD:
      return OnSpeed(data, len, source, tcp, nowMs);
    case STORAGE_NETBAR_FINISHEDGAME_LIST:
      return OnFinishedGames(data, len, source, tcp, nowMs);
    default:
      m_state.Refuse(Refusal::kUnknownType);
      return;
  }
}

void TrackerHandler::OnRegister(const uint8_t* data, size_t len, Endpoint source, bool tcp,
                                uint64_t nowMs, std::vector<Outgoing>* out) {
  CRegPacket req;
  if (req.Decode(data, len) != 0) return m_state.Refuse(Refusal::kMalformed);
  const Endpoint seen = NodeEndpoint(source, tcp, req.GetPrivateUdpPort());
  // A zero port, whether from the datagram's source or from the private UDP port a TCP
  // registration reports, cannot name a node.
  if (seen.port == 0) return m_state.Refuse(Refusal::kMalformed);
  const TrackerNode* node = m_state.Register(seen, req.GetCode(), req.GetPrivateIp(),
                                             req.GetPrivateTcpPort(), req.GetPrivateUdpPort(),
                                             nowMs);
  // Refused beyond the node limits: no answer, so the node retries later
  // as it does with a tracker that is down.
  if (node == nullptr) return;
  const TrackerConfig& cfg = m_state.Config();
  CRegAckPacket ack(TEE_TASK_CLIENT_PEER, node->clientId, node->record.GetId(), seen.port,
                    cfg.keepAliveSeconds, cfg.minorVersion, cfg.buildVersion);
  Outgoing reply;
  if (!EncodeTo(ack, &reply.bytes)) return;
  // The packet counts as handled only once the answer has encoded, so a failed encode is neither
  // answered nor counted.
  m_state.CountHandled();
  out->push_back(std::move(reply));
}

void TrackerHandler::OnKeepAlive(const uint8_t* data, size_t len, Endpoint source, bool tcp,
                                 uint64_t nowMs) {
  CPeerKeepAlivePacket alive;
  if (alive.Decode(data, len) != 0) return m_state.Refuse(Refusal::kMalformed);
  const Endpoint seen = NodeEndpoint(source, tcp, alive.GetPeer().GetPublicUdpPort());
  // The packet counts as handled only when KeepAlive accepts it; a rejected keep-alive is neither
  // refused nor counted here.
  if (m_state.KeepAlive(seen, alive.GetPeer(), nowMs)) m_state.CountHandled();
}

void TrackerHandler::OnJoin(const uint8_t* data, size_t len, Endpoint source, bool tcp,
                            uint64_t nowMs, std::vector<Outgoing>* out) {
  CPeerJoinGamePacket join;
  if (join.Decode(data, len) != 0) return m_state.Refuse(Refusal::kMalformed);
  const Endpoint seen = NodeEndpoint(source, tcp, join.GetPeer().GetPublicUdpPort());
  std::vector<CPeerBase> peers;
  // When Join declines the request, nothing is sent and nothing is counted here; otherwise peers
  // holds the selected records.
  if (!m_state.Join(seen, join.GetType(), join.GetPeer(), join.GetGame(), nowMs, &peers)) return;
  // destTask 0x100 and the game's id route the answer to the node's
  // download task of that game.
  CPeerListPacket ack(TEE_PEER_JOIN_ACK, TEE_CODE_CLIENT, TEE_TASK_GAME, join.GetGame());
  for (const CPeerBase& peer : peers) ack.AddPeer(peer);
  Outgoing reply;
  if (!EncodeTo(ack, &reply.bytes)) return;
  m_state.CountHandled();
  out->push_back(std::move(reply));
}

void TrackerHandler::OnNatRequest(const uint8_t* data, size_t len, Endpoint source, bool tcp,
                                  uint64_t nowMs, std::vector<Outgoing>* out) {
  CNatTransReqPkt req;
  if (req.Decode(data, len) != 0) return m_state.Refuse(Refusal::kMalformed);
  const Endpoint seen = NodeEndpoint(source, tcp, req.GetRequesterPort());
  Endpoint target;
  Endpoint requester;
  // NatRelay gives both endpoints: target receives the command, and requester is the address
  // written into it.
  if (!m_state.NatRelay(seen, Endpoint{req.GetTargetIp(), req.GetTargetPort()}, nowMs, &target,
                        &requester)) {
    return;
  }
  // The command reaches the node's peer core whatever game it names.
  CNatTransCmdPkt cmd(TEE_TASK_GAME, CGameId(), requester.ip, requester.port);
  Outgoing relay;
  // The relay goes to target over UDP rather than back to the sender.
  relay.toSender = false;
  relay.to = target;
  if (!EncodeTo(cmd, &relay.bytes)) return;
  m_state.CountHandled();
  out->push_back(std::move(relay));
}

void TrackerHandler::OnSpeed(const uint8_t* data, size_t len, Endpoint source, bool tcp,
                             uint64_t nowMs) {
  CPeerSpeedPacket speed;
  if (speed.Decode(data, len) != 0) return m_state.Refuse(Refusal::kMalformed);
  const Endpoint seen = NodeEndpoint(source, tcp, speed.GetPeer().GetPublicUdpPort());
  SpeedReport report;
  report.game = speed.GetGame();
  report.taskState = speed.GetTaskState();
  report.rate1 = speed.GetRate1();
  report.rate2 = speed.GetRate2();
  report.totalSize = speed.GetTotalSize();
  report.doneSize = speed.GetDoneSize();
  if (m_state.ReportSpeed(seen, report, nowMs)) m_state.CountHandled();
}

void TrackerHandler::OnFinishedGames(const uint8_t* data, size_t len, Endpoint source, bool tcp,
                                     uint64_t nowMs) {
  CSeedListPacket list;
  if (list.Decode(data, len) != 0) return m_state.Refuse(Refusal::kMalformed);
  // The header's game-id field carries the sender's LAN address: bytes 6
  // and 7 are its private UDP port.
  const Endpoint seen = NodeEndpoint(source, tcp, LoadBe16(list.GetGameId().Data() + 6));
  // Only an accepted list counts as handled; no answer is sent either way.
  if (m_state.FinishedGames(seen, list.Entries(), nowMs)) m_state.CountHandled();
}

}  // namespace tracker
