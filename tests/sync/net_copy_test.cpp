// The LAN pull (TNetCopy) against a small block server on 127.0.0.1, on real
// directories: what it fetches, what it leaves, and how each fault ends.
#include "sync/net_copy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "content/seed_info.h"
#include "peer/host_events.h"
#include "runtime/system_log.h"
#include "sync/net_copy_support.h"

namespace {

namespace fs = std::filesystem;
using net_copy_test::Bytes;
using net_copy_test::FakeBlockServer;
using net_copy_test::Game;
using net_copy_test::MakeGame;
using net_copy_test::ServerScript;

// 1024-byte blocks make the source files span whole, partial and joined blocks; the game number
// and key are checked back on the wire and in events.
constexpr uint32_t kBlock = 1024;
constexpr uint32_t kGameNumber = 4242;
constexpr uint32_t kKey = 77;

// ---- pure rules -------------------------------------------------------------------

TEST(NetCopyRules, BlockCountJoinsShortTails) {
  // With 3000-byte blocks, 3999 bytes stay one block of 3999, since the 999-byte tail joins it.
  // 4000 bytes give two blocks with a 1000-byte last one, and 7000 give three.
  struct Case {
    uint64_t size;
    uint32_t count, last;
  } cases[] = {
      {0, 0, 0},       {1, 1, 1},       {2999, 1, 2999}, {3000, 1, 3000},
      {3999, 1, 3999},  // a tail of 999 < 1000 joins the block before it
      {4000, 2, 1000}, {6000, 2, 3000}, {6999, 2, 3999}, {7000, 3, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const BlockSpan span = BlockCount(c.size, 3000);
    EXPECT_EQ(span.count, c.count);
    EXPECT_EQ(span.last, c.last);
  }
}

TEST(NetCopyRules, RangesOfDifferingBlocks) {
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  // Sorted block numbers fold into half-open ranges, so 3, 4 and 5 become [3, 6).
  EXPECT_EQ(BlockRanges({3, 4, 5, 9, 12, 13}), (Ranges{{3, 6}, {9, 10}, {12, 14}}));
  EXPECT_EQ(BlockRanges({}), Ranges{});
  EXPECT_EQ(BlockRanges({0}), (Ranges{{0, 1}}));
  // The end of the highest range is one past its block without wrapping to 0.
  EXPECT_EQ(BlockRanges({0xFFFFFFFEu}), (Ranges{{0xFFFFFFFEu, 0xFFFFFFFFu}}));
}

TEST(NetCopyRules, RateSleepHoldsTheAverage) {
  // 4 MiB after 2 s at 1 MiB/s: two seconds ahead.
  EXPECT_EQ(RateSleepMs(2000, 4u << 20, 1u << 20, 30000), 2000u);
  // 2 MiB at 1 MiB/s needs 2000 ms, exactly the time already passed, so no sleep is due.
  EXPECT_EQ(RateSleepMs(2000, 2u << 20, 1u << 20, 30000), 0u);  // on time
  // 1 GiB at 1 MiB/s would need 1024 s of lead, which is cut to the 30000 ms cap.
  EXPECT_EQ(RateSleepMs(0, 1u << 30, 1u << 20, 30000), 30000u);  // capped
  EXPECT_EQ(RateSleepMs(10, 1u << 30, 0, 30000), 0u);            // no limit
}

// ---- the pull ---------------------------------------------------------------------------

struct Event {
  // data is copied because the callback's pointer is only read during the call.
  int command;
  Bytes data;
  int key;
};

// The host callback of these tests: records events, answers -1 to the
// `cancel_on`-th event of code `cancel_code`.
struct Host {
  std::vector<Event> events;
  int cancel_code = 0;
  int cancel_on = 1;
  int seen_of_code = 0;
};
// OnEvent is a plain function, so it reaches the fixture's Host through this pointer, which SetUp
// sets and TearDown clears.
Host* g_host = nullptr;

int OnEvent(int command, const unsigned char* data, int length, int key) {
  g_host->events.push_back({command, Bytes(data, data + length), key});
  // Only events of cancel_code advance the counter; with cancel_on at 1, the first such event is
  // answered with -1.
  if (command == g_host->cancel_code && ++g_host->seen_of_code == g_host->cancel_on) return -1;
  return 0;
}

struct PullResult {
  bool ok = false;
  int32_t code = 0;
  std::string text;
  uint32_t requested = 0;
  uint64_t total = 0;
  uint64_t received = 0;
};

class NetCopyTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/mivoro-pull-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    src_ = base_ + "/src";
    dst_ = base_ + "/dst";
    // Logs go under the temporary base, so TearDown removes them with everything else.
    tee_log_set_base_dir_for_test((base_ + "/logs").c_str());
    g_host = &host_;
    // The game: files of whole and partial blocks, a joined tail, an empty
    // file, an empty directory, nested directories.
    WriteBytes(src_ + "/a.bin", Pattern(10 * kBlock + 500, 1));
    WriteBytes(src_ + "/dir/b.bin", Pattern(4 * kBlock, 2));
    WriteBytes(src_ + "/dir/sub/c.bin", Pattern(kBlock + 76, 3));
    WriteBytes(src_ + "/dir/empty.txt", {});
    WriteBytes(src_ + "/small.txt", Pattern(10, 4));
    fs::create_directories(src_ + "/emptydir");
    // Only three files get fixed times; the rest keep their write time, nanoseconds included,
    // which ExpectEqualsSource compares to 100 ns.
    SetMtime(src_ + "/a.bin", 1500000000);
    SetMtime(src_ + "/dir/b.bin", 1500000100);
    SetMtime(src_ + "/dir/empty.txt", 1500000200);
  }
  void TearDown() override {
    g_host = nullptr;
    tee_log_set_base_dir_for_test(nullptr);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Deterministic bytes from a seed value: the same seed recreates the same content, and different
  // seeds give differing content.
  static Bytes Pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
      x = x * 1103515245u + 12345u;
      out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
  }
  static void WriteBytes(const std::string& path, const Bytes& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void SetMtime(const std::string& path, int64_t seconds) {
    struct timespec ts[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    // AT_SYMLINK_NOFOLLOW sets the times of a link itself, never those of its target.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static struct timespec Mtime(const std::string& path) {
    struct stat st {};
    // On a failed lstat, the zeroed stat yields a time of 0.
    lstat(path.c_str(), &st);
    return st.st_mtim;
  }
  // Every entry below root ("d/" for directories), the seed file left out.
  static std::set<std::string> Listing(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(root).string();
      // The source never holds the seed file, so it is left out here and compared on its own.
      if (rel == kSeedFileName) continue;
      // A symlink to a directory is listed without the slash, so a link never matches a real
      // directory of the game.
      out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
    }
    return out;
  }
  // Temporary files of an unfinished write.
  static bool HasPartFiles(const std::string& root) {
    for (const std::string& rel : Listing(root)) {
      // rfind at position 0 tests whether the file name starts with the part-file prefix.
      if (fs::path(rel).filename().string().rfind(".mivoro-part-", 0) == 0) return true;
    }
    return false;
  }
  void CopySourceTo(const std::string& dir) {
    // fs::copy does not carry times over, so the loop copies each regular file's modification
    // time, nanoseconds included.
    fs::copy(src_, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const auto& entry : fs::recursive_directory_iterator(src_)) {
      const std::string rel = entry.path().lexically_relative(src_).string();
      if (!entry.is_regular_file()) continue;
      const struct timespec ts[2] = {Mtime(entry.path()), Mtime(entry.path())};
      ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/" + rel).c_str(), ts, 0), 0);
    }
  }
  // The destination holds exactly the game: names, bytes, last-write times
  // of files, and the seed file.
  void ExpectEqualsSource(const Game& game) {
    EXPECT_EQ(Listing(dst_), Listing(src_));
    for (const std::string& rel : Listing(src_)) {
      if (rel.back() == '/') continue;
      SCOPED_TRACE(rel);
      EXPECT_EQ(ReadBytes(dst_ + "/" + rel), ReadBytes(src_ + "/" + rel));
      EXPECT_EQ(Mtime(dst_ + "/" + rel).tv_sec, Mtime(src_ + "/" + rel).tv_sec);
      // Seeds keep times in 100 ns units.
      EXPECT_EQ(Mtime(dst_ + "/" + rel).tv_nsec / 100, Mtime(src_ + "/" + rel).tv_nsec / 100);
    }
    EXPECT_EQ(ReadBytes(dst_ + "/" + kSeedFileName), game.seed);
  }

  // The game of the source directory; its seed lists the empty file.
  Game TheGame() { return MakeGame(src_, kBlock, kGameNumber); }

  ServerScript ScriptFor(const Game& game) {
    ServerScript script;
    script.seed = game.seed;
    script.blocks = game.blocks;
    return script;
  }

  PullResult Pull(const Game& game, uint16_t port, uint32_t rate = 0, bool connecting = true,
                  size_t receiver_hashes_from = TNetCopy::kReceiverHashesFromQueued) {
    PullResult r;
    TNetCopy pull("127.0.0.1", port, game.number, CGameId(game.id), dst_, kKey, &OnEvent,
                  connecting);
    pull.SetSyncSpeed(rate);
    pull.SetReceiverHashesFrom(receiver_hashes_from);
    r.ok = pull.StartUpdate(&r.code, &r.text, true);
    r.requested = pull.BlocksRequested();
    r.total = pull.TotalNeeded();
    r.received = pull.Received();
    return r;
  }

  std::vector<const Event*> EventsOf(int command) const {
    std::vector<const Event*> out;
    for (const Event& e : host_.events) {
      if (e.command == command) out.push_back(&e);
    }
    return out;
  }

  std::string base_, src_, dst_;
  Host host_;
};

TEST_F(NetCopyTest, DestinationEndsEqualToTheGameFetchingOnlyDifferingBlocks) {
  struct Case {
    const char* what;
    std::function<void(NetCopyTest*)> prepare;
    uint32_t requested;  // blocks the pull must ask for
  } cases[] = {
      {"empty destination (not even its directory)", [](NetCopyTest*) {}, 17},
      {"a directory where the game's empty file goes",
       [](NetCopyTest* t) {
         t->CopySourceTo(t->dst_);
         // The empty file has no blocks, so turning the directory tree at its path back into a
         // file needs no request.
         fs::remove(t->dst_ + "/dir/empty.txt");
         fs::create_directories(t->dst_ + "/dir/empty.txt/deep");
       },
       0},
      {"identical copy", [](NetCopyTest* t) { t->CopySourceTo(t->dst_); }, 0},
      {"one changed block",
       [](NetCopyTest* t) {
         t->CopySourceTo(t->dst_);
         std::fstream f(t->dst_ + "/a.bin", std::ios::in | std::ios::out | std::ios::binary);
         // Offset 4 * 1024 + 17 = 4113 falls in a.bin's block 4, the only block requested.
         f.seekp(4 * kBlock + 17);
         f.put('X');
       },
       1},
      {"truncated file: its whole blocks kept, the partial last one fetched",
       [](NetCopyTest* t) {
         t->CopySourceTo(t->dst_);
         // 3000 bytes keep a.bin's blocks 0 and 1 (2048 bytes) whole; with 9 requested, a.bin has
         // 11 blocks in this game.
         fs::resize_file(t->dst_ + "/a.bin", 3000);
       },
       9},
      {"extended file: cut back, its last (joined) block fetched",
       [](NetCopyTest* t) {
         t->CopySourceTo(t->dst_);
         Bytes more = ReadBytes(t->dst_ + "/a.bin");
         // Adds 3000 bytes of 0xEE past a.bin's end; the case expects one block fetched and the
         // file cut back.
         more.resize(more.size() + 3000, 0xEE);
         WriteBytes(t->dst_ + "/a.bin", more);
       },
       1},
      {"extended by whole blocks: nothing fetched, cut back",
       [](NetCopyTest* t) {
         t->CopySourceTo(t->dst_);
         Bytes more = ReadBytes(t->dst_ + "/dir/b.bin");
         // b.bin grows from 4096 to 6144 bytes; its four blocks still match, so it is only cut
         // back.
         more.resize(more.size() + 2 * kBlock, 0xEE);
         WriteBytes(t->dst_ + "/dir/b.bin", more);
       },
       0},
      {"extra files, directories and an old seed file removed",
       [](NetCopyTest* t) {
         t->CopySourceTo(t->dst_);
         WriteBytes(t->dst_ + "/extra.txt", Pattern(5, 9));
         WriteBytes(t->dst_ + "/junk/x/y.bin", Pattern(3000, 9));
         WriteBytes(t->dst_ + "/" + kSeedFileName, Pattern(100, 9));
         // A stale seed file and a leftover part file must both be gone afterwards.
         WriteBytes(t->dst_ + "/.mivoro-part-1-1", Pattern(100, 9));
       },
       0},
      {"a file where the game has a directory and the other way round",
       [](NetCopyTest* t) {
         // Nothing is copied first, so all 17 blocks are requested while the wrong entry types are
         // replaced.
         WriteBytes(t->dst_ + "/emptydir", Pattern(10, 5));
         fs::create_directories(t->dst_ + "/small.txt/inner");
       },
       17},
      {"an empty file of the game holding data",
       [](NetCopyTest* t) {
         t->CopySourceTo(t->dst_);
         // The empty file has no blocks to compare, so its 700 bytes are cut away without a
         // request.
         WriteBytes(t->dst_ + "/dir/empty.txt", Pattern(700, 6));
       },
       0},
  };
  const Game game = TheGame();
  ASSERT_EQ(game.blocks.size(), 17u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from scratch: destination removed, events cleared, and a new server with
    // its own port.
    fs::remove_all(dst_);
    host_.events.clear();
    c.prepare(this);
    FakeBlockServer server(ScriptFor(game));
    const PullResult r = Pull(game, server.tcp_port());
    ASSERT_TRUE(r.ok) << r.code << " " << r.text;
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.requested, c.requested);
    EXPECT_EQ(server.seed_requests(), 1);
    // The seed is always asked for once, but a block request is made only when some block differs.
    EXPECT_EQ(server.block_requests(), c.requested ? 1 : 0);
    EXPECT_EQ(server.blocks_sent(), static_cast<int>(c.requested));
    // Speed reports are expected from a connecting pull.
    EXPECT_GT(server.speed_reports(), 0);
    ExpectEqualsSource(game);
    EXPECT_FALSE(HasPartFiles(dst_));
    if (c.requested) {
      EXPECT_EQ(server.request_key(), kKey);
      // The last state report counts every byte asked for.
      const auto states = EventsOf(CMD_GAME_SYNC_STATE);
      ASSERT_FALSE(states.empty());
      // The last state event states the total twice, as needed and as received.
      EXPECT_EQ(states.back()->data, SyncStatePayload(kGameNumber, CGameId(game.id), r.total, r.total));
      EXPECT_EQ(r.received, r.total);
      EXPECT_EQ(states.back()->key, static_cast<int>(kKey));
    }
  }
}

