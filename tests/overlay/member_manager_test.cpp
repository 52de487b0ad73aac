// The member table: its order, how members arrive (join and member answers,
// gossip, pings, pongs, reverse pings), what bounds it, the nearest-member
// selection, the states the partner manager keeps and the console dump.
#include "overlay/member_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "member_test_support.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"

namespace {

using overlay_test::GameTask;
using overlay_test::Id;
using overlay_test::Member;
using overlay_test::PeerList;
using overlay_test::Record;
using overlay_test::ScriptedMembers;
using overlay_test::SentPacket;

// Fixture for every test here: it owns a GameTask and a ScriptedMembers built on that task. Each
// test starts with an empty table and a fixed tracker address, and stdout is captured so the
// console lines the manager prints can be searched.
class MemberTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Join answers and NAT commands are accepted only from this address. Tests that build their
    // own ScriptedMembers copy it across, except where nothing they deliver needs the tracker.
    members.tracker = CInetAddr(0x7F000001u, 7000);
    ::testing::internal::CaptureStdout();
  }
  // Closes the capture opened in SetUp or reopened by the last Output call, so that every
  // CaptureStdout has a matching read.
  void TearDown() override { ::testing::internal::GetCapturedStdout(); }

  // The console output so far (and capturing again).
  std::string Output() {
    // Reading ends the capture, so it is restarted at once. Each call therefore returns only what
    // was printed since the previous call, and tests call Output() once just before the step they
    // inspect, to throw older lines away.
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    return out;
  }
  // Delivers a TEE_PEER_JOIN_ACK from the tracker address and returns Deliver's result. Tests also
  // send an empty list through here, which several of them use as "the next list" that prunes
  // members with no places left.
  int Join(const std::vector<CPeerBase>& records) {
    return members.Deliver(PeerList(TEE_PEER_JOIN_ACK, records), members.tracker);
  }
  // The identities come out in ForEachMember's iteration order. The first test shows this is the
  // table's sort order, so Order() reports that order directly.
  std::vector<CGuid> Order() const {
    std::vector<CGuid> ids;
    members.ForEachMember([&](const CPeerMember& m) { ids.push_back(m.GetId()); });
    return ids;
  }
  // Address a member is expected to use: its public IP with its public UDP port. Delivering from
  // here makes a packet look as if it came from the node itself.
  static CInetAddr PublicUdp(const CPeerBase& r) {
    return CInetAddr(r.GetPublicIp(), r.GetPublicUdpPort());
  }
  // A pong from the record's public address, making it INIT_BE.
  void Answer(const CPeerBase& r) {
    // The pong carries sequence 0, first slot 0 and 20 places left. Because the places are not
    // zero, the member is not pruned later for having none.
    members.Deliver(new CPeerPingPongPacket(TEE_PEER_PONG, TEE_TASK_GAME, CGameId(), 0, 0, 20, r),
                    PublicUdp(r));
  }

  // Makes `r` (a member of `m`) answer and sends it a member request, so
  // one member answer from it is awaited.
  static void AskForMembers(ScriptedMembers& m, const CPeerBase& r) {
    // The pong makes r answered first. The index of r in table order is then scripted as the
    // random pick, and time moves 15 s before Maintain, so that pass sends r a member request. The
    // picks are cleared afterwards so they cannot steer later random choices in the test.
    m.Deliver(new CPeerPingPongPacket(TEE_PEER_PONG, TEE_TASK_GAME, CGameId(), 0, 0, 20, r),
              PublicUdp(r));
    uint32_t index = 0;
    // i is captured by value and made mutable so it keeps counting across calls to the lambda. If
    // r is not in the table, index stays 0.
    m.ForEachMember([&, i = 0u](const CPeerMember& member) mutable {
      if (member.GetId() == r.GetId()) index = i;
      ++i;
    });
    m.randoms = {index};
    m.Advance(15000);
    m.Maintain();
    m.randoms.clear();
  }

  // game is declared before members because members is built from &game.task, and members are
  // initialised in declaration order.
  GameTask game;
  ScriptedMembers members{&game.task};
};

TEST_F(MemberTable, IsOrderedByIspPostcodeCityAddressesThenInstance) {
  // Each neighbouring pair differs first in one field: isp, then postcode, city, public address,
  // private address and finally the sixth argument. Later fields are made larger in the earlier
  // entries, so only the leading differing field can put them in this order.
  const std::vector<CGuid> sorted = {
      Id(0, 900, 900, 9, 9),  Id(1, 1, 900, 9, 9),    Id(1, 2, 1, 9, 9),
      Id(1, 2, 5, 1, 9),      Id(1, 2, 5, 2, 1),      Id(1, 2, 5, 2, 2),
      Id(1, 2, 5, 2, 2, 1),
  };
  std::vector<CPeerBase> scrambled;
  // A fixed permutation of 0..6: every record is listed exactly once, out of order, and the join
  // answer must sort them.
  for (size_t i : {4u, 6u, 0u, 2u, 5u, 1u, 3u}) scrambled.push_back(Record(sorted[i], 5000));
  ASSERT_EQ(Join(scrambled), 0);

  std::vector<CGuid> order = Order();
  ASSERT_EQ(order.size(), sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(order[i].ToString(), sorted[i].ToString()) << i;
    // The sixth field is checked on its own, next to the string form, because the last two entries
    // differ only there.
    EXPECT_EQ(order[i].instance, sorted[i].instance) << i;
  }
  EXPECT_EQ(members.MemberCount(), sorted.size());

  // Left and right joins name the table's ends; a plain join keeps the
  // node's own identity.
  const CGuid own = members.self.GetId();
  // Each case pairs a join code with the identity ReferenceIdForJoin should leave in the id it is
  // given.
  struct Case {
    uint16_t code;
    CGuid expected;
  } cases[] = {{TEE_PEER_JOIN_LEFT_REQ, sorted.front()},
               {TEE_PEER_JOIN_RIGHT_REQ, sorted.back()},
               {TEE_PEER_JOIN_REQ, own}};
  for (const Case& c : cases) {
    CGuid id = own;
    // For left and right joins, id is overwritten with the first or last member in table order.
    // For a plain join it keeps the node's own identity it was preset to.
    members.ReferenceIdForJoin(c.code, &id);
    EXPECT_EQ(id.ToString(), c.expected.ToString()) << std::hex << c.code;
    EXPECT_EQ(id.instance, c.expected.instance);
  }
}

TEST_F(MemberTable, WithoutMembersEveryJoinCarriesTheNodesOwnIdentity) {
  for (uint16_t code : {TEE_PEER_JOIN_REQ, TEE_PEER_JOIN_LEFT_REQ, TEE_PEER_JOIN_RIGHT_REQ}) {
    CGuid id = members.self.GetId();
    // With an empty table there is no end to name, so every code leaves the preset identity
    // untouched.
    members.ReferenceIdForJoin(code, &id);
    EXPECT_EQ(id, members.self.GetId());
  }
  // Only the absence of a crash is checked for a null out-pointer on an empty table.
  members.ReferenceIdForJoin(TEE_PEER_JOIN_LEFT_REQ, nullptr);  // no crash
}

