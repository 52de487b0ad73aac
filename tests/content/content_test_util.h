// Helpers for the content tests: a temporary directory, file helpers and a
// seed encoder written from the seed layout (independent of CSeedInfo).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/tee_sha1.h"
#ifdef _WIN32
#include "runtime/os_test_tmpdir.h"  // mkdtemp
#endif

namespace content_test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in tmpl's own buffer, so path_ receives the made name. A failure
  // is only recorded as a test failure, and then path_ still holds the template.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "mivoro-content-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are added back first so that a test which removed them does not block
    // remove_all; both calls report errors into ec rather than throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins with a forward slash on every platform.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  // A seeded linear congruential generator: each byte is bits 16 to 23 of the state, so the same n
  // and seed always give the same bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Missing parent directories are made first, and an existing file is truncated.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep the first iterator from being read as a function declaration.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> Sha1(const uint8_t* data, size_t n) {
  // A SHA-1 digest is 20 bytes.
  std::vector<uint8_t> d(20);
  tee_sha1(data, n, d.data());
  return d;
}

// Seed bytes assembled field by field, as the layout describes them.
class RawSeed {
 public:
  uint32_t header = 0x11223344, game = 7, block_size = 1024, tail = 0x55667788;
  uint32_t blocks = 0;
  std::vector<std::string> shorts = {"Game", "", "game.exe", "mod", "-x"};
  std::vector<std::string> longs = {"", "", "", "", ""};

  // Entry layout: flags, prefix, suffix, a one-byte mid length, the mid bytes, then an 8-byte
  // time, the length and the begin, all little-endian at the given widths.
  void Entry(uint8_t flags, uint8_t prefix, uint8_t suffix, const std::string& mid, uint64_t time,
             uint64_t length, int length_width, uint64_t begin, int begin_width) {
    entries_.push_back(flags);
    entries_.push_back(prefix);
    entries_.push_back(suffix);
    entries_.push_back(static_cast<uint8_t>(mid.size()));
    entries_.insert(entries_.end(), mid.begin(), mid.end());
    Le(&entries_, time, 8);
    Le(&entries_, length, length_width);
    Le(&entries_, begin, begin_width);
    ++entry_count_;
  }
  // A file entry with the size codes chosen from the widths.
  void File(const std::string& mid, uint64_t length, uint32_t begin, uint8_t prefix = 0,
            uint8_t suffix = 0, uint64_t time = 0) {
    // 254, 0xFFFE and 0xFFFFFFFE are the largest values for one, two and four bytes. For example,
    // length 1124 and begin 3 give widths 2 and 1, codes 1 and 0, and flags 0x80 | 0x08 = 0x88.
    int lw = length <= 254 ? 1 : length <= 0xFFFE ? 2 : length <= 0xFFFFFFFEull ? 4 : 8;
    int bw = begin <= 254 ? 1 : begin <= 0xFFFE ? 2 : 4;
    uint8_t flags = static_cast<uint8_t>(0x80 | (Code(lw) << 3) | (Code(bw) << 5));
    Entry(flags, prefix, suffix, mid, time, length, lw, begin, bw);
  }
  void Dir(const std::string& mid, uint8_t prefix = 0, uint8_t suffix = 0) {
    // A directory entry has flags 0 without 0x80, a zero time and one-byte zero length and begin.
    Entry(0, prefix, suffix, mid, 0, 0, 1, 0, 1);
  }
  // An override of zero falls back to the counted entries.
  void SetEntryCount(uint32_t n) { entry_count_override_ = n; }

  // Layout: five 4-byte fields, the short strings with one-byte lengths, the long strings with
  // 4-byte lengths, the entries, the block count again, one 20-byte hash per block and the tail,
  // then a SHA-1 of everything before the tail.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out;
    Le(&out, header, 4);
    Le(&out, blocks, 4);
    Le(&out, game, 4);
    Le(&out, block_size, 4);
    Le(&out, entry_count_override_ ? entry_count_override_ : entry_count_, 4);
    for (const auto& s : shorts) {
      out.push_back(static_cast<uint8_t>(s.size()));
      out.insert(out.end(), s.begin(), s.end());
    }
    for (const auto& s : longs) {
      Le(&out, s.size(), 4);
      out.insert(out.end(), s.begin(), s.end());
    }
    out.insert(out.end(), entries_.begin(), entries_.end());
    Le(&out, blocks, 4);
    for (uint32_t b = 0; b < blocks; ++b) {
      // Block b's hash bytes are b * 31 + i, so each block's hash differs from its neighbours'.
      for (int i = 0; i < 20; ++i) out.push_back(static_cast<uint8_t>(b * 31 + i));
    }
    // The digest covers the bytes written so far and excludes the tail.
    size_t hashed = out.size();
    Le(&out, tail, 4);
    auto digest = Sha1(out.data(), hashed);
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
  }

  static void Le(std::vector<uint8_t>* out, uint64_t v, int width) {
    // Writes the low width bytes, least significant first; higher bytes are dropped.
    for (int i = 0; i < width; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

 private:
  // Widths 1, 2 and 4 give codes 0, 1 and 2; any other width gives 3.
  static int Code(int width) { return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3; }
  std::vector<uint8_t> entries_;
  uint32_t entry_count_ = 0;
  uint32_t entry_count_override_ = 0;
};

// Re-computes the seed hash after a test changed bytes before the tail.
inline void FixSeedHash(std::vector<uint8_t>* seed) {
  // The last 24 bytes are the 4-byte tail and the 20-byte digest, so the seed must be at least 24
  // bytes long; the digest over the rest is written over the old one.
  auto digest = Sha1(seed->data(), seed->size() - 24);
  std::copy(digest.begin(), digest.end(), seed->end() - 20);
}

}  // namespace content_test
