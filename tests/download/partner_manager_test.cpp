// Partnerships: the identity handshake from both sides (also crossed),
// server partners without a handshake, the passive places the member
// manager keeps, cancellations, finding partners for packets and handing
// all partners over.
#include "download/partner_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "partner_test_support.h"
#include "protocol/data_packets.h"

namespace {

using partner_test::GameNode;
using partner_test::Node;
using partner_test::PublicUdp;
using partner_test::SentPacket;

using Ack = CPeerPartnerIdentityAckPacket;

class PartnerManagerTest : public ::testing::Test {
 protected:
  // Capture starts before the test body so that each check on the console sees the lines the
  // managers print during that test.
  void SetUp() override { ::testing::internal::CaptureStdout(); }
  // The console lines are shown when a test fails (gtest's own report is
  // among them).
  void TearDown() override {
    // The capture is read back even when the test passes, so that it ends here and the next test
    // can start its own.
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out.c_str(), stderr);
  }
  // Returns what was printed since the last call and starts a fresh capture, so a later call or
  // TearDown sees only newer lines.
  std::string Output() {
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    return out;
  }
  // The identity answers sent so far.
  std::vector<const SentPacket*> Acks() const { return game.partners.out.Of(TEE_PEER_IDENTITY_ACK); }

  // The node under test; `partners.out` records every packet its partner manager sends, and tests
  // filter that record by packet type.
  GameNode game;
};

TEST_F(PartnerManagerTest, RecruitsMembersWithIdentityRequestsAndTakesTheAnswers) {
  const CPeerBase accepts = Node(1), refuses = Node(2), knows_us = Node(3);
  for (const CPeerBase& r : {accepts, refuses, knows_us}) game.AddMember(r);
  // With members in INIT_BE and a peer present, one pass sends an identity request to each of the
  // three.
  ASSERT_EQ(game.partners.Maintain(), 0);

  const auto requests = game.partners.out.Of(TEE_PEER_IDENTITY_REQ);
  ASSERT_EQ(requests.size(), 3u);
  for (const SentPacket* s : requests) {
    EXPECT_EQ(s->kind, 1);
    EXPECT_EQ(s->packet->GetDestTask(), TEE_TASK_GAME);
    EXPECT_EQ(s->packet->GetGameId(), GameNode::Game());
    EXPECT_TRUE(s->As<CPeerRequestPacket>().GetPeer().SameRecord(game.node.self));
  }
  // Nearest to this node first.
  EXPECT_EQ(requests[0]->to, PublicUdp(knows_us));
  EXPECT_EQ(requests[2]->to, PublicUdp(accepts));
  // Every asked member stays WILL_BE until its answer comes.
  for (const CPeerBase& r : {accepts, refuses, knows_us}) EXPECT_EQ(game.MemberState(r), WILL_BE);
  EXPECT_NE(Output().find("send to 10.0.0.1-20001 TEE_PEER_IDENTITY_REQ"), std::string::npos);

  // Each of the three answers returns 0, refusals included; only the resulting state differs.
  EXPECT_EQ(game.Ack(accepts, Ack::kAccepted), 0);
  EXPECT_EQ(game.Ack(refuses, Ack::kNoPlaceLeft), 0);
  EXPECT_EQ(game.Ack(knows_us, Ack::kAlreadyPartners), 0);
  const std::string out = Output();

  CPeerPartner* a = game.partners.FindPartner(accepts.GetId());
  ASSERT_NE(a, nullptr);
  // An accepted request makes an active partner at the member's public UDP address, and the member
  // manager marks it PARTNER_A.
  EXPECT_EQ(a->GetState(), Partner_A);
  EXPECT_EQ(a->GetAddress(), PublicUdp(accepts));
  EXPECT_TRUE(a->SameRecord(accepts));
  EXPECT_EQ(game.MemberState(accepts), PARTNER_A);
  EXPECT_NE(out.find("A_Partner        10.0.0.1|20001|"), std::string::npos) << out;

  EXPECT_EQ(game.partners.FindPartner(refuses.GetId()), nullptr);
  // A refusal for lack of places leaves no partner, returns the member to INIT_BE and stamps a
  // nonzero mark tick on it.
  EXPECT_EQ(game.MemberState(refuses), INIT_BE);
  EXPECT_NE(game.members.FindMember(refuses.GetId())->MarkTick(), 0u);
  EXPECT_NE(out.find("reject by partner(       10.0.0.2) (its left full)"), std::string::npos);

  // "Already partners" still yields a partner record here, which is why the active count is 2 and
  // not 1.
  ASSERT_NE(game.partners.FindPartner(knows_us.GetId()), nullptr);
  EXPECT_NE(out.find("reject by partner(       10.0.0.3) (exist in its partner map)"),
            std::string::npos);
  EXPECT_EQ(game.partners.ActiveCount(), 2u);
  // Total equals active: nothing has asked this node yet, so there are no passive partners.
  EXPECT_EQ(game.partners.PartnerCount(), 2u);

  // A second answer of the same node changes nothing.
  EXPECT_EQ(game.Ack(accepts, Ack::kAccepted), 0);
  // A duplicate acceptance adds no second record and leaves the count at 2.
  EXPECT_EQ(game.partners.ActiveCount(), 2u);
}