// Every way a node can become known: it arrives as NULL_BE with the slot
// and places its packet carried.
TEST_F(MemberTable, EachSourceAddsAnUnknownNodeAsNullBe) {
  const CPeerBase node = Member(5);
  const CInetAddr from = PublicUdp(node);
  struct Case {
    const char* name;
    std::function<CPacketBase*()> packet;
    uint32_t first_slot;
    uint32_t places;
    const char* line;
  } cases[] = {
      {"join answer", [&] { return PeerList(TEE_PEER_JOIN_ACK, {node}); }, 0, 20,
       "[PeerJoinACK]:return :1 \n"},
      {"member answer", [&] { return PeerList(TEE_PEER_MEMBER_ACK, {node}); }, 0, 20,
       "CMemberManager::ProcessResponse() add 10.0.0.5:20005  192.168.0.5:20005 \n"},
      {"gossip",
       [&] { return new CPeerGossipPacket(TEE_TASK_GAME, CGameId(), 1, 44, 3, node); }, 44, 3,
       "ProcessGossip add member:192.168.0.5:20005\n"},
      {"ping",
       [&] {
         return new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 9, 55, 7, node);
       },
       55, 7, "ProcessPing add member:192.168.0.5:20005\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own ScriptedMembers, so a node added by one case cannot make the next
    // case see a known member.
    ScriptedMembers fresh(&game.task);
    fresh.tracker = members.tracker;
    // A join answer is taken from a tracker only, a member answer from a
    // member that was asked.
    const bool join = std::string(c.name) == "join answer";
    const bool member_answer = std::string(c.name) == "member answer";
    size_t before = 0;
    // A member answer is read only from a member that was asked. Member(1) is therefore joined and
    // asked first, and before counts it in the final size check.
    if (member_answer) {
      fresh.Deliver(PeerList(TEE_PEER_JOIN_ACK, {Member(1)}), fresh.tracker);
      AskForMembers(fresh, Member(1));
      before = 1;
    }
    Output();
    // Sources: the tracker for the join answer, Member(1)'s public address for the member answer,
    // and the node's own public address for gossip and ping.
    ASSERT_EQ(fresh.Deliver(c.packet(), join ? fresh.tracker
                                        : member_answer ? PublicUdp(Member(1)) : from),
              0);
    EXPECT_NE(Output().find(c.line), std::string::npos);
    const CPeerMember* m = fresh.FindMember(node.GetId());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->State(), NULL_BE);
    EXPECT_FALSE(m->HasAnswered());
    // -1 is the round-trip time of a member that has never answered.
    EXPECT_EQ(m->Rtt(), -1);
    EXPECT_EQ(m->FirstSlot(), c.first_slot);
    EXPECT_EQ(m->PartnerPlacesLeft(), c.places);
    // Created is stamped with the manager's clock at the moment the packet is read.
    EXPECT_EQ(m->Created(), fresh.now);
    EXPECT_TRUE(m->SameRecord(node));
    EXPECT_EQ(fresh.MemberCount(), before + 1);
  }
}

TEST_F(MemberTable, APingIsAnsweredWithAPongCarryingItsSequenceAndOurRecord) {
  const CPeerBase node = Member(5);
  // Member(5) states public port 20005. The ping arrives on 31000 instead, so the test can see
  // which port the pong uses and which port the member keeps.
  const CInetAddr from(0x0A000005u, 31000);  // its NAT chose another port
  ASSERT_EQ(members.Deliver(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(),
                                                    1234, 1, 2, node),
                            from),
            0);
  auto pongs = members.SentOf(TEE_PEER_PONG);
  ASSERT_EQ(pongs.size(), 1u);
  // The pong goes to where the ping came from, not to the port written in the record.
  EXPECT_EQ(pongs[0]->to, from);
  EXPECT_EQ(pongs[0]->kind, 1);
  const auto& pong = pongs[0]->As<CPeerPingPongPacket>();
  // The ping's sequence is echoed. The places and first slot are the node's own, still at 20 and 0
  // because nothing has taken a place.
  EXPECT_EQ(pong.GetSeq(), 1234u);
  EXPECT_EQ(pong.GetDestTask(), TEE_TASK_GAME);
  EXPECT_EQ(pong.GetGameId(), game.task.GetGameId());
  EXPECT_EQ(pong.GetPartnerPlacesLeft(), 20u);
  EXPECT_EQ(pong.GetFirstSlot(), 0u);
  EXPECT_TRUE(pong.GetPeer().SameRecord(members.self));
  // The member is reached where its ping came from from now on.
  EXPECT_EQ(members.FindMember(node.GetId())->GetPublicUdpPort(), 31000);
}

TEST_F(MemberTable, TheNodeItselfAZeroIdentityAndKnownNodesAreNotAddedAgain) {
  CPeerBase zero = Record(CGuid(), 5000);
  // The list holds the node itself, an all-default identity and Member(1) twice. Only one
  // Member(1) entry may result.
  ASSERT_EQ(Join({members.self, zero, Member(1), Member(1)}), 0);
  EXPECT_EQ(Order(), std::vector<CGuid>{Member(1).GetId()});

  // A member answer skips our identity even under other ports.
  AskForMembers(members, Member(1));
  // Same identity as the node but another public UDP port. The self check must not depend on the
  // port, or the node would list itself.
  CPeerBase moved = members.self;
  moved.SetPublicUdpPort(9999);
  ASSERT_EQ(
      members.Deliver(PeerList(TEE_PEER_MEMBER_ACK, {moved, Member(2)}), PublicUdp(Member(1))), 0);
  EXPECT_EQ(Order(), (std::vector<CGuid>{Member(1).GetId(), Member(2).GetId()}));

  // Our own ping looping back is not answered.
  ASSERT_EQ(members.Deliver(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 0,
                                                    0, 0, members.self),
                            CInetAddr(0x0A0000F0u, 7000)),
            0);
  EXPECT_TRUE(members.SentOf(TEE_PEER_PONG).empty());
  EXPECT_EQ(members.MemberCount(), 2u);
}

TEST_F(MemberTable, ListsSkipBarredNodesButPingsAndGossipBringThemBack) {
  ASSERT_EQ(Join({Member(1), Member(2), Member(3)}), 0);
  // Member(1) is answered and INIT_BE. The pongs below then report zero places for Member(1) and
  // Member(2), and the empty join answer is the list that prunes them.
  Answer(Member(1));
  ASSERT_EQ(members.SetMemberState(Member(1).GetId(), INIT_BE), 0);
  // A member answering with no passive places left is pruned on the next
  // list and barred.
  members.Deliver(new CPeerPingPongPacket(TEE_PEER_PONG, TEE_TASK_GAME, CGameId(), 0, 0, 0,
                                          Member(1)),
                  PublicUdp(Member(1)));
  members.Deliver(new CPeerPingPongPacket(TEE_PEER_PONG, TEE_TASK_GAME, CGameId(), 0, 0, 0,
                                          Member(2)),
                  PublicUdp(Member(2)));
  ASSERT_EQ(Join({}), 0);
  EXPECT_EQ(members.FindMember(Member(1).GetId()), nullptr);
  EXPECT_EQ(members.FindMember(Member(2).GetId()), nullptr);
  // Member(3) never answered and is still NULL_BE, so the zero-places prune does not touch it.
  EXPECT_NE(members.FindMember(Member(3).GetId()), nullptr) << "NULL_BE is kept";
  EXPECT_TRUE(members.IsOnDeadList(Member(1).GetId()));

  // Once barred, Member(1) is skipped both by a tracker list and by a member answer from an asked
  // member.
  ASSERT_EQ(Join({Member(1), Member(2)}), 0);
  AskForMembers(members, Member(3));
  ASSERT_EQ(members.Deliver(PeerList(TEE_PEER_MEMBER_ACK, {Member(1), Member(2)}),
                            PublicUdp(Member(3))),
            0);
  EXPECT_EQ(members.FindMember(Member(1).GetId()), nullptr);

  // A ping from Member(1)'s own address re-adds it and clears its bar. Member(2) comes back
  // through gossip relayed from Member(3), a known member's address.
  members.Deliver(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 0, 0, 5,
                                          Member(1)),
                  PublicUdp(Member(1)));
  members.Deliver(new CPeerGossipPacket(TEE_TASK_GAME, CGameId(), 1, 0, 5, Member(2)),
                  PublicUdp(Member(3)));
  EXPECT_NE(members.FindMember(Member(1).GetId()), nullptr);
  EXPECT_NE(members.FindMember(Member(2).GetId()), nullptr);
  EXPECT_FALSE(members.IsOnDeadList(Member(1).GetId()));
  EXPECT_FALSE(members.IsOnDeadList(Member(2).GetId()));
}

