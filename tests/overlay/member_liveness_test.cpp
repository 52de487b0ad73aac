// The member timer's pass: pinging, gossip and member requests with their
// pacing, identity requests, NAT traversal for silent members, dropping dead
// members onto the dead list and asking the tracker for more. The clock is
// the test's; every pass is one call of Maintain.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "member_test_support.h"
#include "overlay/member_manager.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"

namespace {

using overlay_test::GameTask;
using overlay_test::Id;
using overlay_test::Member;
using overlay_test::PeerList;
using overlay_test::Record;
using overlay_test::ScriptedMembers;

class MemberLiveness : public ::testing::Test {
 protected:
  // Stdout is captured for the whole test so Output can search log lines; TearDown discards
  // whatever is left.
  void SetUp() override {
    members.tracker = CInetAddr(0x7F000001u, 7000);
    ::testing::internal::CaptureStdout();
  }
  void TearDown() override { ::testing::internal::GetCapturedStdout(); }

  // Returns what was printed since the last call and starts a fresh capture.
  std::string Output() {
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    return out;
  }
  void Join(ScriptedMembers& m, const std::vector<CPeerBase>& records) {
    // A join answer from the tracker's address; its records become members.
    m.Deliver(PeerList(TEE_PEER_JOIN_ACK, records), m.tracker);
  }
  void Join(const std::vector<CPeerBase>& records) { Join(members, records); }
  static CInetAddr PublicUdp(const CPeerBase& r) {
    return CInetAddr(r.GetPublicIp(), r.GetPublicUdpPort());
  }
  static void Answer(ScriptedMembers& m, const CPeerBase& r) {
    // A pong from r's public UDP address marks r as having answered.
    m.Deliver(new CPeerPingPongPacket(TEE_PEER_PONG, TEE_TASK_GAME, CGameId(), 0, 0, 20, r),
              PublicUdp(r));
  }
  void Answer(const CPeerBase& r) { Answer(members, r); }
  bool Known(const CPeerBase& r) const { return members.FindMember(r.GetId()) != nullptr; }
  // Passes once a second for `seconds`, starting one second from now.
  void RunSeconds(ScriptedMembers& m, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      m.Advance(1000);
      m.Maintain();
    }
  }

  GameTask game;
  ScriptedMembers members{&game.task};
};

TEST_F(MemberLiveness, PingsGoEveryThreeSecondsWithTheNextSequence) {
  Join({Member(1)});
  // The first pass pings a new member at once with sequence 0, from our own record and with 20
  // partner places left.
  members.Maintain();
  auto pings = members.SentOf(TEE_PEER_PING);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0]->to, PublicUdp(Member(1)));
  EXPECT_EQ(pings[0]->kind, 1);
  const auto& ping = pings[0]->As<CPeerPingPongPacket>();
  EXPECT_EQ(ping.GetSeq(), 0u);
  EXPECT_EQ(ping.GetDestTask(), TEE_TASK_GAME);
  EXPECT_EQ(ping.GetGameId(), game.task.GetGameId());
  EXPECT_EQ(ping.GetPartnerPlacesLeft(), 20u);
  EXPECT_TRUE(ping.GetPeer().SameRecord(members.self));

  // At 2999 ms no second ping; at 3000 the next goes with sequence 1, and the member's PingSeq
  // then holds 2, the sequence of the ping after it.
  members.Advance(2999);
  members.Maintain();
  EXPECT_EQ(members.SentOf(TEE_PEER_PING).size(), 1u);
  members.Advance(1);
  members.Maintain();
  pings = members.SentOf(TEE_PEER_PING);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[1]->As<CPeerPingPongPacket>().GetSeq(), 1u);
  EXPECT_EQ(members.FindMember(Member(1).GetId())->PingSeq(), 2u);
}

TEST_F(MemberLiveness, AMemberOnOurPublicAddressIsReachedOnItsPrivateOne) {
  // This member's public IP equals ours, so the ping goes to its private IP and port 20009
  // instead.
  const CPeerBase neighbour = Record(Id(1, 100, 8, members.self.GetPublicIp(), 0xC0A80009u), 20009);
  Join({neighbour});
  members.Maintain();
  auto pings = members.SentOf(TEE_PEER_PING);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0]->to, CInetAddr(0xC0A80009u, 20009));
}