// A block is hashed by the receiving thread or by a writer, whichever is
// less busy: each way, good blocks are written and a bad one never is.
TEST_F(NetCopyTest, EitherThreadHashingWritesGoodBlocksAndRefusesABadOne) {
  const Game game = TheGame();
  // 0 makes the receiving thread hash and SIZE_MAX leaves hashing to the writers, as the trace
  // names them.
  for (const size_t receiver_hashes_from : {size_t{0}, SIZE_MAX}) {
    SCOPED_TRACE(receiver_hashes_from == 0 ? "receiver hashes" : "writers hash");
    fs::remove_all(dst_);
    {
      FakeBlockServer server(ScriptFor(game));
      const PullResult r =
          Pull(game, server.tcp_port(), 0, true, receiver_hashes_from);
      ASSERT_TRUE(r.ok) << r.code << " " << r.text;
      ExpectEqualsSource(game);
    }
    Bytes old = ReadBytes(dst_ + "/a.bin");
    // Flipping a byte in a.bin's block 5 makes exactly that block differ, and the server corrupts
    // that same block.
    old[5 * kBlock + 1] ^= 0x5A;
    WriteBytes(dst_ + "/a.bin", old);
    ServerScript script = ScriptFor(game);
    script.corrupt_block = game.file_blocks.at("a.bin")[5];
    FakeBlockServer server(script);
    const PullResult r = Pull(game, server.tcp_port(), 0, true, receiver_hashes_from);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, kNetCopyHashMismatch);
    // The refused block leaves a.bin as it was, local flip included.
    EXPECT_EQ(ReadBytes(dst_ + "/a.bin"), old);
    EXPECT_FALSE(HasPartFiles(dst_));
  }
}

