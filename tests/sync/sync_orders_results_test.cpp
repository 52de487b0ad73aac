// Every result a target gives a LAN order, each seen by the orderer's host as
// its event with the order's key: the refusals of untrusted senders, of
// paths no order may name and of full queues, the disk checks at their
// limits, a pull that fails, a deploy the host refuses, deletes of what is
// not the order's game directory, a target that has stopped, and success.
// Refused deletes leave every file where it was, and queued orders are all
// answered once the workers run again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "settings/config.h"
#include "download/download_manager.h"
#include "base/ring_buffer.h"
#include "peer/host_events.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "runtime/tee_file.h"
#include "sync/net_copy.h"
#include "sync/sync_orders.h"
#include "lan_orders_support.h"

namespace {

using namespace lan_orders_test;

// kGame is the id every order carries and the id the orderer's host gets back as the first four
// bytes of a sync event or as param0 of a deploy event; kTargetGame belongs to the game the target
// itself shares, which a delete must refuse to remove.
constexpr uint32_t kGame = 51;
constexpr uint32_t kTargetGame = 52;
// Used only to size big_url: 1024 * kMiB bytes is the 1024 MiB that the deploy cases weigh against
// the free MiB the probe reports.
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kPlenty = 1u << 30;  // MiB the probe reports unless a case says otherwise

// Waiting on any of these result commands for a key means a case that gets the wrong result fails
// on the command check, not on a timeout.
const std::vector<int> kResults = {CMD_SYNC_TO_OK,         CMD_SYNC_TO_NORMAL_ERR,
                                   CMD_SYNC_TO_DISK_AVALID_ERR, CMD_GAME_DEPLOY_PROC,
                                   CMD_GAME_DEPLOY_ERR,    CMD_GAME_DEPLOY_DISK_ERR,
                                   CMD_GAME_DELETE_OK,     CMD_GAME_DELETE_ERR};

// Owns the orderer and target pair and the two shared games. It saves the global minimum for sync
// disk space and sets it to 1, so only the case that raises it meets that check; the destructor
// puts it back. Members are destroyed in reverse order, so nodes_ goes before the games and the
// temporary directory under them.
class Orders {
 public:
  Orders() : saved_limit_(g_min_sync_disk_size) {
    g_min_sync_disk_size = 1;
    root_ = dir_.path();
    // The target's game lives in t/shared/g, which makes t/shared a directory above a shared game
    // for the sync and delete refusals.
    game_ = MakeGame(root_ + "/a/game", kGame, 3 * 65536 + 99, 1);
    target_game_ = MakeGame(root_ + "/t/shared/g", kTargetGame, 65536, 2);
  }
  ~Orders() { g_min_sync_disk_size = saved_limit_; }

  // False if the node pair did not come up or either AddShareFile returns nonzero; the orderer
  // shares game_ and the target shares target_game_.
  bool Start() {
    if (!nodes_.ok()) return false;
    if (nodes_.orderer->Share().AddShareFile(game_.url.c_str(), game_.dir.c_str()) != 0) return false;
    return nodes_.target->Share().AddShareFile(target_game_.url.c_str(),
                                               target_game_.dir.c_str()) == 0;
  }
  // Back to a target that trusts this machine, has plenty of space and runs
  // its workers.
  void Reset() {
    // Reset undoes the trust list, probe, held workers and save directory a case may have changed,
    // but it does not restart a stopped target.
    Target()->SetTrustedOrderers("127.0.0.1");
    Target()->SetFreeSpaceProbe([](const std::string&) { return kPlenty; });
    Target()->HoldWorkers(false);
    SetTargetSaveDir(root_ + "/t/deploy");
  }

  CSyncOrders* Orderer() { return nodes_.orderer->SyncOrders(); }
  CSyncOrders* Target() { return nodes_.target->SyncOrders(); }
  DownLoadManager* TargetDownloads() { return nodes_.target->GetDownLoadManager(); }
  const std::string& root() const { return root_; }
  const SharedGame& game() const { return game_; }
  const SharedGame& target_game() const { return target_game_; }