TEST_F(MemberLiveness, ASilentMemberGetsThreeNatRequestsThenIsDroppedAfterTwentyOnePings) {
  Join({Member(1)});
  const uint32_t added = members.now;
  std::vector<uint32_t> nat_times;
  int passes = 0;
  // passes caps the loop at 200 so a member that is never dropped cannot hang the test.
  while (Known(Member(1)) && passes++ < 200) {
    const size_t before = members.SentOf(TEE_NAT_TRANS_REQ).size();
    members.Maintain();
    if (members.SentOf(TEE_NAT_TRANS_REQ).size() > before) nat_times.push_back(members.now - added);
    members.Advance(1000);
  }
  // NAT requests go at 6, 12 and 18 s after the join, and the member is dropped after its 21st
  // unanswered ping.
  EXPECT_EQ(nat_times, (std::vector<uint32_t>{6000, 12000, 18000}));
  EXPECT_EQ(members.SentOf(TEE_PEER_PING).size(), 21u);
  EXPECT_FALSE(Known(Member(1)));
  EXPECT_NE(Output().find("Member:10.0.0.1 long time no respons so delete\n"), std::string::npos);

  auto nats = members.SentOf(TEE_NAT_TRANS_REQ);
  ASSERT_FALSE(nats.empty());
  // The NAT request goes to the tracker, naming us as requester and the member's public address as
  // target.
  EXPECT_EQ(nats[0]->to, members.tracker);
  EXPECT_EQ(nats[0]->kind, 1);
  const auto& nat = nats[0]->As<CNatTransReqPkt>();
  EXPECT_EQ(nat.GetRequesterIp(), members.self.GetPublicIp());
  EXPECT_EQ(nat.GetRequesterPort(), members.self.GetPublicUdpPort());
  EXPECT_EQ(nat.GetTargetIp(), Member(1).GetPublicIp());
  EXPECT_EQ(nat.GetTargetPort(), Member(1).GetPublicUdpPort());

  // Barred for 30 minutes from peer lists.
  ASSERT_TRUE(members.IsOnDeadList(Member(1).GetId()));
  // The loop advanced 1000 ms after the pass that dropped it, hence the subtraction: this pass is
  // exactly 1800000 ms after the drop and the bar still holds.
  members.Advance(1800000 - 1000);  // 30 min after the drop
  members.Maintain();
  Join({Member(1)});
  EXPECT_FALSE(Known(Member(1)));
  members.Advance(1);
  members.Maintain();
  // One millisecond more lifts the bar, and the next peer list is accepted.
  EXPECT_FALSE(members.IsOnDeadList(Member(1).GetId()));
  Join({Member(1)});
  EXPECT_TRUE(Known(Member(1)));
}