// A new partner is asked for its bitmap as soon as the handshake makes it
// one, on either side, or recruiting takes a server, instead of at the next
// bitmap pass; before the seed
// is known no request can go, and the seed's arrival asks every partner.
TEST_F(PartnerManagerTest, ANewPartnerIsAskedForItsBitmapAtOnce) {
  // Three nodes: one that will ask us, one we will ask, and one that asks us before our own bitmap
  // is known.
  const CPeerBase active = Node(1), passive = Node(2), early = Node(3);
  // Counts every bitmap request sent so far to one node's public UDP address; the record is never
  // cleared, so the counts are cumulative.
  auto bitmap_requests_to = [&](const CPeerBase& r) {
    size_t n = 0;
    for (const SentPacket* s : game.partners.out.Of(TEE_PEER_BUFF_BM_REQ)) n += s->to == PublicUdp(r);
    return n;
  };
  // No seed yet: the partnership is made, the bitmap cannot be asked.
  game.AddMember(early);
  // Its request makes it a passive partner, but with no seed yet no bitmap request may follow.
  ASSERT_EQ(game.Request(early), 0);
  ASSERT_NE(game.partners.FindPartner(early.GetId()), nullptr);
  EXPECT_EQ(bitmap_requests_to(early), 0u);

  // Once the own bitmap is given, a bitmap pass asks `early` exactly once.
  game.GiveOwnBitmap();
  game.partners.RequestBitmapsNow();
  EXPECT_EQ(bitmap_requests_to(early), 1u);

  const CPeerBase server = Node(5, CGuid::kServerInstance);
  game.AddMember(active);
  game.AddMember(passive);
  game.AddMember(server);
  // The seed is known now, so the passive partnership is followed by an immediate bitmap request.
  ASSERT_EQ(game.Request(passive), 0);
  EXPECT_EQ(game.partners.FindPartner(passive.GetId())->GetState(), Partner_P);
  EXPECT_EQ(bitmap_requests_to(passive), 1u);
  // Recruiting: a server becomes a partner without a handshake and is
  // asked at once; the other member is sent an identity request.
  game.partners.RecruitNow();
  ASSERT_NE(game.partners.FindPartner(server.GetId()), nullptr);
  EXPECT_EQ(bitmap_requests_to(server), 1u);
  ASSERT_EQ(game.MemberState(active), WILL_BE);
  EXPECT_EQ(bitmap_requests_to(active), 0u);
  // The acceptance turns `active` into a partner and sends its bitmap request at once.
  ASSERT_EQ(game.Ack(active, Ack::kAccepted), 0);
  EXPECT_EQ(bitmap_requests_to(active), 1u);
  // The most recent bitmap request is the one just sent to `active`, and it carries this game's
  // id.
  const CBMReqPacket& request = game.partners.out.Of(TEE_PEER_BUFF_BM_REQ).back()->As<CBMReqPacket>();
  EXPECT_EQ(request.GetGameId(), GameNode::Game());

  // The gap between requests to one partner holds: a repeated answer or
  // seed asks nobody again.
  ASSERT_EQ(game.Ack(active, Ack::kAccepted), 0);
  game.partners.RequestBitmapsNow();
  // Four in all, one each for early, passive, server and active: the repeated acceptance and the
  // extra pass add none.
  EXPECT_EQ(game.partners.out.Of(TEE_PEER_BUFF_BM_REQ).size(), 4u);
}