TEST_F(MemberTable, AShortJoinAnswerAsksTheTrackerAgain) {
  std::vector<CPeerBase> nineteen, twenty;
  // nineteen holds Member(1..19). twenty gets Member(20) here and the nineteen prepended below, so
  // it lists Member(1..20).
  for (uint32_t n = 1; n <= 20; ++n) (n < 20 ? nineteen : twenty).push_back(Member(n));
  twenty.insert(twenty.begin(), nineteen.begin(), nineteen.end());
  ASSERT_EQ(Join(nineteen), 0);
  EXPECT_EQ(members.tracker_asks, 1);
  // The second answer lists 20 records but adds only Member(20). No new ask shows that the rule
  // looks at the length of the list, not at how many members were new.
  ASSERT_EQ(Join(twenty), 0);
  EXPECT_EQ(members.tracker_asks, 1);
  ASSERT_EQ(members.Deliver(PeerList(TEE_PEER_MEMBER_ACK, {}), PublicUdp(Member(1))), 0);
  EXPECT_EQ(members.tracker_asks, 1) << "only the tracker's own answer";
}

// ---- bounds --------------------------------------------------------------------------

TEST_F(MemberTable, NoSourceGrowsTheTableBeyondAHundred) {
  std::vector<CPeerBase> many;
  // 1000 distinct records in one join answer.
  for (uint32_t n = 1; n <= 1000; ++n) many.push_back(Member(n));
  ASSERT_EQ(Join(many), 0);
  EXPECT_EQ(members.MemberCount(), CMemberManager::kMaxMembers);
  // The first hundred of the list were taken.
  EXPECT_NE(members.FindMember(Member(100).GetId()), nullptr);
  // Records are taken in list order until the table holds kMaxMembers, so Member(100) is in and
  // Member(101) is not.
  EXPECT_EQ(members.FindMember(Member(101).GetId()), nullptr);

  const CPeerBase stranger = Member(5000);
  const CInetAddr from = PublicUdp(stranger);
  members.Deliver(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 0, 0, 0,
                                          stranger),
                  from);
  // The stranger is not in the table and the table is full, so the ping is dropped without a pong.
  EXPECT_TRUE(members.SentOf(TEE_PEER_PONG).empty()) << "a full table ignores the ping";
  members.Deliver(new CPeerGossipPacket(TEE_TASK_GAME, CGameId(), 1, 0, 0, stranger), from);
  members.Deliver(PeerList(TEE_PEER_MEMBER_ACK, {stranger}), from);
  EXPECT_EQ(members.FindMember(stranger.GetId()), nullptr);
  EXPECT_EQ(members.MemberCount(), CMemberManager::kMaxMembers);

  // A known member's ping is still answered.
  members.Deliver(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 3, 0, 0,
                                          Member(7)),
                  PublicUdp(Member(7)));
  // Only one pong exists, the one for Member(7). A full table still answers members it already
  // knows.
  EXPECT_EQ(members.SentOf(TEE_PEER_PONG).size(), 1u);
}

TEST_F(MemberTable, AMemberAnswerListsAtMostThirtyNearestAnsweredNonServerMembers) {
  std::vector<CPeerBase> records;
  // Every fourth record is built with the second argument 3, which the test treats as a server.
  // Since the public IP is 0x0A000000 plus n, the `% 10 != 7` test below skips every n ending in
  // 7.
  for (uint32_t n = 1; n <= 80; ++n) records.push_back(Member(n, n % 4 == 0 ? 3 : 0));
  ASSERT_EQ(Join(records), 0);
  for (const CPeerBase& r : records) {
    if (r.GetPublicIp() % 10 != 7) Answer(r);  // a few never answer
  }
  // The requester is a member too (one that has not answered yet, so it
  // is not listed); 40 itself is a server.
  const CPeerBase requester = Member(40);
  ASSERT_EQ(Join({requester}), 0);
  const CInetAddr from(0x0A000028u, 20040);
  ASSERT_EQ(members.Deliver(new CPeerRequestPacket(TEE_PEER_MEMBER_REQ, TEE_TASK_GAME, CGameId(),
                                                   requester),
                            from),
            0);
  auto answers = members.SentOf(TEE_PEER_MEMBER_ACK);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]->to, from);
  const auto& list = answers[0]->As<CPeerListPacket>();
  EXPECT_EQ(list.GetCode(), TEE_CODE_CLIENT);
  EXPECT_EQ(list.GetDestTask(), TEE_TASK_GAME);
  EXPECT_EQ(list.GetGameId(), game.task.GetGameId());
  // Both sides of 40 hold 15 eligible members up to the shown bounds. For example, below 40 are
  // 18, 19, 21, 22, 23, 25, 26, 29, 30, 31, 33, 34, 35, 38 and 39, with 20, 24, 28, 32 and 36
  // servers and 27 silent.
  ASSERT_EQ(list.PeerCount(), 30u);
  std::vector<uint32_t> listed;
  for (const CPeerBase& r : list.Peers()) {
    EXPECT_FALSE(r.GetId().IsServer());
    // Subtracting 0x0A000000 recovers n from the public IP, which makes the expected list
    // readable.
    listed.push_back(r.GetPublicIp() - 0x0A000000u);
  }
  // The 30 answered non-server members nearest to 40 (every fourth is a
  // server, those ending in 7 never answered).
  std::sort(listed.begin(), listed.end());
  const std::vector<uint32_t> nearest = {18, 19, 21, 22, 23, 25, 26, 29, 30, 31,
                                         33, 34, 35, 38, 39, 41, 42, 43, 45, 46,
                                         49, 50, 51, 53, 54, 55, 58, 59, 61, 62};
  EXPECT_EQ(listed, nearest);
}

TEST_F(MemberTable, AMemberRequestWithNothingToListGetsNoAnswer) {
  // Member(1) never answered, so there is nothing to list. Member(9) is not a member either.
  ASSERT_EQ(Join({Member(1)}), 0);  // never answered
  members.Deliver(new CPeerRequestPacket(TEE_PEER_MEMBER_REQ, TEE_TASK_GAME, CGameId(), Member(9)),
                  PublicUdp(Member(9)));
  EXPECT_TRUE(members.SentOf(TEE_PEER_MEMBER_ACK).empty());
  EXPECT_EQ(members.FindMember(Member(9).GetId()), nullptr) << "requesters are not added";
}