TEST_F(NetCopyTest, FileNamedInAnotherCaseIsPairedNotReplaced) {
  const Game game = TheGame();
  CopySourceTo(dst_);
  // Names that differ only in case are paired with the game's names: nothing is requested and the
  // upper-case names stay.
  fs::rename(dst_ + "/a.bin", dst_ + "/A.BIN");
  fs::rename(dst_ + "/dir", dst_ + "/DIR");
  FakeBlockServer server(ScriptFor(game));
  const PullResult r = Pull(game, server.tcp_port());
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.requested, 0u);
  EXPECT_TRUE(fs::exists(dst_ + "/A.BIN"));
  EXPECT_FALSE(fs::exists(dst_ + "/a.bin"));
  EXPECT_EQ(ReadBytes(dst_ + "/DIR/sub/c.bin"), ReadBytes(src_ + "/dir/sub/c.bin"));
  EXPECT_FALSE(fs::exists(dst_ + "/dir"));
}

TEST_F(NetCopyTest, LinksInTheDestinationAreReplacedNeverWrittenThrough) {
  const Game game = TheGame();
  // Outside the destination: a directory and a file that links point at.
  const std::string outside = base_ + "/outside";
  WriteBytes(outside + "/b.bin", Pattern(4 * kBlock, 99));
  WriteBytes(outside + "/victim", Pattern(10, 98));
  fs::create_directories(dst_);
  // The links sit where the game has a directory and a file, pointing outside the destination.
  fs::create_directory_symlink(outside, dst_ + "/dir");      // the game has a directory here
  fs::create_symlink(outside + "/victim", dst_ + "/small.txt");  // and a file here
  FakeBlockServer server(ScriptFor(game));
  const PullResult r = Pull(game, server.tcp_port());
  ASSERT_TRUE(r.ok) << r.text;
  ExpectEqualsSource(game);
  EXPECT_FALSE(fs::is_symlink(dst_ + "/dir"));
  EXPECT_FALSE(fs::is_symlink(dst_ + "/small.txt"));
  // The link targets outside keep their bytes.
  EXPECT_EQ(ReadBytes(outside + "/b.bin"), Pattern(4 * kBlock, 99));
  EXPECT_EQ(ReadBytes(outside + "/victim"), Pattern(10, 98));
}

