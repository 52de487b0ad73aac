// Packets in, answers out: the tracker's handler fed with bytes encoded by
// the protocol classes a node uses, and with truncated and corrupted ones.
#include "tracker_handler.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/storage_packets.h"
#include "protocol/tracker_packets.h"

namespace tracker {
namespace {

constexpr uint32_t kNodeA = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kNodeB = 0x0A000002;  // 10.0.0.2

// Sizes the buffer by the packet's own GetLength and checks that Encode wrote exactly that many
// bytes, so each test feeds the full wire form the protocol class produces.
std::vector<uint8_t> Bytes(CPacketBase& packet) {
  std::vector<uint8_t> out(packet.GetLength());
  int n = packet.Encode(out.data(), out.size());
  EXPECT_EQ(n, static_cast<int>(out.size())) << packet.ClassName();
  return out;
}

// Byte i of the id is tag*3+i, cut to eight bits: equal tags give equal ids and different small
// tags give different ones. For example, Game(1) begins 3, 4, 5.
CGameId Game(uint8_t tag) {
  uint8_t bytes[CGameId::kSize];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(tag * 3 + i);
  return CGameId(bytes);
}

class TrackerHandlerTest : public ::testing::Test {
 protected:
  // The members are built in the order they are declared, so state exists before handler is built
  // from it. Swapping the two declarations would hand the handler an unbuilt state.
  TrackerHandlerTest() : state(MakeConfig()), handler(state) {}
  static TrackerConfig MakeConfig() {
    TrackerConfig c;
    c.keepAliveSeconds = 20;
    c.isp = 3;
    // The first registration is answered with this base plus one. For (2<<32)+4 that is (2<<32)+5,
    // which the ack reports as Param0 5 and Param1 2.
    c.clientIdBase = (uint64_t{2} << 32) + 4;
    return c;
  }

  // Defaults to UDP at time 0. It returns only what HandlePacket appended to out for this one
  // packet.
  std::vector<Outgoing> Feed(const std::vector<uint8_t>& bytes, Endpoint from, bool tcp = false,
                             uint64_t now = 0) {
    std::vector<Outgoing> out;
    handler.HandlePacket(bytes.data(), bytes.size(), from, tcp, now, &out);
    return out;
  }

  // Registers over UDP and returns the node's record as the tracker answered.
  CPeerBase Register(Endpoint from, uint32_t privateIp) {
    // The second port is the first plus ten. The returned record repeats those ports with the
    // public UDP port from the ack, so later join and keep-alive packets carry the record the
    // tracker holds.
    CRegPacket reg(1, CGameId(), privateIp, static_cast<uint16_t>(from.port + 10), from.port);
    auto out = Feed(Bytes(reg), from);
    // EXPECT rather than ASSERT because the helper returns a value. If there is no answer,
    // out.at(0) throws instead of reading past the end.
    EXPECT_EQ(out.size(), 1u);
    CRegAckPacket ack;
    EXPECT_EQ(ack.Decode(out.at(0).bytes.data(), out.at(0).bytes.size()), 0);
    return CPeerBase(ack.GetId(), static_cast<uint16_t>(from.port + 10), ack.GetPublicUdpPort(),
                     static_cast<uint16_t>(from.port + 10), from.port);
  }

  TrackerState state;
  TrackerHandler handler;
};

TEST_F(TrackerHandlerTest, RegistrationIsAnsweredWithAddressPortIdAndInterval) {
  CRegPacket reg(1, CGameId(), 0xC0A80001, 7010, 7000);
  auto out = Feed(Bytes(reg), Endpoint{kNodeA, 40123});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].toSender);
  CRegAckPacket ack;
  ASSERT_EQ(ack.Decode(out[0].bytes.data(), out[0].bytes.size()), 0);
  EXPECT_EQ(ack.GetType(), TEE_PEER_REG_ACK);
  EXPECT_EQ(ack.GetLength(), 76u);
  EXPECT_NE(ack.GetDestTask(), TEE_TASK_GAME);
  EXPECT_EQ(ack.GetClientId(), (uint64_t{2} << 32) + 5);
  EXPECT_EQ(ack.GetParam0(), 5u);
  EXPECT_EQ(ack.GetParam1(), 2u);
  EXPECT_EQ(ack.GetId().publicIp, kNodeA);
  EXPECT_EQ(ack.GetId().privateIp, 0xC0A80001u);
  EXPECT_EQ(ack.GetId().isp, 3);
  EXPECT_EQ(ack.GetPublicUdpPort(), 40123);
  EXPECT_EQ(ack.GetMajorVersion(), 20);
}