// A member answer is ten times the request: it goes only to a member
// asking from one of its own addresses, never to a source that names
// another node or an unknown one.
TEST_F(MemberTable, AMemberRequestIsAnsweredOnlyToAKnownMemberFromItsAddress) {
  // Both members answer, so either could be listed. What decides each case below is only whether
  // the source matches the named requester.
  ASSERT_EQ(Join({Member(1), Member(2)}), 0);
  Answer(Member(1));
  Answer(Member(2));
  const CPeerBase stranger = Member(9);
  struct Case {
    const char* name;
    CPeerBase requester;
    CInetAddr source;
    bool answered;
  } cases[] = {
      {"member from its public address", Member(1), PublicUdp(Member(1)), true},
      {"member from its private address", Member(1), CInetAddr(0xC0A80001u, 50000), true},
      {"member named from elsewhere", Member(1), CInetAddr(0x0A000063u, 50000), false},
      {"member named from another member", Member(1), PublicUdp(Member(2)), false},
      {"unknown node from its address", stranger, PublicUdp(stranger), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    members.ClearSent();
    members.Deliver(
        new CPeerRequestPacket(TEE_PEER_MEMBER_REQ, TEE_TASK_GAME, CGameId(), c.requester),
        c.source);
    auto answers = members.SentOf(TEE_PEER_MEMBER_ACK);
    ASSERT_EQ(answers.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(answers[0]->to, c.source);
    }
    // A refused request sends nothing at all: no pong, no ping, no answer.
    EXPECT_EQ(members.sent.size(), answers.size()) << "nothing else is sent either";
  }
}

TEST_F(MemberTable, RepliesOverTcpGoBackOnTheConnectionUnlessItFailedLately) {
  ASSERT_EQ(Join({Member(1)}), 0);
  Answer(Member(1));
  // A TCP source at Member(1)'s public IP on port 41000.
  const CInetAddr tcp_source(0x0A000001u, 41000, true);
  members.Deliver(new CPeerRequestPacket(TEE_PEER_MEMBER_REQ, TEE_TASK_GAME, CGameId(), Member(1)),
                  tcp_source);
  auto answers = members.SentOf(TEE_PEER_MEMBER_ACK);
  ASSERT_EQ(answers.size(), 1u);
  // The answer goes back on the TCP address it came from, with kind 0, where the UDP pongs
  // elsewhere are kind 1.
  EXPECT_EQ(answers[0]->kind, 0);
  EXPECT_TRUE(answers[0]->to.IsTcp());

  // Once the TCP source is in unusable, neither a member answer nor a pong is sent to it. The
  // count of member answers stays at the first one.
  members.unusable.insert(tcp_source);
  members.Deliver(new CPeerRequestPacket(TEE_PEER_MEMBER_REQ, TEE_TASK_GAME, CGameId(), Member(1)),
                  tcp_source);
  members.Deliver(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 0, 0, 0,
                                          Member(1)),
                  tcp_source);
  EXPECT_EQ(members.SentOf(TEE_PEER_MEMBER_ACK).size(), 1u);
  EXPECT_TRUE(members.SentOf(TEE_PEER_PONG).empty());
}

TEST_F(MemberTable, WrongOrMissingPacketsAreRefusedAndOtherTypesIgnored) {
  // ParsePacket refuses a null packet with -1.
  EXPECT_EQ(members.ParsePacket(TEE_PEER_PING, nullptr, CInetAddr()), -1);
  auto* list = PeerList(TEE_PEER_JOIN_ACK, {Member(1)});
  // A packet of the wrong class for its type is refused with -1. A type this manager does not
  // handle (TEE_PEER_BUFF_BM) returns 0 even then.
  EXPECT_EQ(members.ParsePacket(TEE_PEER_PING, list, CInetAddr()), -1);
  EXPECT_EQ(members.ParsePacket(TEE_PEER_GOSSIP, list, CInetAddr()), -1);
  EXPECT_EQ(members.ParsePacket(TEE_NAT_TRANS_CMD, list, CInetAddr()), -1);
  EXPECT_EQ(members.ParsePacket(TEE_PEER_BUFF_BM, list, CInetAddr()), 0);
  // ParsePacket is called directly here, so the test releases its packets itself, unlike Deliver
  // where the test never releases them.
  list->Release();
  auto* ping = new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 0, 0, 0, Member(1));
  EXPECT_EQ(members.ParsePacket(TEE_PEER_JOIN_ACK, ping, CInetAddr()), -1);
  EXPECT_EQ(members.ParsePacket(TEE_PEER_MEMBER_REQ, ping, CInetAddr()), -1);
  ping->Release();
  EXPECT_EQ(members.MemberCount(), 0u);
}

// ---- answers --------------------------------------------------------------------------

TEST_F(MemberTable, APongMakesTheMemberAnsweredWithItsRoundTripTime) {
  ASSERT_EQ(Join({Member(1)}), 0);
  // The join answer has already pinged Member(1) at this tick, so LastPingSent equals now either
  // way.
  members.Maintain();  // the first ping
  const uint32_t pinged = members.now;
  ASSERT_EQ(members.FindMember(Member(1).GetId())->LastPingSent(), pinged);
  members.Advance(37);
  Answer(Member(1));
  const CPeerMember* m = members.FindMember(Member(1).GetId());
  EXPECT_EQ(m->State(), INIT_BE);
  // RTT = pong arrival - LastPingSent = (pinged + 37) - pinged = 37. The pong also stamps LastPong
  // and LastActive with its arrival time.
  EXPECT_EQ(m->Rtt(), 37);
  EXPECT_TRUE(m->HasAnswered());
  EXPECT_EQ(m->LastPong(), pinged + 37);
  EXPECT_EQ(m->LastActive(), pinged + 37);
  ASSERT_EQ(members.rtts.size(), 1u);
  // The measured time is reported once, with the member's public UDP address.
  EXPECT_EQ(members.rtts[0].ms, 37u);
  EXPECT_EQ(members.rtts[0].address, PublicUdp(Member(1)));

  // A member never pinged by us (it pinged first) gets the nominal 10 ms.
  members.Deliver(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 1, 0, 20,
                                          Member(2)),
                  PublicUdp(Member(2)));
  Answer(Member(2));
  EXPECT_EQ(members.FindMember(Member(2).GetId())->Rtt(), 10);
}