TEST_F(NetCopyTest, CompareModeOtherThanOneTrustsSizeAndTime) {
  const Game game = TheGame();
  CopySourceTo(dst_);
  // Same size and time, other bytes: only hashing would see it.
  Bytes changed = ReadBytes(dst_ + "/dir/b.bin");
  changed[5] ^= 1;
  WriteBytes(dst_ + "/dir/b.bin", changed);
  // WriteBytes gave the file a new time; restoring it leaves size and time equal to the source.
  SetMtime(dst_ + "/dir/b.bin", 1500000100);
  FakeBlockServer server(ScriptFor(game));
  TNetCopy pull("127.0.0.1", server.tcp_port(), game.number, CGameId(game.id), dst_, kKey,
                &OnEvent, true);
  pull.SetCompareMode(2);
  int32_t code = -100;
  std::string text;
  ASSERT_TRUE(pull.StartUpdate(&code, &text, true)) << text;
  EXPECT_EQ(pull.BlocksRequested(), 0u);
  EXPECT_TRUE(EventsOf(CMD_GAME_SYNC_HASHING).empty());
  EXPECT_EQ(ReadBytes(dst_ + "/dir/b.bin"), changed);
}

TEST_F(NetCopyTest, HashingReportsItsProgressAndEnd) {
  const Game game = TheGame();
  CopySourceTo(dst_);
  FakeBlockServer server(ScriptFor(game));
  const PullResult r = Pull(game, server.tcp_port());
  ASSERT_TRUE(r.ok) << r.text;
  const auto hashing = EventsOf(CMD_GAME_SYNC_HASHING);
  ASSERT_FALSE(hashing.empty());
  // With a full copy present, hashing covers all 17 blocks, and the last event reports 17 of 17.
  EXPECT_EQ(hashing.back()->data, SyncHashingPayload(kGameNumber, CGameId(game.id), 17, 17));
}