  // Every order goes from the orderer to the target's port on loopback with the caller's key; the
  // target's answer reaches the orderer's host as an event with that key.
  void Sync(const std::string& path, int key) {
    Orderer()->StartSyncGameTo("127.0.0.1", nodes_.TargetPort(), kGame, game_.seed.game.Data(),
                               path.c_str(), 0, key);
  }
  void Deploy(const std::string& url, int key) {
    Orderer()->StartDeployGameTo("127.0.0.1", nodes_.TargetPort(), kGame, game_.seed.game.Data(),
                                 url.c_str(), key);
  }
  void Delete(const std::string& path, int key) {
    Orderer()->SendDeleteOrder("127.0.0.1", nodes_.TargetPort(), kGame, game_.seed.game.Data(),
                               path.c_str(), key);
  }
  // A sync order built here and carried out by the target's worker code
  // directly: orders that cannot travel (no seed, no path) still answer.
  void SyncDirect(RingBuffer* seed, RingBuffer* path, int key) {
    // Null buffers get length 0. The reply address is the orderer's private TCP port on loopback,
    // so the worker's answer still reaches the orderer's host. The test drops its own reference
    // once the call returns.
    auto* order = new CSyncToPacket(kGame, static_cast<uint32_t>(key), 1, 1, 0, 0, kGame,
                                    game_.seed.game, seed, seed ? seed->Length() : 0, path,
                                    path ? path->Length() : 0);
    Target()->ThreadProMsgSyncTo(
        order, CInetAddr(download_test::kLoopback, nodes_.orderer->GetPrivateTcpPort(), true));
    order->Release();
  }