// The start-up steps follow each other at once instead of a pass apart:
// nodes a join or member answer brings are pinged right away, and a
// member's first answer (pong or reverse ping) tells the task once, so it
// recruits partners without waiting for its partner pass.
TEST_F(MemberTable, NewMembersArePingedAtOnceAndAFirstAnswerIsToldOnce) {
  ASSERT_EQ(Join({Member(1), Member(2)}), 0);
  // Delivering the join answer alone sends one ping to each new member's public address.
  auto pings = members.SentOf(TEE_PEER_PING);
  ASSERT_EQ(pings.size(), 2u);
  std::set<CInetAddr> pinged;
  for (const SentPacket* p : pings) pinged.insert(p->to);
  EXPECT_EQ(pinged, (std::set<CInetAddr>{PublicUdp(Member(1)), PublicUdp(Member(2))}));
  EXPECT_EQ(members.FindMember(Member(1).GetId())->LastPingSent(), members.now);
  // The pass right after sends no second ping (the pacing holds).
  members.Maintain();
  EXPECT_EQ(members.SentOf(TEE_PEER_PING).size(), 2u);

  // A member answer's new node is pinged at once as well; known ones not again.
  AskForMembers(members, Member(1));
  // The pong inside AskForMembers is Member(1)'s first answer, so the task has been told once.
  EXPECT_EQ(members.first_answers, 1);
  members.ClearSent();
  // Member(2) is already known and is not pinged again. Only the new Member(3) is.
  members.Deliver(PeerList(TEE_PEER_MEMBER_ACK, {Member(2), Member(3)}), PublicUdp(Member(1)));
  pings = members.SentOf(TEE_PEER_PING);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0]->to, PublicUdp(Member(3)));

  // Answers: the first of each member counts, later ones do not.
  Answer(Member(1));
  EXPECT_EQ(members.first_answers, 1);
  Answer(Member(2));
  EXPECT_EQ(members.first_answers, 2);
  // A reverse ping counts as a first answer in the same way a pong does, once per member.
  members.OnLanPing(Member(3).GetId(), 40003);
  EXPECT_EQ(members.first_answers, 3);
  members.OnLanPing(Member(3).GetId(), 40003);
  Answer(Member(2));
  EXPECT_EQ(members.first_answers, 3);
}

TEST_F(MemberTable, PongsFromStrangersAreIgnoredAndTheOtherIspIdentityIsTried) {
  // The node's isp is 0. The copy below differs only in isp, and its pong is still matched to the
  // node.
  const CPeerBase node = Record(Id(0, 100, 7, 0x0A000001u, 0xC0A80001u), 20001);
  ASSERT_EQ(Join({node}), 0);
  CPeerBase other_isp = node;
  other_isp.GetId().isp = 1;
  Output();
  Answer(other_isp);
  EXPECT_EQ(members.FindMember(node.GetId())->State(), INIT_BE);

  // Member(77) is not in the table. Its pong is logged with its address and adds nothing.
  Answer(Member(77));
  EXPECT_NE(Output().find("ProcessPong :Receive not my member's PONG! From 10.0.0.77:20077:"),
            std::string::npos);
  EXPECT_EQ(members.MemberCount(), 1u);
}

TEST_F(MemberTable, APacketFromAKnownMemberTakesItsNewPortOnlyFromUdp) {
  struct Case {
    const char* name;
    CInetAddr source;
    uint16_t public_udp;
    uint16_t private_udp;
    const char* line;
  } cases[] = {
      {"public, new port", CInetAddr(0x0A000001u, 30000), 30000, 20001,
       "Member Will Reset Public Addr UDP Port:(10.0.0.1) form:20001 to 30000\n"},
      {"private, new port", CInetAddr(0xC0A80001u, 30001), 20001, 30001,
       "Member Will Reset Private Addr UDP Port:(192.168.0.1) form:20001 to 30001\n"},
      {"over tcp", CInetAddr(0x0A000001u, 30002, true), 20001, 20001, nullptr},
      {"another address", CInetAddr(0x0A000063u, 30003), 20001, 20001, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMembers fresh(&game.task);
    fresh.tracker = members.tracker;
    fresh.Deliver(PeerList(TEE_PEER_JOIN_ACK, {Member(1)}), fresh.tracker);
    Output();
    fresh.Deliver(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 0, 0, 0,
                                          Member(1)),
                  c.source);
    const std::string out = Output();
    const CPeerMember* m = fresh.FindMember(Member(1).GetId());
    EXPECT_EQ(m->GetPublicUdpPort(), c.public_udp);
    EXPECT_EQ(m->GetPrivateUdpPort(), c.private_udp);
    // When no reset is expected, the test looks for the common prefix, so no reset line of either
    // kind may appear.
    const size_t at = out.find(c.line ? c.line : "Member Will Reset");
    EXPECT_EQ(at != std::string::npos, c.line != nullptr) << out;
  }
}

// ---- packets that name a node they do not come from ---------------------------------------

// A sender at 10.0.0.99 speaks for nodes whose addresses are elsewhere: no
// member is created, none is moved, answered or made to look full, and
// nothing is sent on its behalf.
TEST_F(MemberTable, PacketsFromAnotherAddressNeitherAddNorMoveNorAnswer) {
  const CPeerBase real = Member(1);
  const CPeerBase fake = Member(50);  // points at 10.0.0.50, a bystander
  const CInetAddr attacker(0x0A000063u, 40000);
  CPeerBase redirected = real;
  redirected.SetPublicUdpPort(1);
  redirected.SetPrivateUdpPort(1);
  // The lambda builds a ping or pong with sequence 1 and first slot 0. Only the places and the
  // record vary.
  auto ping = [](uint16_t type, uint32_t places, const CPeerBase& r) {
    return new CPeerPingPongPacket(type, TEE_TASK_GAME, CGameId(), 1, 0, places, r);
  };
  struct Case {
    const char* name;
    std::function<CPacketBase*()> packet;
  } cases[] = {
      {"ping creating", [&] { return ping(TEE_PEER_PING, 20, fake); }},
      {"ping updating", [&] { return ping(TEE_PEER_PING, 0, redirected); }},
      {"pong", [&] { return ping(TEE_PEER_PONG, 0, real); }},
      {"gossip", [&] { return new CPeerGossipPacket(TEE_TASK_GAME, CGameId(), 6, 0, 20, fake); }},
      {"gossip about a member",
       [&] { return new CPeerGossipPacket(TEE_TASK_GAME, CGameId(), 6, 0, 0, redirected); }},
      {"member answer", [&] { return PeerList(TEE_PEER_MEMBER_ACK, {fake}); }},
      {"member request",
       [&] {
         return new CPeerRequestPacket(TEE_PEER_MEMBER_REQ, TEE_TASK_GAME, CGameId(), redirected);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMembers fresh(&game.task);
    fresh.tracker = members.tracker;
    fresh.Deliver(PeerList(TEE_PEER_JOIN_ACK, {real}), fresh.tracker);
    fresh.ClearSent();
    // Each packet arrives twice, over UDP on port 40000 and over TCP on 40001, so neither
    // transport can slip through.
    for (const CInetAddr& from : {attacker, CInetAddr(attacker.GetIp(), 40001, true)}) {
      ASSERT_EQ(fresh.Deliver(c.packet(), from), 0);
    }
    EXPECT_EQ(fresh.MemberCount(), 1u);
    EXPECT_EQ(fresh.FindMember(fake.GetId()), nullptr);
    const CPeerMember* m = fresh.FindMember(real.GetId());
    ASSERT_NE(m, nullptr);
    // SameRecord confirms that no port of the real member was moved by the redirected record,
    // which names ports 1.
    EXPECT_TRUE(m->SameRecord(real));
    EXPECT_EQ(m->State(), NULL_BE);
    EXPECT_EQ(m->PartnerPlacesLeft(), 20u);
    EXPECT_TRUE(fresh.sent.empty());
    EXPECT_TRUE(fresh.rtts.empty());
  }
}

// Behind a NAT a node knows its public address from the tracker and its
// private one from its own machine: a ping from either is the node, on a
// new port or not.
TEST_F(MemberTable, ANodeIsBelievedFromItsPublicOrItsPrivateAddress) {
  const CPeerBase node = Member(5);
  // The public and the private IP each get a port the record does not state. The pong must go back
  // to that port.
  for (const CInetAddr& from :
       {CInetAddr(node.GetPublicIp(), 31000), CInetAddr(node.GetPrivateIp(), 31001)}) {
    SCOPED_TRACE(from.ToString());
    ScriptedMembers fresh(&game.task);
    fresh.Deliver(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 3, 0, 20, node),
                  from);
    ASSERT_NE(fresh.FindMember(node.GetId()), nullptr);
    auto pongs = fresh.SentOf(TEE_PEER_PONG);
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0]->to, from);
    // The pong from the same address makes the node answered, as it would from its public address.
    fresh.Deliver(new CPeerPingPongPacket(TEE_PEER_PONG, TEE_TASK_GAME, CGameId(), 3, 0, 20, node),
                  from);
    EXPECT_EQ(fresh.FindMember(node.GetId())->State(), INIT_BE);
  }
}