TEST_F(NetCopyTest, FaultsEndWithTheirCodeAndLeaveNoHalfWrittenFile) {
  struct Case {
    const char* what;
    std::function<void(ServerScript*, const Game&)> script;
    int32_t code;
    const char* text;  // the start of the error text
    bool block_error_event;
    int udp_block_errors;
  } cases[] = {
      {"a block failing its hash",
       [](ServerScript* s, const Game& g) { s->corrupt_block = g.file_blocks.at("a.bin")[3]; },
       kNetCopyHashMismatch, "Recv Block Hash is Different to Seed Block Hash!", true, 1},
      {"a block one byte short",
       [](ServerScript* s, const Game& g) { s->short_block = g.file_blocks.at("a.bin")[3]; },
       kNetCopyBadBlock, "__No This Block[", true, 0},
      {"a block nobody asked for",
       [](ServerScript* s, const Game&) { s->unasked_block = 100000; s->blocks[100000] = {1}; },
       kNetCopyBadBlock, "__Recv Block Index [100000] Out of Array!", true, 0},
      {"a block the server could not read (sent empty)",
       [](ServerScript* s, const Game& g) { s->empty_block = g.file_blocks.at("a.bin")[3]; },
       kNetCopyBadBlock, "__No This Block[", false, 0},
      {"the connection closed in the middle of a block",
       [](ServerScript* s, const Game& g) { s->close_in_block = g.file_blocks.at("a.bin")[3]; },
       kNetCopySocket, "Recv block data from (127.0.0.1:", false, 0},
      {"a block left out, then the connection closed",
       [](ServerScript* s, const Game& g) { s->skip_block = g.file_blocks.at("a.bin")[3]; },
       kNetCopySocket, "Recv packetbase data from (127.0.0.1:", false, 0},
  };
  const Game game = TheGame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dst_);
    host_.events.clear();
    // An old a.bin with a differing block: a failed pull must leave it whole.
    CopySourceTo(dst_);
    Bytes old = ReadBytes(dst_ + "/a.bin");
    // Every 97th byte is flipped, so each 1024-byte block and the short tail hold at least one
    // change, and all of a.bin is requested.
    for (size_t i = 0; i < old.size(); i += 97) old[i] ^= 0x33;
    WriteBytes(dst_ + "/a.bin", old);
    // b.bin is removed so it is fetched too, alongside a.bin.
    fs::remove(dst_ + "/dir/b.bin");
    ServerScript script = ScriptFor(game);
    // Each fault targets a.bin's block 3.
    c.script(&script, game);
    FakeBlockServer server(script);
    const PullResult r = Pull(game, server.tcp_port());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text.rfind(c.text, 0), 0u) << r.text;
    EXPECT_EQ(EventsOf(CMD_GAME_BLOCK_ERROR).size(), c.block_error_event ? 1u : 0u);
    if (c.block_error_event) {
      EXPECT_EQ(EventsOf(CMD_GAME_BLOCK_ERROR)[0]->data, BlockErrorPayload(kGameNumber));
    }
    // UDP datagrams arrive on the server's own thread, hence the wait; only the hash case expects
    // one.
    EXPECT_TRUE(net_copy_test::WaitFor([&] { return server.block_errors() == c.udp_block_errors; }));
    if (c.udp_block_errors) {
      // The datagram carries the game number and the pull's key as param0 and param1.
      EXPECT_EQ(server.error_params(), std::make_pair(kGameNumber, kKey));
    }
    EXPECT_EQ(ReadBytes(dst_ + "/a.bin"), old);
    EXPECT_FALSE(HasPartFiles(dst_));
    // No seed file is left after a failed pull.
    EXPECT_FALSE(fs::exists(dst_ + "/" + kSeedFileName));
  }
}

