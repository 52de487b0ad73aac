// Deploy orders mark a download task from the threads that take them while
// the task's own thread reads the mark: the first order keeps the reports,
// and the requester and cookie read are always that order's pair.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "download_support.h"
#include "peer/client_peer.h"

namespace {

using namespace download_test;

constexpr uint16_t kFirstPort = 20000;

TEST(DeployMark, OrdersRacingToMarkARunningTaskLeaveExactlyTheFirstOnesPair) {
  CClientPeer peer;
  DownLoadManager& manager = *peer.GetDownLoadManager();
  manager.AddNameServer(CInetAddr(0x7F000001u, 9, true));
  TempDir dir;
  constexpr int kRounds = 20;
  constexpr int kOrders = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string url = TaskUrl("Deploy", 4096, FilledGameId(0x3D), 44);
    DownLoadTask* handle =
        manager.CreateTask(url.c_str(), (dir.path() + "/g" + std::to_string(round)).c_str());
    ASSERT_NE(handle, nullptr);
    auto task = std::static_pointer_cast<MivoroDownLoadTask>(manager.FindTask(handle));
    ASSERT_EQ(manager.StartTask(handle), 0);  // its thread reads the mark on its way out

    std::atomic<bool> go{false};
    std::atomic<int> marked{0};
    std::atomic<int> winner{-1};
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
      while (!done.load()) {
        if (!task->IsDeploy()) continue;
        const int cookie = task->DeployCookie();
        if (task->DeployRequester().GetPort() != kFirstPort + cookie) torn.fetch_add(1);
      }
    });
    std::vector<std::thread> orders;
    for (int i = 0; i < kOrders; ++i) {
      orders.emplace_back([&, i] {
        while (!go.load()) {
        }
        if (task->SetDeploy(CInetAddr(0x7F000001u, static_cast<uint16_t>(kFirstPort + i), false),
                            i)) {
          marked.fetch_add(1);
          winner.store(i);
        }
      });
    }
    go.store(true);
    for (std::thread& t : orders) t.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(marked.load(), 1);
    ASSERT_GE(winner.load(), 0);
    EXPECT_TRUE(task->IsDeploy());
    EXPECT_EQ(task->DeployCookie(), winner.load());
    EXPECT_EQ(task->DeployRequester().GetPort(), kFirstPort + winner.load());
    EXPECT_EQ(torn.load(), 0);
    ASSERT_EQ(manager.DeleteTask(handle, true), 0);
  }
}

}  // namespace
