// The tracker's tables with injected time: registration, keep-alive and
// expiry, join answers, NAT relay targets, finished-game holders.
#include "tracker_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "protocol/packet_catalogue.h"

namespace tracker {
namespace {

constexpr uint32_t kIp(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

CGameId Game(uint8_t tag) {
  uint8_t bytes[CGameId::kSize];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(tag + i);
  return CGameId(bytes);
}

TrackerConfig Config() {
  TrackerConfig c;
  c.keepAliveSeconds = 30;
  c.isp = 7;
  c.city = 8;
  c.postcode = 9;
  c.joinLimit = 20;
  return c;
}

class TrackerStateTest : public ::testing::Test {
 protected:
  // Registers a node at 10.0.<n>.1:5000+n with private address 192.168.0.<n>.
  const TrackerNode& Reg(TrackerState& s, uint8_t n, uint64_t now, uint16_t clientType = 1) {
    return *s.Register(Endpoint{kIp(10, 0, n, 1), static_cast<uint16_t>(5000 + n)}, clientType,
                       kIp(192, 168, 0, n), static_cast<uint16_t>(6000 + n),
                       static_cast<uint16_t>(5000 + n), now);
  }
  static Endpoint At(uint8_t n) {
    return Endpoint{kIp(10, 0, n, 1), static_cast<uint16_t>(5000 + n)};
  }

  std::vector<CPeerBase> JoinAs(TrackerState& s, Endpoint who, uint16_t type, const CGameId& game,
                                uint64_t now, const CGuid* reference = nullptr) {
    CPeerBase record = s.FindNode(who)->record;
    if (reference) record.SetId(*reference);
    std::vector<CPeerBase> out;
    EXPECT_TRUE(s.Join(who, type, record, game, now, &out));
    return out;
  }

  static std::vector<uint16_t> Ports(const std::vector<CPeerBase>& peers) {
    std::vector<uint16_t> ports;
    for (const auto& p : peers) ports.push_back(p.GetPublicUdpPort());
    return ports;
  }
};

TEST_F(TrackerStateTest, RegistrationAssignsIdentityAddressesAndClientIds) {
  TrackerConfig cfg = Config();
  cfg.clientIdBase = 1000;
  TrackerState s(cfg);
  const TrackerNode& a = Reg(s, 1, 0);
  EXPECT_EQ(a.clientId, 1001u);
  const CGuid& id = a.record.GetId();
  EXPECT_EQ(id.isp, 7);
  EXPECT_EQ(id.city, 8);
  EXPECT_EQ(id.postcode, 9);
  EXPECT_EQ(id.publicIp, kIp(10, 0, 1, 1));
  EXPECT_EQ(id.privateIp, kIp(192, 168, 0, 1));
  EXPECT_EQ(id.instance, 0);
  EXPECT_EQ(a.record.GetPublicUdpPort(), 5001);
  EXPECT_EQ(a.record.GetPrivateUdpPort(), 5001);
  EXPECT_EQ(a.record.GetPrivateTcpPort(), 6001);

  EXPECT_EQ(Reg(s, 2, 0).clientId, 1002u);
  // Registering again from the same endpoint (every 30 minutes) keeps the id.
  EXPECT_EQ(Reg(s, 1, 5000).clientId, 1001u);
  EXPECT_EQ(s.Nodes().size(), 2u);
}

TEST_F(TrackerStateTest, NodeSeenAtANewPortReplacesItsOldEntryOnceThatFellSilent) {
  // 30 s keep-alive interval. A registration naming node 1's private address
  // and UDP port from another port of its public address, when node 1 was
  // last heard `silentMs` before.
  struct Case {
    uint64_t silentMs;
    bool moved;
  } cases[] = {{0, false}, {29999, false}, {30000, true}, {80000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("silent for " + std::to_string(c.silentMs) + " ms");
    TrackerState s(Config());
    const CGameId g = Game(1);
    Reg(s, 2, 0);
    JoinAs(s, At(2), TEE_PEER_JOIN_REQ, g, 0);
    const uint64_t id = Reg(s, 1, 0).clientId;
    const uint16_t instance = s.FindNode(At(1))->record.GetId().instance;
    JoinAs(s, At(1), TEE_PEER_JOIN_REQ, g, 0);
    const uint64_t now = c.silentMs;
    Reg(s, 2, now);  // node 2 keeps itself alive meanwhile
    const Endpoint other{At(1).ip, 40001};
    const TrackerNode& n = *s.Register(other, 1, kIp(192, 168, 0, 1), 6001, 5001, now);
    const std::vector<uint16_t> listed = Ports(JoinAs(s, At(2), TEE_PEER_JOIN_REQ, g, now));
    if (c.moved) {
      // A restart or a new NAT mapping: the node keeps its id, and the old
      // mapping is no longer handed out.
      EXPECT_EQ(n.clientId, id);
      EXPECT_EQ(s.FindNode(At(1)), nullptr);
      EXPECT_EQ(listed, std::vector<uint16_t>{});
    } else {
      // Another sender behind the same address: a node of its own, and the
      // live node keeps its entry, id, instance and memberships.
      EXPECT_NE(n.clientId, id);
      EXPECT_NE(n.record.GetId().instance, instance);
      ASSERT_NE(s.FindNode(At(1)), nullptr);
      EXPECT_EQ(s.FindNode(At(1))->clientId, id);
      EXPECT_EQ(listed, std::vector<uint16_t>{5001});
    }
    // Another machine of the same site (other private address) is a new node.
    EXPECT_NE(s.Register(Endpoint{At(1).ip, 40002}, 1, kIp(192, 168, 0, 77), 6001, 5001, now)
                  ->clientId,
              id);
    EXPECT_EQ(s.Nodes().size(), c.moved ? 3u : 4u);
  }
}

TEST_F(TrackerStateTest, NodesSharingAddressesGetDistinctInstancesAndNeverThree) {
  TrackerState s(Config());
  std::vector<uint16_t> instances;
  for (uint16_t port = 7001; port <= 7005; ++port) {
    const TrackerNode& n = *s.Register(Endpoint{kIp(127, 0, 0, 1), port}, 1, kIp(127, 0, 0, 1),
                                       static_cast<uint16_t>(port + 10), port, 0);
    instances.push_back(n.record.GetId().instance);
  }
  EXPECT_EQ(instances, (std::vector<uint16_t>{0, 1, 2, 4, 5}));
  // Behind another public address the same private address counts afresh.
  EXPECT_EQ(s.Register(Endpoint{kIp(127, 0, 0, 2), 7001}, 1, kIp(127, 0, 0, 1), 7011, 7001, 0)
                ->record.GetId()
                .instance,
            0);
  EXPECT_EQ(s.NodesAt(kIp(127, 0, 0, 1)), 5u);
  EXPECT_EQ(s.NodesAt(kIp(127, 0, 0, 2)), 1u);
  // Re-registration keeps the instance.
  EXPECT_EQ(s.Register(Endpoint{kIp(127, 0, 0, 1), 7002}, 1, kIp(127, 0, 0, 1), 7012, 7002, 1)
                ->record.GetId()
                .instance,
            1);
}

// Over TCP one connection can have the tracker take in a node at every port
// of its address, each claiming an instance of its choice. With every
// instance taken, a registration from that address must still be answered
// (it used to search for a free instance for ever).
TEST_F(TrackerStateTest, RegistrationEndsWhenEveryInstanceIsTaken) {
  TrackerConfig cfg = Config();
  cfg.maxNodes = cfg.maxNodesPerAddress = 0x20000;  // a tracker told to take them all
  TrackerState s(cfg);
  const uint32_t ip = kIp(10, 0, 0, 1);
  const uint32_t privateIp = kIp(192, 168, 0, 1);
  const uint16_t registerPort = 40000;
  uint32_t instance = 0;
  for (uint32_t port = 0; port <= 0xFFFF; ++port) {
    if (port == registerPort) continue;
    if (instance == CGuid::kServerInstance) ++instance;
    CGuid id;
    id.instance = static_cast<uint16_t>(instance++);
    id.publicIp = ip;
    id.privateIp = privateIp;
    CPeerBase record(id, 1, static_cast<uint16_t>(port), 1, 1);
    ASSERT_TRUE(s.KeepAlive(Endpoint{ip, static_cast<uint16_t>(port)}, record, 0)) << port;
  }
  ASSERT_EQ(s.Nodes().size(), 0xFFFFu);
  const TrackerNode& n = *s.Register(Endpoint{ip, registerPort}, 1, privateIp, 6000, 2, 0);
  EXPECT_NE(n.record.GetId().instance, CGuid::kServerInstance);
  EXPECT_EQ(s.Nodes().size(), 0x10000u);
}

TEST_F(TrackerStateTest, ServerClientTypesBecomeBcMembers) {
  struct Case {
    std::set<uint16_t> bcTypes;
    uint16_t clientType;
    bool bc;
  } cases[] = {{{5}, 5, true}, {{5}, 1, false}, {{}, 5, false}, {{4, 5}, 4, true}};
  for (const Case& c : cases) {
    TrackerConfig cfg = Config();
    cfg.bcClientTypes = c.bcTypes;
    TrackerState s(cfg);
    const TrackerNode& n = Reg(s, 1, 0, c.clientType);
    EXPECT_EQ(n.record.GetId().IsServer(), c.bc) << "client type " << c.clientType;
  }
  // A node that turns into a server machine is re-registered as BC.
  TrackerState s(Config());
  EXPECT_FALSE(Reg(s, 1, 0, 1).record.GetId().IsServer());
  EXPECT_TRUE(Reg(s, 1, 10, 5).record.GetId().IsServer());
}

// Two server-class nodes on one machine: both are BC (instance 3), so only
// another field can tell them apart. They used to carry one identity and
// each was left out of the other's join answers.
TEST_F(TrackerStateTest, ServerNodesSharingAddressesGetDistinctIdentities) {
  TrackerState s(Config());
  const uint32_t ip = kIp(10, 0, 0, 1);
  const uint32_t privateIp = kIp(192, 168, 0, 1);
  auto reg = [&](uint16_t port, uint64_t now, uint16_t type = 5) {
    return s.Register(Endpoint{ip, port}, type, privateIp, static_cast<uint16_t>(port + 10), port,
                      now)->record.GetId();
  };
  const CGuid a = reg(7001, 0);
  const CGuid b = reg(7002, 0);
  const CGuid c = reg(7003, 0);
  for (const CGuid& id : {a, b, c}) EXPECT_TRUE(id.IsServer());
  EXPECT_EQ(a.city, 8);
  EXPECT_EQ(b.city, 9);
  EXPECT_EQ(c.city, 10);
  EXPECT_FALSE(a == b);
  // Re-registration keeps the city; an ordinary node there keeps the
  // configured one; a freed city is given again.
  EXPECT_EQ(reg(7002, 1000).city, 9);
  EXPECT_EQ(reg(7004, 1000, 1).city, 8);
  s.Expire(1000000);
  EXPECT_EQ(reg(7005, 1000000).city, 8);

  // Each is listed to the other.
  TrackerState t(Config());
  const Endpoint one{ip, 7001};
  const Endpoint two{ip, 7002};
  t.Register(one, 5, privateIp, 7011, 7001, 0);
  t.Register(two, 5, privateIp, 7012, 7002, 0);
  t.KeepAlive(one, t.FindNode(one)->record, 10);
  t.KeepAlive(two, t.FindNode(two)->record, 10);
  EXPECT_EQ(Ports(JoinAs(t, one, TEE_PEER_JOIN_REQ, Game(1), 20)), (std::vector<uint16_t>{}));
  EXPECT_EQ(Ports(JoinAs(t, two, TEE_PEER_JOIN_REQ, Game(1), 20)), (std::vector<uint16_t>{7001}));
  EXPECT_EQ(Ports(JoinAs(t, one, TEE_PEER_JOIN_REQ, Game(1), 30)), (std::vector<uint16_t>{7002}));
}

// Trackers sharing a swarm: a node another tracker registered is listed
// and answered here; what another tracker only took in from a keep-alive
// never overrides a registration; random instances stay distinct.
TEST_F(TrackerStateTest, ChangesOfAnotherTrackerAreAppliedButNeverUndoARegistration) {
  TrackerState other(Config());
  TrackerState s(Config());
  const TrackerNode& there = Reg(other, 1, 0);
  NodeImage image{there.key, there.record, there.clientId, there.clientType, true, true};
  s.ApplyNode(image, 0, 10);
  s.ApplyJoined(At(1), Game(1));
  Reg(s, 2, 10);
  EXPECT_EQ(Ports(JoinAs(s, At(2), TEE_PEER_JOIN_REQ, Game(1), 20)), (std::vector<uint16_t>{5001}));
  // Registered at the other tracker: its joins are answered here.
  EXPECT_EQ(Ports(JoinAs(s, At(1), TEE_PEER_JOIN_REQ, Game(1), 20)), (std::vector<uint16_t>{5002}));

  NodeImage adopted = image;
  adopted.registered = adopted.confirmed = false;
  adopted.clientId = 99;
  s.ApplyNode(adopted, 30, 30);
  EXPECT_EQ(s.FindNode(At(1))->clientId, there.clientId);
  EXPECT_TRUE(s.FindNode(At(1))->registered);
  EXPECT_EQ(s.FindNode(At(1))->lastSeenMs, 30u);
  // Past its expiry it is not taken.
  s.ApplyNode(NodeImage{At(3), there.record, 5, 1, true, true}, 0, 100000);
  EXPECT_EQ(s.FindNode(At(3)), nullptr);
  s.ApplyRemoved(At(1));
  EXPECT_EQ(s.FindNode(At(1)), nullptr);

  TrackerConfig cfg = Config();
  cfg.randomInstances = true;
  TrackerState r(cfg);
  std::set<uint16_t> seen;
  for (uint16_t port = 7001; port <= 7300; ++port) {
    const uint16_t instance =
        r.Register(Endpoint{kIp(10, 0, 0, 1), port}, 1, kIp(192, 168, 0, 1), 1, port, 0)
            ->record.GetId().instance;
    EXPECT_NE(instance, CGuid::kServerInstance);
    EXPECT_TRUE(seen.insert(instance).second) << instance;
  }
}

TEST_F(TrackerStateTest, KeepAliveRefreshesAndSilentNodesExpireAfterThreeIntervals) {
  TrackerState s(Config());  // 30 s interval: 90 s of silence allowed
  Reg(s, 1, 0);
  Reg(s, 2, 0);
  const CGameId g = Game(1);
  JoinAs(s, At(2), TEE_PEER_JOIN_REQ, g, 0);
  EXPECT_TRUE(s.KeepAlive(At(1), s.FindNode(At(1))->record, 60000));

  EXPECT_EQ(s.Expire(90000), 0u);  // exactly three intervals: still there
  EXPECT_EQ(s.Expire(90001), 1u);  // node 2 said nothing since 0
  EXPECT_EQ(s.FindNode(At(2)), nullptr);
  EXPECT_EQ(s.Games().count(g), 0u) << "a game without members or holders goes";
  ASSERT_NE(s.FindNode(At(1)), nullptr);
  EXPECT_EQ(s.Expire(150000), 0u);
  EXPECT_EQ(s.Expire(150001), 1u);
  EXPECT_TRUE(s.Nodes().empty());
}

TEST_F(TrackerStateTest, ASweepInSlicesRemovesEverySilentNodeAndOnlyThose) {
  TrackerState s(Config());
  for (uint8_t n = 1; n <= 10; ++n) Reg(s, n, 0);
  // The odd ones keep alive; the even ones fall silent.
  for (uint8_t n = 1; n <= 10; n += 2) {
    EXPECT_TRUE(s.KeepAlive(At(n), s.FindNode(At(n))->record, 60000));
  }
  size_t removed = 0;
  for (int call = 0; call < 3; ++call) {
    const size_t now = s.ExpireSome(90001, 3);
    EXPECT_LE(now, 3u) << "a slice looks at no more nodes than it is given";
    removed += now;
  }
  // Nine visits cover nine of the ten nodes; the fourth slice goes round.
  removed += s.ExpireSome(90001, 3);
  EXPECT_EQ(removed, 5u);
  EXPECT_EQ(s.Nodes().size(), 5u);
  for (uint8_t n = 1; n <= 10; ++n) EXPECT_EQ(s.FindNode(At(n)) != nullptr, n % 2 == 1) << int{n};
  EXPECT_EQ(s.ExpireSome(90001, 100), 0u);
  EXPECT_EQ(s.ExpireSome(200000, 100), 5u);
  EXPECT_TRUE(s.Nodes().empty());
  EXPECT_EQ(s.ExpireSome(200000, 100), 0u);
}

TEST_F(TrackerStateTest, SilentNodeIsNotListedEvenBeforeTheExpiryTimerRuns) {
  TrackerState s(Config());
  Reg(s, 1, 0);
  Reg(s, 2, 0);
  const CGameId g = Game(1);
  JoinAs(s, At(2), TEE_PEER_JOIN_REQ, g, 0);
  Reg(s, 1, 100000);  // node 1 alive, node 2 silent for 100 s
  EXPECT_TRUE(JoinAs(s, At(1), TEE_PEER_JOIN_REQ, g, 100000).empty());
}

TEST_F(TrackerStateTest, UnknownSenderIsTakenInOnlyWhenItsRecordNamesItsSource) {
  TrackerState s(Config());
  CGuid id;
  id.publicIp = kIp(10, 0, 9, 1);
  id.privateIp = kIp(192, 168, 0, 9);
  CPeerBase record(id, 6009, 5009, 6009, 5009);
  // The tracker restarted: the node keeps sending keep-alives.
  EXPECT_TRUE(s.KeepAlive(At(9), record, 0));
  ASSERT_NE(s.FindNode(At(9)), nullptr);
  EXPECT_EQ(s.FindNode(At(9))->record.GetId(), id);

  // A record claiming another address is not believed.
  CPeerBase liar(id, 6009, 5009, 6009, 5009);
  EXPECT_FALSE(s.KeepAlive(At(8), liar, 0));
  EXPECT_EQ(s.FindNode(At(8)), nullptr);
  EXPECT_EQ(s.RefusalCount(Refusal::kMismatch), 1u);
  std::vector<CPeerBase> out;
  EXPECT_FALSE(s.Join(At(8), TEE_PEER_JOIN_REQ, liar, Game(1), 0, &out));
  EXPECT_TRUE(s.Games().empty());
}

// A join or keep-alive names its own endpoint, and a forged datagram can
// name anyone's: an endpoint that never registered is not answered, and
// one is listed to others only once it registered and spoke again.
TEST_F(TrackerStateTest, OnlyRegisteredEndpointsAreAnsweredAndListed) {
  TrackerState s(Config());
  const CGameId g = Game(1);
  Reg(s, 1, 0);
  JoinAs(s, At(1), TEE_PEER_JOIN_REQ, g, 0);
  CGuid id;
  id.isp = 7;
  id.city = 8;
  id.postcode = 9;
  id.publicIp = kIp(10, 0, 9, 1);
  id.privateIp = kIp(192, 168, 0, 9);
  const CPeerBase bystander(id, 6009, 5009, 6009, 5009);
  std::vector<CPeerBase> out;
  // A join in the bystander's name: neither answered nor a member.
  EXPECT_FALSE(s.Join(At(9), TEE_PEER_JOIN_REQ, bystander, g, 10, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s.RefusalCount(Refusal::kUnregistered), 1u);
  // Keep-alives take it in (a tracker restart), but it is still not
  // answered, nor listed to a node of the game.
  EXPECT_TRUE(s.KeepAlive(At(9), bystander, 20));
  EXPECT_FALSE(s.Join(At(9), TEE_PEER_JOIN_REQ, bystander, g, 30, &out));
  EXPECT_EQ(s.RefusalCount(Refusal::kUnregistered), 2u);
  EXPECT_TRUE(JoinAs(s, At(1), TEE_PEER_JOIN_REQ, g, 40).empty());
  Endpoint target, requester;
  EXPECT_FALSE(s.NatRelay(At(1), At(9), 40, &target, &requester));

  // A registered node is answered, and listed once it spoke again (its
  // join, or a keep-alive).
  Reg(s, 2, 50);
  EXPECT_EQ(Ports(JoinAs(s, At(2), TEE_PEER_JOIN_REQ, g, 90)), std::vector<uint16_t>{5001});
  EXPECT_EQ(Ports(JoinAs(s, At(1), TEE_PEER_JOIN_REQ, g, 100)), std::vector<uint16_t>{5002});
  EXPECT_TRUE(s.NatRelay(At(1), At(2), 110, &target, &requester));
  // The node taken in from keep-alives counts once it registers.
  Reg(s, 9, 120);
  EXPECT_TRUE(s.KeepAlive(At(9), s.FindNode(At(9))->record, 130));
  EXPECT_EQ(JoinAs(s, At(9), TEE_PEER_JOIN_REQ, g, 140).size(), 2u);
}

TEST_F(TrackerStateTest, JoinListsOtherLiveMembersUpToTheLimit) {
  TrackerConfig cfg = Config();
  cfg.joinLimit = 5;
  TrackerState s(cfg);
  const CGameId g = Game(1);
  const CGameId other = Game(2);
  for (uint8_t n = 1; n <= 9; ++n) Reg(s, n, 0);
  for (uint8_t n = 1; n <= 8; ++n) JoinAs(s, At(n), TEE_PEER_JOIN_REQ, g, 0);
  JoinAs(s, At(9), TEE_PEER_JOIN_REQ, other, 0);

  auto peers = JoinAs(s, At(1), TEE_PEER_JOIN_REQ, g, 10);
  EXPECT_EQ(peers.size(), 5u);
  for (const auto& p : peers) {
    EXPECT_NE(p.GetPublicUdpPort(), 5001) << "the requester itself";
    EXPECT_NE(p.GetPublicUdpPort(), 5009) << "a node of another game";
  }
  // The first joiner of a game learns of nobody.
  EXPECT_TRUE(JoinAs(s, At(9), TEE_PEER_JOIN_REQ, Game(3), 10).empty());
}

TEST_F(TrackerStateTest, PlainJoinGivesNearestNeighboursLeftAndRightGoFurther) {
  TrackerConfig cfg = Config();
  cfg.joinLimit = 2;
  TrackerState s(cfg);
  const CGameId g = Game(1);
  // Identities ordered by public address: nodes 1..9 in that order.
  for (uint8_t n = 1; n <= 9; ++n) Reg(s, n, 0);
  for (uint8_t n = 1; n <= 9; ++n) JoinAs(s, At(n), TEE_PEER_JOIN_REQ, g, 0);

  // Node 5 itself: the nearest on both sides.
  auto plain = Ports(JoinAs(s, At(5), TEE_PEER_JOIN_REQ, g, 1));
  std::sort(plain.begin(), plain.end());
  EXPECT_EQ(plain, (std::vector<uint16_t>{5004, 5006}));

  // Left of the smallest member it knows (node 4): nodes 3 and 2.
  const CGuid four = s.FindNode(At(4))->record.GetId();
  EXPECT_EQ(Ports(JoinAs(s, At(5), TEE_PEER_JOIN_LEFT_REQ, g, 1, &four)),
            (std::vector<uint16_t>{5003, 5002}));
  // Right of the largest it knows (node 6): nodes 7 and 8.
  const CGuid six = s.FindNode(At(6))->record.GetId();
  EXPECT_EQ(Ports(JoinAs(s, At(5), TEE_PEER_JOIN_RIGHT_REQ, g, 1, &six)),
            (std::vector<uint16_t>{5007, 5008}));
  // At the end of the order the walk wraps round.
  const CGuid nine = s.FindNode(At(9))->record.GetId();
  EXPECT_EQ(Ports(JoinAs(s, At(5), TEE_PEER_JOIN_RIGHT_REQ, g, 1, &nine)),
            (std::vector<uint16_t>{5001, 5002}));
}

TEST_F(TrackerStateTest, WholeGameHoldersComeFirstButLeaveRoomForMembers) {
  TrackerConfig cfg = Config();
  cfg.joinLimit = 4;
  TrackerState s(cfg);
  const CGameId g = Game(1);
  for (uint8_t n = 1; n <= 9; ++n) Reg(s, n, 0);
  // Nodes 7, 8, 9 hold the game whole (they never joined it); 1..6 joined.
  for (uint8_t n = 7; n <= 9; ++n) s.FinishedGames(At(n), {{42, g}}, 0);
  for (uint8_t n = 1; n <= 6; ++n) JoinAs(s, At(n), TEE_PEER_JOIN_REQ, g, 0);
  EXPECT_EQ(s.Games().at(g).gameNumber, 42u);

  auto peers = Ports(JoinAs(s, At(1), TEE_PEER_JOIN_REQ, g, 1));
  ASSERT_EQ(peers.size(), 4u);
  // Two holders (half the answer) first, then the nearest members.
  EXPECT_GE(peers[0], 5007);
  EXPECT_GE(peers[1], 5007);
  EXPECT_EQ(std::vector<uint16_t>(peers.begin() + 2, peers.end()),
            (std::vector<uint16_t>{5002, 5003}));

  // With few members, holders fill the rest.
  TrackerState few(cfg);
  for (uint8_t n = 1; n <= 9; ++n) Reg(few, n, 0);
  for (uint8_t n = 6; n <= 9; ++n) few.FinishedGames(At(n), {{42, g}}, 0);
  JoinAs(few, At(2), TEE_PEER_JOIN_REQ, g, 0);
  auto mixed = Ports(JoinAs(few, At(1), TEE_PEER_JOIN_REQ, g, 1));
  ASSERT_EQ(mixed.size(), 4u);
  EXPECT_EQ(mixed.back(), 5002);
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(mixed[i], 5006);

  // A new finished-game list replaces the old one.
  few.FinishedGames(At(6), {}, 2);
  EXPECT_EQ(few.Games().at(g).holders.count(At(6)), 0u);
}

TEST_F(TrackerStateTest, NatRelayGoesToTheLiveTargetWithTheRequesterAsSeen) {
  TrackerState s(Config());
  Reg(s, 1, 0);
  Reg(s, 2, 0);
  Endpoint target, requester;
  // The target must have been heard from again after registering.
  EXPECT_FALSE(s.NatRelay(At(1), At(2), 500, &target, &requester));
  ASSERT_TRUE(s.KeepAlive(At(2), s.FindNode(At(2))->record, 600));
  ASSERT_TRUE(s.NatRelay(At(1), At(2), 1000, &target, &requester));
  EXPECT_EQ(target, At(2));
  EXPECT_EQ(requester, At(1));

  struct Case {
    Endpoint from, to;
    Refusal why;
  } refused[] = {
      {At(1), At(3), Refusal::kNatTarget},    // nobody there
      {At(1), At(1), Refusal::kNatTarget},    // itself
      {At(3), At(2), Refusal::kUnknownNode},  // requester never registered
  };
  for (const Case& c : refused) {
    const uint64_t before = s.RefusalCount(c.why);
    EXPECT_FALSE(s.NatRelay(c.from, c.to, 1000, &target, &requester));
    EXPECT_EQ(s.RefusalCount(c.why), before + 1);
  }

  // Being named as a target does not keep a silent node alive.
  for (uint64_t t = 30000; t <= 120000; t += 30000) {
    Reg(s, 1, t);
    s.NatRelay(At(1), At(2), t, &target, &requester);
  }
  EXPECT_EQ(s.FindNode(At(2)), nullptr);
}

TEST_F(TrackerStateTest, SpeedReportsAreKeptPerGameFromKnownNodesOnly) {
  TrackerState s(Config());
  Reg(s, 1, 0);
  SpeedReport r;
  r.game = Game(1);
  r.doneSize = 100;
  EXPECT_TRUE(s.ReportSpeed(At(1), r, 10));
  r.doneSize = 200;
  EXPECT_TRUE(s.ReportSpeed(At(1), r, 20));
  const auto& reports = s.FindNode(At(1))->reports;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports.at(Game(1)).doneSize, 200u);
  EXPECT_EQ(reports.at(Game(1)).receivedMs, 20u);
  EXPECT_FALSE(s.ReportSpeed(At(2), r, 20));
  EXPECT_EQ(s.RefusalCount(Refusal::kUnknownNode), 1u);
  EXPECT_FALSE(s.FinishedGames(At(2), {{1, Game(1)}}, 20));
}

// One node joining ever more games must not grow the tracker without bound:
// it stays a member of at most 256, leaving an older one for each new one.
TEST_F(TrackerStateTest, GamesJoinedByOneNodeAreBounded) {
  TrackerState s(Config());
  Reg(s, 1, 0);
  Reg(s, 2, 0);
  CGameId shared = Game(0);
  JoinAs(s, At(2), TEE_PEER_JOIN_REQ, shared, 0);
  for (uint32_t k = 0; k < 1000; ++k) {
    uint8_t bytes[CGameId::kSize] = {1};
    bytes[1] = static_cast<uint8_t>(k >> 8);
    bytes[2] = static_cast<uint8_t>(k);
    JoinAs(s, At(1), TEE_PEER_JOIN_REQ, CGameId(bytes), 0);
  }
  EXPECT_EQ(s.FindNode(At(1))->joined.size(), 256u);
  // Node 2's game plus node 1's last 256 (node 1 left the others, which
  // nobody else is in).
  EXPECT_EQ(s.Games().size(), 257u);
  // The newest join is kept and answered as before.
  EXPECT_EQ(Ports(JoinAs(s, At(1), TEE_PEER_JOIN_REQ, shared, 0)), std::vector<uint16_t>{5002});
  EXPECT_EQ(s.Games().at(shared).members.size(), 2u);
}

}  // namespace
}  // namespace tracker

namespace tracker {
namespace {

CGameId Numbered(uint32_t k) {
  uint8_t bytes[CGameId::kSize] = {9};
  bytes[1] = static_cast<uint8_t>(k >> 16);
  bytes[2] = static_cast<uint8_t>(k >> 8);
  bytes[3] = static_cast<uint8_t>(k);
  return CGameId(bytes);
}

std::map<uint32_t, CGameId> FinishedList(uint32_t first, uint32_t count) {
  std::map<uint32_t, CGameId> list;
  for (uint32_t k = first; k < first + count; ++k) list.emplace(k + 1, Numbered(k));
  return list;
}

// Claimed nodes, joined games and finished-game lists beyond the limits are
// refused and counted; what is kept stays served, and room made by expiry
// is usable again.
TEST(TrackerLimitsTest, InputBeyondTheLimitsIsRefusedAndCounted) {
  TrackerConfig cfg;
  cfg.keepAliveSeconds = 10;
  cfg.maxNodes = 5;
  cfg.maxNodesPerAddress = 3;
  cfg.maxFinishedPerNode = 4;
  cfg.maxGames = 6;
  cfg.maxHoldings = 7;
  TrackerState s(cfg);
  const uint32_t site = 0x0A000001;
  const uint32_t other = 0x0A000002;
  auto reg = [&](uint32_t ip, uint16_t port, uint64_t now) {
    return s.Register(Endpoint{ip, port}, 1, 0xC0A80000u + port, 1, port, now);
  };
  // Per address, then in total; a known node re-registering is still answered.
  struct Case {
    uint32_t ip;
    uint16_t port;
    bool kept;
  } nodes[] = {{site, 1, true},  {site, 2, true},   {site, 3, true}, {site, 4, false},
               {site, 1, true},  {other, 1, true},  {other, 2, true}, {other, 3, false},
               {other, 2, true}};
  uint64_t refused = 0;
  for (const Case& c : nodes) {
    SCOPED_TRACE((Endpoint{c.ip, c.port}.ToString()));
    EXPECT_EQ(reg(c.ip, c.port, 0) != nullptr, c.kept);
    if (!c.kept) ++refused;
    EXPECT_EQ(s.RefusalCount(Refusal::kNodeLimit), refused);
  }
  EXPECT_EQ(s.Nodes().size(), 5u);
  EXPECT_EQ(s.NodesAt(site), 3u);
  // A keep-alive or join from an unknown endpoint is not taken in either.
  CGuid id;
  id.publicIp = other;
  CPeerBase record(id, 1, 9, 1, 9);
  EXPECT_FALSE(s.KeepAlive(Endpoint{other, 9}, record, 0));
  EXPECT_EQ(s.RefusalCount(Refusal::kNodeLimit), refused + 1);

  // Finished games: four kept of one list; the total stops the next list.
  EXPECT_TRUE(s.FinishedGames(Endpoint{site, 1}, FinishedList(0, 10), 0));
  EXPECT_EQ(s.FindNode(Endpoint{site, 1})->finished.size(), 4u);
  EXPECT_EQ(s.RefusalCount(Refusal::kFinishedLimit), 1u);
  EXPECT_TRUE(s.FinishedGames(Endpoint{site, 2}, FinishedList(0, 4), 0));
  EXPECT_EQ(s.FindNode(Endpoint{site, 2})->finished.size(), 3u);
  EXPECT_EQ(s.Holdings(), 7u);
  EXPECT_EQ(s.RefusalCount(Refusal::kFinishedLimit), 2u);
  // A replaced list frees its entries.
  EXPECT_TRUE(s.FinishedGames(Endpoint{site, 1}, FinishedList(0, 1), 0));
  EXPECT_EQ(s.Holdings(), 4u);

  // Games: three are held (game 3 went with the replaced list); three more
  // may come, the seventh is refused, and a known game is still joined and
  // answered.
  std::vector<CPeerBase> out;
  const CPeerBase r3 = s.FindNode(Endpoint{site, 3})->record;
  EXPECT_TRUE(s.Join(Endpoint{site, 3}, TEE_PEER_JOIN_REQ, r3, Numbered(100), 0, &out));
  EXPECT_TRUE(s.Join(Endpoint{site, 3}, TEE_PEER_JOIN_REQ, r3, Numbered(101), 0, &out));
  EXPECT_TRUE(s.Join(Endpoint{site, 3}, TEE_PEER_JOIN_REQ, r3, Numbered(102), 0, &out));
  EXPECT_FALSE(s.Join(Endpoint{site, 3}, TEE_PEER_JOIN_REQ, r3, Numbered(103), 0, &out));
  EXPECT_EQ(s.RefusalCount(Refusal::kGameLimit), 1u);
  EXPECT_EQ(s.Games().size(), 6u);
  EXPECT_TRUE(s.Join(Endpoint{site, 3}, TEE_PEER_JOIN_REQ, r3, Numbered(0), 0, &out));
  ASSERT_EQ(out.size(), 2u) << "both holders of game 0";
  // A finished list naming new games beyond the limit keeps the known ones.
  EXPECT_TRUE(s.FinishedGames(Endpoint{other, 1}, {{1, Numbered(0)}, {2, Numbered(555)}}, 0));
  EXPECT_EQ(s.FindNode(Endpoint{other, 1})->finished.size(), 1u);
  EXPECT_EQ(s.RefusalCount(Refusal::kGameLimit), 2u);

  // Silent nodes expire and free their places, counts and holdings.
  reg(site, 1, 25000);
  EXPECT_EQ(s.Expire(40000), 4u);
  EXPECT_EQ(s.NodesAt(site), 1u);
  EXPECT_EQ(s.NodesAt(other), 0u);
  EXPECT_EQ(s.Holdings(), 1u);
  EXPECT_NE(reg(site, 4, 40000), nullptr);
  EXPECT_NE(reg(other, 3, 40000), nullptr);
}

}  // namespace
}  // namespace tracker

namespace tracker {
namespace {

// Each game keeps its members and holders a second time in identity order,
// which join answers walk. Every change of a node (a new identity on
// re-registration, leaving a game, a new finished list, expiry) must keep
// both forms equal, or answers would list stale identities or nodes gone.
TEST(TrackerOrderTest, IdentityOrderFollowsEveryChangeOfANode) {
  TrackerConfig cfg;
  cfg.keepAliveSeconds = 10;
  TrackerState s(cfg);
  const CGameId g = Game(1);
  const Endpoint a{0x0A000001, 5001}, b{0x0A000002, 5002};
  auto reg = [&](Endpoint e, uint16_t clientType, uint32_t privateIp, uint64_t now) {
    return s.Register(e, clientType, privateIp, 1, e.port, now);
  };
  auto consistent = [&] {
    for (const auto& [id, game] : s.Games()) {
      if (game.memberOrder.size() != game.members.size()) return false;
      if (game.holderOrder.size() != game.holders.size()) return false;
      for (const Ranked& r : game.memberOrder) {
        const TrackerNode* node = s.FindNode(r.key);
        if (node == nullptr || !game.members.count(r.key)) return false;
        if (!(node->record.GetId() == r.id) || node->record.GetId().instance != r.id.instance) {
          return false;
        }
      }
      for (const Ranked& r : game.holderOrder) {
        const TrackerNode* node = s.FindNode(r.key);
        if (node == nullptr || !game.holders.count(r.key)) return false;
        if (node->record.GetId().instance != r.id.instance) return false;
      }
    }
    return true;
  };
  auto join = [&](Endpoint who, uint64_t now) {
    std::vector<CPeerBase> out;
    EXPECT_TRUE(s.Join(who, TEE_PEER_JOIN_REQ, s.FindNode(who)->record, g, now, &out));
    return out;
  };
  reg(a, 1, 0xC0A80001, 0);
  reg(b, 1, 0xC0A80002, 0);
  join(a, 0);
  s.FinishedGames(a, {{7, g}}, 0);
  join(b, 0);
  ASSERT_TRUE(consistent());

  struct Step {
    const char* what;
    uint64_t now;
    std::function<void()> run;
    uint16_t listedInstance;  // node a's instance in b's answer; 0xFFFF: a not listed
  } steps[] = {
      {"a becomes a BC member", 1000, [&] { reg(a, 5, 0xC0A80001, 1000); }, 3},
      {"a moves to another private address", 2000, [&] { reg(a, 1, 0xC0A80009, 2000); }, 0},
      {"a holds nothing any more", 3000, [&] { s.FinishedGames(a, {}, 3000); }, 0},
      {"a expires", 40000, [&] { reg(b, 1, 0xC0A80002, 40000); s.Expire(40000); }, 0xFFFF},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_TRUE(consistent());
    const std::vector<CPeerBase> listed = join(b, step.now);
    if (step.listedInstance == 0xFFFF) {
      EXPECT_TRUE(listed.empty());
    } else {
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].GetId().instance, step.listedInstance);
      EXPECT_EQ(listed[0].GetId().privateIp, s.FindNode(a)->record.GetId().privateIp);
    }
    EXPECT_TRUE(consistent());
  }
}

}  // namespace
}  // namespace tracker
