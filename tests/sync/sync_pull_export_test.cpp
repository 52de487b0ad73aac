// P2PSyncGameFrom and mivoro_sync_game_from on a running library, against
// the test block server: the pull runs on the calling thread and reports
// through the host's callback with the caller's key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mivoro/mivoro.h"
#include "mivoro/mivoro_pull.h"
#include "runtime/system_log.h"
#include "sync/net_copy_support.h"

namespace {

namespace fs = std::filesystem;
using net_copy_test::FakeBlockServer;
using net_copy_test::Game;
using net_copy_test::MakeGame;
using net_copy_test::ServerScript;

// Filled by OnEvent: how many callbacks ran, the key of the last one, and whether any ran on a
// thread other than the one that set up the test.
struct Seen {
  int events = 0;
  int last_key = 0;
  bool other_thread = false;
  std::thread::id caller;
};
// A global because the callback is a plain function with no user pointer.
Seen g_seen;

int OnEvent(int, const unsigned char*, int, int key) {
  ++g_seen.events;
  g_seen.last_key = key;
  // Marks any callback that runs off the test's thread, which the pull test expects never to
  // happen.
  if (std::this_thread::get_id() != g_seen.caller) g_seen.other_thread = true;
  return 0;
}

class SyncPullExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh temporary tree and its own log directory; the source holds two files
    // of 5000 and 3000 bytes, and g_seen is cleared and bound to the test's thread.
    char tmpl[] = "/tmp/mivoro-pull-export-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    tee_log_set_base_dir_for_test((base_ + "/logs").c_str());
    fs::create_directories(base_ + "/src/d");
    std::ofstream(base_ + "/src/a.bin", std::ios::binary) << std::string(5000, 'a');
    std::ofstream(base_ + "/src/d/b.bin", std::ios::binary) << std::string(3000, 'b');
    game_ = MakeGame(base_ + "/src", 1024, 31);
    g_seen = Seen{};
    g_seen.caller = std::this_thread::get_id();
  }
  void TearDown() override {
    // Passing null undoes the log directory set in SetUp before the tree is removed.
    tee_log_set_base_dir_for_test(nullptr);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // A script that serves this game's seed and blocks; a case may change it, as no_seed does below.
  ServerScript Script() const {
    ServerScript s;
    s.seed = game_.seed;
    s.blocks = game_.blocks;
    return s;
  }
  static uint32_t Port() { return net_copy_test::FreeNodePort(); }

  std::string base_;
  Game game_;
};

TEST_F(SyncPullExport, NeedsARunningLibraryWithACallback) {
  FakeBlockServer server(Script());
  const std::string dst = base_ + "/dst";
  // Each call before P2PInit, and again after an init without a callback, returns -4. The server
  // then never sees a seed request and no destination is made.
  EXPECT_EQ(P2PSyncGameFrom("127.0.0.1", server.tcp_port(), 31, game_.id, dst.c_str(), 5), -4);
  char text[64] = "x";
  EXPECT_EQ(mivoro_sync_game_from("127.0.0.1", server.tcp_port(), 31, game_.id, dst.c_str(), 0, 5,
                                  text, sizeof text),
            -4);
  // Even this refusal replaces the text the buffer held.
  EXPECT_STRNE(text, "");
  ASSERT_TRUE(P2PInit("pull-export-test", Port(), 1, 0, 0, nullptr, 0));
  EXPECT_EQ(P2PSyncGameFrom("127.0.0.1", server.tcp_port(), 31, game_.id, dst.c_str(), 5), -4);
  EXPECT_EQ(P2PClose(), 0);
  EXPECT_EQ(server.seed_requests(), 0);
  EXPECT_FALSE(fs::exists(dst));
}

TEST_F(SyncPullExport, PullsOnTheCallingThreadWithTheCallersKey) {
  ASSERT_TRUE(P2PInit("pull-export-test", Port(), 1, 0, 0, &OnEvent, 0));
  {
    FakeBlockServer server(Script());
    const std::string dst = base_ + "/dst";
    EXPECT_EQ(P2PSyncGameFrom("127.0.0.1", server.tcp_port(), 31, game_.id, dst.c_str(), 1234), 0);
    EXPECT_GT(g_seen.events, 0);
    EXPECT_EQ(g_seen.last_key, 1234);
    EXPECT_FALSE(g_seen.other_thread);
    // The caller's key reaches both the host's callback and the server's request.
    EXPECT_EQ(server.request_key(), 1234u);
    std::ifstream in(dst + "/d/b.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(3000, 'b'));
  }
  {
    ServerScript script = Script();
    script.no_seed = true;
    FakeBlockServer server(script);
    char text[256] = "x";
    EXPECT_EQ(mivoro_sync_game_from("127.0.0.1", server.tcp_port(), 31, game_.id,
                                    (base_ + "/dst2").c_str(), 0, 9, text, sizeof text),
              -11);
    // With no seed served the pull returns -11, and the text names the peer the seed was asked of.
    EXPECT_EQ(std::string(text).rfind("Seed not exists! from (127.0.0.1:", 0), 0u) << text;
    // A buffer too small still gets a terminated text.
    char small[8];
    EXPECT_EQ(mivoro_sync_game_from("127.0.0.1", server.tcp_port(), 31, game_.id,
                                    (base_ + "/dst2").c_str(), 0, 9, small, sizeof small),
              -11);
    // Eight bytes hold seven characters and the terminator.
    EXPECT_STREQ(small, "Seed no");
  }
  EXPECT_EQ(P2PClose(), 0);
}

}  // namespace
