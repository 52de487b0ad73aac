/*
 * Checks the seed reader and writer end to end: the rule that splits a file into blocks,
 * byte-for-byte round trips of seeds built by hand with RawSeed, the refusal of damaged, truncated
 * or hostile seeds, block lookups, seeds generated from a real directory tree, and the comparison
 * of two seeds of one game. Hand-built seeds come from RawSeed::Bytes. After a test edits those
 * bytes, FixSeedHash seals them again, so a refusal comes from the edit itself and not from the
 * digest check. SmallSeed and UpdateSeed supply fixtures that several tests share.
 */
#include "content/seed_info.h"

#include <gtest/gtest.h>

#include <cstring>

#include "content/game_bitmap.h"
#include "content_test_util.h"

using namespace content_test;

namespace {

// One row of the block rule: a file length and block size, the block count expected for them, and
// the expected length of the last block.
struct BlockCase {
  uint64_t length;
  uint32_t block_size;
  uint64_t blocks;
  uint64_t last_len;
};

TEST(BlockRule, CountsAndLengths) {
  // With S = 1024 the third is 341 by integer division. The rows expect a leftover under 341 to
  // join the previous block and 341 or more to form its own block: S + 340 gives one block of
  // 1364, while S + 341 gives two, the last of 341.
  const uint32_t S = 1024;  // S / 3 = 341
  const BlockCase cases[] = {
      {0, S, 0, 0},
      {100, S, 1, 100},            // shorter than a third: still a block of its own
      {400, S, 1, 400},
      {S, S, 1, S},                // exactly one block
      {S + 340, S, 1, S + 340},    // short tail merged into the last block
      {S + 341, S, 2, 341},        // a third or more: a block of its own
      {2 * S, S, 2, S},
      {3 * S + S / 3, S, 4, S / 3},
      {3 * S + S / 3 - 1, S, 3, S + S / 3 - 1},  // the largest block
      {5000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(CBtFileInfo::BlockCountFor(c.length, c.block_size), c.blocks);
    // A block count of zero has no last block to check. This covers both the empty file and the
    // block size of zero.
    if (c.blocks == 0) continue;
    bool ok = false;
    // Asking for the last block index must give its length and set ok to true.
    EXPECT_EQ(CBtFileInfo::BlockLenFor(c.length, c.block_size, c.blocks - 1, &ok), c.last_len);
    EXPECT_TRUE(ok);
    uint64_t sum = 0;
    // The sum uses S rather than c.block_size. These are equal in every row that gets this far,
    // because the only row with another block size has zero blocks.
    for (uint64_t i = 0; i < c.blocks; ++i) sum += CBtFileInfo::BlockLenFor(c.length, S, i);
    EXPECT_EQ(sum, c.length);  // the blocks cover the file exactly
    // An index equal to the block count is one past the end. It must give 0 and clear ok, so
    // callers can tell it apart from a real block.
    EXPECT_EQ(CBtFileInfo::BlockLenFor(c.length, c.block_size, c.blocks, &ok), 0u);
    EXPECT_FALSE(ok);
  }
}

// Locates the first entry in RawSeed::Bytes output. The offset is a fixed 20 bytes, plus one
// length byte for each short string, plus a 4-byte length word for each long string, plus the text
// of every string.
size_t FirstEntryOffset(const RawSeed& raw) {
  size_t at = 20;
  for (const auto& s : raw.shorts) at += 1 + s.size();
  for (const auto& s : raw.longs) at += 4 + s.size();
  return at;
}

// A file length and the 2-bit size code the writer is expected to store in bits 3 and 4 of the
// entry's first byte.
struct SizeCodeCase {
  uint64_t length;
  uint8_t length_code;
};

TEST(SeedInfo, WriterChoosesSizeCodes) {
  // Each threshold is the all-ones value of the narrower width, and that value already takes the
  // next code. For example, 254 is code 0 while 255 is code 1, and 0xFFFE is code 1 while 0xFFFF
  // is code 2.
  const SizeCodeCase cases[] = {
      {254, 0}, {255, 1}, {0xFFFE, 1}, {0xFFFF, 2}, {0xFFFFFFFEull, 2}, {0xFFFFFFFFull, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    RawSeed raw;
    // With a block size of 2^30, a length of 0xFFFFFFFF holds 3 whole blocks and a tail of
    // 0x3FFFFFFF. The tail is more than a third, so the file takes 4 blocks.
    raw.block_size = 0x40000000;  // keeps the block count small for large lengths
    // The seed's block count must equal what the file needs. A mismatch is refused, as
    // FileBlocksOutsideTheSeedAreRefused shows.
    raw.blocks = static_cast<uint32_t>(CBtFileInfo::BlockCountFor(c.length, raw.block_size));
    raw.File("\\f.bin", c.length, 0);
    std::vector<uint8_t> bytes = raw.Bytes();
    CSeedInfo* seed = new CSeedInfo;
    ASSERT_EQ(seed->ParseSeed(bytes.data(), bytes.size(), true), 0);
    std::vector<uint8_t> written;
    ASSERT_EQ(seed->GenSeed(&written, true), 0);
    EXPECT_EQ(written, bytes);
    // Reads the size code straight from the written bytes, so the test does not depend on the
    // parser agreeing with itself.
    EXPECT_EQ((written[FirstEntryOffset(raw)] >> 3) & 3, c.length_code);
    seed->Release();
  }
}

// A file's begin block is expected to take one byte up to 254 and two bytes from 255 on. The three
// files place the boundary on both sides.
TEST(SeedInfo, BeginBlockCodes) {
  RawSeed raw;
  raw.blocks = 256;
  raw.File("\\a", 254 * 1024, 0);    // blocks 0..253
  // The name has no leading separator. The reader adds one, which is why the lookup below expects
  // "\c".
  raw.File("b", 1024, 254, 1);      // begin 254: 1 byte
  raw.File("c", 1024, 255, 1);      // begin 255: 2 bytes
  std::vector<uint8_t> bytes = raw.Bytes();
  CSeedInfo seed;
  ASSERT_EQ(seed.ParseSeed(bytes.data(), bytes.size(), true), 0);
  std::vector<uint8_t> written;
  ASSERT_EQ(seed.GenSeed(&written, true), 0);
  EXPECT_EQ(written, bytes);
  // Looks up block 255 to find the file that holds it, which checks the two-byte begin value after
  // the round trip.
  ASSERT_NE(seed.GetBtFile(255), nullptr);
  EXPECT_EQ(seed.GetBtFile(255)->m_strName, "\\c");
}

TEST(SeedInfo, NamesWithoutLeadingSeparatorGainOne) {
  RawSeed raw;
  raw.blocks = 2;
  raw.Dir("data");                       // -> \data
  // The trailing numbers are the prefix and suffix lengths taken from the previous name. As the
  // comments count them, the stored prefix is one short of the name that gained its separator.
  raw.File("\\a.pak", 1024, 0, 4);       // prefix 4 (+1) of "\data" -> \data\a.pak
  raw.File("b", 1024, 1, 5, 4);          // 5 (+1): "\data\" + "b" + ".pak"
  std::vector<uint8_t> bytes = raw.Bytes();
  CSeedInfo seed;
  ASSERT_EQ(seed.ParseSeed(bytes.data(), bytes.size(), true), 0);
  ASSERT_EQ(seed.GetDirList().size(), 1u);
  EXPECT_EQ(seed.GetDirList()[0], "\\data");
  EXPECT_EQ(seed.GetBtFile(0)->m_strName, "\\data\\a.pak");
  EXPECT_EQ(seed.GetBtFile(1)->m_strName, "\\data\\b.pak");

  // Written back, the names carry their separator and compress against
  // each other: "\data\b.pak" after "\data\a.pak" is prefix 6, suffix 4, "b".
  std::vector<uint8_t> written;
  ASSERT_EQ(seed.GenSeed(&written, true), 0);
  // Searching rather than using a fixed offset keeps the check independent of where the second
  // entry lands.
  const uint8_t want[] = {0x88, 6, 4, 1, 'b'};  // 0x88: a file, 2-byte length
  EXPECT_NE(std::search(written.begin(), written.end(), std::begin(want), std::end(want)),
            written.end());
  // Parsing the rewritten bytes proves that the recomputed prefix of 6 and suffix of 4 rebuild the
  // full name.
  CSeedInfo again;
  ASSERT_EQ(again.ParseSeed(written.data(), written.size(), true), 0);
  EXPECT_EQ(again.GetBtFile(1)->m_strName, "\\data\\b.pak");
}

// Builds three blocks: "\d\x" holds blocks 0 and 1 with 2048 bytes, "\y" holds block 2, and "\z"
// is an empty file recorded at begin 0.
std::vector<uint8_t> SmallSeed() {
  RawSeed raw;
  raw.blocks = 3;
  raw.Dir("\\d");
  raw.File("\\d\\x", 2048, 0, 0, 0, 1234);
  raw.File("\\y", 1024, 2);
  raw.File("\\z", 0, 0);
  return raw.Bytes();
}

TEST(SeedInfo, HashIsCheckedAndTailWordIsOutsideIt) {
  std::vector<uint8_t> good = SmallSeed();
  CSeedInfo seed;
  ASSERT_EQ(seed.ParseSeed(good.data(), good.size(), true), 0);
  EXPECT_EQ(seed.GetBlockCount(), 3u);
  // The total is 2048 + 1024 + 0 = 3072. The empty file counts toward it but holds no block.
  EXPECT_EQ(seed.GetTotalSize(), 3072u);
  EXPECT_EQ(seed.GetZeroFiles().size(), 1u);
  EXPECT_EQ(seed.GetSeedLength(), good.size());
  // The seed digest is the last 20 bytes of the buffer.
  EXPECT_EQ(std::memcmp(seed.GetSeedHash(), good.data() + good.size() - 20, 20), 0);

  std::vector<uint8_t> flipped = good;
  // Byte 30 lies inside the covered region, so a single flipped bit must fail the digest check.
  flipped[30] ^= 1;
  EXPECT_EQ(CSeedInfo().ParseSeed(flipped.data(), flipped.size(), true), -1);

  std::vector<uint8_t> tail = good;
  // The tail word is the 4 bytes just before the final digest. Changing it must neither cause a
  // refusal nor change the digest, which shows that it lies outside the hashed range.
  tail[tail.size() - 24] ^= 0xFF;  // the tail word
  CSeedInfo with_tail;
  ASSERT_EQ(with_tail.ParseSeed(tail.data(), tail.size(), true), 0);
  EXPECT_EQ(std::memcmp(with_tail.GetSeedHash(), seed.GetSeedHash(), 20), 0);
}

TEST(SeedInfo, RefusesOneByteMoreOrLessAfterTheBlockCount) {
  std::vector<uint8_t> good = SmallSeed();
  // This is the start of the three 20-byte block digests, before the 4-byte tail word and the
  // 20-byte seed digest. One byte more or less here shifts the digests against the block count.
  size_t hashes_at = good.size() - 24 - 3 * 20;
  std::vector<uint8_t> more = good;
  more.insert(more.begin() + static_cast<long>(hashes_at), 0xAB);
  FixSeedHash(&more);
  std::vector<uint8_t> less = good;
  less.erase(less.begin() + static_cast<long>(hashes_at));
  FixSeedHash(&less);
  for (auto* bytes : {&more, &less}) {
    CSeedInfo seed;
    EXPECT_EQ(seed.ParseSeed(bytes->data(), bytes->size(), true), -1);
    // A refused parse must leave the object empty, with no block count and no files.
    EXPECT_EQ(seed.GetBlockCount(), 0u);
    EXPECT_TRUE(seed.GetFileMap().empty());
  }
}

TEST(SeedInfo, TruncatedAtEveryOffsetIsRefused) {
  std::vector<uint8_t> good = SmallSeed();
  // Covers every strict prefix, including the empty buffer. Each one must be refused with the last
  // argument false as well as true.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
    CSeedInfo unverified, verified;
    EXPECT_EQ(unverified.ParseSeed(cut.data(), cut.size(), false), -1) << n;
    EXPECT_EQ(verified.ParseSeed(cut.data(), cut.size(), true), -1) << n;
  }
}

TEST(SeedInfo, CountsLargerThanTheBufferAreRefused) {
  struct Case {
    const char* what;
    void (*change)(RawSeed*);
  };
  // Each case inflates one count past what the buffer holds. The "block count" case changes
  // nothing in RawSeed and instead patches the bytes afterwards.
  const Case cases[] = {
      {"entry count", [](RawSeed* r) { r->SetEntryCount(0xFFFFFFFF); }},
      {"block count", [](RawSeed*) {}},
      {"long text", [](RawSeed* r) { r->longs[2] = std::string(300, 'x'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawSeed raw;
    raw.blocks = 1;
    raw.File("\\a", 1024, 0);
    c.change(&raw);
    std::vector<uint8_t> bytes = raw.Bytes();
    if (std::string(c.what) == "block count") {
      // Both counts claim 0x0FFFFFFF blocks; the seed holds one.
      size_t repeated = bytes.size() - 24 - 20 - 4;
      // Offset 4 and the 4 bytes before the single block digest both hold the block count. Both
      // are set to 0x0FFFFFFF, least significant byte first, so the two copies still agree and
      // only their size is wrong.
      for (size_t at : {size_t{4}, repeated}) {
        bytes[at] = 0xFF, bytes[at + 1] = 0xFF, bytes[at + 2] = 0xFF, bytes[at + 3] = 0x0F;
      }
    }
    if (std::string(c.what) == "long text") {
      // Claim far more text than the seed holds.
      size_t at = FirstEntryOffset(raw) - 4 - 300 - 4 - 4;
      bytes[at] = 0xF0, bytes[at + 1] = 0xFF, bytes[at + 2] = 0xFF, bytes[at + 3] = 0xFF;
    }
    // Seals the digest again so that the only thing wrong is the inflated count.
    FixSeedHash(&bytes);
    CSeedInfo seed;
    EXPECT_EQ(seed.ParseSeed(bytes.data(), bytes.size(), true), -1);
  }
}

TEST(SeedInfo, FileBlocksOutsideTheSeedAreRefused) {
  RawSeed raw;
  raw.blocks = 2;
  raw.File("\\a", 2048, 0);
  // "\a" needs blocks 0 and 1, so a file that begins at block 1 claims a block that is already
  // taken.
  raw.File("\\b", 1024, 1);  // overlaps \a
  std::vector<uint8_t> overlap = raw.Bytes();
  EXPECT_EQ(CSeedInfo().ParseSeed(overlap.data(), overlap.size(), true), -1);

  RawSeed past;
  past.blocks = 1;
  past.File("\\a", 2048, 0);  // needs 2 blocks
  std::vector<uint8_t> bytes = past.Bytes();
  EXPECT_EQ(CSeedInfo().ParseSeed(bytes.data(), bytes.size(), true), -1);
}

TEST(SeedInfo, NamesThatLeaveTheGameDirectoryAreRefused) {
  const std::string bad_names[] = {
      "..\\evil.dll",        // becomes \..\evil.dll
      "\\..\\evil.dll",
      "\\data\\..\\..\\x",
      "\\data\\\\x",          // empty component
      "\\.\\x",
      "\\C:\\Windows\\x",
      "\\a\\c:x",
      std::string("\\a\0b", 4),
      "\\",
  };
  for (const auto& name : bad_names) {
    SCOPED_TRACE(name);
    // Each name is tried both as a file and as a directory. A directory needs no blocks, so the
    // block count follows the entry kind.
    for (bool as_file : {true, false}) {
      RawSeed raw;
      raw.blocks = as_file ? 1 : 0;
      if (as_file) {
        raw.File(name, 1024, 0);
      } else {
        raw.Dir(name);
      }
      std::vector<uint8_t> bytes = raw.Bytes();
      CSeedInfo seed;
      EXPECT_EQ(seed.ParseSeed(bytes.data(), bytes.size(), true), -1);
    }
  }
}

TEST(SeedInfo, BlockLookups) {
  std::vector<uint8_t> bytes = SmallSeed();
  CSeedInfo seed;
  ASSERT_EQ(seed.ParseSeed(bytes.data(), bytes.size(), true), 0);
  // Block 1 is the second block of "\d\x", so the lookup must find a file from any of its blocks,
  // not only from its begin block.
  EXPECT_EQ(seed.GetBtFile(1)->m_strName, "\\d\\x");
  EXPECT_EQ(seed.GetBtFile(2)->m_strName, "\\y");
  EXPECT_EQ(seed.GetBtFile(3), nullptr);  // one past the end
  EXPECT_EQ(seed.GetBlockLen(3), 0u);
  std::string name;
  uint32_t len = 0, index = 0;
  // GetBlkInfo reports the owning file, the block's length and its index inside that file, which
  // is 1 here.
  ASSERT_EQ(seed.GetBlkInfo(1, &name, &len, &index), 0);
  EXPECT_EQ(name, "\\d\\x");
  EXPECT_EQ(len, 1024u);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(seed.GetBlkInfo(9, &name, &len, &index), -1);
  uint8_t digest[20];
  EXPECT_EQ(seed.GetBlkHash(2, digest), 0);
  EXPECT_EQ(seed.GetBlkHash(3, digest), -1);

  CGameBitMap map;
  // The marked blocks 0 and 2 show as '1' and the unmarked block 1 as '0', one character for each
  // of the seed's three blocks.
  ASSERT_EQ(seed.MakeBitMap({0, 2}, &map), 0);
  EXPECT_EQ(map.ToText(), "101");
}

// A tree with nested and empty directories, an empty file and edge sizes.
void MakeTree(const TempDir& dir, uint32_t S) {
  // With S = 4096 the files take these blocks: a.bin 4, b.bin 3 (its tail is one byte short of a
  // third and merges), c.pak 1, d.pak 1, and e.pak 7, because its 5-byte tail merges. That makes
  // 16 in all.
  WriteFile(dir / "a.bin", Pattern(3 * S + S / 3, 1));
  WriteFile(dir / "b.bin", Pattern(3 * S + S / 3 - 1, 2));
  WriteFile(dir / "data/c.pak", Pattern(S, 3));
  WriteFile(dir / "data/deep/d.pak", Pattern(10, 4));
  WriteFile(dir / "data/deep/e.pak", Pattern(7 * S + 5, 5));
  WriteFile(dir / "empty.txt", {});
  fs::create_directories(dir / "void/inner");
  WriteFile(dir / kSeedFileName, Pattern(50, 6));   // skipped
  WriteFile(dir / kBitmapFileName, Pattern(50, 7));  // skipped
}

TEST(SeedInfo, GenerateHashesEveryBlockInWalkOrder) {
  TempDir dir;
  const uint32_t S = 4096;
  MakeTree(dir, S);
  CSeedInfo seed;
  // The trailing "/" is given on purpose. The next check expects the stored root without it.
  ASSERT_EQ(seed.GenerateFromDir(dir.path() + "/", S, "run.exe", "-p", "Demo"), 0);
  EXPECT_EQ(seed.GetRootDir(), dir.path());
  // Files of the root first, then each directory with its files, depth first.
  std::vector<std::string> names;
  // The map is keyed by begin block, so iterating it lists the files in the order their blocks
  // were assigned.
  for (const auto& entry : seed.GetFileMap()) names.push_back(entry.second->m_strName);
  EXPECT_EQ(names, (std::vector<std::string>{"\\a.bin", "\\b.bin", "\\data\\c.pak",
                                             "\\data\\deep\\d.pak", "\\data\\deep\\e.pak"}));
  EXPECT_EQ(seed.GetDirList(), (std::vector<std::string>{"\\data", "\\data\\deep", "\\void",
                                                         "\\void\\inner"}));
  // The empty file is recorded without blocks and survives writing and
  // reading the seed, so copies of the game have it too.
  ASSERT_EQ(seed.GetZeroFiles().size(), 1u);
  EXPECT_EQ(seed.GetZeroFiles()[0]->m_strName, "\\empty.txt");
  std::vector<uint8_t> written;
  ASSERT_EQ(seed.GenSeed(&written, true), 0);
  CSeedInfo reread;
  // A seed rebuilt from the written bytes must keep the empty file and the same file and block
  // counts.
  ASSERT_EQ(reread.ParseSeedFromBuffer(written.data(), written.size()), 0);
  ASSERT_EQ(reread.GetZeroFiles().size(), 1u);
  EXPECT_EQ(reread.GetZeroFiles()[0]->m_strName, "\\empty.txt");
  EXPECT_EQ(reread.GetFileMap().size(), seed.GetFileMap().size());
  EXPECT_EQ(reread.GetBlockCount(), seed.GetBlockCount());

  // Every digest equals the SHA-1 of the block's bytes, read here on our own.
  uint32_t checked = 0;
  for (const auto& [begin, file] : seed.GetFileMap()) {
    std::string rel = file->m_strName;
    // Stored names use backslashes. Converting them gives the path to read the bytes back from
    // disk.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::vector<uint8_t> bytes = ReadFile(dir.path() + rel);
    for (uint32_t j = 0; j < file->m_nBlockCount; ++j) {
      uint8_t digest[20];
      ASSERT_EQ(seed.GetBlkHash(begin + j, digest), 0);
      uint32_t len = file->GetBlockLen(j, S);
      // Block j starts at j * S because every block before the last is exactly S. Only the last
      // block's length, taken from GetBlockLen, can differ.
      EXPECT_EQ(Sha1(bytes.data() + size_t{j} * S, len), std::vector<uint8_t>(digest, digest + 20));
      ++checked;
    }
  }
  EXPECT_EQ(checked, seed.GetBlockCount());
  EXPECT_EQ(seed.GetBlockCount(), 4u + 3u + 1u + 1u + 7u);
}

TEST(SeedInfo, GeneratedSeedRoundTripsByteForByte) {
  TempDir dir;
  MakeTree(dir, 1024);
  CSeedInfo seed;
  // The game number is set before generation and must still be present after a save and a reparse.
  seed.SetGameNumber(42);
  ASSERT_EQ(seed.GenerateFromDir(dir.path(), 1024, "run.exe", "-p", "Demo"), 0);
  std::vector<uint8_t> first;
  ASSERT_EQ(seed.GenSeed(&first, true), 0);
  std::string path = dir / kSeedFileName;
  ASSERT_EQ(seed.SaveSeedFile(path.c_str()), 0);
  // SaveSeedFile must write exactly the bytes that GenSeed produced.
  EXPECT_EQ(ReadFile(path), first);

  CSeedInfo parsed;
  ASSERT_EQ(parsed.ParseSeedFromFile(path.c_str()), 0);
  std::vector<uint8_t> second;
  // With the flag false, the output still matches bytes written with it true.
  ASSERT_EQ(parsed.GenSeed(&second, false), 0);
  EXPECT_EQ(second, first);
  EXPECT_EQ(parsed.GetGameNumber(), 42u);
  EXPECT_EQ(parsed.GetName(), "Demo");
  EXPECT_EQ(parsed.GetExeName(), "run.exe");
  EXPECT_EQ(parsed.GetExeParam(), "-p");
  EXPECT_EQ(parsed.GetSeedHashText(), seed.GetSeedHashText());
}

TEST(SeedInfo, GenerateFailsForAMissingDirectory) {
  TempDir dir;
  CSeedInfo seed;
  EXPECT_EQ(seed.GenerateFromDir(dir / "nope", 1024, "", "", "x"), -1);
}

// Two seeds of one game built from raw entries.
std::vector<uint8_t> UpdateSeed(uint32_t game, uint32_t block_size, bool second) {
  RawSeed raw;
  raw.game = game;
  raw.block_size = block_size;
  if (!second) {
    raw.blocks = 4;
    raw.File("\\Keep.pak", 2048, 0);
    raw.File("\\gone.pak", 1024, 2);
    raw.File("\\grow.pak", 1024, 3);
    raw.File("\\was_empty.txt", 0, 0);
  } else {
    raw.blocks = 6;
    raw.File("\\keep.PAK", 2048, 0);
    raw.File("\\grow.pak", 2048, 2);
    raw.File("\\new.pak", 1024, 4);
    raw.File("\\was_empty.txt", 1024, 5);
  }
  return raw.Bytes();
}

TEST(SeedInfo, CompareSeedFindsRemovedAddedAndChangedBlocks) {
  std::vector<uint8_t> a = UpdateSeed(7, 1024, false), b = UpdateSeed(7, 1024, true);
  CSeedInfo installed, fresh;
  ASSERT_EQ(installed.ParseSeed(a.data(), a.size(), true), 0);
  ASSERT_EQ(fresh.ParseSeed(b.data(), b.size(), true), 0);
  std::set<uint32_t> removed, added;
  std::map<uint32_t, std::set<uint32_t>> changed;
  ASSERT_EQ(installed.CompareSeed(fresh, &removed, &added, &changed), 0);
  // The removed and added sets hold begin blocks: 2 for "\gone.pak" in the old seed, and 4 and 5
  // in the new one.
  EXPECT_EQ(removed, (std::set<uint32_t>{2}));         // \gone.pak
  EXPECT_EQ(added, (std::set<uint32_t>{4, 5}));        // \new.pak, \was_empty.txt
  // \Keep.pak and \keep.PAK differ only in case: not added. The raw hashes
  // are by block number, so blocks 0 and 1 match; grow.pak's old block 3
  // differs from new block 2 and block 3 is new.
  EXPECT_EQ(changed.count(0), 0u);
  // The key is the file's begin block in the new seed. The set holds the new block numbers whose
  // digests differ or have no counterpart.
  EXPECT_EQ(changed[2], (std::set<uint32_t>{2, 3}));
  std::vector<uint32_t> fetch;
  fresh.GenEmptyBlk(added, changed, &fetch);
  // The fetch list puts the added blocks first, then the changed blocks.
  EXPECT_EQ(fetch, (std::vector<uint32_t>{4, 5, 2, 3}));
}

TEST(SeedInfo, CompareSeedRefusesAnotherGameAndRedoesAllOnNewBlockSize) {
  std::vector<uint8_t> a = UpdateSeed(7, 1024, false), other = UpdateSeed(8, 1024, true);
  std::vector<uint8_t> resized = UpdateSeed(7, 2048, true);
  CSeedInfo installed, foreign, bigger;
  ASSERT_EQ(installed.ParseSeed(a.data(), a.size(), true), 0);
  ASSERT_EQ(foreign.ParseSeed(other.data(), other.size(), true), 0);
  ASSERT_EQ(bigger.ParseSeed(resized.data(), resized.size(), true), 0);
  std::set<uint32_t> removed, added;
  std::map<uint32_t, std::set<uint32_t>> changed;
  // The two seeds carry different game numbers, so the comparison is refused.
  EXPECT_EQ(installed.CompareSeed(foreign, &removed, &added, &changed), -1);
  ASSERT_EQ(installed.CompareSeed(bigger, &removed, &added, &changed), 0);
  // With a different block size, no block can be compared. Every installed file is counted as
  // removed and every new file as added.
  EXPECT_EQ(removed.size(), installed.GetFileMap().size());
  EXPECT_EQ(added.size(), bigger.GetFileMap().size());
}

}  // namespace
