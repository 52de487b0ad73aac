// Sharing through the exports of a running library: P2PAddShareFile and
// P2PRemoveShareFile, a new download of a shared version taking it out of
// sharing, P2PDelete keeping the files sharing the game instead, and the
// shell's "del_share".
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "api/library_state.h"
#include "api/shell_commands.h"
#include "download/mivoro_download_task.h"
#include "mivoro/mivoro.h"
#include "share_test_support.h"

namespace {

using namespace share_test;

constexpr uint32_t kNumber = 101;

TEST(ShareExports, SharingFollowsTheExports) {
  TempDir dir;
  const SharedGame game = MakeSharedGame(dir.path() + "/game", kNumber);
  // An odd client id: no default servers; the name server is a closed port.
  ASSERT_TRUE(P2PInit("share-exports", 20000 + getpid() % 20000, 4321, 0, 0, nullptr, 0));
  ASSERT_EQ(P2PSetNameServer("127.0.0.1", 9), 0);
  CShareFileMng* share = ClientPeer()->GetShareFileMng();
  ASSERT_NE(share, nullptr);
  EXPECT_TRUE(WaitFor([&] { return share->IsRunning(); }));  // started by P2PInit

  EXPECT_EQ(P2PAddShareFile(game.url.c_str(), game.dir.c_str()), 0);
  EXPECT_EQ(P2PAddShareFile(nullptr, game.dir.c_str()), -1);
  EXPECT_TRUE(share->IsShared(game.seed.game));
  EXPECT_EQ(P2PRemoveShareFile("MVR://broken", ""), -1);
  EXPECT_EQ(P2PRemoveShareFile(
                download_test::TaskUrl("Game", 1, game.seed.game, kNumber + 1).c_str(), ""),
            -1);
  // Any version of the game number stops being shared.
  EXPECT_EQ(P2PRemoveShareFile(
                download_test::TaskUrl("Game", 1, download_test::FilledGameId(9), kNumber).c_str(),
                ""),
            0);
  EXPECT_FALSE(share->IsShared(game.seed.game));

  // Downloading a shared version ends its share; deleting the download
  // without its files shares it from the download's directory.
  ASSERT_EQ(P2PAddShareFile(game.url.c_str(), game.dir.c_str()), 0);
  const std::string at = dir.path() + "/download";
  MivoroTaskHandle task = P2PNewTask(game.url.c_str(), at.c_str(), 0);
  ASSERT_NE(task, nullptr);
  EXPECT_FALSE(share->IsShared(game.seed.game));
  EXPECT_EQ(P2PAddShareFile(game.url.c_str(), game.dir.c_str()), -2);
  EXPECT_TRUE(P2PDelete(task, 0));
  EXPECT_EQ(P2PGetStatus(task), 97);
  {
    auto guard = share->ShareLock();
    MivoroDownLoadTask* shared = share->FindShareTask(game.seed.game);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->GetSaveDir(), at);
  }

  std::string text = game.seed.game.ToString();
  std::string bad = "12345";
  EXPECT_EQ(ShellDeleteShare(bad.data()), -1);
  EXPECT_TRUE(share->IsShared(game.seed.game));
  EXPECT_EQ(ShellDeleteShare(text.data()), 0);
  EXPECT_FALSE(share->IsShared(game.seed.game));
  EXPECT_EQ(ShellDeleteShare(text.data()), -1);  // no longer shared
  EXPECT_EQ(P2PClose(), 0);
}

}  // namespace
