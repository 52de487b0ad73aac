// The task table: creating tasks from URLs, finding them, deleting them,
// and the name-server rotation.
#include "download/download_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "download/download_task.h"
#include "download_support.h"
#include "peer/client_peer.h"

namespace {

using download_test::FilledGameId;
using download_test::IsDirectory;
using download_test::TaskUrl;
using download_test::TempDir;

// Each test gets its own client peer, the manager it owns and a fresh temporary directory, so task
// tables never carry over between tests.
class DownloadManagerTest : public ::testing::Test {
 protected:
  CClientPeer peer_;
  DownLoadManager& manager_ = *peer_.GetDownLoadManager();
  TempDir dir_;
  // Each URL has a fixed length of 1000 and a game id filled with one byte. The number varies the
  // name and the number, and fill varies the id.
  std::string Url(uint32_t number, uint8_t fill = 0xA5) {
    return TaskUrl("Game " + std::to_string(number), 1000, FilledGameId(fill), number);
  }
};

TEST_F(DownloadManagerTest, CreatesATaskPerUrlAndRefusesDuplicatesAndBadUrls) {
  const std::string save = dir_.path() + "/games/one";
  DownLoadTask* task = manager_.CreateTask(Url(42).c_str(), save.c_str());
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(IsDirectory(save)) << "created with its parents";
  EXPECT_EQ(task->GetState(), TASK_STATUS_INITIALIZE);
  EXPECT_EQ(task->GetGameNumber(), 42u);
  EXPECT_EQ(task->GetGameId(), FilledGameId(0xA5));
  EXPECT_EQ(task->TotalSize(), 1000u);
  // The id stays -1 until the task is started.
  EXPECT_EQ(task->GetTaskId(), -1) << "created, not started";

  EXPECT_EQ(manager_.CreateTask(Url(42).c_str(), save.c_str()), nullptr) << "same URL";
  // Reusing a game number is refused even when the id differs.
  EXPECT_EQ(manager_.CreateTask(Url(42, 0x11).c_str(), (save + "2").c_str()), nullptr)
      << "same game number, another version";
  // The refused URLs use the wrong scheme, the lowercase scheme and a game id that is too short.
  const std::string bad[] = {
      "FTP://g&1&" + FilledGameId(1).ToString() + "=7",
      "HTTP://g&1&" + FilledGameId(1).ToString() + "=7",
      "mvr://g&1&" + FilledGameId(1).ToString() + "=7",  // parses, but tasks need "MVR://"
      "MVR://g&1&12345=7",
  };
  for (const std::string& url : bad) {
    EXPECT_EQ(manager_.CreateTask(url.c_str(), save.c_str()), nullptr) << url;
  }
  EXPECT_EQ(manager_.CreateTask(nullptr, save.c_str()), nullptr);
  // Only the first create of this test succeeded.
  EXPECT_EQ(manager_.TaskCount(), 1u);
}

TEST_F(DownloadManagerTest, OneTrailingSeparatorIsDropped) {
  struct Case {
    std::string given;
    std::string kept;
  };
  // Exactly one trailing separator is dropped, whether it is '/' or '\'. So "c//" keeps one slash,
  // and a path with none is unchanged.
  const Case cases[] = {
      {dir_.path() + "/a/", dir_.path() + "/a"},
      {dir_.path() + "/b\\", dir_.path() + "/b"},
      {dir_.path() + "/c//", dir_.path() + "/c/"},
      {dir_.path() + "/d", dir_.path() + "/d"},
  };
  uint32_t number = 100;
  for (const Case& c : cases) {
    DownLoadTask* task = manager_.CreateTask(Url(number++).c_str(), c.given.c_str());
    ASSERT_NE(task, nullptr) << c.given;
    EXPECT_EQ(task->GetSaveDir(), c.kept);
    EXPECT_STREQ(manager_.TaskDirectory(task), c.kept.c_str());
  }
}

TEST_F(DownloadManagerTest, ASaveDirectoryThatCannotBeMadeRefusesTheTask) {
  const std::string file = dir_.path() + "/plain-file";
  std::ofstream(file) << "x";
  // The parent is a regular file, so the directory cannot be created. The task is refused and
  // nothing is added to the table.
  EXPECT_EQ(manager_.CreateTask(Url(5).c_str(), (file + "/game").c_str()), nullptr);
  EXPECT_EQ(manager_.TaskCount(), 0u);
}

TEST_F(DownloadManagerTest, LookupsFindOnlyLiveTasks) {
  DownLoadTask* a = manager_.CreateTask(Url(1, 0x01).c_str(), (dir_.path() + "/a").c_str());
  DownLoadTask* b = manager_.CreateTask(Url(2, 0x02).c_str(), (dir_.path() + "/b").c_str());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(manager_.FindTask(a).get(), a);
  EXPECT_EQ(manager_.FindTaskByUrl(Url(2, 0x02)).get(), b);
  EXPECT_EQ(manager_.FindTaskByUrl(Url(2, 0x02) + " "), nullptr) << "exact text only";
  EXPECT_EQ(manager_.FindTaskByGameNumber(1).get(), a);
  EXPECT_EQ(manager_.FindTaskByHash(FilledGameId(0x02)).get(), b);
  EXPECT_EQ(manager_.FindTaskByHash(FilledGameId(0x03)), nullptr);
  EXPECT_EQ(manager_.GetTaskIdByHash(FilledGameId(0x01)), -1) << "not running";

  // The false flag keeps the files on disk, as the directory check further down confirms.
  ASSERT_EQ(manager_.DeleteTask(a, false), 0);
  // The stale handle is refused everywhere, never dereferenced.
  EXPECT_EQ(manager_.FindTask(a), nullptr);
  EXPECT_EQ(manager_.DeleteTask(a, true), -1);
  EXPECT_EQ(manager_.StartTask(a), -1);
  EXPECT_EQ(manager_.PauseTask(a), -1);
  // This is the value TaskState gives for a handle that is not in the table.
  EXPECT_EQ(manager_.TaskState(a), 97);
  EXPECT_EQ(manager_.TaskDirectory(a), nullptr);
  EXPECT_EQ(manager_.DeleteTask(nullptr, false), -1);
  EXPECT_TRUE(IsDirectory(dir_.path() + "/a")) << "files kept";
  EXPECT_EQ(manager_.FindTaskByGameNumber(1), nullptr);
}

TEST_F(DownloadManagerTest, DeletingWithFilesRemovesTheGameDirectoryOnly) {
  const std::string save = dir_.path() + "/games/doomed";
  DownLoadTask* task = manager_.CreateTask(Url(9).c_str(), save.c_str());
  ASSERT_NE(task, nullptr);
  std::ofstream(save + "/data.pak") << "bytes";
  // The true flag removes the save directory with its contents but leaves its parent in place.
  ASSERT_EQ(manager_.DeleteTask(task, true), 0);
  EXPECT_FALSE(IsDirectory(save));
  EXPECT_TRUE(IsDirectory(dir_.path() + "/games"));
}

TEST_F(DownloadManagerTest, TemporaryDownloadsGoBelowTheTemporaryRoot) {
  // While the temporary mode is on, each task's temporary directory is the root followed by the
  // game id's text.
  peer_.SetTmpDownload((dir_.path() + "/tmp/").c_str(), true, 100);
  DownLoadTask* task = manager_.CreateTask(Url(3, 0xBC).c_str(), (dir_.path() + "/g").c_str());
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(task->TmpDownload());
  EXPECT_EQ(task->TmpDir(), dir_.path() + "/tmp/" + FilledGameId(0xBC).ToString());
  peer_.SetTmpDownload("", false, 0);
  DownLoadTask* plain = manager_.CreateTask(Url(4).c_str(), (dir_.path() + "/h").c_str());
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->TmpDownload());
  EXPECT_EQ(plain->TmpDir(), "");
}