// Nodes that announce themselves fill at most the untracked part of the
// table; the tracker's members still find room, and a member answer is
// taken once per request.
TEST_F(MemberTable, SelfAnnouncedNodesLeaveTheTrackersShareFree) {
  // The share of the table that self-announced nodes may fill. The rest, kTrackerPlaces, stays
  // free for tracker lists.
  const size_t untracked = CMemberManager::kMaxMembers - CMemberManager::kTrackerPlaces;
  for (uint32_t n = 1; n <= 200; ++n) {
    const CPeerBase node = Member(n);
    members.Deliver(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 0, 0, 20,
                                            node),
                    PublicUdp(node));
  }
  // 200 pings from distinct nodes, each from its own address, stop at the untracked share.
  EXPECT_EQ(members.MemberCount(), untracked);
  std::vector<CPeerBase> tracked;
  for (uint32_t n = 1001; n <= 1100; ++n) tracked.push_back(Member(n));
  ASSERT_EQ(Join(tracked), 0);
  EXPECT_EQ(members.MemberCount(), CMemberManager::kMaxMembers);
  // The tracker list fills the table up to kMaxMembers, so its first kTrackerPlaces records fit.
  // Member(1000 + kTrackerPlaces) is the last of them.
  EXPECT_NE(members.FindMember(Member(1000 + CMemberManager::kTrackerPlaces).GetId()), nullptr);

  // One asked member answers twice: only the first answer is read.
  ScriptedMembers fresh(&game.task);
  fresh.tracker = members.tracker;
  fresh.Deliver(PeerList(TEE_PEER_JOIN_ACK, {Member(1)}), fresh.tracker);
  AskForMembers(fresh, Member(1));
  fresh.Deliver(PeerList(TEE_PEER_MEMBER_ACK, {Member(2)}), PublicUdp(Member(1)));
  // The second answer from the same asked member finds no pending request and is dropped, so
  // Member(3) never appears.
  fresh.Deliver(PeerList(TEE_PEER_MEMBER_ACK, {Member(3)}), PublicUdp(Member(1)));
  EXPECT_NE(fresh.FindMember(Member(2).GetId()), nullptr);
  EXPECT_EQ(fresh.FindMember(Member(3).GetId()), nullptr);
  // Of two members behind one address, the one asked is answered for.
  ScriptedMembers site(&game.task);
  site.tracker = members.tracker;
  // Both records share public and private IPs and differ in the sixth field and in UDP port (20001
  // and 20002). Only the second is asked.
  const CPeerBase first = Record(Id(1, 100, 7, 0x0A000001u, 0xC0A80001u, 0), 20001);
  const CPeerBase second = Record(Id(1, 100, 7, 0x0A000001u, 0xC0A80001u, 1), 20002);
  site.Deliver(PeerList(TEE_PEER_JOIN_ACK, {first, second}), site.tracker);
  AskForMembers(site, second);
  site.Deliver(PeerList(TEE_PEER_MEMBER_ACK, {Member(5)}), PublicUdp(second));
  EXPECT_NE(site.FindMember(Member(5).GetId()), nullptr);

  // An answer long after the request is not read either.
  AskForMembers(fresh, Member(1));
  // kMemberAnswerWaitMs + 1 is just past the allowed wait, so the pending request has lapsed and
  // Member(4) is not read.
  fresh.Advance(CMemberManager::kMemberAnswerWaitMs + 1);
  fresh.Deliver(PeerList(TEE_PEER_MEMBER_ACK, {Member(4)}), PublicUdp(Member(1)));
  EXPECT_EQ(fresh.FindMember(Member(4).GetId()), nullptr);
}

TEST_F(MemberTable, AReversePingCountsAsAnAnswerOnThePortItCameFrom) {
  const CPeerBase server = Member(2, CGuid::kServerInstance);
  ASSERT_EQ(Join({Member(1), server}), 0);
  // OnLanPing takes an identity and the port the reverse ping came from. No packet or address is
  // involved.
  members.OnLanPing(Member(1).GetId(), 40001);
  members.OnLanPing(server.GetId(), 40002);
  const CPeerMember* m = members.FindMember(Member(1).GetId());
  EXPECT_EQ(m->State(), INIT_BE);
  // No ping was timed, so the reverse ping gives the same nominal 10 ms as an unprompted answer.
  EXPECT_EQ(m->Rtt(), 10);
  EXPECT_EQ(m->GetPublicUdpPort(), 40001);
  EXPECT_EQ(m->GetPublicTcpPort(), 20011);
  const CPeerMember* s = members.FindMember(server.GetId());
  EXPECT_EQ(s->State(), INIT_BE);
  // For the server the port replaces the TCP port and leaves UDP 20002. For Member(1) it replaced
  // the UDP port and left TCP 20011.
  EXPECT_EQ(s->GetPublicTcpPort(), 40002) << "servers are reached over TCP";
  EXPECT_EQ(s->GetPublicUdpPort(), 20002);
  ASSERT_EQ(members.rtts.size(), 2u);
  EXPECT_EQ(members.rtts[0].address, CInetAddr(0x0A000001u, 40001));

  Output();
  // Member(9) is not a member. The reverse ping is logged with port and identity and adds nothing.
  members.OnLanPing(Member(9).GetId(), 40009);
  EXPECT_NE(Output().find("ReversePing :Receive not my member's ReversePing! From :40009:" +
                          Member(9).GetId().ToString()),
            std::string::npos);
  EXPECT_EQ(members.MemberCount(), 2u);
}

// ---- gossip and NAT commands ---------------------------------------------------------------

