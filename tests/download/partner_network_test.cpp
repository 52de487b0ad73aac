// Two nodes on 127.0.0.1, each a client peer with its own transmitter, a
// member manager and a partner manager on the real clock: they become
// members of each other, one recruits the other through the identity
// handshake, takes in a bitmap the other sends and loses the partner to
// its cancel. The test thread plays both download tasks, handing each
// manager what its node received.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "download/partner_manager.h"
#include "loopback_node_support.h"
#include "overlay/member_manager.h"
#include "peer/client_peer.h"
#include "protocol/data_packets.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"

namespace {

using download_test::kLoopback;
using download_test::LoopbackId;
using download_test::LoopbackNode;

constexpr uint32_t kBlocks = 16;


CGameId Game() {
  CGameId game;
  game.FromString(std::string(40, 'D').c_str());
  return game;
}

// A partner manager whose task hands it the task's member manager.
class WiredPartners : public CPartnerManager {
 public:
  WiredPartners(MivoroDownLoadTask* task, CMemberManager* members)
      : CPartnerManager(task), members_(members) {}

 protected:
  CMemberManager* Members() const override { return members_; }

 private:
  CMemberManager* members_;
};

// A client peer whose received packets wait in an inbox for the test
// instead of going to a task, and the game's task with its two managers.
class GameNode : public LoopbackNode {
 public:
  GameNode(uint32_t transmitter_task, uint16_t city)
      : LoopbackNode(transmitter_task, city),
        task_(GetDownLoadManager(), "MVR://Game&1&" + Game().ToString() + "=9", "/nonexistent",
              false, "") {
    task_.SetGameId(Game());
    task_.SetGameNumber(9);
    task_.SetBlockCount(static_cast<int>(kBlocks));
  }
  ~GameNode() override {
    Stop();
    for (Received& r : inbox_) r.packet->Release();
  }
  CMemberManager& members() { return members_; }
  CPartnerManager& partners() { return partners_; }

  int DispatchPacket(CBaseSocket*, const uint8_t* data, uint32_t length, const CInetAddr& source,
                     const CInetAddr&, int kind) override {
    const uint16_t type = CPacketBase::PeekType(data, length);
    CPacketBase* packet = RestoreNetPacket(type, data, length);
    if (!packet) return -1;
    std::lock_guard<std::mutex> guard(lock_);
    inbox_.push_back(Received{type, packet, CInetAddr(source.GetIp(), source.GetPort(), kind == 0)});
    arrived_.notify_all();
    return 0;
  }

  // Hands every packet received so far to the manager the task routes it
  // to, waiting up to `wait` for the first one.
  void Pump(std::chrono::milliseconds wait) {
    std::deque<Received> batch;
    {
      std::unique_lock<std::mutex> lock(lock_);
      arrived_.wait_for(lock, wait, [&] { return !inbox_.empty(); });
      batch.swap(inbox_);
    }
    for (Received& r : batch) {
      switch (r.type) {
        case TEE_PEER_BUFF_BM:
        case TEE_PEER_IDENTITY_REQ:
        case TEE_PEER_IDENTITY_ACK:
        case TEE_PEER_PARTNER_CANCLE:
          partners_.ParsePacket(r.type, r.packet, r.source);
          break;
        default:
          members_.ParsePacket(r.type, r.packet, r.source);
      }
      r.packet->Release();
    }
  }

 private:
  struct Received {
    uint16_t type;
    CPacketBase* packet;
    CInetAddr source;
  };
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Received> inbox_;
  MivoroDownLoadTask task_;
  CMemberManager members_{&task_};
  WiredPartners partners_{&task_, &members_};
};

// Captures the console for the test's checks; shows it when the test fails.
class Console {
 public:
  Console() { ::testing::internal::CaptureStdout(); }
  ~Console() {
    if (!taken_) Take();
  }
  std::string Take() {
    taken_ = true;
    std::string out = ::testing::internal::GetCapturedStdout();
    if (::testing::Test::HasFailure()) std::fputs(out.c_str(), stderr);
    return out;
  }

 private:
  bool taken_ = false;
};

// Both nodes take in what reaches them, as their tasks would, until
// `done` holds; false after 20 s without it.
bool PumpUntil(GameNode& a, GameNode& b, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    a.Pump(std::chrono::milliseconds(5));
    b.Pump(std::chrono::milliseconds(5));
  }
  return true;
}

