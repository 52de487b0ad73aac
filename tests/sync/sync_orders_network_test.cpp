// LAN orders between two real nodes on 127.0.0.1: a push that brings the
// target's copy up to date and one refused for lack of space, a deploy
// that downloads the game from the orderer's swarm, deletes that remove a
// game directory and deletes refused with the disk left as it was, and a
// target that keeps running when an orderer goes away mid-order or sends
// orders whose fields lie.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/config.h"
#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "base/ring_buffer.h"
#include "peer/host_events.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "protocol/tracker_packets.h"
#include "sync/sync_orders.h"
#include "lan_orders_support.h"

namespace {

using namespace lan_orders_test;
using share_test::TcpClient;

// The orderer's minimum free space for its sync orders, for one test.
class MinSyncDisk {
 public:
  // Keeps the global's old value and puts it back in the destructor, so a limit set by one test,
  // or by one block of a test, never leaks into the next. The disk test gives each of its two
  // limits its own block, so the 64 is gone before the 1 is set.
  explicit MinSyncDisk(int32_t mib) : saved_(g_min_sync_disk_size) { g_min_sync_disk_size = mib; }
  ~MinSyncDisk() { g_min_sync_disk_size = saved_; }

 private:
  int32_t saved_;
};

// The test's files on the target side: a copy of the game with one block
// changed, one file missing and one file the game does not hold.
void MakeOlderCopy(const SharedGame& game, const std::string& dest) {
  std::filesystem::create_directories(dest + "/data");
  std::vector<uint8_t> big = download_test::ReadBytes(game.dir + "/data/big.bin");
  // XOR with 0x5A always changes the byte, whatever its value, so big.bin differs from the game at
  // exactly one place. Only big.bin and old.txt are written, so every other file of the game is
  // missing from the copy.
  big[70000] ^= 0x5A;
  download_test::WriteBytes(dest + "/data/big.bin", big);
  download_test::WriteBytes(dest + "/data/old.txt", {'o', 'l', 'd'});
}

// Has the orderer node order a push of game `number` into dest on the target over loopback. The
// tests expect 1 from a sent order. key tags every event the order raises, so a test can pick out
// its own results among others; speed 0 is the default, and the throttled tests pass 512 KiB and
// 256 KiB.
int Push(NodePair& nodes, const SharedGame& game, uint32_t number, const std::string& dest,
         int key, uint32_t speed = 0) {
  return nodes.orderer->SyncOrders()->StartSyncGameTo("127.0.0.1", nodes.TargetPort(), number,
                                                      game.seed.game.Data(), dest.c_str(), speed,
                                                      key);
}

// The three results that can end a sync order; waiting on any of them for a key finds the order's
// outcome, whichever it turns out to be.
const std::vector<int> kSyncResults = {CMD_SYNC_TO_OK, CMD_SYNC_TO_NORMAL_ERR,
                                       CMD_SYNC_TO_DISK_AVALID_ERR};

// A tmpfs of `mib` MiB mounted for the test's life (unmounted lazily).
class SmallDisk {
 public:
  SmallDisk(const std::string& path, int mib) : path_(path) {
    std::filesystem::create_directories(path);
    const std::string options = "size=" + std::to_string(mib) + "m";
    // Mounting needs privileges the test may lack; the errno text is kept so the test can skip and
    // say why instead of failing.
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    // Declared after the TempDir, so it runs before that directory is removed. The lazy detach
    // lets the unmount go through even if a node still holds files open under the mount.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

// Bytes written straight to a node's TCP port, as a faulty or hostile
// orderer would; the connection closes when the object goes.
class RawOrderer {
 public:
  explicit RawOrderer(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A failed connect leaves fd_ at -1, and Send then returns false, so the test's EXPECT on Send
    // shows an unreachable port.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawOrderer() {
    if (fd_ >= 0) close(fd_);
  }
  bool Send(const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL stops a target that has already closed the connection from raising SIGPIPE in
    // the test process. A short write counts as a failure.
    return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_ = -1;
};

// Serialises the packet into a RingBuffer and copies the bytes out, so cases can overwrite fields
// by offset in a plain vector.
std::vector<uint8_t> Encoded(CPacketBase& packet) {
  RingBuffer out;
  EXPECT_EQ(packet.ToBuffer(&out), 0);
  return std::vector<uint8_t>(out.Data(), out.Data() + out.Length());
}

void PutBe32(std::vector<uint8_t>* bytes, size_t at, uint32_t v) {
  // Writes v big-endian at offset at, so 0x01020304 becomes the bytes 01 02 03 04. The caller
  // keeps at+4 within the vector.
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// With zero true, the terminating NUL counts in the added length, so "ab" adds 3 bytes. The sync
// path is added without a NUL and the delete path with one. The buffer is made on the heap, and
// the test calls Release once the packets are built.
RingBuffer* Buffer(const std::string& text, bool zero) {
  auto* b = new RingBuffer();
  b->Add(text.data(), text.size() + (zero ? 1 : 0));
  return b;
}

// Whether every file of `dest` is either the old copy's or the game's.
void ExpectOldOrWhole(const std::string& dest, const std::map<std::string, std::string>& old,
                      const std::map<std::string, std::string>& game) {
  // An empty old map means each file must equal the game's file byte for byte. A file that is in
  // neither map, or whose bytes are a mix of both, fails the check, and that is how a half-written
  // file is caught.
  for (const auto& [name, bytes] : GameFiles(dest)) {
    SCOPED_TRACE(name);
    const auto o = old.find(name);
    const auto g = game.find(name);
    EXPECT_TRUE((o != old.end() && o->second == bytes) || (g != game.end() && g->second == bytes));
  }
}

TEST(SyncOrdersNetwork, APushMakesTheTargetEqualToTheGameAndReportsOkWithItsKey) {
  TempDir dir;
  // A limit of 1 lets the order pass the orderer's free-space check on any disk the test is likely
  // to run on.
  MinSyncDisk limit(1);
  const SharedGame game = MakeGame(dir.path() + "/a", 41, 5 * 65536 + 1234, 1);
  NodePair nodes;
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes.orderer->Share().AddShareFile(game.url.c_str(), game.dir.c_str()), 0);
  const std::string dest = dir.path() + "/b/game";
  MakeOlderCopy(game, dest);

  const int key = 4711;
  // The send event is counted at once, without waiting, so it must already be raised when
  // StartSyncGameTo returns 1.
  EXPECT_EQ(Push(nodes, game, 41, dest, key), 1);
  EXPECT_EQ(OrdererEvents().Count(CMD_GAME_SYNC_SEND_OK, key), 1u);
  Event result;
  ASSERT_TRUE(OrdererEvents().WaitAny(kSyncResults, key, &result, 120));
  ASSERT_EQ(result.command, CMD_SYNC_TO_OK);
  // Six bytes: the game number as a big-endian 32-bit value, then a 16-bit code that is 0 on
  // success.
  ASSERT_EQ(result.data.size(), 6u);
  EXPECT_EQ(Be32(result.data, 0), 41u);
  EXPECT_EQ(Be16(result.data, 4), 0u);

  // After OK, the target's files equal the game's, and the game's seed info is written next to
  // them.
  EXPECT_EQ(GameFiles(dest), GameFiles(game.dir));
  EXPECT_EQ(download_test::ReadBytes(dest + "/.mivoro_seed_info"), game.seed.bytes);
  // The final sizes: only the changed block and the missing file travelled.
  Event speed;
  // Waiting for one speed event first means the scan below does not run over a list that has not
  // filled yet.
  ASSERT_TRUE(OrdererEvents().Wait(CMD_GAME_SYNC_TO_SPEED, key, &speed));
  bool final_seen = false;
  for (const Event& e : OrdererEvents().Events()) {
    if (e.command != CMD_GAME_SYNC_TO_SPEED || e.key != key) continue;
    ASSERT_EQ(e.data.size(), 20u);
    EXPECT_EQ(Be32(e.data, 0), 41u);
    const uint64_t total = Be64(e.data, 4);
    const uint64_t received = Be64(e.data, 12);
    // Each speed event is 20 bytes: the number, then total and received as 64-bit values. The
    // event where total equals a non-zero received is the last one. Its total being below the
    // game's whole size shows that only the differing data was sent.
    if (total != 0 && total == received) {
      final_seen = true;
      EXPECT_LT(total, game.seed.total);
    }
  }
  EXPECT_TRUE(final_seen);
  // The target's host learns the game's URL and where it now lives.
  Event finish;
  ASSERT_TRUE(TargetEvents().Wait(CMD_SYNC_GAME_FINISH, key, &finish));
  const std::string text(finish.data.begin(), finish.data.end());
  EXPECT_EQ(text, "MVR://Demo&" + std::to_string(game.seed.total) + "&" +
                      game.seed.game.ToString() + "=41," +
                      std::filesystem::canonical(dest).string());
}

TEST(SyncOrdersNetwork, APushOntoADiskWithTooLittleSpaceEndsWithTheDiskError) {
  TempDir dir;
  // A 4 MiB tmpfs holds a 6 MiB game (6 << 20), so the game cannot fit whatever limit the orderer
  // sets.
  SmallDisk small(dir.path() + "/small", 4);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why();
  const SharedGame game = MakeGame(dir.path() + "/a", 42, 6 << 20, 2);
  NodePair nodes;
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes.orderer->Share().AddShareFile(game.url.c_str(), game.dir.c_str()), 0);
  const std::string dest = dir.path() + "/small/game";

  {
    // The orderer asks for more free space than the target's disk has.
    MinSyncDisk limit(64);
    // Each block uses its own key, 81 then 82, so the first order's result can never be taken for
    // the second's.
    EXPECT_EQ(Push(nodes, game, 42, dest, 81), 1);
    Event result;
    ASSERT_TRUE(OrdererEvents().WaitAny(kSyncResults, 81, &result, 120));
    EXPECT_EQ(result.command, CMD_SYNC_TO_DISK_AVALID_ERR);
    EXPECT_EQ(Be32(result.data, 0), 42u);
    EXPECT_EQ(Be16(result.data, 4), 0u);
    // The refusal comes before anything is created: not even the game directory appears under the
    // mount.
    EXPECT_TRUE(TreeSnapshot(dir.path() + "/small").empty());
  }
  {
    // Let through, the game still does not fit: the pull fails and says
    // so, and leaves no file half-written under its name.
    MinSyncDisk limit(1);
    EXPECT_EQ(Push(nodes, game, 42, dest, 82), 1);
    Event result;
    ASSERT_TRUE(OrdererEvents().WaitAny(kSyncResults, 82, &result, 120));
    EXPECT_EQ(result.command, CMD_SYNC_TO_NORMAL_ERR);
    // A non-zero code in the 16-bit field shows the pull itself failed. With no old copy there,
    // each file that is left must be a whole game file.
    EXPECT_NE(Be16(result.data, 4), 0u);
    ExpectOldOrWhole(dest, {}, GameFiles(game.dir));
  }
}

TEST(SyncOrdersNetwork, ADeployAsksTheHostForADirectoryDownloadsFromTheSwarmAndReports) {
  TempDir dir;
  const SharedGame game = MakeGame(dir.path() + "/a", 61, 20 * 4096 + 7, 3, 4096);
  NodePair nodes;
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes.orderer->Share().AddShareFile(game.url.c_str(), game.dir.c_str()), 0);
  // The probe answers 1u << 20 for any path, so the deploy passes the target's disk check whatever
  // the real disk holds.
  nodes.target->SyncOrders()->SetFreeSpaceProbe([](const std::string&) { return 1u << 20; });
  const std::string save = dir.path() + "/b/deployed";
  SetTargetSaveDir(save);

  const int key = 6100;
  // A deploy reports success with 0, where a push returns 1.
  EXPECT_EQ(nodes.orderer->SyncOrders()->StartDeployGameTo("127.0.0.1", nodes.TargetPort(), 61,
                                                            game.seed.game.Data(),
                                                            game.url.c_str(), key),
            0);
  EXPECT_EQ(OrdererEvents().Count(CMD_GAME_DEPLOY_SEND_OK, key), 1u);
  Event proc;
  ASSERT_TRUE(OrdererEvents().WaitAny({CMD_GAME_DEPLOY_PROC, CMD_GAME_DEPLOY_ERR,
                                       CMD_GAME_DEPLOY_DISK_ERR},
                                      key, &proc));
  ASSERT_EQ(proc.command, CMD_GAME_DEPLOY_PROC);
  EXPECT_EQ(Be32(proc.data, 0), 61u);
  // The target asked its host for a save directory exactly once, for game 61, and the task below
  // must use the directory that SetTargetSaveDir supplied.
  EXPECT_EQ(TargetEvents().Count(CMD_GET_GAME_SAVE_DIR, key), 1u);
  EXPECT_EQ(LastSaveDirGame(), 61u);

  // No name server or tracker here: the test hands the target's task its
  // seed and the orderer as a member, as those would.
  auto* task = static_cast<MivoroDownLoadTask*>(
      nodes.target->GetDownLoadManager()->FindTaskByUrl(game.url).get());
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetSaveDir(), save);
  // The task must be running before posts reach it. The seed is posted first, and HasSeed is
  // awaited before the join answer, so the join finds a task that knows the game.
  ASSERT_TRUE(download_test::WaitFor([&] { return task->IsRunning(); }, 30));
  auto* seed = new RingBuffer();
  seed->Add(game.seed.bytes.data(), game.seed.bytes.size());
  ASSERT_TRUE(download_test::PostToTask(task, TEE_PEER_SEED_DATA, nullptr, seed,
                   static_cast<uint32_t>(game.seed.bytes.size())));
  ASSERT_TRUE(download_test::WaitFor([&] { return task->HasSeed(); }, 60));
  // The join answer comes as if from the target's tracker.
  nodes.target->AddTracker(CInetAddr(download_test::kLoopback, download_test::kPostSourcePort));
  auto* join = new CPeerListPacket(TEE_PEER_JOIN_ACK, TEE_CODE_CLIENT, TEE_TASK_GAME, game.seed.game);
  // The orderer is the only peer in the list, so all of the game's data has to come from its
  // share.
  join->AddPeer(nodes.orderer->Self());
  ASSERT_TRUE(download_test::PostToTask(task, TEE_PEER_JOIN_ACK, join, nullptr, 0));