TEST_F(PartnerManagerTest, AnswersOnlyMakePartnersOfMembersThatWereAsked) {
  // `stranger` is not a member at all; `unasked` is a member that was never sent a request.
  const CPeerBase stranger = Node(9), unasked = Node(10);
  game.AddMember(unasked);
  // An acceptance from a node we never asked returns -1 and creates nothing, so an unsolicited
  // answer cannot plant a partner.
  EXPECT_EQ(game.Ack(stranger, Ack::kAccepted), -1);
  EXPECT_EQ(game.Ack(unasked, Ack::kAccepted), -1);
  EXPECT_EQ(game.partners.PartnerCount(), 0u);
  EXPECT_EQ(game.partners.ActiveCount(), 0u);
  EXPECT_EQ(game.MemberState(unasked), INIT_BE);
}

// One row per way an incoming identity request can be met; `result` is the acknowledgement result
// the row expects.
struct RequestCase {
  const char* name;
  bool member;
  int member_state;      // before the request; -1 leaves it INIT_BE
  uint32_t sender;       // Node(n); 240 is this node
  bool already_partner;
  bool no_places;
  int result;            // -1: dropped, no answer
  bool passive_partner;  // the sender ends as Partner_P
};

class IdentityRequest : public PartnerManagerTest,
                        public ::testing::WithParamInterface<RequestCase> {};

// One parameterised run per RequestCase row.
TEST_P(IdentityRequest, AnswersWithTheResultItsStateGives) {
  const RequestCase& c = GetParam();
  const CPeerBase sender = Node(c.sender);
  if (c.member) game.AddMember(sender);
  // Forcing WILL_BE makes the sender look as if this node had asked it too, which sets up the
  // crossed cases.
  if (c.member_state >= 0) {
    ASSERT_EQ(game.members.SetMemberState(sender.GetId(), c.member_state), 0);
  }
  // Fills every partner place with PARTNER_P members set directly in the member manager, so no
  // places are left without creating any partner record.
  if (c.no_places) {
    for (uint32_t n = 100; n < 100 + CMemberManager::kPartnerPlaces; ++n) {
      game.AddMember(Node(n));
      ASSERT_EQ(game.members.SetMemberState(Node(n).GetId(), PARTNER_P), 0);
    }
    ASSERT_EQ(game.members.PartnerPlacesLeft(), 0u);
  }
  // A first request makes the sender a passive partner; clearing the record leaves only the second
  // request's answer to check.
  if (c.already_partner) {
    ASSERT_EQ(game.Request(sender), 0);
    game.partners.out.Clear();
  }
  // Taken after setup, so the check below shows whether this request itself used a place.
  const uint32_t places = game.members.PartnerPlacesLeft();

  // Request returns 0 whenever an answer is sent, whatever its result, and -1 only when the
  // request is dropped.
  EXPECT_EQ(game.Request(sender), c.result == -1 ? -1 : 0);
  const auto acks = Acks();
  if (c.result == -1) {
    EXPECT_TRUE(acks.empty());
    EXPECT_EQ(game.partners.PartnerCount(), 0u);
    return;
  }
  ASSERT_EQ(acks.size(), 1u);
  const Ack& ack = acks[0]->As<Ack>();
  EXPECT_EQ(ack.GetResult(), c.result);
  EXPECT_TRUE(ack.GetPeer().SameRecord(game.node.self));
  EXPECT_EQ(ack.GetGameId(), GameNode::Game());
  EXPECT_EQ(acks[0]->to, PublicUdp(sender));
  EXPECT_EQ(acks[0]->kind, 1);

  CPeerPartner* partner = game.partners.FindPartner(sender.GetId());
  if (c.passive_partner) {
    ASSERT_NE(partner, nullptr);
    EXPECT_EQ(partner->GetState(), Partner_P);
    EXPECT_EQ(game.MemberState(sender), PARTNER_P);
    // A sender that was already a partner keeps the place it has; a new passive partner takes
    // exactly one.
    EXPECT_EQ(game.members.PartnerPlacesLeft(), c.already_partner ? places : places - 1);
  } else {
    EXPECT_EQ(partner, nullptr);
    EXPECT_EQ(game.members.PartnerPlacesLeft(), places);
  }
  // Answering a request never creates an active partner on this side.
  EXPECT_EQ(game.partners.ActiveCount(), 0u);
}

