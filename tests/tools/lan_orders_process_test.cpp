// LAN orders between real processes on 127.0.0.1: a "mivoro node" is the
// target, "mivoro push", "mivoro deploy" and "mivoro delete" are orderers,
// each on a node of its own. A push makes the target's directory equal to
// the game, a deploy has the target download the game from the swarm into
// the directory its host names, a delete removes a game directory; refused
// orders (too little space, no directory, paths that are no game directory
// of the order's game, a sender the target does not trust) end the
// orderer with status 1 and change nothing on disk. Every child is killed
// when its object goes.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/process_support.h"
#include "tools/swarm_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::ChildProcess;
using test_support::MivoroCommand;
using test_support::NumberAfterLast;
using test_support::Quote;
using test_support::RunCapture;
using test_support::SmallFileSystem;
using test_support::TempDir;
using test_support::TreeDifference;

constexpr int kStartMs = 30000;
// An order's whole run: a push of a few MiB takes seconds; a deploy needs
// the target's registration, a join and partners first.
constexpr int kOrderMs = 240000;
constexpr int kStopMs = 30000;
constexpr uint32_t kBlockSize = 65536;
constexpr uint32_t kGame = 31;
// The bytes of the game MakeGame writes.
constexpr uint64_t kGameBytes = 20 * kBlockSize + 333 + 4097;
const std::string kAllBytes =
    "(" + std::to_string(kGameBytes) + " of " + std::to_string(kGameBytes) + " bytes)";

// Every entry below `root` (links not followed): type and size, so a
// refused order can be shown to have changed nothing.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.lexically_relative(root).string();
    if (it->is_symlink()) {
      out[name] = "-> " + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      out[name] = "<dir>";
    } else {
      out[name] = std::to_string(it->file_size());
    }
  }
  return out;
}

// What an order command did.
struct OrderRun {
  int status = ChildProcess::kStillRunning;
  std::string out;
  int64_t key = -1;  // the key it printed when it sent the order
};

class LanOrdersProcess : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return work_.path() + "/" + name; }

  // A game of a few blocks, an empty directory and an empty file, its seed
  // published for the name server: its URL.
  std::string MakeGame(const std::string& dir, uint32_t number, uint32_t salt) {
    test_support::WriteRandomFile(dir + "/data/big.bin", 20 * kBlockSize + 333, salt);
    test_support::WriteRandomFile(dir + "/data/small.txt", 4097, salt + 1);
    test_support::WriteRandomFile(dir + "/empty.cfg", 0, salt + 2);
    fs::create_directories(dir + "/saves");
    std::string output;
    const std::string url =
        test_support::PublishGame(dir, number, kBlockSize, seeds_.path(), &output);
    EXPECT_NE(url, "") << output;
    return url;
  }
  static std::string HashOf(const std::string& url) {
    const size_t eq = url.rfind('=');
    return eq == std::string::npos || eq < 40 ? "" : url.substr(eq - 40, 40);
  }

  // A target node; its TCP port (orders go there) in *tcp_port.
  std::unique_ptr<ChildProcess> Node(const std::vector<std::string>& extra, uint16_t* tcp_port) {
    const uint16_t port = test_support::FreeNodePort(21);
    std::vector<std::string> args{"node", "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<ChildProcess>(MivoroCommand(Path("node.log"), args));
    EXPECT_NE(p->WaitForLine("node: running", kStartMs), "") << p->Output();
    *tcp_port = static_cast<uint16_t>(port + 10);
    return p;
  }

  // Runs "mivoro VERB TARGET ..." to its end.
  OrderRun Order(const std::string& verb, uint16_t target, std::vector<std::string> args) {
    args.insert(args.begin(), {verb, "127.0.0.1:" + std::to_string(target)});
    args.insert(args.end(), {"--port", std::to_string(test_support::FreeNodePort(22))});
    ChildProcess p(MivoroCommand(Path(verb + ".log"), args));
    OrderRun r;
    r.status = p.WaitExit(kOrderMs);
    r.out = p.Output();
    r.key = NumberAfterLast(r.out, "order sent (key ");
    return r;
  }

  TempDir work_{"mivoro-lan-orders"};
  TempDir seeds_{"mivoro-lan-orders-seeds"};
};