  Event finish;
  ASSERT_TRUE(OrdererEvents().Wait(CMD_GAME_DEPLOY_FINISH, key, &finish, 120));
  EXPECT_EQ(Be32(finish.data, 0), 61u);
  EXPECT_EQ(GameFiles(save), GameFiles(game.dir));
  Event speed;
  ASSERT_TRUE(OrdererEvents().Wait(CMD_GAME_DEPLOY_SPEED, key, &speed));
  // The deploy speed event is 24 bytes: the number, the total and the received count, then 4 more
  // bytes that this test does not check.
  ASSERT_EQ(speed.data.size(), 24u);
  EXPECT_EQ(Be32(speed.data, 0), 61u);
  EXPECT_EQ(Be64(speed.data, 4), game.seed.total);
  EXPECT_LE(Be64(speed.data, 12), game.seed.total);
}

TEST(SyncOrdersNetwork, OrdersWhoseFieldsLieOrStopHalfwayChangeNothingAndTheTargetRunsOn) {
  TempDir dir;
  const SharedGame game = MakeGame(dir.path() + "/a", 71, 65536, 4);
  const std::string keep = dir.path() + "/b/keep";
  const std::string gone = dir.path() + "/b/gone";
  std::filesystem::create_directories(dir.path() + "/b");
  // Two copies of the game. keep must survive every faulty order that names it, and gone is
  // removed only by the sound delete at the end.
  std::filesystem::copy(game.dir, keep, std::filesystem::copy_options::recursive);
  std::filesystem::copy(game.dir, gone, std::filesystem::copy_options::recursive);
  NodePair nodes;
  ASSERT_TRUE(nodes.ok());
  // A sound sync order pulls from the orderer, which shares the game.
  ASSERT_EQ(nodes.orderer->Share().AddShareFile(game.url.c_str(), game.dir.c_str()), 0);
  MinSyncDisk limit(1);
  // The sync packet names the orderer's private TCP port as where to pull from, so the unaltered
  // packet would be a workable order.
  const uint16_t serving = nodes.orderer->GetPrivateTcpPort();
  // Taken before any order is sent. At the end it must match, less only gone's entries.
  const auto before = TreeSnapshot(dir.path() + "/b");

  RingBuffer* seed = new RingBuffer();
  seed->Add(game.seed.bytes.data(), game.seed.bytes.size());
  // Carried out, the sync would make this directory and the delete take `keep`.
  RingBuffer* sync_path = Buffer(dir.path() + "/b/never", false);
  RingBuffer* delete_path = Buffer(keep, true);
  const size_t sync_path_length = sync_path->Length();
  CSyncToPacket sync(0, 1, 1, 1, 0, serving, 71, game.seed.game, seed, seed->Length(), sync_path,
                     sync_path->Length());
  CDeletePacket del(2, 0, 7000, 71, game.seed.game, delete_path, delete_path->Length());
  CDeployReqPacket deploy(game.seed.game, 71, 3, 0, 7000);
  ASSERT_EQ(deploy.SetData(game.url.c_str(), static_cast<uint32_t>(game.url.size())), 0);
  seed->Release();
  sync_path->Release();
  delete_path->Release();
  const std::vector<uint8_t> sync_bytes = Encoded(sync);
  const std::vector<uint8_t> delete_bytes = Encoded(del);
  const std::vector<uint8_t> deploy_bytes = Encoded(deploy);
  // Offsets into the encoded sync packet: 48 bytes come before the body, and the seed length sits
  // 20 bytes into it. The path length comes after 44 body bytes plus the seed. The assert checks
  // this sum against the real size; for example, a 300-byte seed and a 20-byte path give
  // 48+44+300+4+20 = 416.
  const size_t seed_length_at = 48 + 20;
  const size_t path_length_at = 48 + 44 + game.seed.bytes.size();
  ASSERT_EQ(sync_bytes.size(), path_length_at + 4 + sync_path_length);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Takes its own copy of the sound bytes, so each case changes one 32-bit field and leaves the
  // originals for the next case.
  auto lie = [](std::vector<uint8_t> bytes, size_t at, uint32_t value) {
    PutBe32(&bytes, at, value);
    return bytes;
  };
  // 1 << 30, 5000 and 0xFFFFFFFF claim more bytes than follow in the frame, and 0 claims none at
  // all.
  cases.push_back({"sync: seed longer than the frame", lie(sync_bytes, seed_length_at, 1u << 30)});
  cases.push_back({"sync: no seed", lie(sync_bytes, seed_length_at, 0)});
  cases.push_back({"sync: path longer than the frame", lie(sync_bytes, path_length_at, 5000)});
  cases.push_back({"sync: no path", lie(sync_bytes, path_length_at, 0)});
  cases.push_back({"delete: no path", lie(delete_bytes, 48 + 34, 0)});
  cases.push_back({"delete: path longer than the frame", lie(delete_bytes, 48 + 34, 0xFFFFFFFFu)});
  cases.push_back({"deploy: text longer than the frame", lie(deploy_bytes, 48 + 6, 300)});
  cases.push_back({"sync cut short, then the orderer goes",
                   std::vector<uint8_t>(sync_bytes.begin(), sync_bytes.begin() + 100)});
  cases.push_back({"delete cut in its header",
                   std::vector<uint8_t>(delete_bytes.begin(), delete_bytes.begin() + 30)});
  // Offset 20 holds the frame's own length: 12 is less than a header, and 0xFFFFFFFF is about 4
  // GiB.
  cases.push_back({"frame length below a header", lie(delete_bytes, 20, 12)});
  cases.push_back({"frame length of 4 GiB", lie(delete_bytes, 20, 0xFFFFFFFFu)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, closed when raw is destroyed at the end of the iteration, so
    // each cut-short frame is followed by its sender going away.
    RawOrderer raw(nodes.TargetPort());
    EXPECT_TRUE(raw.Send(c.bytes));
  }

  // A datagram order names any sender it likes: never carried out.
  share_test::UdpEndpoint datagram;
  // This is the same well-formed delete that names keep, but sent as a datagram. keep's survival
  // in the final snapshot shows it was not carried out.
  datagram.SendTo(del, nodes.target->UdpAddress());

  // The target still takes a sound order; nothing else changed.
  nodes.orderer->SyncOrders()->SendDeleteOrder("127.0.0.1", nodes.TargetPort(), 71,
                                               game.seed.game.Data(), gone.c_str(), 7171);
  Event e;
  ASSERT_TRUE(OrdererEvents().WaitAny({CMD_GAME_DELETE_OK, CMD_GAME_DELETE_ERR}, 7171, &e));
  EXPECT_EQ(e.command, CMD_GAME_DELETE_OK);
  auto expected = before;
  // rfind with position 0 is a prefix test: snapshot entries starting with "gone" are dropped, and
  // everything else, keep included, must be unchanged.
  for (auto it = expected.begin(); it != expected.end();) {
    it = it->first.rfind("gone", 0) == 0 ? expected.erase(it) : std::next(it);
  }
  EXPECT_EQ(TreeSnapshot(dir.path() + "/b"), expected);
}

TEST(SyncOrdersNetwork, WhileAPushRunsThirtyOrdersWaitTheNextIsRefusedAndAllAreAnswered) {
  TempDir dir;
  MinSyncDisk limit(1);
  const SharedGame game = MakeGame(dir.path() + "/a", 43, 2 << 20, 5);
  NodePair nodes;
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes.orderer->Share().AddShareFile(game.url.c_str(), game.dir.c_str()), 0);
  const std::string dest = dir.path() + "/b/game";

  // About four seconds at this rate: the worker is busy meanwhile.
  const int running = 4300;
  EXPECT_EQ(Push(nodes, game, 43, dest, running, 512 * 1024), 1);
  ASSERT_TRUE(TargetEvents().Wait(CMD_GAME_SYNC_STATE, running, nullptr, 60));
  // MAX_SYNCTO_QUEUE_SIZE + 1 orders with a relative path. The first MAX_SYNCTO_QUEUE_SIZE of them
  // wait and fail later with kSyncBadPath; the last is refused at once with kSyncQueueFull. With a
  // queue of 30, the refused order's key is running + 31.
  for (int i = 1; i <= static_cast<int>(MAX_SYNCTO_QUEUE_SIZE) + 1; ++i) {
    Push(nodes, game, 43, "not/absolute", running + i);
  }
  Event e;
  ASSERT_TRUE(OrdererEvents().WaitAny(kSyncResults, running + 31, &e, 60));
  EXPECT_EQ(e.command, CMD_SYNC_TO_NORMAL_ERR);
  EXPECT_EQ(Be16(e.data, 4), kSyncQueueFull);

  // A full queue does not stop the running push. It still ends OK, and each waiting order is then
  // answered.
  ASSERT_TRUE(OrdererEvents().WaitAny(kSyncResults, running, &e, 120));
  EXPECT_EQ(e.command, CMD_SYNC_TO_OK);
  EXPECT_EQ(GameFiles(dest), GameFiles(game.dir));
  for (int i = 1; i <= static_cast<int>(MAX_SYNCTO_QUEUE_SIZE); ++i) {
    ASSERT_TRUE(OrdererEvents().WaitAny(kSyncResults, running + i, &e, 60)) << i;
    EXPECT_EQ(Be16(e.data, 4), kSyncBadPath);
  }
}

TEST(SyncOrdersNetwork, AnOrdererThatGoesAwayMidPushLeavesFilesOldOrWholeAndTheTargetRunsOn) {
  TempDir dir;
  MinSyncDisk limit(1);
  const SharedGame game = MakeGame(dir.path() + "/a", 44, 4 << 20, 6);
  const std::string dest = dir.path() + "/b/game";
  MakeOlderCopy(game, dest);
  const auto old = GameFiles(dest);
  NodePair nodes;
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes.orderer->Share().AddShareFile(game.url.c_str(), game.dir.c_str()), 0);