// The row name becomes the test name. Senders 1 and 250 fall on either side of this node's 240.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityRequest,
    ::testing::Values(
        RequestCase{"NotAMember", false, -1, 1, false, false, -1, false},
        RequestCase{"Member", true, -1, 1, false, false, Ack::kAccepted, true},
        RequestCase{"AlreadyPartner", true, -1, 1, true, false, Ack::kAlreadyPartners, true},
        RequestCase{"NoPlaceLeft", true, -1, 1, false, true, Ack::kNoPlaceLeft, false},
        // Both asked each other: the lower id (here the sender) is answered 0
        // and becomes the passive side at the other end.
        RequestCase{"CrossedLowerSender", true, WILL_BE, 1, false, false, Ack::kNotMember, false},
        RequestCase{"CrossedHigherSender", true, WILL_BE, 250, false, false, Ack::kAccepted, true}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// Carries what one node sent to the other, as the network would.
void Carry(GameNode& from, GameNode& to, uint16_t type) {
  // Each packet gets an extra reference before delivery because it stays in the sender's record,
  // and it arrives as if from the sender's public UDP address.
  for (const SentPacket* s : from.partners.out.Of(type)) {
    s->packet->AddRef();
    to.Deliver(s->packet, PublicUdp(from.node.self));
  }
}

TEST_F(PartnerManagerTest, CrossedRequestsEndInOneActivePassivePair) {
  // `low` is built with the lower id.
  GameNode low(1), high(2);
  low.AddMember(high.node.self);
  high.AddMember(low.node.self);
  // Both recruit before anything is carried, so each has the other in WILL_BE and the two requests
  // cross.
  low.partners.Maintain();
  high.partners.Maintain();
  ASSERT_EQ(low.MemberState(high.node.self), WILL_BE);
  ASSERT_EQ(high.MemberState(low.node.self), WILL_BE);

  // Both requests are carried before either answer, as when the requests pass each other on the
  // network.
  Carry(low, high, TEE_PEER_IDENTITY_REQ);
  Carry(high, low, TEE_PEER_IDENTITY_REQ);
  Carry(low, high, TEE_PEER_IDENTITY_ACK);
  Carry(high, low, TEE_PEER_IDENTITY_ACK);

  // The lower id accepted with 1 and took the other as passive partner; the
  // other answered 0 and became the active side on our answer.
  CPeerPartner* at_low = low.partners.FindPartner(high.node.self.GetId());
  CPeerPartner* at_high = high.partners.FindPartner(low.node.self.GetId());
  ASSERT_NE(at_low, nullptr);
  ASSERT_NE(at_high, nullptr);
  EXPECT_EQ(at_low->GetState(), Partner_P);
  EXPECT_EQ(at_high->GetState(), Partner_A);
  EXPECT_EQ(low.partners.ActiveCount(), 0u);
  EXPECT_EQ(high.partners.ActiveCount(), 1u);
  // The passive side keeps its member in the passive place it took.
  EXPECT_EQ(low.MemberState(high.node.self), PARTNER_P);
  // Only the passive side uses a place; the active side's count stays full.
  EXPECT_EQ(low.members.PartnerPlacesLeft(), CMemberManager::kPartnerPlaces - 1);
  EXPECT_EQ(high.MemberState(low.node.self), PARTNER_A);
  EXPECT_EQ(high.members.PartnerPlacesLeft(), CMemberManager::kPartnerPlaces);
}

TEST_F(PartnerManagerTest, PassivePlacesComeFromTheMemberManagerAndReturnOnCancel) {
  std::vector<CPeerBase> askers;
  // One more asker than there are places, so the last one must be refused.
  for (uint32_t n = 1; n <= CMemberManager::kPartnerPlaces + 1; ++n) {
    askers.push_back(Node(n));
    game.AddMember(askers.back());
  }
  for (uint32_t i = 0; i < CMemberManager::kPartnerPlaces; ++i) {
    ASSERT_EQ(game.Request(askers[i]), 0);
  }
  EXPECT_EQ(game.members.PartnerPlacesLeft(), 0u);
  EXPECT_EQ(game.partners.PartnerCount(), CMemberManager::kPartnerPlaces);

  const CPeerBase& late = askers.back();
  game.partners.out.Clear();
  // A refused request still returns 0 because an answer, kNoPlaceLeft, goes back.
  ASSERT_EQ(game.Request(late), 0);
  ASSERT_EQ(Acks().size(), 1u);
  EXPECT_EQ(Acks()[0]->As<Ack>().GetResult(), Ack::kNoPlaceLeft);

  // One passive partner ends the partnership: its place returns.
  const CPeerBase& leaving = askers[0];
  // The cancel names the leaving partner and comes from its own public UDP address.
  ASSERT_EQ(game.Deliver(new CReqBasePacket(TEE_PEER_PARTNER_CANCLE, TEE_TASK_GAME,
                                            GameNode::Game(), leaving.GetId()),
                         PublicUdp(leaving)),
            0);
  EXPECT_EQ(game.partners.FindPartner(leaving.GetId()), nullptr);
  EXPECT_EQ(game.MemberState(leaving), INIT_BE);
  // The freed place is counted again at once, so the late asker is accepted on its next request.
  EXPECT_EQ(game.members.PartnerPlacesLeft(), 1u);

  game.partners.out.Clear();
  ASSERT_EQ(game.Request(late), 0);
  EXPECT_EQ(Acks()[0]->As<Ack>().GetResult(), Ack::kAccepted);
  EXPECT_EQ(game.members.PartnerPlacesLeft(), 0u);
}

TEST_F(PartnerManagerTest, ServerMembersBecomePartnersWithoutAHandshake) {
  // The server instance marks this member as a server.
  const CPeerBase server = Node(5, CGuid::kServerInstance);
  const CPeerBase peer = Node(6);
  game.AddMember(server);
  game.AddMember(peer);
  game.partners.Maintain();

  const auto requests = game.partners.out.Of(TEE_PEER_IDENTITY_REQ);
  // Only the ordinary peer is sent an identity request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->to, PublicUdp(peer));
  CPeerPartner* partner = game.partners.FindPartner(server.GetId());
  ASSERT_NE(partner, nullptr);
  EXPECT_TRUE(partner->IsServer());
  EXPECT_EQ(partner->GetState(), Partner_A);
  // Servers are fetched from over TCP.
  EXPECT_EQ(partner->GetAddress(), CInetAddr(server.GetPublicIp(), server.GetPublicTcpPort(), true));
  EXPECT_EQ(game.MemberState(server), PARTNER_A);
  // The server is Partner_A, yet it is not included in the active count.
  EXPECT_EQ(game.partners.ActiveCount(), 0u);
  // Its starting capacity is that of a server (minimum L / 64).
  EXPECT_EQ(partner->MinCapacity(), partner_test::kLimit / 64);
}

TEST_F(PartnerManagerTest, MembersOfThisNetworkAreReachedAtTheirPrivateAddress) {
  CPeerBase neighbour = Node(7);
  CGuid id = neighbour.GetId();
  // Giving the neighbour this node's public IP puts it behind the same address, so it is reached
  // at its private IP and private UDP port.
  id.publicIp = game.node.self.GetPublicIp();
  neighbour.SetId(id);
  game.AddMember(neighbour);
  game.partners.Maintain();
  const auto requests = game.partners.out.Of(TEE_PEER_IDENTITY_REQ);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->to, CInetAddr(neighbour.GetPrivateIp(), neighbour.GetPrivateUdpPort()));
  EXPECT_NE(Output().find("Get more Partners :we are same sub network!"), std::string::npos);
}