 private:
  TempDir dir_;
  int32_t saved_limit_;
  std::string root_;
  SharedGame game_;
  SharedGame target_game_;
  NodePair nodes_;
};

// Returns a new buffer holding the bytes; the caller must Release it.
RingBuffer* Buffer(const std::vector<uint8_t>& bytes) {
  auto* b = new RingBuffer();
  b->Add(bytes.data(), bytes.size());
  return b;
}

// With with_seed false the seed file is removed, leaving a copy of the game's files that no seed
// marks as a game directory.
void CopyGame(const SharedGame& game, const std::string& to, bool with_seed) {
  std::filesystem::create_directories(to);
  std::filesystem::copy(game.dir, to, std::filesystem::copy_options::recursive);
  if (!with_seed) std::filesystem::remove(to + "/.mivoro_seed_info");
}

// value is compared with the 16-bit result of a sync event or with the 32-bit param0 of any other
// event; disk_unchanged makes the loop compare the whole tree before and after the order.
struct Case {
  const char* name;
  std::function<void(Orders&)> arrange;
  std::function<void(Orders&, int key)> send;
  int command;
  uint32_t value;  // sync: the result code; others: param0
  bool disk_unchanged;
};

TEST(SyncOrderResults, EveryResultReachesTheOrderersHostWithItsKey) {
  Orders o;
  ASSERT_TRUE(o.Start());
  // t holds the target's directories: del/ok is the order's game and may be deleted, del/noseed
  // lacks a seed, del/other holds the target's own game, and real/g is reached through both links.
  const std::string t = o.root() + "/t";
  std::filesystem::create_directories(t + "/del");
  CopyGame(o.game(), t + "/del/ok", true);
  CopyGame(o.game(), t + "/del/noseed", false);
  CopyGame(o.target_game(), t + "/del/other", true);
  CopyGame(o.game(), t + "/real/g", true);
  std::filesystem::create_directory_symlink(t + "/real", t + "/linkdir");
  std::filesystem::create_directory_symlink(t + "/real/g", t + "/glink");
  // A seed of the order's game above a shared game: only the share refuses it.
  download_test::WriteBytes(t + "/shared/.mivoro_seed_info", o.game().seed.bytes);
  download_test::WriteBytes(t + "/file.txt", {'x'});
  // The program's own directory, which neither a sync nor a delete may name.
  const std::string program = tee_get_module_path();
  // A task URL of 1024 MiB: deploys with 3071 MiB free are refused for disk space and those with
  // 3072 MiB proceed.
  const std::string big_url =
      download_test::TaskUrl("Big", 1024 * kMiB, download_test::FilledGameId(0x77), 777);
  // Builds an arrange step that makes the target report mib free MiB for any path it asks about.
  auto probe = [](uint64_t mib) {
    return [mib](Orders& o) { o.Target()->SetFreeSpaceProbe([mib](const std::string&) { return mib; }); };
  };
  auto nothing = [](Orders&) {};
  auto stop_target = [](Orders& o) { o.Target()->Stop(); };

  // Cases run in order and some lean on earlier ones: "the same deploy again" follows the accepted
  // deploy, the delete with dots needs del/ok still present, and the last delete meets the target
  // that the case before it stopped.
  const Case cases[] = {
      // ---- sync --------------------------------------------------------------------------
      {"sync from an untrusted orderer", [](Orders& o) { o.Target()->SetTrustedOrderers("10.0.0.0/8"); },
       [&](Orders& o, int k) { o.Sync(t + "/s1", k); }, CMD_SYNC_TO_NORMAL_ERR, kSyncRefusedSender, true},
      {"sync to a relative path", nothing, [](Orders& o, int k) { o.Sync("games/x", k); },
       CMD_SYNC_TO_NORMAL_ERR, kSyncBadPath, false},
      {"sync to the root", nothing, [](Orders& o, int k) { o.Sync("/", k); }, CMD_SYNC_TO_NORMAL_ERR,
       kSyncBadPath, true},
      {"sync to a path of 300 bytes", nothing,
       [&](Orders& o, int k) { o.Sync(t + "/" + std::string(300, 'p'), k); }, CMD_SYNC_TO_NORMAL_ERR,
       kSyncBadPath, true},
      {"sync into the program's directory", nothing, [&](Orders& o, int k) { o.Sync(program, k); },
       CMD_SYNC_TO_NORMAL_ERR, kSyncBadPath, true},
      {"sync above a shared game", nothing, [&](Orders& o, int k) { o.Sync(t + "/shared", k); },
       CMD_SYNC_TO_NORMAL_ERR, kSyncBadPath, true},
      {"sync with one MiB less free than the default minimum",
       [&](Orders& o) {
         // Raises the limit to its default after the loop's reset to 1 and reports one MiB less,
         // so the order is refused for disk space.
         g_min_sync_disk_size = kDefaultMinSyncDiskSize;
         probe(kDefaultMinSyncDiskSize - 1)(o);
       },
       [&](Orders& o, int k) { o.Sync(t + "/s7", k); }, CMD_SYNC_TO_DISK_AVALID_ERR, 0, true},
      {"sync with exactly the minimum free", probe(kDefaultMinSyncDiskSize),
       [&](Orders& o, int k) { o.Sync(t + "/s8", k); }, CMD_SYNC_TO_OK, 0, false},
      {"sync onto a file: the pull fails", nothing, [&](Orders& o, int k) { o.Sync(t + "/file.txt", k); },
       CMD_SYNC_TO_NORMAL_ERR, static_cast<uint16_t>(kNetCopyMakeDir), true},
      {"the 31st waiting sync order", [](Orders& o) { o.Target()->HoldWorkers(true); },
       [](Orders& o, int k) {
         // With workers held, MAX_SYNCTO_QUEUE_SIZE orders keyed key+1 up to key+N fill the queue,
         // and the one keyed key itself is refused as full; the queued ones answer later, after
         // the loop lets the workers run.
         for (int i = 1; i <= static_cast<int>(MAX_SYNCTO_QUEUE_SIZE); ++i) o.Sync("queued", k + i);
         o.Sync("queued", k);
       },
       CMD_SYNC_TO_NORMAL_ERR, kSyncQueueFull, true},
      {"sync order without a seed", nothing,
       [](Orders& o, int k) {
         // A seedless order cannot travel, so it is handed straight to the worker; the path buffer
         // holds "/x".
         RingBuffer* path = Buffer({'/', 'x'});
         o.SyncDirect(nullptr, path, k);
         path->Release();
       },
       CMD_SYNC_TO_NORMAL_ERR, kSyncNoSeed, true},
      {"sync order without a path", nothing,
       [](Orders& o, int k) {
         RingBuffer* seed = Buffer(o.game().seed.bytes);
         o.SyncDirect(seed, nullptr, k);
         seed->Release();
       },
       CMD_SYNC_TO_NORMAL_ERR, kSyncNoPath, true},
      {"sync order whose path text is empty", nothing,
       [](Orders& o, int k) {
         RingBuffer* seed = Buffer(o.game().seed.bytes);
         // A leading zero byte makes the path text empty although the buffer holds two bytes.
         RingBuffer* path = Buffer({0, 'x'});
         o.SyncDirect(seed, path, k);
         seed->Release();
         path->Release();
       },
       CMD_SYNC_TO_NORMAL_ERR, kSyncBadPath, true},
      // ---- deploy ------------------------------------------------------------------------
      {"deploy from an untrusted orderer", [](Orders& o) { o.Target()->SetTrustedOrderers("10.0.0.9"); },
       [&](Orders& o, int k) { o.Deploy(big_url, k); }, CMD_GAME_DEPLOY_ERR, kGame, true},
      {"deploy the host refuses", [](Orders&) { SetTargetSaveDir(""); },
       [&](Orders& o, int k) { o.Deploy(big_url, k); }, CMD_GAME_DEPLOY_ERR, kGame, true},
      {"deploy of a 255-byte URL", nothing,
       [&](Orders& o, int k) { o.Deploy(big_url + std::string(255 - big_url.size(), '0'), k); },
       CMD_GAME_DEPLOY_ERR, kGame, true},
      {"deploy of a URL that does not parse", nothing,
       [](Orders& o, int k) { o.Deploy("MVR://broken", k); }, CMD_GAME_DEPLOY_ERR, kGame, true},
      {"deploy of 1024 MiB with 3071 MiB free", probe(3071),
       [&](Orders& o, int k) { o.Deploy(big_url, k); }, CMD_GAME_DEPLOY_DISK_ERR, kGame, true},
      {"deploy of 1024 MiB with 3072 MiB free", probe(3072),
       [&](Orders& o, int k) { o.Deploy(big_url, k); }, CMD_GAME_DEPLOY_PROC, kGame, false},
      {"the same deploy again", nothing, [&](Orders& o, int k) { o.Deploy(big_url, k); },
       CMD_GAME_DEPLOY_PROC, kGame, true},
      // ---- delete ------------------------------------------------------------------------
      {"delete from an untrusted orderer", [](Orders& o) { o.Target()->SetTrustedOrderers(""); },
       [&](Orders& o, int k) { o.Delete(t + "/del/ok", k); }, CMD_GAME_DELETE_ERR,
       kDeleteRefusedSender, true},
      {"delete of a missing path", nothing, [&](Orders& o, int k) { o.Delete(t + "/del/none", k); },
       CMD_GAME_DELETE_ERR, 2 /* ENOENT */, true},
      {"delete of a directory without a seed", nothing,
       [&](Orders& o, int k) { o.Delete(t + "/del/noseed", k); }, CMD_GAME_DELETE_ERR,
       kDeleteRefusedPath, true},
      {"delete of another game's directory", nothing,
       [&](Orders& o, int k) { o.Delete(t + "/del/other", k); }, CMD_GAME_DELETE_ERR,
       kDeleteRefusedPath, true},
      {"delete of the root", nothing, [](Orders& o, int k) { o.Delete("/", k); }, CMD_GAME_DELETE_ERR,
       kDeleteRefusedPath, true},
      {"delete through a linked directory", nothing,
       [&](Orders& o, int k) { o.Delete(t + "/linkdir/g", k); }, CMD_GAME_DELETE_ERR,
       kDeleteRefusedPath, true},
      {"delete of a link to a game directory", nothing,
       [&](Orders& o, int k) { o.Delete(t + "/glink", k); }, CMD_GAME_DELETE_ERR, kDeleteRefusedPath,
       true},
      {"delete of a relative path", nothing, [](Orders& o, int k) { o.Delete("del/ok", k); },
       CMD_GAME_DELETE_ERR, kDeleteRefusedPath, true},
      {"delete of the program's directory", nothing, [&](Orders& o, int k) { o.Delete(program, k); },
       CMD_GAME_DELETE_ERR, kDeleteRefusedPath, true},
      {"delete above a shared game", nothing, [&](Orders& o, int k) { o.Delete(t + "/shared", k); },
       CMD_GAME_DELETE_ERR, kDeleteRefusedPath, true},
      {"delete with dots that climb to another directory", nothing,
       [&](Orders& o, int k) { o.Delete(t + "/del/ok/../noseed", k); }, CMD_GAME_DELETE_ERR,
       kDeleteRefusedPath, true},
      {"the 201st waiting delete order", [](Orders& o) { o.Target()->HoldWorkers(true); },
       [](Orders& o, int k) {
         for (int i = 1; i <= static_cast<int>(kMaxDeleteQueue); ++i) o.Delete("queued", k + i);
         o.Delete("queued", k);
       },
       CMD_GAME_DELETE_ERR, kDeleteQueueFull, true},
      {"delete of the game's directory", nothing, [&](Orders& o, int k) { o.Delete(t + "/del/ok", k); },
       CMD_GAME_DELETE_OK, 0, false},
      // ---- a target that has stopped -----------------------------------------------------
      {"sync after the target stopped", stop_target, [&](Orders& o, int k) { o.Sync(t + "/s9", k); },
       CMD_SYNC_TO_NORMAL_ERR, kSyncWorkerFailed, true},
      {"delete after the target stopped", nothing,
       [&](Orders& o, int k) { o.Delete(t + "/real/g", k); }, CMD_GAME_DELETE_ERR,
       kDeleteWorkerFailed, true},
  };

  // Keys step by 1000, so the queued orders' keys key+1 up to key+N stay clear of the next case as
  // long as both queue sizes stay under 1000.
  int key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    key += 1000;
    o.Reset();
    // Set after Reset and before arrange, so only the case that raises the limit sees more than 1.
    g_min_sync_disk_size = 1;
    c.arrange(o);
    // Taken after arrange and before the order, so only the order's own effect on the disk is
    // compared.
    const auto before = TreeSnapshot(o.root());
    c.send(o, key);
    Event e;
    ASSERT_TRUE(OrdererEvents().WaitAny(kResults, key, &e, 120));
    EXPECT_EQ(e.command, c.command) << HostEventName(e.command);
    // A sync event carries six bytes, the game id as a big-endian 32-bit value and then a 16-bit
    // result; deploy and delete events carry one big-endian 32-bit param0.
    const bool sync = e.command == CMD_SYNC_TO_OK || e.command == CMD_SYNC_TO_NORMAL_ERR ||
                      e.command == CMD_SYNC_TO_DISK_AVALID_ERR;
    if (sync) {
      ASSERT_EQ(e.data.size(), 6u);
      EXPECT_EQ(Be32(e.data, 0), kGame);
      EXPECT_EQ(Be16(e.data, 4), c.value);
    } else {
      ASSERT_EQ(e.data.size(), 4u);
      EXPECT_EQ(Be32(e.data, 0), c.value);
    }
    if (c.disk_unchanged) {
      EXPECT_EQ(TreeSnapshot(o.root()), before);
    }
    // Exactly one event of this command with this key: an order is never answered twice.
    EXPECT_EQ(OrdererEvents().Count(e.command, key), 1u);

    // Orders that waited are all answered once the workers run again.
    if (std::string(c.name).find("waiting") != std::string::npos) {
      const size_t queued = c.command == CMD_SYNC_TO_NORMAL_ERR ? MAX_SYNCTO_QUEUE_SIZE : kMaxDeleteQueue;
      o.Target()->HoldWorkers(false);
      for (size_t i = 1; i <= queued; ++i) {
        ASSERT_TRUE(OrdererEvents().WaitAny(kResults, key + static_cast<int>(i), &e, 120)) << i;
        EXPECT_EQ(e.data.size() == 6u ? Be16(e.data, 4) : Be32(e.data, 0),
                  c.command == CMD_SYNC_TO_NORMAL_ERR ? kSyncBadPath : kDeleteRefusedPath);
      }
    }
  }
  // The successful delete removed del/ok, the delete at the stopped target left real/g, and the
  // sync with exactly the minimum free copied every game file into s8.
  EXPECT_FALSE(std::filesystem::exists(t + "/del/ok"));
  EXPECT_TRUE(std::filesystem::exists(t + "/real/g/.mivoro_seed_info"));
  EXPECT_EQ(GameFiles(t + "/s8"), GameFiles(o.game().dir));
  // Two deploy orders of one URL made one download task.
  EXPECT_EQ(o.TargetDownloads()->TaskCount(), 1u);
  // The last save directory the host was asked for belongs to kGame, the game of the accepted
  // deploy.
  EXPECT_EQ(LastSaveDirGame(), kGame);
}

}  // namespace