  // 4 MiB at 256 * 1024 per second keeps the push going for a while, so the orderer is destroyed
  // mid-transfer once the target reports the sync state.
  EXPECT_EQ(Push(nodes, game, 44, dest, 4400, 256 * 1024), 1);
  ASSERT_TRUE(TargetEvents().Wait(CMD_GAME_SYNC_STATE, 4400, nullptr, 60));
  nodes.orderer.reset();
  // Checked right after the orderer is gone: each file must be the old copy's or the game's, never
  // a mix.
  ExpectOldOrWhole(dest, old, GameFiles(game.dir));

  // Another orderer (the same game shared again) finds the target working.
  auto again = std::make_unique<ShareNode>(0x2F73, 3, true);
  ASSERT_TRUE(again->ok());
  // Events from this node go to OrdererCallback, so OrdererEvents sees its results as it saw the
  // first orderer's.
  again->SetHostValues(3, 0, &OrdererCallback);
  again->Share().Start();
  ASSERT_EQ(again->Share().AddShareFile(game.url.c_str(), game.dir.c_str()), 0);
  EXPECT_EQ(again->SyncOrders()->StartSyncGameTo("127.0.0.1", nodes.TargetPort(), 44,
                                                  game.seed.game.Data(), dest.c_str(), 0, 4401),
            1);
  Event e;
  ASSERT_TRUE(OrdererEvents().WaitAny(kSyncResults, 4401, &e, 120));
  EXPECT_EQ(e.command, CMD_SYNC_TO_OK);
  EXPECT_EQ(GameFiles(dest), GameFiles(game.dir));
  again.reset();
}

}  // namespace