TEST_F(PartnerManagerTest, NothingIsRecruitedWithoutMembersOrAPeer) {
  game.AddMember(Node(1));
  // Without a peer, a pass sends nothing and leaves every member in INIT_BE.
  game.partners.has_peer = false;
  game.partners.Maintain();
  EXPECT_TRUE(game.partners.out.sent.empty());
  EXPECT_EQ(game.MemberState(Node(1)), INIT_BE);

  // The bare manager: no member manager wired in yet.
  CPartnerManager bare(&game.task);
  EXPECT_EQ(bare.Maintain(), 0);
  auto* request = new CPeerRequestPacket(TEE_PEER_IDENTITY_REQ, TEE_TASK_GAME, GameNode::Game(),
                                         Node(1));
  // With no member manager, an identity request is refused with -1, and the test still releases
  // its own reference.
  EXPECT_EQ(bare.ParsePacket(TEE_PEER_IDENTITY_REQ, request, PublicUdp(Node(1))), -1);
  request->Release();
  EXPECT_EQ(bare.PartnerCount(), 0u);
}

TEST_F(PartnerManagerTest, ACancelCountsOnlyFromThePartnersOwnAddress) {
  const CPeerBase active = Node(1), passive = Node(2);
  game.AddMember(active);
  game.AddMember(passive);
  // One active partner, through the handshake, and one passive partner, through its own request.
  game.partners.Maintain();
  ASSERT_EQ(game.Ack(active, Ack::kAccepted), 0);
  ASSERT_EQ(game.Request(passive), 0);
  ASSERT_EQ(game.partners.ActiveCount(), 1u);

  // Builds a cancel naming `id` and delivers it as coming from `from`; every case below returns 0,
  // including those that are ignored.
  auto cancel = [&](const CGuid& id, const CInetAddr& from) {
    return game.Deliver(
        new CReqBasePacket(TEE_PEER_PARTNER_CANCLE, TEE_TASK_GAME, GameNode::Game(), id), from);
  };
  // A third node naming our partner is ignored.
  EXPECT_EQ(cancel(active.GetId(), PublicUdp(Node(3))), 0);
  EXPECT_NE(game.partners.FindPartner(active.GetId()), nullptr);
  // An unknown id is nothing to do.
  EXPECT_EQ(cancel(Node(4).GetId(), PublicUdp(Node(4))), 0);

  // From its private address (the same network) it counts.
  EXPECT_EQ(cancel(active.GetId(), CInetAddr(active.GetPrivateIp(), 1)), 0);
  EXPECT_EQ(game.partners.FindPartner(active.GetId()), nullptr);
  EXPECT_EQ(game.partners.ActiveCount(), 0u);
  EXPECT_EQ(game.MemberState(active), INIT_BE);
  // Cancelling the passive partner returns its place, so all places are free again.
  EXPECT_EQ(cancel(passive.GetId(), PublicUdp(passive)), 0);
  EXPECT_EQ(game.partners.PartnerCount(), 0u);
  EXPECT_EQ(game.members.PartnerPlacesLeft(), CMemberManager::kPartnerPlaces);
}