TEST_F(MemberLiveness, NoNatRequestForMembersThatNeedNone) {
  const CPeerBase own_public =
      Record(Id(1, 100, 8, members.self.GetPublicIp(), 0xC0A80008u), 20008);
  const CPeerBase no_nat = Record(Id(1, 100, 9, 0x0A000009u, 0x0A000009u), 20009);
  struct Case {
    const char* name;
    CPeerBase member;
    std::function<void(ScriptedMembers&)> setup;
  } cases[] = {
      {"answered", Member(1), [](ScriptedMembers& m) { Answer(m, Member(1)); }},
      {"same public address as ours", own_public, [](ScriptedMembers&) {}},
      {"public equals private", no_nat, [](ScriptedMembers&) {}},
      {"server", Member(2, CGuid::kServerInstance), [](ScriptedMembers&) {}},
      {"no tracker", Member(3), [](ScriptedMembers& m) { m.tracker = CInetAddr(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMembers m(&game.task);
    m.tracker = members.tracker;
    Join(m, {c.member});
    c.setup(m);
    // Thirteen one-second passes reach past the 6 and 12 s points where a silent member would get
    // NAT requests.
    RunSeconds(m, 13);
    EXPECT_TRUE(m.SentOf(TEE_NAT_TRANS_REQ).empty());
    ASSERT_NE(m.FindMember(c.member.GetId()), nullptr);
    EXPECT_EQ(m.FindMember(c.member.GetId())->NatReqCount(), 0u);
  }
}

TEST_F(MemberLiveness, AnInitMemberSilentForNinetySecondsIsDroppedButItsPingBringsItBack) {
  Join({Member(1)});
  Answer(Member(1));
  // A member that answered is kept at 90000 ms of silence and dropped at 90001.
  members.Advance(90000);
  members.Maintain();
  EXPECT_TRUE(Known(Member(1)));
  members.Advance(1);
  members.Maintain();
  EXPECT_FALSE(Known(Member(1)));
  ASSERT_TRUE(members.IsOnDeadList(Member(1).GetId()));
  Join({Member(1)});
  EXPECT_FALSE(Known(Member(1))) << "barred from lists for 60 s";

  members.Advance(30000);
  members.ClearSent();
  // A ping from a barred member still re-adds it in NULL_BE, lifts its bar and gets a pong back.
  members.Deliver(new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, CGameId(), 4, 0, 20,
                                          Member(1)),
                  PublicUdp(Member(1)));
  EXPECT_EQ(members.SentOf(TEE_PEER_PONG).size(), 1u);
  ASSERT_TRUE(Known(Member(1)));
  EXPECT_EQ(members.FindMember(Member(1).GetId())->State(), NULL_BE);
  EXPECT_FALSE(members.IsOnDeadList(Member(1).GetId()));

  // An answered member's bar is 60 s.
  Answer(Member(1));
  members.Advance(90001);
  members.Maintain();
  ASSERT_FALSE(Known(Member(1)));
  // An answered member's bar lasts exactly 60000 ms: still barred then, gone one millisecond
  // later.
  members.Advance(60000);
  members.Maintain();
  EXPECT_TRUE(members.IsOnDeadList(Member(1).GetId()));
  members.Advance(1);
  members.Maintain();
  EXPECT_FALSE(members.IsOnDeadList(Member(1).GetId()));
}

TEST_F(MemberLiveness, WhoDiesAndWhoDoesNot) {
  struct Case {
    const char* name;
    CPeerBase member;
    // Brings the member to the state under test; returns the ms to wait.
    std::function<uint32_t(ScriptedMembers&, const CGuid&)> setup;
    bool survives;
  } cases[] = {
      {"marked just now", Member(1),
       [](ScriptedMembers& m, const CGuid& id) {
         // A member marked less than 5000 ms before the pass is dropped even though active; at
         // exactly 5000 it is kept.
         m.MarkMember(id);
         m.Advance(4999);
         m.SetActive(id, m.now);
         return 0u;
       },
       false},
      {"marked 5 s ago", Member(1),
       [](ScriptedMembers& m, const CGuid& id) {
         m.MarkMember(id);
         m.Advance(5000);
         m.SetActive(id, m.now);
         return 0u;
       },
       true},
      {"six minutes old and active", Member(1),
       [](ScriptedMembers& m, const CGuid& id) {
         // A member is kept while its age is at most 360000 ms and dropped one millisecond later,
         // even though active at the pass.
         m.Advance(360000);
         m.SetActive(id, m.now);
         return 0u;
       },
       true},
      {"older than six minutes and active", Member(1),
       [](ScriptedMembers& m, const CGuid& id) {
         m.Advance(360001);
         m.SetActive(id, m.now);
         return 0u;
       },
       false},
      {"server, silent an hour", Member(2, CGuid::kServerInstance),
       [](ScriptedMembers&, const CGuid&) { return 3600000u; }, true},
      {"active partner, silent an hour", Member(1),
       [](ScriptedMembers& m, const CGuid& id) {
         m.SetMemberState(id, PARTNER_A);
         return 3600000u;
       },
       true},
      {"passive partner, silent an hour", Member(1),
       [](ScriptedMembers& m, const CGuid& id) {
         m.SetMemberState(id, PARTNER_P);
         return 3600000u;
       },
       true},
      {"asked to be a partner, silent an hour", Member(1),
       [](ScriptedMembers& m, const CGuid& id) {
         m.SetMemberState(id, WILL_BE);
         return 3600000u;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMembers m(&game.task);
    Join(m, {c.member});
    Answer(m, c.member);
    // setup brings the member to the case's state and returns how long to wait before the single
    // pass that decides.
    m.Advance(c.setup(m, c.member.GetId()));
    m.Maintain();
    EXPECT_EQ(m.FindMember(c.member.GetId()) != nullptr, c.survives);
  }
}

TEST_F(MemberLiveness, AServerIsProbedOnlyUntilItAnswersAndNeverDropped) {
  const CPeerBase server = Member(2, CGuid::kServerInstance);
  Join({server});
  // Ninety silent seconds keep a server; once it answers, it gets no more pings, gossip or member
  // requests.
  RunSeconds(members, 90);  // 31 pings (one as the join answer came), none answered
  ASSERT_TRUE(Known(server));
  EXPECT_EQ(members.SentOf(TEE_PEER_PING).size(), 31u);
  Answer(server);
  members.ClearSent();
  RunSeconds(members, 30);
  EXPECT_TRUE(members.SentOf(TEE_PEER_PING).empty());
  EXPECT_TRUE(members.SentOf(TEE_PEER_GOSSIP).empty());
  EXPECT_TRUE(members.SentOf(TEE_PEER_MEMBER_REQ).empty());
}

TEST_F(MemberLiveness, IdentityRequestsGoEverySecondAndStopAfterThirty) {
  Join({Member(1)});
  Answer(Member(1));
  const CGuid id = Member(1).GetId();
  ASSERT_EQ(members.SetMemberState(id, WILL_BE), 0);
  // Setting WILL_BE sends one identity request itself, so the first pass sends none.
  members.Maintain();
  EXPECT_TRUE(members.SentOf(TEE_PEER_IDENTITY_REQ).empty()) << "the request just went out";
  int passes = 0;
  while (members.GetMemberState(id) == WILL_BE && passes++ < 100) {
    members.Advance(1000);
    members.SetActive(id, members.now);
    members.Maintain();
  }
  // After 30 requests, one per pass, the state falls back to INIT_BE and the request count is
  // reset to 0.
  EXPECT_EQ(members.GetMemberState(id), INIT_BE);
  auto requests = members.SentOf(TEE_PEER_IDENTITY_REQ);
  EXPECT_EQ(requests.size(), 30u);
  EXPECT_EQ(members.FindMember(id)->IdentityReqCount(), 0u);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]->to, PublicUdp(Member(1)));
  EXPECT_EQ(requests[0]->As<CPeerRequestPacket>().GetDestTask(), TEE_TASK_GAME);
  EXPECT_TRUE(requests[0]->As<CPeerRequestPacket>().GetPeer().SameRecord(members.self));
  EXPECT_NE(Output().find("send to 10.0.0.1-20001 TEE_PEER_IDENTITY_REQ\n"), std::string::npos);
}

TEST_F(MemberLiveness, GossipAndMemberRequestsGoToRandomMembersAtTheirPace) {
  Join({Member(1), Member(2), Member(3)});
  for (uint32_t n : {1u, 2u, 3u}) Answer(Member(n));
  auto destinations = [&](uint16_t type) {
    std::vector<CInetAddr> to;
    for (const auto* s : members.SentOf(type)) to.push_back(s->to);
    return to;
  };
  // Draws: the member asked in step one, then the gossip and request indices.
  members.randoms = {0, 1, 2};
  members.Maintain();
  EXPECT_EQ(destinations(TEE_PEER_MEMBER_REQ), std::vector<CInetAddr>{PublicUdp(Member(1))})
      << "Member(3) is due too, but one request per 5 s goes out";
  EXPECT_EQ(destinations(TEE_PEER_GOSSIP), std::vector<CInetAddr>{PublicUdp(Member(2))});
  const auto& gossip = members.SentOf(TEE_PEER_GOSSIP)[0]->As<CPeerGossipPacket>();
  EXPECT_EQ(gossip.GetTtl(), 6u);
  EXPECT_TRUE(gossip.GetPeer().SameRecord(members.self));
  EXPECT_TRUE(members.SentOf(TEE_PEER_MEMBER_REQ)[0]->As<CPeerRequestPacket>().GetPeer().SameRecord(
      members.self));
  EXPECT_NE(Output().find(
                "-----------------------------------Send member request to :10.0.0.1:20001\n"),
            std::string::npos);

  members.ClearSent();
  members.Advance(5000);
  // Member requests go out at most once per 5 s overall and not to a member asked within the last
  // 5 s.
  members.randoms = {0, 2, 2};
  members.Maintain();
  EXPECT_EQ(destinations(TEE_PEER_MEMBER_REQ), std::vector<CInetAddr>{PublicUdp(Member(3))})
      << "Member(1) was asked 5 s ago";
  EXPECT_EQ(destinations(TEE_PEER_GOSSIP), std::vector<CInetAddr>{PublicUdp(Member(3))});

  members.ClearSent();
  // Gossip to one member is held until 10000 ms have passed since its last, so 9999 ms is too
  // soon.
  members.Advance(9999);
  members.randoms = {1, 2, 1};
  members.Maintain();
  EXPECT_EQ(destinations(TEE_PEER_MEMBER_REQ), std::vector<CInetAddr>{PublicUdp(Member(2))});
  EXPECT_TRUE(destinations(TEE_PEER_GOSSIP).empty()) << "Member(3) had one 9999 ms ago";
  members.ClearSent();
  members.Advance(1);
  members.randoms = {0, 2, 0};
  members.Maintain();
  EXPECT_EQ(destinations(TEE_PEER_GOSSIP), std::vector<CInetAddr>{PublicUdp(Member(3))});
  EXPECT_TRUE(destinations(TEE_PEER_MEMBER_REQ).empty()) << "5 s since the last one to anyone";
}

TEST_F(MemberLiveness, SilentMembersAreNeverAskedForMembersNorGossipedTo) {
  Join({Member(1)});
  // A member that never answered gets no member request, but gossip still goes to it.
  members.randoms = {0, 0, 0};
  members.Maintain();
  EXPECT_TRUE(members.SentOf(TEE_PEER_MEMBER_REQ).empty());
  EXPECT_EQ(members.SentOf(TEE_PEER_GOSSIP).size(), 1u) << "gossip goes to whoever is drawn";
}

TEST_F(MemberLiveness, TheTrackerIsAskedWhileFewerThanFortyMembersAnswer) {
  // With no members at all the tracker is asked and "no member" is logged.
  members.Maintain();
  EXPECT_EQ(members.tracker_asks, 1);
  EXPECT_NE(Output().find("Game:77 : no member.\n"), std::string::npos);

  std::vector<CPeerBase> records;
  for (uint32_t n = 1; n <= 60; ++n) records.push_back(Member(n));
  Join(records);
  for (uint32_t n = 1; n <= 39; ++n) Answer(Member(n));
  members.tracker_asks = 0;
  members.Maintain();
  // The tracker is asked while fewer than forty members have answered; the fortieth answer stops
  // it.
  EXPECT_EQ(members.tracker_asks, 1) << "39 answer, 21 never did";
  Answer(Member(40));
  members.Maintain();
  EXPECT_EQ(members.tracker_asks, 1);

  // A complete game seeks no members: no tracker, and no member request of
  // its own (the pass's drawn one still goes out).
  ScriptedMembers done(&game.task);
  // A complete game asks neither the tracker nor for members, though it still pings them.
  done.complete = true;
  Output();
  done.Maintain();
  Join(done, {Member(1), Member(2)});
  Answer(done, Member(1));
  Answer(done, Member(2));
  done.ClearSent();  // the pings the join answer brought
  done.tracker_asks = 0;
  // Draws if the first step ran: Member(1) asked, Member(2) drawn too late.
  // Without it: gossip to Member(1), request to Member(2).
  done.randoms = {0, 1, 1};
  done.Advance(20000);
  done.Maintain();
  EXPECT_EQ(done.tracker_asks, 0);
  auto requests = done.SentOf(TEE_PEER_MEMBER_REQ);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->to, PublicUdp(Member(2)));
  EXPECT_EQ(done.SentOf(TEE_PEER_PING).size(), 2u) << "members are still kept alive";
  EXPECT_EQ(Output().find("no member"), std::string::npos);
}

TEST_F(MemberLiveness, WithoutAPeerNothingIsSentAndNoPacingClockMoves) {
  // Without our own record nothing is sent, and the member's ping sequence, last ping time and NAT
  // count stay at 0, so it is never dropped.
  members.has_self = false;
  Join({Member(1)});
  RunSeconds(members, 120);
  EXPECT_TRUE(members.sent.empty());
  const CPeerMember* m = members.FindMember(Member(1).GetId());
  ASSERT_NE(m, nullptr) << "unsent pings do not count against it";
  EXPECT_EQ(m->PingSeq(), 0u);
  EXPECT_EQ(m->LastPingSent(), 0u);
  EXPECT_EQ(m->NatReqCount(), 0u);
}

}  // namespace