TEST_F(TrackerHandlerTest, TcpRegistrationTakesTheReportedUdpPort) {
  CRegPacket reg(1, CGameId(), 0xC0A80001, 7010, 7000);
  // The tcp flag is set and the source port is 51515. The node is stored under the UDP port 7000
  // named in the packet, not under the connection's port.
  auto out = Feed(Bytes(reg), Endpoint{kNodeA, 51515}, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].toSender);
  CRegAckPacket ack;
  ASSERT_EQ(ack.Decode(out[0].bytes.data(), out[0].bytes.size()), 0);
  EXPECT_EQ(ack.GetPublicUdpPort(), 7000);
  EXPECT_NE(state.FindNode(Endpoint{kNodeA, 7000}), nullptr);
  EXPECT_EQ(state.FindNode(Endpoint{kNodeA, 51515}), nullptr);
}

TEST_F(TrackerHandlerTest, JoinIsAnsweredWithThePeersOfThatGameForTheGameTask) {
  const Endpoint a{kNodeA, 7000}, b{kNodeB, 7000};
  CPeerBase ra = Register(a, 0xC0A80001);
  CPeerBase rb = Register(b, 0xC0A80002);
  const CGameId game = Game(1);
  CPeerJoinGamePacket joinA(TEE_PEER_JOIN_REQ, TEE_CODE_CLIENT, ra, game);
  // A joins first, so the game has one member. Each of b's joins must then list A only, never b
  // itself.
  ASSERT_EQ(Feed(Bytes(joinA), a).size(), 1u);

  // All three join request types get the same JOIN_ACK answer.
  for (uint16_t type : {TEE_PEER_JOIN_REQ, TEE_PEER_JOIN_LEFT_REQ, TEE_PEER_JOIN_RIGHT_REQ}) {
    CPeerJoinGamePacket join(type, TEE_CODE_CLIENT, rb, game);
    auto out = Feed(Bytes(join), b);
    ASSERT_EQ(out.size(), 1u);
    CPeerListPacket list;
    ASSERT_EQ(list.Decode(out[0].bytes.data(), out[0].bytes.size()), 0);
    EXPECT_EQ(list.GetType(), TEE_PEER_JOIN_ACK);
    EXPECT_EQ(list.GetDestTask(), TEE_TASK_GAME);
    EXPECT_EQ(list.GetGameId(), game) << "all 20 bytes of the game id arrive";
    ASSERT_EQ(list.PeerCount(), 1u);
    EXPECT_TRUE(list.Peers().front().SameRecord(ra));
    EXPECT_EQ(list.Peers().front().GetPublicUdpPort(), 7000);
  }
}