TEST_F(NetCopyTest, SeedFaultsEndBeforeAnythingChanges) {
  const Game game = TheGame();
  Bytes damaged = game.seed;
  damaged[30] ^= 0x01;  // its stored hash no longer matches
  WriteBytes(base_ + "/other/x.bin", Pattern(3000, 11));
  // Same game number, other content: this seed's hash differs from the requested id.
  const Game other = MakeGame(base_ + "/other", kBlock, kGameNumber);
  struct Case {
    const char* what;
    std::function<void(ServerScript*)> script;
    int32_t code;
    const char* text;
  } cases[] = {
      {"no such seed", [](ServerScript* s) { s->no_seed = true; }, kNetCopyNoSeed,
       "Seed not exists! from (127.0.0.1:"},
      {"a seed failing its own hash", [&](ServerScript* s) { s->seed = damaged; }, kNetCopyBadSeed,
       "Read Seed Data Error!"},
      {"the seed of another version", [&](ServerScript* s) { s->seed = other.seed; },
       kNetCopyBadSeed, "Read Seed Data Error!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dst_);
    // keep.txt shows that a seed fault leaves the destination untouched.
    WriteBytes(dst_ + "/keep.txt", Pattern(10, 12));
    ServerScript script = ScriptFor(game);
    c.script(&script);
    FakeBlockServer server(script);
    const PullResult r = Pull(game, server.tcp_port());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text.rfind(c.text, 0), 0u) << r.text;
    EXPECT_EQ(server.block_requests(), 0);
    EXPECT_TRUE(fs::exists(dst_ + "/keep.txt"));
  }
}