TEST_F(MemberTable, GossipTravelsOneHopLessEachTimeAndStopsAtOne) {
  ASSERT_EQ(Join({Member(1), Member(2)}), 0);
  Answer(Member(1));
  Answer(Member(2));
  const CPeerBase origin = Member(50);
  struct Case {
    uint32_t ttl;
    bool forwarded;
    uint32_t next_ttl;
  } cases[] = {{1, false, 0}, {0, false, 0}, {2, true, 1}, {6, true, 5}, {0xFFFFFFFFu, true, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    members.ClearSent();
    // One second passes before each case, so the once-a-second rule of the next test does not hold
    // back a copy.
    members.Advance(1000);
    // Pick 1 is Member(2) in table order. The gossip comes from Member(1), so the copy must go to
    // Member(2).
    members.randoms = {1};
    members.Deliver(new CPeerGossipPacket(TEE_TASK_GAME, CGameId(), c.ttl, 3, 4, origin),
                    PublicUdp(Member(1)));
    auto copies = members.SentOf(TEE_PEER_GOSSIP);
    ASSERT_EQ(copies.size(), c.forwarded ? 1u : 0u);
    if (!c.forwarded) continue;
    EXPECT_EQ(copies[0]->to, PublicUdp(Member(2)));
    const auto& copy = copies[0]->As<CPeerGossipPacket>();
    EXPECT_EQ(copy.GetTtl(), c.next_ttl);
    EXPECT_TRUE(copy.GetPeer().SameRecord(origin)) << "the originator travels on";
    EXPECT_EQ(copy.GetPartnerPlacesLeft(), 20u) << "the forwarder's own places";
  }
}

TEST_F(MemberTable, GossipIsNotForwardedToItsOriginNorTwiceASecondNorToSilentMembers) {
  ASSERT_EQ(Join({Member(1), Member(2), Member(3)}), 0);
  Answer(Member(1));
  Answer(Member(2));  // Member(3) never answers
  // SentOf is never cleared in this test, so the lambda returns the running total of gossip
  // copies, not the ones from this call.
  auto gossip = [&](const CPeerBase& origin, uint32_t pick) {
    members.randoms = {pick};
    members.Deliver(new CPeerGossipPacket(TEE_TASK_GAME, CGameId(), 6, 0, 0, origin),
                    PublicUdp(origin));
    return members.SentOf(TEE_PEER_GOSSIP).size();
  };
  EXPECT_EQ(gossip(Member(1), 0), 0u) << "the announced node itself";
  // Pick 2 is Member(3), which never answered. Silent members get no copy.
  EXPECT_EQ(gossip(Member(1), 2), 0u) << "a NULL_BE member";
  EXPECT_EQ(gossip(Member(1), 1), 1u);
  members.Advance(999);
  // Member(3) is now the origin, so Member(2) is a valid target. But Member(2) got a copy 999 ms
  // ago and must wait a full 1000 ms.
  EXPECT_EQ(gossip(Member(3), 1), 1u) << "Member(2) had one 999 ms ago";
  members.Advance(1);
  EXPECT_EQ(gossip(Member(3), 1), 2u);
}

TEST_F(MemberTable, OnlyTheTrackerMakesTheNodeProbeAnAddress) {
  const CInetAddr target(0x0A000063u, 45000);
  members.Deliver(new CNatTransCmdPkt(TEE_TASK_GAME, CGameId(), target.GetIp(), target.GetPort()),
                  CInetAddr(0x0A000064u, 7000));
  EXPECT_TRUE(members.SentOf(TEE_PEER_PING).empty());

  Output();
  members.Deliver(new CNatTransCmdPkt(TEE_TASK_GAME, CGameId(), target.GetIp(), target.GetPort()),
                  members.tracker);
  auto pings = members.SentOf(TEE_PEER_PING);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0]->to, target);
  EXPECT_EQ(pings[0]->kind, 1);
  // The probe is an ordinary ping carrying the node's record, with sequence 1234.
  EXPECT_EQ(pings[0]->As<CPeerPingPongPacket>().GetSeq(), 1234u);
  EXPECT_TRUE(pings[0]->As<CPeerPingPongPacket>().GetPeer().SameRecord(members.self));
  EXPECT_NE(Output().find("ProcessNatTransCmdPacket 10.0.0.99:45000\n"), std::string::npos);
}

// ---- selection ---------------------------------------------------------------------------

TEST_F(MemberTable, SelectionWalksOutwardsNearestFirstAndTiesGoForward) {
  std::vector<CPeerBase> records;
  for (uint16_t city = 1; city <= 9; ++city) {
    // Nine members in one isp and postcode, with cities 1 to 9 and addresses rising with the city.
    // Each answers below.
    records.push_back(Record(Id(1, 100, city, 0x0A000000u + city, 0xC0A80000u + city), 20000));
  }
  ASSERT_EQ(Join(records), 0);
  for (const CPeerBase& r : records) Answer(r);
  auto cities = [&](size_t limit, int mode) {
    std::vector<int> out;
    // The query sits exactly on city 5, so 4 and 6 tie on every level.
    for (const CPeerMember* m :
         members.SelectMembers(Id(1, 100, 5, 0x0A000005u, 0xC0A80005u), limit, mode)) {
      out.push_back(m->GetId().city);
    }
    return out;
  };
  // Outward from the exact match: 5, then the ties 6 and 4 with the forward one first, then 7 and
  // 3, and so on.
  EXPECT_EQ(cities(10, CMemberManager::kSelectAnswered),
            (std::vector<int>{5, 6, 4, 7, 3, 8, 2, 9, 1}));
  // A limit of 2 gives the first four of the full order, as the limit of 2 does from the top
  // below, so the limit is not a count of members.
  EXPECT_EQ(cities(2, CMemberManager::kSelectAnswered), (std::vector<int>{5, 6, 4, 7}));
  EXPECT_TRUE(cities(0, CMemberManager::kSelectAnswered).empty());

  // Mode 0 wants INIT_BE members active within the last 10 s.
  ASSERT_EQ(members.SetMemberState(records[5].GetId(), WILL_BE), 0);  // city 6
  // Last active 10001 ms ago, just past the 10 s window, so city 4 fails mode 0.
  members.SetActive(records[3].GetId(), members.now - 10001);         // city 4
  EXPECT_EQ(cities(10, CMemberManager::kSelectRecentlyActive),
            (std::vector<int>{5, 7, 3, 8, 2, 9, 1}));
  // kSelectAnswered ignores both the state and the activity time, so cities 6 and 4 come back.
  EXPECT_EQ(cities(10, CMemberManager::kSelectAnswered),
            (std::vector<int>{5, 6, 4, 7, 3, 8, 2, 9, 1}));

  // An identity beyond either end of the table.
  std::vector<int> from_top;
  // isp 9 sorts above every member, so the walk goes downward only and a limit of 2 gives cities
  // 9, 8, 7 and 6.
  for (const CPeerMember* m : members.SelectMembers(Id(9, 0, 0, 0, 0), 2, 1)) {
    from_top.push_back(m->GetId().city);
  }
  EXPECT_EQ(from_top, (std::vector<int>{9, 8, 7, 6}));
}

TEST_F(MemberTable, SelectionComparesTheLevelsInOrder) {
  // Around isp 1, postcode 100, city 5: one postcode away beats two
  // postcodes away whatever the cities; another ISP comes last.
  const CPeerBase next_postcode = Record(Id(1, 101, 900, 0x0A000002u, 0xC0A80002u), 20002);
  const CPeerBase two_below = Record(Id(1, 98, 5, 0x0A000003u, 0xC0A80003u), 20003);
  // Same postcode and city as the query but another isp, so it comes after both isp-1 members.
  const CPeerBase other_isp = Record(Id(2, 100, 5, 0x0A000001u, 0xC0A80001u), 20001);
  ASSERT_EQ(Join({other_isp, next_postcode, two_below}), 0);
  for (const CPeerBase& r : {other_isp, next_postcode, two_below}) Answer(r);
  std::vector<CGuid> picked;
  for (const CPeerMember* m : members.SelectMembers(Id(1, 100, 5, 0, 0), 5, 1)) {
    picked.push_back(m->GetId());
  }
  EXPECT_EQ(picked,
            (std::vector<CGuid>{next_postcode.GetId(), two_below.GetId(), other_isp.GetId()}));
}