TEST_F(TrackerHandlerTest, NatRequestIsRelayedToTheTargetWithTheRequesterAsSeen) {
  const Endpoint a{kNodeA, 7000}, b{kNodeB, 7001};
  Register(a, 1);
  const CPeerBase rb = Register(b, 2);
  // A target that only registered is not sent commands: it must be heard
  // from again (its keep-alive).
  CNatTransReqPkt early(kNodeA, 7000, kNodeB, 7001);
  // This is the first kNatTarget refusal. The unknown target further down makes it two.
  EXPECT_TRUE(Feed(Bytes(early), a).empty());
  CPeerKeepAlivePacket alive(1, rb);
  Feed(Bytes(alive), b);
  // The requester claims another address; the command names the real one.
  CNatTransReqPkt req(0x01020304, 9, kNodeB, 7001);
  auto out = Feed(Bytes(req), a);
  ASSERT_EQ(out.size(), 1u);
  // toSender false means the answer goes to `to`, here the target b, not back to the requester a.
  EXPECT_FALSE(out[0].toSender);
  EXPECT_EQ(out[0].to, b);
  CNatTransCmdPkt cmd;
  ASSERT_EQ(cmd.Decode(out[0].bytes.data(), out[0].bytes.size()), 0);
  EXPECT_EQ(cmd.GetType(), TEE_NAT_TRANS_CMD);
  EXPECT_EQ(cmd.GetDestTask(), TEE_TASK_GAME);
  EXPECT_EQ(cmd.GetIp(), kNodeA);
  EXPECT_EQ(cmd.GetPort(), 7000);

  // This target address never registered, so nothing is relayed and a second kNatTarget refusal is
  // counted.
  CNatTransReqPkt nowhere(kNodeA, 7000, 0x0A0000FF, 7000);
  EXPECT_TRUE(Feed(Bytes(nowhere), a).empty());
  EXPECT_EQ(state.RefusalCount(Refusal::kNatTarget), 2u);
}

TEST_F(TrackerHandlerTest, SpeedReportsAndFinishedListsAreRecorded) {
  const Endpoint a{kNodeA, 7000};
  CPeerBase ra = Register(a, 0xC0A80001);
  CPeerSpeedPacket speed(TEE_PEER_REPORT_SEEPD, 1, ra, Game(4));
  speed.SetDoneSize(1234);
  speed.SetTotalSize(5678);
  speed.SetTaskState(2);
  // A speed report gets no answer. It is stored in the node's reports, keyed by game id.
  EXPECT_TRUE(Feed(Bytes(speed), a).empty());
  const TrackerNode* node = state.FindNode(a);
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->reports.count(Game(4)), 1u);
  EXPECT_EQ(node->reports.at(Game(4)).doneSize, 1234u);
  EXPECT_EQ(node->reports.at(Game(4)).totalSize, 5678u);

  // The list is built as a seed list, then retyped to a finished-game list for the report task.
  // Its sender address matches A's registration.
  CSeedListPacket list(0, STORAGE_NETBAR_SEEDLIST);
  list.SetType(STORAGE_NETBAR_FINISHEDGAME_LIST);
  list.SetDestTask(TEE_TASK_TRACKER_REPORT);
  list.SetSenderAddress(0xC0A80001, 7010, 7000);
  list.AddEntry(17, Game(5));
  list.AddEntry(3, Game(6));
  EXPECT_TRUE(Feed(Bytes(list), a).empty());
  // Each entry is recorded on the node and in the game table with its game number, and A becomes a
  // holder of each game.
  EXPECT_EQ(node->finished.size(), 2u);
  EXPECT_EQ(state.Games().at(Game(5)).gameNumber, 17u);
  EXPECT_EQ(state.Games().at(Game(5)).holders.count(a), 1u);
  EXPECT_EQ(state.PacketsHandled(), 3u);  // registration, report, list
}