int StateAt(GameNode& node, const GameNode& other) {
  return node.members().GetMemberState(other.Self().GetId());
}

TEST(PartnerNetwork, TwoNodesShakeHandsExchangeABitmapAndCancel) {
  GameNode a(0x2E41, 1), b(0x2E42, 2);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  Console console;

  // The tracker tells B about A; their pings and pongs make each a member
  // that answers at the other.
  auto* join = new CPeerListPacket(TEE_PEER_JOIN_ACK, TEE_CODE_CLIENT, TEE_TASK_GAME, Game());
  join->AddPeer(a.Self());
  ASSERT_EQ(b.members().ParsePacket(TEE_PEER_JOIN_ACK, join,
                                    CInetAddr(kLoopback, download_test::kPostSourcePort)),
            0);
  join->Release();
  b.members().Maintain();
  ASSERT_TRUE(PumpUntil(a, b, [&] { return StateAt(a, b) >= 0; }));
  a.members().Maintain();
  ASSERT_TRUE(PumpUntil(a, b, [&] { return StateAt(b, a) == INIT_BE && StateAt(a, b) == INIT_BE; }));

  // A recruits B: B takes A as its passive partner and answers.
  ASSERT_EQ(a.partners().Maintain(), 0);
  EXPECT_EQ(StateAt(a, b), WILL_BE);
  ASSERT_TRUE(PumpUntil(a, b, [&] { return b.partners().PartnerCount() == 1; }));
  CPeerPartner* a_at_b = b.partners().FindPartner(a.Self().GetId());
  ASSERT_NE(a_at_b, nullptr);
  EXPECT_EQ(a_at_b->GetState(), Partner_P);
  EXPECT_EQ(StateAt(b, a), PARTNER_P);
  EXPECT_EQ(b.members().PartnerPlacesLeft(), CMemberManager::kPartnerPlaces - 1);
  EXPECT_EQ(a_at_b->GetAddress(), a.UdpAddress());

  ASSERT_TRUE(PumpUntil(a, b, [&] { return a.partners().ActiveCount() == 1; }));
  CPeerPartner* b_at_a = a.partners().FindPartner(b.Self().GetId());
  ASSERT_NE(b_at_a, nullptr);
  EXPECT_EQ(b_at_a->GetState(), Partner_A);
  EXPECT_EQ(StateAt(a, b), PARTNER_A);
  EXPECT_EQ(b_at_a->GetAddress(), b.UdpAddress());

  // B's bitmap, on the wire, reaches its partner record at A.
  const std::vector<uint8_t> bits = {0xA0, 0x01};  // blocks 0, 2 and 15
  b.Send(new CBMPacket(TEE_TASK_GAME, Game(), b.Self().GetId(), 0, kBlocks, 2, bits.data()),
         a.UdpAddress(), kPortUdp);
  ASSERT_TRUE(PumpUntil(a, b, [&] { return b_at_a->HasBitmap(); }));
  EXPECT_TRUE(b_at_a->HasBlock(0));
  EXPECT_FALSE(b_at_a->HasBlock(1));
  EXPECT_TRUE(b_at_a->HasBlock(2));
  EXPECT_TRUE(b_at_a->HasBlock(15));
  EXPECT_EQ(b_at_a->BitmapEnd(), kBlocks);

  // B ends the partnership; A lets its member go back to answering pings.
  ASSERT_EQ(b.partners().SendCancel(b.Self().GetId(), a.UdpAddress()), 0);
  ASSERT_TRUE(PumpUntil(a, b, [&] { return a.partners().PartnerCount() == 0; }));
  EXPECT_EQ(a.partners().ActiveCount(), 0u);
  EXPECT_EQ(StateAt(a, b), INIT_BE);

  const std::string out = console.Take();
  EXPECT_NE(out.find("send to 127.0.0.1-" + std::to_string(b.GetPrivateUdpPort()) +
                     " TEE_PEER_IDENTITY_REQ"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("P_Partner       127.0.0.1|" + std::to_string(a.GetPrivateUdpPort())),
            std::string::npos);
  EXPECT_NE(out.find("A_Partner       127.0.0.1|" + std::to_string(b.GetPrivateUdpPort())),
            std::string::npos);
}

}  // namespace