// ---- states the partner and buffer managers keep ------------------------------------------------

TEST_F(MemberTable, PassivePartnersTakeAndGiveBackTheNodesPlaces) {
  std::vector<CPeerBase> records;
  for (uint32_t n = 1; n <= 22; ++n) records.push_back(Member(n));
  ASSERT_EQ(Join(records), 0);
  EXPECT_EQ(members.PartnerPlacesLeft(), 20u);
  // 22 members each take a place, 20 at the start. The count stops at 0 instead of going below it.
  for (const CPeerBase& r : records) ASSERT_EQ(members.SetMemberState(r.GetId(), PARTNER_P), 0);
  EXPECT_EQ(members.PartnerPlacesLeft(), 0u) << "never below 0";
  ASSERT_EQ(members.SetMemberState(records[0].GetId(), PARTNER_P), 0);
  EXPECT_EQ(members.PartnerPlacesLeft(), 0u) << "no second place for the same member";
  // All 22 give their places back, but the count stops at 20.
  for (const CPeerBase& r : records) ASSERT_EQ(members.SetMemberState(r.GetId(), INIT_BE), 0);
  EXPECT_EQ(members.PartnerPlacesLeft(), 20u) << "never above 20";

  ASSERT_EQ(members.SetMemberState(records[0].GetId(), PARTNER_P), 0);
  // Moving one member from PARTNER_P to PARTNER_A gives its place back, so a PARTNER_A member
  // holds none.
  ASSERT_EQ(members.SetMemberState(records[0].GetId(), PARTNER_A), 0);
  EXPECT_EQ(members.PartnerPlacesLeft(), 20u);

  EXPECT_EQ(members.SetMemberState(Member(99).GetId(), INIT_BE), -1);
  // 5 and -1 are refused as states, and the member keeps PARTNER_A, as checked below.
  EXPECT_EQ(members.SetMemberState(records[0].GetId(), 5), -1);
  EXPECT_EQ(members.SetMemberState(records[0].GetId(), -1), -1);
  EXPECT_EQ(members.GetMemberState(records[0].GetId()), PARTNER_A);
  EXPECT_EQ(members.GetMemberState(Member(99).GetId()), -1);
}

TEST_F(MemberTable, TheAccessorsOfThePartnerAndBufferManagers) {
  // The ping carries 6 places, and that becomes what GetMemberPlacesLeft reports for the member.
  ASSERT_EQ(members.Deliver(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 0, 0,
                                                    6, Member(1)),
                            PublicUdp(Member(1))),
            0);
  const CGuid id = Member(1).GetId();
  uint32_t places = 0;
  ASSERT_EQ(members.GetMemberPlacesLeft(id, &places), 0);
  EXPECT_EQ(places, 6u);
  EXPECT_EQ(members.GetMemberPlacesLeft(Member(2).GetId(), &places), -1);

  members.Advance(5);
  ASSERT_EQ(members.MarkMember(id), 0);
  ASSERT_EQ(members.SetLastPingSent(id, 1234), 0);
  ASSERT_EQ(members.SetActive(id, 5678), 0);
  const CPeerMember* m = members.FindMember(id);
  // MarkMember stamps the manager's clock, which is kStart plus the 5 ms advanced.
  EXPECT_EQ(m->MarkTick(), ScriptedMembers::kStart + 5);
  EXPECT_EQ(m->LastPingSent(), 1234u);
  EXPECT_EQ(m->LastActive(), 5678u);
  // All three setters refuse an identity not in the table with -1.
  for (int rc : {members.MarkMember(Member(2).GetId()), members.SetActive(Member(2).GetId(), 1),
                 members.SetLastPingSent(Member(2).GetId(), 1)}) {
    EXPECT_EQ(rc, -1);
  }

  members.Advance(1);
  // Setting WILL_BE stamps IdentityReqTick with the clock, kStart + 6. m still points at the same
  // member.
  ASSERT_EQ(members.SetMemberState(id, WILL_BE), 0);
  EXPECT_EQ(m->IdentityReqTick(), ScriptedMembers::kStart + 6);
}

TEST_F(MemberTable, DataFromABarredAddressUnbarsTheFirstEntryOfThatAddress) {
  ASSERT_EQ(Join({Member(1)}), 0);
  Answer(Member(1));
  ASSERT_EQ(members.SetMemberState(Member(1).GetId(), INIT_BE), 0);
  // Zero places from an answered INIT_BE member, then an empty join answer, bar Member(1). This is
  // the same sequence as the barring test.
  members.Deliver(new CPeerPingPongPacket(TEE_PEER_PONG, TEE_TASK_GAME, CGameId(), 0, 0, 0,
                                          Member(1)),
                  PublicUdp(Member(1)));
  ASSERT_EQ(Join({}), 0);  // pruned: no places left
  ASSERT_TRUE(members.IsOnDeadList(Member(1).GetId()));
  EXPECT_EQ(members.RemoveDeadAddress(0x0A000002u), -1);
  EXPECT_EQ(members.RemoveDeadAddress(0xC0A80001u), 0) << "the private address counts too";
  EXPECT_FALSE(members.IsOnDeadList(Member(1).GetId()));
  // The entry was already removed, so the same address now matches nothing.
  EXPECT_EQ(members.RemoveDeadAddress(0xC0A80001u), -1);
}

TEST_F(MemberTable, TheDumpShowsMembersAndTheDeadList) {
  ASSERT_EQ(Join({Member(1), Member(2)}), 0);
  Answer(Member(1));
  ASSERT_EQ(members.SetMemberState(Member(1).GetId(), INIT_BE), 0);
  // Member(1) reports zero places and is pruned by the empty join answer below. Member(2) stays as
  // NULL_BE.
  members.Deliver(new CPeerPingPongPacket(TEE_PEER_PONG, TEE_TASK_GAME, CGameId(), 0, 0, 0,
                                          Member(1)),
                  PublicUdp(Member(1)));
  ASSERT_EQ(Join({}), 0);  // Member(1) pruned and barred for 60 s
  // 3500 ms after barring, the dead time prints as 3 seconds, with the remainder dropped. The wait
  // shows the full 60.
  members.Advance(3500);
  Output();
  members.Dump();
  const std::string out = Output();
  // Member(2)'s row shows LastSeqNo 1 from the ping the join answer sent. RTT -1 prints as
  // 4294967295, its 32-bit unsigned form.
  const std::string expected =
      "|    GuidIp     |T_Port|U_Port|    privat     |T_Port|U_Port|LastSeqNo|    RTT   "
      "|ConnState|FirstSlot|LeftPartnerP|\n"
      // Pinged once, when the join answer brought it.
      "|       10.0.0.2|T20012-U20002|    192.168.0.2|T20012-U20002|        1|4294967295|  "
      "NULL_BE|        0|          20|" +
      Member(2).GetId().ToString() +
      "\n"
      "Total Member:1 My first slot 0, my partner p left 20.\n"
      "\n|    PUB Ip      |   privat     |Dead Time| Wait Time\n"
      "|       10.0.0.1|    192.168.0.1|3Sconds|60Sconds\n";
  EXPECT_NE(out.find(expected), std::string::npos) << out;
}

}  // namespace