TEST_F(LanOrdersProcess, APushMakesTheTargetEqualToTheGameAndTheOrdererSeesOkWithItsKey) {
  const std::string game = Path("server/Game");
  MakeGame(game, kGame, 1);
  uint16_t target = 0;
  auto node = Node({}, &target);
  const std::string dest = Path("client/Game");

  const OrderRun r = Order("push", target, {game, dest});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_GT(r.key, 0) << r.out;
  EXPECT_NE(r.out.find("(CMD_SYNC_TO_OK, key " + std::to_string(r.key) + ")"), std::string::npos)
      << r.out;
  // The target's progress reached the orderer: the last line has every byte.
  EXPECT_NE(r.out.find(kAllBytes), std::string::npos) << r.out;
  EXPECT_EQ(TreeDifference(game, dest), "");
  // The target's host learnt where the game now lives, under the same key.
  EXPECT_NE(
      node->WaitForLine("CMD_SYNC_GAME_FINISH (0x102), key " + std::to_string(r.key), kStartMs), "")
      << node->Output();

  // Pushed again after damage: the copy is whole again.
  test_support::WriteRandomFile(dest + "/data/small.txt", 100, 99);
  test_support::WriteRandomFile(dest + "/extra.bin", 5000, 98);
  const OrderRun again = Order("push", target, {game, dest});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(TreeDifference(game, dest), "");
  EXPECT_EQ(node->Stop(SIGTERM, kStopMs), 0);
}