// Every type the tracker takes, cut short at every byte and with its
// length field disagreeing with the bytes: nothing is answered, everything
// is counted, nothing crashes (the sanitizers watch the reads).
TEST_F(TrackerHandlerTest, TruncatedAndCorruptedPacketsAreCountedAndDropped) {
  const Endpoint a{kNodeA, 7000}, b{kNodeB, 7001};
  CPeerBase ra = Register(a, 1);
  Register(b, 2);
  CRegPacket reg(1, CGameId(), 1, 7010, 7000);
  CPeerKeepAlivePacket alive(1, ra);
  CPeerJoinGamePacket join(TEE_PEER_JOIN_LEFT_REQ, TEE_CODE_CLIENT, ra, Game(1));
  CNatTransReqPkt nat(kNodeA, 7000, kNodeB, 7001);
  CPeerSpeedPacket speed(TEE_PEER_REPORT_SEEPD, 1, ra, Game(1));
  CSeedListPacket list(0, STORAGE_NETBAR_FINISHEDGAME_LIST);
  list.AddEntry(1, Game(1));
  std::vector<std::vector<uint8_t>> valid = {Bytes(reg), Bytes(alive), Bytes(join),
                                             Bytes(nat), Bytes(speed), Bytes(list)};
  for (const auto& packet : valid) {
    // Every prefix from empty to one byte short is fed. Each must raise kMalformed by exactly one:
    // not answered, not counted twice, not counted under another reason.
    for (size_t cut = 0; cut < packet.size(); ++cut) {
      std::vector<uint8_t> part(packet.begin(), packet.begin() + static_cast<long>(cut));
      const uint64_t before = state.RefusalCount(Refusal::kMalformed);
      EXPECT_TRUE(Feed(part, a).empty()) << "cut at " << cut;
      EXPECT_EQ(state.RefusalCount(Refusal::kMalformed), before + 1) << "cut at " << cut;
    }
    // A length field of 0, of less than a header, and beyond the datagram.
    for (uint32_t length : {0u, 47u, static_cast<uint32_t>(packet.size() + 1), 0xFFFFFFFFu}) {
      std::vector<uint8_t> bad = packet;
      // Bytes 20 to 23 hold the length field, most significant byte first. The rest of the packet
      // stays valid.
      bad[20] = static_cast<uint8_t>(length >> 24);
      bad[21] = static_cast<uint8_t>(length >> 16);
      bad[22] = static_cast<uint8_t>(length >> 8);
      bad[23] = static_cast<uint8_t>(length);
      EXPECT_TRUE(Feed(bad, a).empty());
    }
  }
  // The peer-list count of a finished-game list promising more than it holds.
  std::vector<uint8_t> lying = Bytes(list);
  // The list holds one entry, but this count byte is set to 200.
  lying[48 + 3] = 200;
  EXPECT_TRUE(Feed(lying, a).empty());

  // Random bytes under every type code.
  std::mt19937 rng(7);
  // Type codes 0 to 0xFFFF are taken in steps of 7, which is 9363 codes. Each gets its own source
  // address and 48 to 247 random bytes, with the code written at bytes 26 and 27.
  for (uint32_t type = 0; type <= 0xFFFF; type += 7) {
    std::vector<uint8_t> junk(48 + rng() % 200);
    for (auto& byte : junk) byte = static_cast<uint8_t>(rng());
    junk[26] = static_cast<uint8_t>(type >> 8);
    junk[27] = static_cast<uint8_t>(type);
    const size_t n = junk.size();
    // The length field is set to the real size, at most 247, so the high two bytes are zero. This
    // lets the packet pass the length check and reach the type dispatch.
    junk[20] = 0;
    junk[21] = 0;
    junk[22] = static_cast<uint8_t>(n >> 8);
    junk[23] = static_cast<uint8_t>(n);
    Feed(junk, Endpoint{0x0B000000 + type, 9});
  }
  // Some of the sampled codes are not types the handler takes, so kUnknownType must have grown.
  EXPECT_GT(state.RefusalCount(Refusal::kUnknownType), 0u);
  // The registered nodes are untouched.
  EXPECT_NE(state.FindNode(a), nullptr);
  EXPECT_NE(state.FindNode(b), nullptr);
}

TEST_F(TrackerHandlerTest, PacketsOfOtherTypesAreCountedAsUnknown) {
  CPeerBase me;
  // A ping is well formed but not a type the tracker takes. It is counted once as unknown, gets no
  // answer and creates no node.
  CPeerPingPongPacket ping(TEE_PEER_PING, TEE_TASK_GAME, Game(1), 1234, 0, 20, me);
  EXPECT_TRUE(Feed(Bytes(ping), Endpoint{kNodeA, 7000}).empty());
  EXPECT_EQ(state.RefusalCount(Refusal::kUnknownType), 1u);
  EXPECT_TRUE(state.Nodes().empty());
}

}  // namespace
}  // namespace tracker