TEST_F(NetCopyTest, ConnectionFaults) {
  const Game game = TheGame();
  {
    SCOPED_TRACE("the seed asked for without a connection");
    FakeBlockServer server(ScriptFor(game));
    // Not connecting and given no seed, the pull ends with the socket code before any seed
    // request.
    const PullResult r = Pull(game, server.tcp_port(), 0, false);
    EXPECT_EQ(r.code, kNetCopySocket);
    EXPECT_EQ(server.seed_requests(), 0);
  }
  {
    SCOPED_TRACE("nobody listening");
    uint16_t port;
    { FakeBlockServer gone(ScriptFor(game)); port = gone.tcp_port(); }
    const PullResult r = Pull(game, port);
    EXPECT_EQ(r.code, kNetCopyConnect);
    EXPECT_EQ(r.text.rfind("can not connected to (127.0.0.1:", 0), 0u) << r.text;
  }
  {
    SCOPED_TRACE("a host name that does not resolve");
    // A name under the reserved .invalid suffix never resolves.
    TNetCopy pull("no-such-host.mivoro.invalid", 7000, game.number, CGameId(game.id), dst_, kKey,
                  &OnEvent, true);
    int32_t code = 0;
    std::string text;
    EXPECT_FALSE(pull.StartUpdate(&code, &text, true));
    EXPECT_EQ(code, kNetCopyResolve);
  }
}

TEST_F(NetCopyTest, SeedGivenByTheCallerNeedsNoSeedRequest) {
  const Game game = TheGame();
  FakeBlockServer server(ScriptFor(game));
  TNetCopy pull("127.0.0.1", server.tcp_port(), game.number, CGameId(game.id), dst_, kKey,
                &OnEvent, false);
  int32_t code = -100;
  std::string text;
  // The seed comes from the caller, so the non-connecting pull asks the server only for blocks.
  ASSERT_TRUE(pull.StartUpdate(&code, &text, false, game.seed.data(), game.seed.size())) << text;
  EXPECT_EQ(server.seed_requests(), 0);
  EXPECT_EQ(server.speed_reports(), 0);  // only the connecting mode reports
  ExpectEqualsSource(game);
}

TEST_F(NetCopyTest, CancelLeavesOldOrWholeFilesAndTheNextPullCompletes) {
  // A larger game, fetched slowly enough for the host to cancel in between.
  for (int i = 0; i < 8; ++i) {
    // Eight files of 24 blocks add 192 blocks to the game.
    WriteBytes(src_ + "/big/f" + std::to_string(i) + ".bin", Pattern(24 * kBlock, 20 + i));
  }
  const Game game = TheGame();
  struct Case {
    const char* what;
    int cancel_code;
    const char* text;
  } cases[] = {
      {"while hashing", CMD_GAME_SYNC_HASHING, "User Canceled On Calcing Block Hash!"},
      {"while blocks arrive", CMD_GAME_SYNC_STATE, "User Canceled On Recv Block Data!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dst_);
    CopySourceTo(dst_);
    // Every block of the big files differs: 192 blocks to fetch.
    std::map<std::string, Bytes> old;
    for (int i = 0; i < 8; ++i) {
      const std::string path = dst_ + "/big/f" + std::to_string(i) + ".bin";
      const Bytes bytes = Pattern(24 * kBlock, 40 + i);
      WriteBytes(path, bytes);
      old[path] = bytes;
    }
    // A fresh Host resets the counts before the cancel code is set.
    host_ = Host{};
    host_.cancel_code = c.cancel_code;
    {
      FakeBlockServer server(ScriptFor(game));
      // At 64 KiB/s, the 192 KiB of differing blocks take about three seconds, which leaves room
      // for the cancel.
      const PullResult r = Pull(game, server.tcp_port(), 64 * 1024);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.code, kNetCopyCancelled);
      EXPECT_EQ(r.text.rfind(c.text, 0), 0u) << r.text;
    }
    EXPECT_FALSE(HasPartFiles(dst_));
    EXPECT_FALSE(fs::exists(dst_ + "/" + kSeedFileName));
    for (const auto& [path, bytes] : old) {
      const Bytes now = ReadBytes(path);
      const Bytes want = ReadBytes(src_ + path.substr(dst_.size()));
      // Each big file is either untouched or wholly replaced, never a mix.
      EXPECT_TRUE(now == bytes || now == want) << path;
    }
    // A fresh Host has cancel_code 0 again, so the second pull runs to its end.
    host_ = Host{};
    FakeBlockServer server(ScriptFor(game));
    const PullResult again = Pull(game, server.tcp_port());
    ASSERT_TRUE(again.ok) << again.text;
    ExpectEqualsSource(game);
  }
}

}  // namespace

