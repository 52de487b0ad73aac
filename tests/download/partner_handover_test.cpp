// The end of a complete download's partnerships: the passive partners (the
// nodes fetching from this one) are handed on for the share side to serve,
// and every other partner is let go with a cancel naming this node, sent to
// its UDP port (a server is reached over TCP but hears cancels over UDP),
// so that none keeps this node among its sources after it is gone.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "download/peer_partner.h"
#include "partner_test_support.h"

namespace {

using namespace partner_test;

CPeerPartner* Add(GameNode& g, const CPeerBase& record, const CInetAddr& address, int state) {
  auto* partner = new CPeerPartner(record, address, g.node.now, kLimit);
  partner->SetState(state);
  EXPECT_EQ(g.partners.AddPartner(partner), 0);
  return partner;
}

TEST(PartnerHandOver, PassivePartnersAreHandedOnAndEveryOtherOneIsCancelled) {
  GameNode g;
  const CPeerBase active = Node(1), passive = Node(2), server = Node(3, 3);
  Add(g, active, PublicUdp(active), Partner_A);
  Add(g, passive, PublicUdp(passive), Partner_P);
  Add(g, server, CInetAddr(server.GetPublicIp(), server.GetPublicTcpPort(), true), Partner_A);

  std::vector<std::unique_ptr<CPeerPartner>> handed;
  EXPECT_EQ(g.partners.HandOverPassivePartners(&handed), 3u);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0]->GetId(), passive.GetId());
  EXPECT_EQ(handed[0]->GetState(), Partner_P);
  EXPECT_EQ(g.partners.PartnerCount(), 0u);
  EXPECT_EQ(g.partners.ActiveCount(), 0u);

  std::set<CInetAddr> told;
  for (const SentPacket* s : g.partners.out.Of(TEE_PEER_PARTNER_CANCLE)) {
    EXPECT_EQ(s->kind, 1) << "cancels go by datagram";
    EXPECT_FALSE(s->to.IsTcp());
    const auto& cancel = s->As<CReqBasePacket>();
    EXPECT_EQ(cancel.GetId(), g.node.self.GetId()) << "the cancel names this node";
    EXPECT_EQ(cancel.GetGameId(), GameNode::Game());
    EXPECT_EQ(cancel.GetDestTask(), TEE_TASK_GAME);
    told.insert(s->to);
  }
  EXPECT_EQ(told, (std::set<CInetAddr>{PublicUdp(active), PublicUdp(server)}));
}

TEST(PartnerHandOver, ANodeLeavingUnfinishedCancelsEveryPartnerPassiveOnesToo) {
  GameNode g;
  const CPeerBase active = Node(1), passive = Node(2);
  Add(g, active, PublicUdp(active), Partner_A);
  Add(g, passive, PublicUdp(passive), Partner_P);

  EXPECT_EQ(g.partners.HandOverPassivePartners(nullptr), 2u);
  EXPECT_EQ(g.partners.PartnerCount(), 0u);
  std::set<CInetAddr> told;
  for (const SentPacket* s : g.partners.out.Of(TEE_PEER_PARTNER_CANCLE)) told.insert(s->to);
  EXPECT_EQ(told, (std::set<CInetAddr>{PublicUdp(active), PublicUdp(passive)}))
      << "nobody is left fetching from or serving a node that went away";
}

}  // namespace