TEST_F(LanOrdersProcess, APushOntoAFileSystemWithTooLittleFreeSpaceIsRefused) {
  SmallFileSystem small(Path("small"));
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why();
  const std::string game = Path("server/Game");
  MakeGame(game, kGame, 2);
  uint16_t target = 0;
  auto node = Node({}, &target);

  const OrderRun r = Order("push", target, {game, Path("small/Game")});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("too little free disk space"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CMD_SYNC_TO_DISK_AVALID_ERR"), std::string::npos) << r.out;
  EXPECT_TRUE(Snapshot(Path("small")).empty());
}

TEST_F(LanOrdersProcess, APushOfAGameDamagedHereEndsWithTheRepairRequestNotAWaitForever) {
  const std::string game = Path("server/Game");
  MakeGame(game, kGame, 10);
  // A block of the game no longer matches its seed: the target refuses it
  // and answers nothing; the serving side asks for the repair.
  test_support::WriteRandomFile(game + "/data/small.txt", 4097, 77);
  uint16_t target = 0;
  auto node = Node({}, &target);

  const OrderRun r = Order("push", target, {game, Path("client/Game")});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("must be repaired before it is pushed (CMD_GAME_NEED_FIX)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      node->WaitForLine("CMD_GAME_BLOCK_ERROR (0x105), key " + std::to_string(r.key), kStartMs), "")
      << node->Output();
  // Nothing of the refused block reached the target under its name.
  EXPECT_FALSE(fs::exists(Path("client/Game/data/small.txt")));
}

class LanDeployProcess : public LanOrdersProcess {
 protected:
  void SetUp() override {
    tracker_ = test_support::StartTracker(seeds_.path());
    ASSERT_NE(tracker_.port, 0) << tracker_.process->Output();
  }
  std::vector<std::string> Servers(bool name_server) const {
    std::vector<std::string> args{"--tracker", tracker_.Address()};
    if (name_server) args.insert(args.end(), {"--name-server", tracker_.HttpAddress()});
    return args;
  }
  test_support::TrackerProcess tracker_;
};

TEST_F(LanDeployProcess, TheTargetIsAskedForTheDirectoryDownloadsFromTheSwarmAndReportsProgress) {
  const std::string game = Path("server/Game");
  const std::string url = MakeGame(game, kGame, 3);
  const std::string save = Path("client/Deployed");
  std::vector<std::string> node_args = Servers(true);
  node_args.insert(node_args.end(), {"--save-dir", save});
  uint16_t target = 0;
  auto node = Node(node_args, &target);

  std::vector<std::string> args{url, "--share", game};
  for (const std::string& a : Servers(false)) args.push_back(a);
  const OrderRun r = Order("deploy", target, args);
  ASSERT_EQ(r.status, 0) << r.out << "\n" << node->Output();
  ASSERT_GT(r.key, 0) << r.out;
  EXPECT_NE(r.out.find("(CMD_GAME_DEPLOY_PROC)"), std::string::npos) << r.out;
  // At least one report of the download's bytes, and the finish.
  EXPECT_NE(r.out.find(" of " + std::to_string(kGameBytes) + " bytes)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("(CMD_GAME_DEPLOY_FINISH, key " + std::to_string(r.key) + ")"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(TreeDifference(game, save), "");
  EXPECT_NE(node->WaitForLine("CMD_GET_GAME_SAVE_DIR (0x100), key " + std::to_string(r.key) +
                                  ": game " + std::to_string(kGame),
                              kStartMs),
            "")
      << node->Output();
}

TEST_F(LanDeployProcess, AHostThatGivesNoDirectoryRefusesTheDeploy) {
  const std::string game = Path("server/Game");
  const std::string url = MakeGame(game, kGame, 4);
  uint16_t target = 0;
  auto node = Node(Servers(true), &target);  // no --save-dir

  const OrderRun r = Order("deploy", target, {url, "--share", game});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("CMD_GAME_DEPLOY_ERR"), std::string::npos) << r.out;
  EXPECT_NE(node->WaitForLine("node: deploy refused: no --save-dir", kStartMs), "")
      << node->Output();
  EXPECT_EQ(Snapshot(Path("client")).size(), 0u);
}

TEST_F(LanOrdersProcess, ADeleteRemovesAGameDirectoryAndRefusesAnyOtherLeavingTheDiskAsItWas) {
  const std::string game = Path("server/Game");
  const std::string hash = HashOf(MakeGame(game, kGame, 5));
  ASSERT_EQ(hash.size(), 40u);
  const std::string other = Path("server/Other");
  MakeGame(other, kGame + 1, 6);
  uint16_t target = 0;
  auto node = Node({}, &target);

  const std::string client = Path("client");
  fs::create_directories(client);
  fs::copy(game, client + "/Game", fs::copy_options::recursive);
  fs::copy(other, client + "/Other", fs::copy_options::recursive);
  test_support::WriteRandomFile(client + "/Plain/file.bin", 1000, 7);
  fs::create_directories(client + "/Real");
  fs::copy(game, client + "/Real/Game", fs::copy_options::recursive);
  fs::create_directory_symlink(client + "/Real", client + "/Link");

  struct Case {
    const char* what;
    std::string path;
    const char* says;
  } refused[] = {
      {"a directory without a seed", client + "/Plain", "the target refused the path"},
      {"another game's directory", client + "/Other", "the target refused the path"},
      {"the root", "/", "the target refused the path"},
      {"a path through a link", client + "/Link/Game", "the target refused the path"},
      {"a missing directory", client + "/Missing", "No such file or directory"},
  };
  const auto before = Snapshot(client);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const OrderRun r = Order("delete", target, {std::to_string(kGame), hash, c.path});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("CMD_GAME_DELETE_ERR"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(Snapshot(client), before);
  }

  const OrderRun ok = Order("delete", target, {std::to_string(kGame), hash, client + "/Game"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("(CMD_GAME_DELETE_OK, key " + std::to_string(ok.key) + ")"),
            std::string::npos)
      << ok.out;
  EXPECT_FALSE(fs::exists(client + "/Game"));
  EXPECT_TRUE(fs::exists(client + "/Real/Game/.mivoro_seed_info"));
  EXPECT_TRUE(fs::exists(client + "/Other/.mivoro_seed_info"));
}

TEST_F(LanOrdersProcess, EveryOrderFromAnAddressTheTargetDoesNotTrustIsRefused) {
  const std::string game = Path("server/Game");
  const std::string url = MakeGame(game, kGame, 8);
  const std::string client = Path("client");
  fs::create_directories(client);
  fs::copy(game, client + "/Game", fs::copy_options::recursive);
  uint16_t target = 0;
  // Trusts another machine and a range, not this one (127.0.0.1).
  auto node = Node(
      {"--orderer", "127.0.0.2", "--orderer", "10.1.0.0/16", "--save-dir", client + "/Deployed"},
      &target);
  const auto before = Snapshot(client);

  struct Case {
    const char* verb;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"push", {game, client + "/Pushed"}, "not a trusted orderer"},
      {"delete", {std::to_string(kGame), HashOf(url), client + "/Game"}, "not a trusted orderer"},
      {"deploy", {url, "--share", game}, "CMD_GAME_DEPLOY_ERR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const OrderRun r = Order(c.verb, target, c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(Snapshot(client), before);
    EXPECT_NE(node->WaitForLine(std::string(c.verb == std::string("push") ? "sync" : c.verb) +
                                    " order from 127.0.0.1:",
                                kStartMs),
              "")
        << node->Output();
  }
  // The host heard of no deploy: the refusal came before its directory was asked for.
  EXPECT_EQ(node->CountLines("CMD_GET_GAME_SAVE_DIR"), 0) << node->Output();
}

TEST_F(LanOrdersProcess, AnOrderToAPortWhereNoNodeListensEndsWithTheReason) {
  const std::string game = Path("server/Game");
  const std::string url = MakeGame(game, kGame, 9);
  // A pair of ports nobody listens on.
  const uint16_t nobody = static_cast<uint16_t>(test_support::FreeNodePort(23) + 10);
  struct Case {
    const char* verb;
    std::vector<std::string> args;
  } cases[] = {
      {"push", {game, Path("client/Game")}},
      {"deploy", {url, "--share", game}},
      {"delete", {std::to_string(kGame), HashOf(url), Path("client/Game")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const OrderRun r = Order(c.verb, nobody, c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the order was not sent: cannot connect to the target"), std::string::npos)
        << r.out;
  }
  EXPECT_FALSE(fs::exists(Path("client")));
}

TEST(LanOrdersUsage, BadArgumentsEndWithStatusTwoAndTheUsage) {
  TempDir dir;
  const std::string hash(40, 'A');
  struct Case {
    std::string args;
    const char* says;
  } cases[] = {
      {"push 127.0.0.1:7110 /tmp", "TARGET_HOST:PORT, GAME_DIR and DEST_PATH are needed"},
      {"push 127.0.0.1 /tmp /x", "bad TARGET_HOST:PORT"},
      {"push 127.0.0.1:7110 /tmp relative/dir", "DEST_PATH must be absolute"},
      {"push 127.0.0.1:7110 /tmp /x --rate fast", "--rate needs a number"},
      {"deploy 127.0.0.1:7110", "TARGET_HOST:PORT and URL are needed"},
      {"deploy 127.0.0.1:7110 http://x --share /tmp", "bad URL"},
      {"deploy 127.0.0.1:7110 'MVR://g&1&" + hash + "=5'", "--share DIR is needed"},
      {"delete 127.0.0.1:7110 5 " + hash, "GAME_NUMBER, GAME_ID and PATH are needed"},
      {"delete 127.0.0.1:7110 5 ABC /x", "GAME_ID needs 40 hexadecimal digits"},
      {"delete 127.0.0.1:7110 -5 " + hash + " /x", "unknown option -5"},
      {"node --orderer 1.2.3", "bad option --orderer 1.2.3"},
      {"node --orderer 1.2.3.4/33", "bad option --orderer 1.2.3.4/33"},
      {"node --save-dir ''", "bad option --save-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = RunCapture(Quote(test_support::MivoroPath()) + " --log " +
                              Quote(dir.path() + "/library.log") + " " + c.args + " 2>&1");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("usage: mivoro "), std::string::npos) << r.out;
  }
}

}  // namespace