TEST_F(NetCopyTest, BlocksLargerThanOneReceiveArriveWhole) {
  // Each block body takes more than one receive; files of several block
  // lengths follow one another, so buffers of one length serve another.
  const uint32_t big = TNetCopy::kRecvBlockPieceBytes + 300000;
  // x.bin spans three and a half blocks, and y.bin falls just short of one.
  WriteBytes(src_ + "/big/x.bin", Pattern(3 * big + big / 2, 30));
  WriteBytes(src_ + "/big/y.bin", Pattern(big - 1000, 31));
  const Game game = MakeGame(src_, big, kGameNumber);
  {
    SCOPED_TRACE("empty destination");
    FakeBlockServer server(ScriptFor(game));
    const PullResult r = Pull(game, server.tcp_port());
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.requested, game.blocks.size());
    ExpectEqualsSource(game);
  }
  {
    SCOPED_TRACE("one byte changed in a middle block");
    std::fstream f(dst_ + "/big/x.bin", std::ios::in | std::ios::out | std::ios::binary);
    // Offset 2 * big + 5 lies in x.bin's block 2, the only block requested.
    f.seekp(2 * big + 5);
    f.put('X');
    f.close();
    FakeBlockServer server(ScriptFor(game));
    const PullResult r = Pull(game, server.tcp_port());
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.requested, 1u);
    ExpectEqualsSource(game);
    EXPECT_FALSE(HasPartFiles(dst_));
  }
}

TEST_F(NetCopyTest, FilesCompletedBeforeAFailedTransferTakeTheirPlace) {
  const Game game = TheGame();
  // Old copies of both files, every block different.
  CopySourceTo(dst_);
  std::map<std::string, Bytes> old;
  for (const char* rel : {"a.bin", "dir/b.bin"}) {
    Bytes bytes = ReadBytes(dst_ + "/" + rel);
    // Flipping every byte makes every block of both files differ.
    for (uint8_t& b : bytes) b ^= 0x5A;
    WriteBytes(dst_ + "/" + rel, bytes);
    old[rel] = bytes;
  }
  // The file whose first block number is lower is taken as the one that completes first.
  const bool a_first = game.file_blocks.at("a.bin")[0] < game.file_blocks.at("dir/b.bin")[0];
  const std::string first = a_first ? "a.bin" : "dir/b.bin";
  const std::string last = a_first ? "dir/b.bin" : "a.bin";
  ServerScript script = ScriptFor(game);
  // The connection closes halfway through the final block of the other file.
  script.close_in_block = game.file_blocks.at(last).back();
  FakeBlockServer server(script);
  const PullResult r = Pull(game, server.tcp_port());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, kNetCopySocket);
  // The file whose every block came is whole and in place; the other old.
  EXPECT_EQ(ReadBytes(dst_ + "/" + first), ReadBytes(src_ + "/" + first));
  EXPECT_EQ(ReadBytes(dst_ + "/" + last), old[last]);
  EXPECT_FALSE(HasPartFiles(dst_));
  EXPECT_FALSE(fs::exists(dst_ + "/" + kSeedFileName));
}