TEST_F(PartnerManagerTest, PacketsOfTheWrongClassOrTypeAreRefusedOrIgnored) {
  // A ping handed in under each partner packet type is refused with -1, under its own type it is
  // ignored with 0, and a null packet is refused.
  auto* ping = new CPeerPingPongPacket(TEE_PEER_PING, TEE_TASK_GAME, GameNode::Game(), 0, 0, 0,
                                       Node(1));
  for (uint16_t type : {TEE_PEER_BUFF_BM, TEE_PEER_IDENTITY_REQ, TEE_PEER_IDENTITY_ACK,
                        TEE_PEER_PARTNER_CANCLE}) {
    EXPECT_EQ(game.partners.ParsePacket(type, ping, PublicUdp(Node(1))), -1) << type;
  }
  EXPECT_EQ(game.partners.ParsePacket(TEE_PEER_PING, ping, PublicUdp(Node(1))), 0);
  EXPECT_EQ(game.partners.ParsePacket(TEE_PEER_IDENTITY_REQ, nullptr, PublicUdp(Node(1))), -1);
  ping->Release();
}

TEST_F(PartnerManagerTest, DataRequestsFindTheirPartnerOnlyFromItsAddresses) {
  const CPeerBase peer = Node(1);
  const CPeerBase server = Node(2, CGuid::kServerInstance);
  // AddPartner returning 0 leaves the manager holding the partner, so the raw pointers are not
  // freed here.
  auto* p = new CPeerPartner(peer, PublicUdp(peer), game.node.now, partner_test::kLimit);
  ASSERT_EQ(game.partners.AddPartner(p), 0);
  auto* s = new CPeerPartner(server, CInetAddr(server.GetPublicIp(), 30000, true), game.node.now,
                             partner_test::kLimit);
  ASSERT_EQ(game.partners.AddPartner(s), 0);
  // The same id twice is refused; the caller keeps it.
  auto twin = std::make_unique<CPeerPartner>(peer, PublicUdp(peer), game.node.now,
                                             partner_test::kLimit);
  EXPECT_EQ(game.partners.AddPartner(twin.get()), -1);
  EXPECT_EQ(game.partners.AddPartner(nullptr), -1);

  // Another port of its public address finds nothing and moves nothing
  // (a forged source would have the partner's blocks sent there).
  const CInetAddr stored = p->GetAddress();
  struct Case {
    const char* what;
    CGuid id;
    CInetAddr from;
    CPeerPartner* want;
  };
  const std::vector<Case> cases = {
      {"its own endpoint", peer.GetId(), PublicUdp(peer), p},
      {"its private endpoint", peer.GetId(), CInetAddr(peer.GetPrivateIp(), peer.GetPrivateUdpPort()),
       p},
      {"another port", peer.GetId(), CInetAddr(peer.GetPublicIp(), 40000), nullptr},
      {"another port of its private address", peer.GetId(), CInetAddr(peer.GetPrivateIp(), 7),
       nullptr},
      // Over TCP the port says nothing; the address was proven by the connection.
      {"a connection", peer.GetId(), CInetAddr(peer.GetPublicIp(), 5, true), p},
      {"another node", peer.GetId(), PublicUdp(Node(9)), nullptr},
      // A server is no exception.
      {"server over its connection", server.GetId(), CInetAddr(server.GetPublicIp(), 6, true), s},
      {"server's own endpoint", server.GetId(), PublicUdp(server), s},
      {"server's id from another node", server.GetId(), PublicUdp(Node(9)), nullptr},
      {"unknown id", Node(9).GetId(), PublicUdp(Node(9)), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(game.partners.FindPartnerForPacket(c.id, c.from), c.want);
    EXPECT_EQ(p->GetAddress(), stored);
    // The server's stored TCP port also stays 30000, whatever address the lookups come from.
    EXPECT_EQ(s->GetAddress().GetPort(), 30000);
  }
  // No lookup printed an address change.
  EXPECT_EQ(Output().find("Change to"), std::string::npos);

  // By address: public or private IPv4, any port.
  EXPECT_EQ(game.partners.FindPartnerByAddress(CInetAddr(peer.GetPrivateIp(), 1)), p);
  EXPECT_EQ(game.partners.FindPartnerByAddress(CInetAddr(server.GetPublicIp(), 1, true)), s);
  EXPECT_EQ(game.partners.FindPartnerByAddress(PublicUdp(Node(9))), nullptr);
}

TEST_F(PartnerManagerTest, TakingAllPartnersEmptiesTheManager) {
  // One active partner, Node(1), and one passive partner, Node(2).
  game.AddMember(Node(1));
  game.partners.Maintain();
  ASSERT_EQ(game.Ack(Node(1), Ack::kAccepted), 0);
  game.AddMember(Node(2));
  ASSERT_EQ(game.Request(Node(2)), 0);
  ASSERT_EQ(game.partners.ActiveCount(), 1u);

  std::vector<CPeerPartner*> all;
  // AllPartners only lists the partners; the manager keeps them.
  EXPECT_EQ(game.partners.AllPartners(&all), 2u);
  EXPECT_EQ(all.size(), 2u);
  std::vector<std::unique_ptr<CPeerPartner>> taken;
  // TakeAllPartners moves ownership into `taken` and leaves the manager empty; the second entry is
  // the passive one.
  EXPECT_EQ(game.partners.TakeAllPartners(&taken), 2u);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1]->GetState(), Partner_P);
  EXPECT_EQ(game.partners.PartnerCount(), 0u);
  EXPECT_EQ(game.partners.ActiveCount(), 0u);
  EXPECT_EQ(game.partners.FindPartner(Node(1).GetId()), nullptr);
  // Two partners are alive while `taken` holds them and none after it is cleared, so the taken
  // pointers were their only owners.
  EXPECT_EQ(CPeerPartner::LiveCount(), 2);
  taken.clear();
  EXPECT_EQ(CPeerPartner::LiveCount(), 0);
}

TEST_F(PartnerManagerTest, DumpShowsEveryPartnerAndTheTransferTable) {
  const CPeerBase active = Node(1), passive = Node(2);
  game.AddMember(active);
  game.partners.Maintain();
  ASSERT_EQ(game.Ack(active, Ack::kAccepted), 0);
  game.AddMember(passive);
  ASSERT_EQ(game.Request(passive), 0);
  // A request of 4096 bytes is shown as 4KB in the transfer table.
  game.partners.AccountRequest(game.partners.FindPartner(active.GetId()), PublicUdp(active), 4096);
  // Discards earlier output so the checks below see only what Dump prints.
  Output();

  game.partners.Dump();
  const std::string out = Output();
  EXPECT_NE(out.find(" All Partner :2 Active Partner :1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("|     Partner_A|"), std::string::npos) << out;
  EXPECT_NE(out.find("|     Partner_P|"), std::string::npos) << out;
  EXPECT_NE(out.find("|       10.0.0.1|       10.0.0.1|20001|"), std::string::npos) << out;
  EXPECT_NE(out.find("Active||1000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("10.0.0.1:20001 Requested:         4KB Received:         0KB"),
            std::string::npos)
      << out;
}

}  // namespace