TEST(DownloadManager, WithoutAClientPeerNoTaskIsMade) {
  TempDir dir;
  // A manager with no client peer cannot make tasks, but it still keeps name servers, as the next
  // test uses.
  DownLoadManager manager(nullptr);
  std::string url = TaskUrl("g", 1, FilledGameId(7), 7);
  EXPECT_EQ(manager.CreateTask(url.c_str(), dir.path().c_str()), nullptr);
}

TEST(DownloadManager, NameServersRotateWithoutDuplicates) {
  DownLoadManager manager(nullptr);
  // With no servers, the next server is the zero address.
  EXPECT_TRUE(manager.NextNameServer().IsZero());
  const CInetAddr a(0x7F000001u, 8080, true);
  const CInetAddr b(0x7F000002u, 8080, true);
  manager.AddNameServer(a);
  manager.AddNameServer(b);
  // Adding an address a second time is ignored, so the list keeps two entries.
  manager.AddNameServer(a);
  EXPECT_EQ(manager.NameServers().size(), 2u);
  CInetAddr first = manager.NextNameServer();
  CInetAddr second = manager.NextNameServer();
  EXPECT_NE(first, second);
  // The rotation wraps around: the third call returns the first server again.
  EXPECT_EQ(manager.NextNameServer(), first);
  EXPECT_EQ(manager.NextNameServer(), second);
}

}  // namespace
