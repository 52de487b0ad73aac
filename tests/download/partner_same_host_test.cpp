// Partners that share one IPv4 address, as nodes on one host (or behind
// one NAT) do: the tracker gives them the same ISP, place and addresses and
// tells them apart only by their instance, and a server among them is asked
// over TCP. Received data must be credited to the partner whose port it
// came from; otherwise a server that answers every request looks silent,
// its capacity falls to the minimum and it is taken for dead. Likewise the
// partner a slot was asked from, and the partners it already tried, are
// told apart by the whole id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/partner_manager.h"
#include "download/peer_partner.h"
#include "download/slot.h"
#include "partner_test_support.h"

namespace {

using partner_test::GameNode;
using partner_test::Id;
using partner_test::kLimit;

constexpr uint32_t kHost = 0x7F000001u;  // 127.0.0.1, public and private

// A node on the shared host: UDP port `udp`, TCP port udp + 10.
CPeerBase OnHost(uint16_t instance, uint16_t udp) {
  return partner_test::Record(Id(0, 0, 0, kHost, kHost, instance), udp);
}

class SameHostPartners : public ::testing::Test {
 protected:
  void SetUp() override {
    game.node.self = OnHost(2, 28980);
    // Listed in id order, so the lowest instance is the first partner of
    // the address.
    first = Add(OnHost(0, 28920), CInetAddr(kHost, 28920));
    second = Add(OnHost(1, 28940), CInetAddr(kHost, 28940));
    // A server partner keeps the UDP address it was recruited at; its data
    // comes on the connection to its TCP port.
    server = Add(OnHost(CGuid::kServerInstance, 28800), CInetAddr(kHost, 28800));
  }

  CPeerPartner* Add(const CPeerBase& record, const CInetAddr& address) {
    auto* partner = new CPeerPartner(record, address, game.node.now, kLimit);
    EXPECT_EQ(game.partners.AddPartner(partner), 0);
    partner->SetState(Partner_A);
    return partner;
  }

  GameNode game;
  CPeerPartner* first = nullptr;
  CPeerPartner* second = nullptr;
  CPeerPartner* server = nullptr;
};

TEST_F(SameHostPartners, DataIsCreditedToThePartnerWhosePortItCameFrom) {
  struct Case {
    const char* what;
    CInetAddr source;
    CPeerPartner* expected;
  };
  const std::vector<Case> cases = {
      {"the server's connection", CInetAddr(kHost, 28810, true), server},
      {"the server's UDP port", CInetAddr(kHost, 28800), server},
      {"a peer's UDP port", CInetAddr(kHost, 28940), second},
      {"the first peer's UDP port", CInetAddr(kHost, 28920), first},
      {"a peer's TCP port", CInetAddr(kHost, 28950, true), second},
      // No port of anyone (a NAT mapped it anew): the first of the address.
      {"an unknown UDP port", CInetAddr(kHost, 5555), first},
      {"a UDP datagram from a TCP port number", CInetAddr(kHost, 28810), first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(game.partners.FindPartnerByAddress(c.source), c.expected);
  }
  EXPECT_EQ(game.partners.FindPartnerByAddress(CInetAddr(0x7F000002u, 28810, true)), nullptr);

  // A partner last seen at a port that is none of its record's (it moved
  // behind a NAT) is still found there.
  second->SetAddress(CInetAddr(kHost, 40000));
  EXPECT_EQ(game.partners.FindPartnerByAddress(CInetAddr(kHost, 40000)), second);
}

TEST_F(SameHostPartners, AServerThatAnswersOverItsConnectionStaysAlive) {
  // Ask the server for a packet per estimator step and let every answer
  // come on its connection, for longer than the silence that kills.
  const CInetAddr connection(kHost, 28810, true);
  for (uint32_t step = 0; step < 100; ++step) {
    game.partners.AccountRequest(server, connection, 1024);
    ASSERT_EQ(game.partners.AccountReceived(connection, step % 16, 1024), server);
    server->UpdateAbility(kLimit);
    first->UpdateAbility(kLimit);
  }
  EXPECT_FALSE(server->IsDead());
  EXPECT_EQ(server->TotalReceived(), 100u * 1024);
  EXPECT_GT(server->Capacity(), server->MinCapacity());
  EXPECT_EQ(first->TotalReceived(), 0u);
  EXPECT_FALSE(first->IsDead());
}

TEST_F(SameHostPartners, ASlotTellsItsSourcesApartByTheWholeId) {
  CSlot slot(5, 4096);
  slot.AddSource(first->GetId());
  slot.AddSource(first->GetId());
  uint16_t requests = 0;
  EXPECT_TRUE(SamePartnerId(slot.GetCurrentSource(&requests), first->GetId()));
  EXPECT_EQ(requests, 2u);
  // Asking the server next moves the source; the peer joins the history.
  slot.AddSource(server->GetId());
  EXPECT_TRUE(SamePartnerId(slot.GetCurrentSource(&requests), server->GetId()));
  EXPECT_EQ(requests, 1u);
  ASSERT_EQ(slot.GetSourceHistory().size(), 1u);
  EXPECT_TRUE(SamePartnerId(slot.GetSourceHistory()[0], first->GetId()));
  slot.ClearSche("test");
  EXPECT_EQ(slot.GetSourceHistory().size(), 2u);

  // A provider is sought among the partners the slot has not tried: the
  // other peer of the host is not taken for the one that failed.
  for (CPeerPartner* p : {first, second}) {
    p->SetTickBudget(64 * 1024);
  }
  const std::vector<CGuid> tried = {first->GetId()};
  EXPECT_EQ(game.partners.BestProvider({first, second}, tried, false), second);
  EXPECT_EQ(game.partners.BestProvider({first, second}, tried, true), second);
  const std::vector<CGuid> both = {first->GetId(), second->GetId()};
  EXPECT_EQ(game.partners.BestProvider({first, second}, both, false), nullptr);
}

}  // namespace
