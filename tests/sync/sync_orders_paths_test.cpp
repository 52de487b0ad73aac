// What a target makes of the addresses and paths in LAN orders: who may
// order, how a path text becomes a path, which directories no order may
// name, and a removal that never follows a link out of the tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings/config.h"
#include "base/inet_addr.h"
#include "runtime/tee_copy.h"
#include "sync/order_paths.h"
#include "sync/trusted_orderers.h"

namespace {

// A parse failure fails the test, names the text and returns 0.
uint32_t Ip(const char* dotted) {
  uint32_t ip = 0;
  EXPECT_TRUE(CInetAddr::ParseDotted(dotted, ip)) << dotted;
  return ip;
}

TEST(TrustedOrderers, AddressesAndRangesDecideWhoMayOrder) {
  struct Case {
    const char* list;
    std::vector<const char*> trusted;
    std::vector<const char*> refused;
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "10.0.0.1", "0.0.0.0"}},
      {"192.168.1.0/24, 10.1.2.3", {"192.168.1.0", "192.168.1.255", "10.1.2.3"},
       {"192.168.2.1", "10.1.2.4", "127.0.0.1"}},
      // A range written with host bits set still means its network.
      {"10.9.9.9/8;127.0.0.1", {"10.0.0.1", "10.255.255.255", "127.0.0.1"}, {"11.0.0.0"}},
      {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {}},
      {"  \t", {}, {"127.0.0.1"}},
      {"", {}, {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    CTrustedOrderers trusted;
    ASSERT_EQ(trusted.Set(c.list), 0);
    for (const char* ip : c.trusted) EXPECT_TRUE(trusted.Trusts(Ip(ip))) << ip;
    for (const char* ip : c.refused) EXPECT_FALSE(trusted.Trusts(Ip(ip))) << ip;
  }
}

TEST(TrustedOrderers, AListWithABadEntryLeavesTheListInForce) {
  CTrustedOrderers trusted;
  ASSERT_EQ(trusted.Set("127.0.0.1"), 0);
  // Each list holds one flaw: a prefix over 32, an empty prefix, a name, three parts, a
  // non-numeric prefix, an octet over 255 after a good entry, two prefixes, or a sign. Parse names
  // the bad entry, and Set returns -1 and keeps the old list, even when the list's first entry was
  // good.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "server", "1.2.3", "1.2.3.4/x",
                          "127.0.0.1, 256.1.1.1", "10.0.0.0/8/8", "-1.0.0.0"}) {
    SCOPED_TRACE(bad);
    std::vector<CTrustedOrderers::Range> ranges;
    std::string entry;
    EXPECT_FALSE(CTrustedOrderers::Parse(bad, &ranges, &entry));
    EXPECT_FALSE(entry.empty());
    EXPECT_EQ(trusted.Set(bad), -1);
    EXPECT_TRUE(trusted.Trusts(Ip("127.0.0.1")));
    EXPECT_EQ(trusted.Text(), "127.0.0.1");
  }
}

TEST(TrustedOrderers, ConfigIniNamesThemAndThisMachineAloneIsTheDefault) {
  char pattern[] = "/tmp/mivoro-orderers-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  // With no directory, no Config.ini, or no Orderers key under [Sync], the answer is 127.0.0.1.
  // Otherwise the text comes back as written, spaces included. Each temporary ofstream closes at
  // the end of its statement, so the file is complete before it is read, and the second write
  // replaces the first.
  EXPECT_EQ(mivoro_sync_orderers_in(nullptr), "127.0.0.1");
  EXPECT_EQ(mivoro_sync_orderers_in(dir.c_str()), "127.0.0.1");
  std::ofstream(dir + "/Config.ini") << "[Server]\nnSynMinDisk=10\n";
  EXPECT_EQ(mivoro_sync_orderers_in(dir.c_str()), "127.0.0.1");
  std::ofstream(dir + "/Config.ini") << "[Server]\nnSynMinDisk=10\n[Sync]\nOrderers=192.168.1.10, 10.1.0.0/16\n";
  EXPECT_EQ(mivoro_sync_orderers_in(dir.c_str()), "192.168.1.10, 10.1.0.0/16");
  std::filesystem::remove_all(dir);
}

