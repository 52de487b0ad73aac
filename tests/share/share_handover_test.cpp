// The end of a download and the share side: the finished download's
// passive partners (the nodes fetching from it) move to the share manager
// while the others are dropped, and a deploy finished on a server machine
// (client type 5) leaves the game shared and the download task gone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download/partner_manager.h"
#include "download/peer_partner.h"
#include "protocol/packet_catalogue.h"
#include "runtime/tee_time.h"
#include "share_test_support.h"

namespace {

using namespace share_test;

constexpr uint32_t kNumber = 81;

TEST(ShareHandover, AFinishedDownloadHandsItsPassivePartnersToTheShareManager) {
  TempDir dir;
  ShareNode node(0x2F41, 1);
  ASSERT_TRUE(node.ok());
  const SharedGame game = MakeSharedGame(dir.path() + "/game", kNumber);
  auto* task = static_cast<MivoroDownLoadTask*>(
      node.GetDownLoadManager()->CreateTask(game.url.c_str(), game.dir.c_str()));
  ASSERT_NE(task, nullptr);

  struct Given {
    uint32_t n;
    int state;
  };
  const std::vector<Given> given = {{1, Partner_P}, {2, Partner_A}, {3, Partner_P}, {4, Init_BE}};
  const int live = CPeerPartner::LiveCount();
  for (const Given& g : given) {
    auto* partner = new CPeerPartner(CPeerBase(PeerId(g.n), 0, 4000, 0, 0),
                                     CInetAddr(kLoopback, 4000), tee_get_tick(), 0x400000);
    partner->SetState(g.state);
    ASSERT_EQ(task->GetPartnerManager()->AddPartner(partner), 0);
  }

  EXPECT_EQ(task->GetBufferManager()->FinishDownload(), MivoroDownLoadTask::kStopThread);
  EXPECT_EQ(task->GetPartnerManager()->PartnerCount(), 0u);
  EXPECT_EQ(node.Share().PartnerCount(), 2u);
  for (const Given& g : given) {
    SCOPED_TRACE(g.n);
    EXPECT_EQ(node.Share().HasPartner(PeerId(g.n)), g.state == Partner_P);
  }
  // The others were destroyed, not lost.
  EXPECT_EQ(CPeerPartner::LiveCount(), live + 2);
}

TEST(ShareHandover, ADeployFinishedOnAServerMachineIsSharedAndItsDownloadTaskDeleted) {
  TempDir dir;
  ShareNode node(0x2F42, 1);
  ASSERT_TRUE(node.ok());
  node.SetClientType(5);
  ASSERT_EQ(node.Share().Start(), 0);
  // The whole game is in place already: the task finds it complete.
  const SharedGame game = MakeSharedGame(dir.path() + "/game", kNumber);
  UdpEndpoint requester;
  DownLoadManager* downloads = node.GetDownLoadManager();
  auto* task = static_cast<MivoroDownLoadTask*>(
      downloads->CreateTask(game.url.c_str(), game.dir.c_str()));
  ASSERT_NE(task, nullptr);
  task->SetDeploy(requester.Address(), 99);
  ASSERT_EQ(downloads->StartTask(task), 0);

  // The deploy is reported finished to whoever ordered it.
  Received done;
  EXPECT_TRUE(requester.Receive(MESSAGE_DEPLOY_FINISH, 60000, &done));
  if (done.packet) {
    EXPECT_EQ(done.packet->GetParam0(), kNumber);
    EXPECT_EQ(done.packet->GetParam1(), 99u);
    done.packet->Release();
  }
  EXPECT_TRUE(WaitFor([&] { return node.Share().IsShared(game.seed.game); }, 60));
  EXPECT_TRUE(WaitFor([&] { return downloads->TaskCount() == 0; }, 60));
  node.SetClientType(1);
}

TEST(ShareHandover, EveryNodeThatOrderedADeployHearsItsFinishWithItsOwnCookie) {
  TempDir dir;
  ShareNode node(0x2F43, 1);
  ASSERT_TRUE(node.ok());
  const SharedGame game = MakeSharedGame(dir.path() + "/game", kNumber);
  UdpEndpoint first, second;
  DownLoadManager* downloads = node.GetDownLoadManager();
  auto* task = static_cast<MivoroDownLoadTask*>(
      downloads->CreateTask(game.url.c_str(), game.dir.c_str()));
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(task->SetDeploy(first.Address(), 11));
  EXPECT_FALSE(task->SetDeploy(second.Address(), 22));
  // The same order again changes nothing.
  EXPECT_FALSE(task->SetDeploy(first.Address(), 11));
  EXPECT_EQ(task->DeployOrderers().size(), 2u);
  EXPECT_EQ(task->DeployCookie(), 11);
  ASSERT_EQ(downloads->StartTask(task), 0);

  for (auto [requester, cookie] : {std::pair<UdpEndpoint*, uint32_t>{&first, 11u},
                                   std::pair<UdpEndpoint*, uint32_t>{&second, 22u}}) {
    SCOPED_TRACE(cookie);
    Received done;
    EXPECT_TRUE(requester->Receive(MESSAGE_DEPLOY_FINISH, 60000, &done));
    if (done.packet) {
      EXPECT_EQ(done.packet->GetParam0(), kNumber);
      EXPECT_EQ(done.packet->GetParam1(), cookie);
      done.packet->Release();
    }
  }
}

}  // namespace
