// A download task found in the manager's table stays alive while its finder
// uses it, even when another thread deletes it meanwhile: packet routing,
// the exports and the shell race deletions of running and idle tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/buffer_manager.h"
#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "download_support.h"
#include "peer/client_peer.h"
#include "protocol/packet_catalogue.h"

namespace {

using namespace download_test;

class TaskLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name server of our own, so no task ever looks up a default name.
    manager_.AddNameServer(CInetAddr(0x7F000001u, 9, true));
  }

  std::string Url(uint32_t number, const CGameId& game) {
    return TaskUrl("Game" + std::to_string(number), 4096, game, number);
  }

  CClientPeer peer_;
  DownLoadManager& manager_ = *peer_.GetDownLoadManager();
  TempDir dir_;
};

TEST_F(TaskLifetimeTest, AFoundTaskOutlivesItsDeletionAndNeverRunsAgain) {
  const CGameId game = FilledGameId(0x5A);
  const std::string url = Url(12, game);
  const std::string save = dir_.path() + "/g12";
  DownLoadTask* handle = manager_.CreateTask(url.c_str(), save.c_str());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(manager_.StartTask(handle), 0);
  ASSERT_TRUE(WaitFor([&] { return handle->GetTaskId() != -1; }));

  std::shared_ptr<DownLoadTask> found = manager_.FindTaskByHash(game);
  ASSERT_EQ(found.get(), handle);
  EXPECT_EQ(manager_.FindTask(handle), found);
  EXPECT_EQ(manager_.FindTaskByUrl(url), found);
  EXPECT_EQ(manager_.FindTaskByGameNumber(12), found);

  ASSERT_EQ(manager_.DeleteTask(handle, false), 0);
  EXPECT_EQ(manager_.FindTaskByHash(game), nullptr);
  EXPECT_EQ(manager_.FindTask(handle), nullptr);
  EXPECT_EQ(manager_.DeleteTask(handle, false), -1);
  // Still readable through the reference; stopped, and it stays stopped.
  EXPECT_EQ(found->GetGameId(), game);
  EXPECT_EQ(found->GetUrl(), url);
  EXPECT_EQ(found->GetTaskId(), -1);
  EXPECT_EQ(found->Start(), -1);
  EXPECT_EQ(found->GetTaskId(), -1);
  EXPECT_EQ(manager_.StartTask(handle), -1);
  EXPECT_EQ(peer_.FindTask(TEE_TASK_GAME, game), kClientPeerTaskId) << "no task routes it now";
  EXPECT_TRUE(IsDirectory(save)) << "kept: deleted without its files";
}

TEST_F(TaskLifetimeTest, PacketRoutingExportsAndShellRaceDeletionsOverManyRounds) {
  struct Round {
    const char* what;
    int rounds;
    bool start;
  };
  const Round kinds[] = {
      {"idle tasks", 300, false},
      {"running tasks", 25, true},
  };
  const CGameId game = FilledGameId(0x77);
  for (const Round& kind : kinds) {
    SCOPED_TRACE(kind.what);
    std::atomic<bool> done{false};
    std::atomic<DownLoadTask*> handle{nullptr};
    std::atomic<uint64_t> routed{0};
    // The network thread's look-up of a game's destination task.
    std::thread router([&] {
      while (!done.load()) {
        if (peer_.FindTask(TEE_TASK_GAME, game) != kClientPeerTaskId) routed.fetch_add(1);
      }
    });
    // The exports: a host handle checked against the table, then read.
    std::thread host([&] {
      while (!done.load()) {
        if (std::shared_ptr<DownLoadTask> task = manager_.FindTask(handle.load())) {
          uint64_t sum = static_cast<uint64_t>(task->GetState()) + task->TotalSize();
          if (BufferManager* buffer = task->GetBufferManager()) sum += buffer->GetDownloadedSize();
          sum += manager_.TaskState(task.get());
          if (sum == 0) std::this_thread::yield();
        }
      }
    });
    // The shell: a task named by its game number, its engines dumped.
    std::thread shell([&] {
      while (!done.load()) {
        if (std::shared_ptr<DownLoadTask> task = manager_.FindTaskByGameNumber(31)) {
          if (task->MemberCount() + task->PartnerCount() < 0) ADD_FAILURE();
        }
      }
    });
    for (int i = 0; i < kind.rounds; ++i) {
      const std::string save = dir_.path() + "/g31-" + std::to_string(i);
      DownLoadTask* task = manager_.CreateTask(Url(31, game).c_str(), save.c_str());
      ASSERT_NE(task, nullptr);
      handle.store(task);
      if (kind.start) {
        ASSERT_EQ(manager_.StartTask(task), 0);
      }
      ASSERT_EQ(manager_.DeleteTask(task, (i % 2) == 0), 0);
    }
    done.store(true);
    router.join();
    host.join();
    shell.join();
    EXPECT_EQ(manager_.TaskCount(), 0u);
    if (kind.start) {
      EXPECT_GT(routed.load(), 0u) << "running tasks were routed to";
    }
  }
}

}  // namespace