TEST(OrderPaths, OnlyAbsolutePathsAreTakenAndTheyAreNormalised) {
  struct Case {
    const char* text;
    const char* normal;  // null: refused
  };
  // Backslashes become slashes, repeated slashes collapse, and a trailing slash is dropped;
  // "/games/./b/../a" becomes "/games/a". A .. above the root is refused, as are relative or
  // drive-letter paths, empty text, and any control character such as a newline or DEL.
  const Case cases[] = {
      {"/games/a", "/games/a"},
      {"/games//a/", "/games/a"},
      {"\\games\\a", "/games/a"},
      {"/games/./b/../a", "/games/a"},
      {"/", "/"},
      {"//", "/"},
      {"/games/..", "/"},
      {"/..", nullptr},
      {"/games/../../etc", nullptr},
      {"games/a", nullptr},
      {"./a", nullptr},
      {"", nullptr},
      {"C:\\games\\a", nullptr},
      {"/games/a\nb", nullptr},
      {"/games/\x7f", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // out is compared only when the path is accepted.
    std::string out = "untouched";
    const bool ok = NormaliseOrderPath(c.text, &out);
    EXPECT_EQ(ok, c.normal != nullptr);
    if (c.normal) {
      EXPECT_EQ(out, c.normal);
    }
  }
}

TEST(OrderPaths, RootsTheProgramAndDirectoriesAboveSharedGamesAreProtected) {
  const std::string program = "/opt/cafe/bin";
  const std::vector<std::string> shared = {"/games/shared/g1", "/data/g2"};
  struct Case {
    const char* path;
    bool refused;
    bool refused_without_shared_itself;
  };
  // Refused: the root, the program directory and every directory above it, and every directory
  // above a shared game. A shared game itself is refused only when the last argument is false.
  // Components are compared whole, so /opt/cafe/binary and /games/shared/g10 stay allowed.
  const Case cases[] = {
      {"/", true, true},
      {"/opt", true, true},
      {"/opt/cafe", true, true},
      {"/opt/cafe/bin", true, true},
      {"/opt/cafe/bin/games", false, false},
      {"/opt/cafe/binary", false, false},
      {"/games", true, true},
      {"/games/shared", true, true},
      {"/games/shared/g1", false, true},
      {"/games/shared/g1/sub", false, false},
      {"/games/shared/g10", false, false},
      {"/data", true, true},
      {"/games/other", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(!ProtectedDirectoryReason(c.path, program, shared, true).empty(), c.refused);
    EXPECT_EQ(!ProtectedDirectoryReason(c.path, program, shared, false).empty(),
              c.refused_without_shared_itself);
  }
  // With an empty program directory and no shared games, /x is not protected.
  EXPECT_TRUE(ProtectedDirectoryReason("/x", "", {}, true).empty());
}

class TreeFixture : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mivoro-orderpaths-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  // Removes the whole temporary tree after each test, links included.
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text;
  }
  std::string root_;
};

TEST_F(TreeFixture, LinksOnTheWayAreRefusedAndARemovalNeverFollowsOne) {
  Write("outside/keep.txt", "keep");
  Write("game/data/a.bin", "a");
  Write("game/data/deep/b.bin", "b");
  // Three links: a directory link inside game that points out to outside, a file link inside game,
  // and a link at the root that leads into game.
  std::filesystem::create_directory_symlink(root_ + "/outside", root_ + "/game/data/out");
  std::filesystem::create_symlink(root_ + "/outside/keep.txt", root_ + "/game/keep-link");
  std::filesystem::create_directory_symlink(root_ + "/game", root_ + "/via");

  int error = 0;
  // A link anywhere on the path, whether it is the last component or one on the way, gives
  // TEE_NO_DIR with a non-zero error. So does a missing directory.
  EXPECT_EQ(OpenDirWithoutLinks(root_ + "/via", &error), TEE_NO_DIR);
  EXPECT_NE(error, 0);
  EXPECT_EQ(OpenDirWithoutLinks(root_ + "/via/data", &error), TEE_NO_DIR);
  EXPECT_EQ(OpenDirWithoutLinks(root_ + "/missing", &error), TEE_NO_DIR);

  tee_dir_t parent = OpenDirWithoutLinks(root_, &error);
  ASSERT_NE(parent, TEE_NO_DIR);
  // The removal deletes game's links themselves and not their targets, so outside/keep.txt remains
  // afterwards.
  EXPECT_EQ(RemoveTreeAt(parent, "game", &error), 0) << error;
  tee_dir_close(parent);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/game"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/outside/keep.txt"));
}

TEST_F(TreeFixture, FreeSpaceOfAPathNotMadeYetIsThatOfItsNearestParent) {
  const uint64_t here = FreeMiBAtPath(root_);
  const uint64_t below = FreeMiBAtPath(root_ + "/not/made/yet");
  EXPECT_GT(here, 0u);
  // The same file system, read twice: allow for other writers meanwhile.
  EXPECT_LE(below > here ? below - here : here - below, 64u);
  // The existing part is made canonical and the rest is appended unchanged, so a /tmp that is
  // itself a link still yields the real path.
  EXPECT_EQ(ResolveExistingPart(root_ + "/not/made"),
            std::filesystem::canonical(root_).string() + "/not/made");
}

}  // namespace
