// Direct writes of part files: data that bypasses the system's cache still
// makes a file equal, byte for byte and in length, to what was written, with
// the padding of an unaligned last write cut off, kept ranges copied beside
// it, and writes from several threads at once. A file system that refuses
// direct writes leaves a plain part that behaves the same.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/os_test_tmpdir.h"
#include "runtime/tee_tree_write.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Aligned memory with room for a padded write, the padding filled with
// bytes that must never reach the file.
struct AlignedCopy {
  explicit AlignedCopy(const std::string& bytes)
      : room((bytes.size() + TEE_PART_ALIGN - 1) / TEE_PART_ALIGN * TEE_PART_ALIGN),
        data(static_cast<char*>(::operator new[](room, std::align_val_t(TEE_PART_ALIGN)))) {
    std::memset(data, '#', room);
    std::memcpy(data, bytes.data(), bytes.size());
  }
  ~AlignedCopy() { ::operator delete[](data, std::align_val_t(TEE_PART_ALIGN)); }
  AlignedCopy(const AlignedCopy&) = delete;
  AlignedCopy& operator=(const AlignedCopy&) = delete;
  size_t room;
  char* data;
};

class PartDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = 0;
    dir_ = tee_dir_open(tmp_.path().c_str(), &error);
    ASSERT_NE(dir_, TEE_NO_DIR) << error;
  }
  void TearDown() override { tee_dir_close(dir_); }

  OsTempDir tmp_;
  tee_dir_t dir_ = TEE_NO_DIR;
};

TEST_F(PartDirect, FilesEndExactlyWhereTheirContentEnds) {
  constexpr uint32_t kBlock = 4 * TEE_PART_ALIGN;
  struct Case {
    const char* what;
    uint64_t size;
    bool keep_first_block;  // the first block comes from the old file
  } cases[] = {
      {"whole blocks", 3 * kBlock, false},
      {"a last block of a few bytes", 2 * kBlock + 5, false},
      {"a last block one byte short of the alignment", kBlock + TEE_PART_ALIGN - 1, false},
      {"one short block only", 100, false},
      {"a kept first block and a partial last one", 3 * kBlock + 777, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string want = Noise(c.size, static_cast<unsigned>(c.size));
    std::string old = want;
    old.resize(c.size / 2);
    if (c.keep_first_block) tmp_.Write("f", want.substr(0, kBlock) + "older tail");
    int error = 0;
    tee_part_file* part = tee_part_create(dir_, "f", &error);
    ASSERT_NE(part, nullptr) << error;
    ASSERT_EQ(tee_part_set_size(part, c.size, &error), 0) << error;
    const bool direct = tee_part_set_direct(part, &error) == 0;
    // Blocks written from two threads at once, last block first.
    std::vector<uint64_t> offsets;
    for (uint64_t at = c.keep_first_block ? kBlock : 0; at < c.size; at += kBlock) {
      offsets.insert(offsets.begin(), at);
    }
    std::vector<int> results(offsets.size(), -2);
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
      writers.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < offsets.size(); i += 2) {
          const uint64_t at = offsets[i];
          const AlignedCopy block(want.substr(at, std::min<uint64_t>(kBlock, c.size - at)));
          int e = 0;
          results[i] = tee_part_write(part, at, block.data,
                                      static_cast<uint32_t>(std::min<uint64_t>(kBlock, c.size - at)),
                                      &e);
        }
      });
    }
    for (std::thread& w : writers) w.join();
    for (int r : results) EXPECT_EQ(r, 0);
    if (c.keep_first_block) {
      ASSERT_EQ(tee_part_copy_ranges(part, dir_, "f", {{0, kBlock}}, &error), 0) << error;
    }
    ASSERT_EQ(tee_part_commit(part, 0, &error), 0) << error;
    const std::string got = Read(tmp_ / "f");
    EXPECT_EQ(got.size(), want.size()) << (direct ? "direct" : "plain");
    EXPECT_TRUE(got == want) << (direct ? "direct" : "plain");
  }
}

TEST_F(PartDirect, MisusesAreRefusedAndLeaveNoFile) {
  int error = 0;
  tee_part_file* part = tee_part_create(dir_, "f", &error);
  ASSERT_NE(part, nullptr) << error;
  // Where the file ends must be known before its padding can be cut off.
  EXPECT_EQ(tee_part_set_direct(part, &error), -1);
  EXPECT_EQ(error, EINVAL);
  ASSERT_EQ(tee_part_set_size(part, 3 * TEE_PART_ALIGN, &error), 0);
  if (tee_part_set_direct(part, &error) == 0) {
    const AlignedCopy block(std::string(TEE_PART_ALIGN, 'x'));
    EXPECT_EQ(tee_part_write(part, 1, block.data, 10, &error), -1);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(tee_part_write(part, 0, block.data + 1, 10, &error), -1);
    EXPECT_EQ(error, EINVAL);
  }
  tee_part_discard(part);
  struct stat st {};
  EXPECT_NE(::stat((tmp_ / "f").c_str(), &st), 0);
}

}  // namespace
