// Parsing, writing and block lookups of seeds.
#include "content/seed_info.h"

#include <cstdio>
#include <cstring>

#include "content/game_bitmap.h"
#include "content/game_path.h"
#include "base/ring_buffer.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_sha1.h"
#include "runtime/tee_time.h"

namespace {

// Reads and writes the seed byte format and answers block queries on a parsed seed. The format is
// little-endian: five 32-bit header words, five texts with one-byte lengths, the long texts with
// four-byte lengths, and name entries compressed against the previous name. After them come the
// block count again, 20 digest bytes per block, a tail word, and a SHA-1 of every byte before the
// tail word. ParseSeed can check that digest before ParseBody fills the members, with every read
// bounds-checked. GenSeed writes the same layout back, and block lookups use the begin-block keys
// of m_FileMap.
constexpr const char* kTag = "SEED_INFO";
// The smallest entry: flags, three name lengths, the time, 1-byte length
// and 1-byte beginBlock.
constexpr size_t kMinEntrySize = 4 + 8 + 1 + 1;
// Block sizes whose largest block (S + S/3 - 1) no longer fits 32 bits.
constexpr uint32_t kMaxBlockSize = 0xC0000000u;

// Bounds-checked little-endian reader over the seed bytes.
class SeedReader {
 public:
  // Every read checks Left first; on failure it returns false and the position stays where it was.
  SeedReader(const uint8_t* data, size_t len) : data_(data), len_(len) {}
  size_t Left() const { return len_ - pos_; }
  bool Bytes(size_t n, const uint8_t** out) {
    if (n > Left()) return false;
    *out = data_ + pos_;
    pos_ += n;
    return true;
  }
  bool Uint(size_t width, uint64_t* v) {
    const uint8_t* p;
    if (!Bytes(width, &p)) return false;
    *v = 0;
    // Little-endian: the last byte goes in first and is shifted up, so the bytes 34 12 give
    // 0x1234.
    for (size_t i = width; i-- > 0;) *v = (*v << 8) | p[i];
    return true;
  }
  bool U8(uint8_t* v) {
    uint64_t x;
    if (!Uint(1, &x)) return false;
    *v = static_cast<uint8_t>(x);
    return true;
  }
  bool U32(uint32_t* v) {
    uint64_t x;
    if (!Uint(4, &x)) return false;
    *v = static_cast<uint32_t>(x);
    return true;
  }
  bool Text(size_t len_width, std::string* out) {
    uint64_t n;
    const uint8_t* p;
    // n is compared with Left before the cast to size_t, so a 64-bit length can't wrap on a
    // narrower size_t.
    if (!Uint(len_width, &n) || n > Left() || !Bytes(static_cast<size_t>(n), &p)) return false;
    out->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    return true;
  }

 private:
  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
};

// Writes the low width bytes of v, least significant first, the order SeedReader::Uint reads.
void PutLe(std::vector<uint8_t>* out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Picks the smallest width for a file length and sets its 2-bit code, where code c means 1 << c
// bytes. For example, 300 needs 2 bytes, code 1.
size_t LengthWidth(uint64_t v, uint8_t* code) {
  if (v <= 254) return *code = 0, 1;
  if (v <= 0xFFFE) return *code = 1, 2;
  if (v <= 0xFFFFFFFEull) return *code = 2, 4;
  return *code = 3, 8;
}

// Same scheme for begin blocks, capped at 4 bytes because block numbers are 32-bit.
size_t BeginWidth(uint32_t v, uint8_t* code) {
  if (v <= 254) return *code = 0, 1;
  if (v <= 0xFFFE) return *code = 1, 2;
  return *code = 2, 4;
}

size_t CodeWidth(unsigned code) { return size_t{1} << code; }

// Appends one entry, its name compressed against `prev`. 0 or -1.
int PutEntry(std::vector<uint8_t>* out, const std::string& prev, const std::string& name,
             bool is_file, uint64_t time, uint64_t length, uint32_t begin) {
  // Counts the bytes shared with the start of the previous name. For prev \data\a.txt and name
  // \data\b.txt, the prefix is 6 bytes and the suffix below is 4 (.txt), leaving a 1-byte middle,
  // b.
  size_t prefix = 0;
  while (prefix < prev.size() && prefix < name.size() && prev[prefix] == name[prefix]) ++prefix;
  size_t suffix = 0;
  // Compare from the ends, never reaching the first byte of either name.
  while (suffix + 1 < prev.size() && suffix + 1 < name.size() &&
         prefix + suffix < name.size() &&
         prev[prev.size() - 1 - suffix] == name[name.size() - 1 - suffix]) {
    ++suffix;
  }
  // Each part gets one byte. Clamping the prefix or suffix moves the rest into the middle, which
  // must itself fit in 255 bytes.
  if (prefix > 255) prefix = 255;
  if (suffix > 255) suffix = 255;
  size_t mid = name.size() - prefix - suffix;
  if (mid > 255) {
    SYSLOG(LOG_ERR, kTag, "GenSeed name too long for the seed form:%s\n", name.c_str());
    return -1;
  }
  uint8_t len_code = 0, begin_code = 0;
  size_t len_width = is_file ? LengthWidth(length, &len_code) : 1;
  size_t begin_width = is_file ? BeginWidth(begin, &begin_code) : 1;
  // Flag byte: 0x80 marks a file, bits 3-4 hold the length width code and bits 5-6 the begin width
  // code. A directory writes 0, so its zero length and begin take one byte each.
  uint8_t flags = is_file ? static_cast<uint8_t>(0x80 | (len_code << 3) | (begin_code << 5)) : 0;
  out->push_back(flags);
  out->push_back(static_cast<uint8_t>(prefix));
  out->push_back(static_cast<uint8_t>(suffix));
  out->push_back(static_cast<uint8_t>(mid));
  out->insert(out->end(), name.begin() + static_cast<ptrdiff_t>(prefix),
              name.begin() + static_cast<ptrdiff_t>(prefix + mid));
  PutLe(out, is_file ? time : 0, 8);
  PutLe(out, is_file ? length : 0, len_width);
  PutLe(out, is_file ? begin : 0, begin_width);
  return 0;
}

}  // namespace

// Clear closes any file handles still held by block-bearing entries.
CSeedInfo::~CSeedInfo() { Clear(); }

// Deletes the object itself, so the object must be heap-allocated and is gone once the call
// returns.
void CSeedInfo::Destroy() {
  tee_console_printf("%s:::::release seed [%d]-----------%d----\n", tee_time_text(),
              static_cast<int>(m_nGameNumber), RefCount());
  delete this;
}

// A relaxed store: only the tick value itself is published, with no ordering against other fields.
void CSeedInfo::Touch() { m_nLastUseTick.store(tee_get_tick(), std::memory_order_relaxed); }

// Closes handles held by block-bearing entries before dropping them. Header words, texts, block
// size and seed hash are not reset here.
void CSeedInfo::Clear() {
  for (auto& entry : m_FileMap) {
    if (entry.second->m_hFile != TEE_INVALID_FILE) tee_close_file(entry.second->m_hFile);
  }
  m_FileMap.clear();
  m_ZeroFiles.clear();
  m_BlockHashes.clear();
  m_DirList.clear();
  m_nTotalSize = 0;
  m_nBlockCount = 0;
  m_nEntryCount = 0;
}

int CSeedInfo::ParseSeed(const uint8_t* data, size_t len, bool verify) {
  // 24 bytes is the tail word plus the trailing 20-byte digest, the least any seed ends with.
  if (!data || len < 24) return -1;
  // Refuses lengths that the 32-bit m_nSeedLength can't hold.
  if (len > 0xFFFFFFFFu) {
    SYSLOG(LOG_ERR, kTag, "ParseSeed: seed of %zu bytes is too large\n", len);
    return -1;
  }
  if (verify) {
    // Hashes all but the last 24 bytes. The result stays in m_SeedHash even when the comparison
    // fails.
    tee_sha1(data, len - 24, m_SeedHash.data());
    std::string computed = tee_sha1_hex(m_SeedHash.data());
    tee_console_printf("ParseSeed:%s:Len%d\n", computed.c_str(), static_cast<int>(len - 24));
    if (std::memcmp(m_SeedHash.data(), data + len - 20, 20) != 0) {
      tee_console_printf("ParseSeed:Invalid Seed File Seed Hash Mismatch!:%s-%s\n", computed.c_str(),
                  tee_sha1_hex(data + len - 20).c_str());
      return -1;
    }
  }
  // Clear runs only after verification, so a seed that fails the digest check leaves the previous
  // content as it was.
  Clear();
  return ParseBody(data, len);
}

int CSeedInfo::ParseBody(const uint8_t* data, size_t len) {
  // Fills the members straight from the reader. A failure returns -1 and leaves what was read so
  // far in place; only the block-count mismatch below clears.
  SeedReader in(data, len);
  uint32_t block_count = 0;
  if (!in.U32(&m_nHeaderWord) || !in.U32(&block_count) || !in.U32(&m_nGameNumber) ||
      !in.U32(&m_nBlockSize) || !in.U32(&m_nEntryCount)) {
    return -1;
  }
  if (m_nBlockSize >= kMaxBlockSize) {
    SYSLOG(LOG_ERR, kTag, "ParseSeed: block size %u refused\n", m_nBlockSize);
    return -1;
  }
  std::string* short_texts[] = {&m_strName, &m_strShortText2, &m_strExeName, &m_strExeModule,
                                &m_strExeParam};
  for (std::string* text : short_texts) {
    if (!in.Text(1, text)) return -1;
  }
  for (std::string& text : m_strLongText) {
    if (!in.Text(4, &text)) return -1;
  }
  // Every entry takes at least kMinEntrySize bytes, so too large a count is refused before the
  // loop. For example, 140 bytes left allow at most 10 entries.
  if (m_nEntryCount > in.Left() / kMinEntrySize) {
    SYSLOG(LOG_ERR, kTag, "ParseSeed: entry count %u larger than the seed\n", m_nEntryCount);
    return -1;
  }
  std::string prev;
  int prefix_shift = 0;
  for (uint32_t e = 0; e < m_nEntryCount; ++e) {
    uint8_t flags, prefix_len, suffix_len, mid_len;
    const uint8_t* mid;
    if (!in.U8(&flags) || !in.U8(&prefix_len) || !in.U8(&suffix_len) || !in.U8(&mid_len) ||
        !in.Bytes(mid_len, &mid)) {
      return -1;
    }
    std::string middle(reinterpret_cast<const char*>(mid), mid_len);
    // Decided on the first entry only: prev becomes a lone backslash and every later prefix length
    // gets 1 added. For example, stored data then data\a with prefix 4 become \data and \data\a.
    if (e == 0 && (middle.empty() || (middle[0] != '\\' && middle[0] != '/')) && prefix_len == 0) {
      // Old seeds store names without the leading separator.
      prev = "\\";
      prefix_shift = 1;
    }
    size_t prefix = size_t{prefix_len} + static_cast<size_t>(prefix_shift);
    // Prefix and suffix must fit inside the previous name. For example, after a 5-byte name, a
    // prefix of 6 is refused.
    if (prefix > prev.size() || suffix_len > prev.size()) {
      SYSLOG(LOG_ERR, kTag, "ParseSeed: entry %u takes %zu+%u bytes of a %zu-byte name\n", e,
             prefix, suffix_len, prev.size());
      return -1;
    }
    // The full name is the previous name's prefix, then the stored middle, then the previous
    // name's suffix.
    std::string name = prev.substr(0, prefix) + middle + prev.substr(prev.size() - suffix_len);
    if (mid_len > 200) tee_console_printf("n8Tmp len is %u----File Name:%s!!!!\n", mid_len, name.c_str());
    std::string why;
    // why receives the reason the name was refused, for the log line.
    if (!game_path::IsSafeRelativeName(name, &why)) {
      SYSLOG(LOG_ERR, kTag, "ParseSeed: refused entry name \"%s\": %s\n", name.c_str(),
             why.c_str());
      return -1;
    }
    uint64_t time, length, begin;
    // Widths come from the flag bits, code c reading 1 << c bytes, as PutEntry wrote them.
    if (!in.Uint(8, &time) || !in.Uint(CodeWidth((flags >> 3) & 3), &length) ||
        !in.Uint(CodeWidth((flags >> 5) & 3), &begin)) {
      return -1;
    }
    // prev takes the full rebuilt name, since the next entry is compressed against it.
    prev = name;
    if (!(flags & CBtFileInfo::kFlagFile)) {
      m_DirList.push_back(std::move(name));
      continue;
    }
    auto file = std::make_unique<CBtFileInfo>();
    file->m_strName = std::move(name);
    file->m_nLength = length;
    file->m_nLastWriteTime = time;
    file->m_nFlags = CBtFileInfo::kFlagFile;
    uint64_t blocks = CBtFileInfo::BlockCountFor(length, m_nBlockSize);
    // An empty file keeps its recorded begin block only as a position when the seed is written
    // again; a begin past 32 bits becomes 0.
    if (length == 0 || blocks == 0) {
      file->m_nBeginBlock = begin <= 0xFFFFFFFFull ? static_cast<uint32_t>(begin) : 0;
      m_ZeroFiles.push_back(std::move(file));
      continue;
    }
    // All three tests run in 64 bits, so a begin near 2^32 plus its block count can't wrap below
    // the header's block count.
    if (begin > 0xFFFFFFFFull || blocks > 0xFFFFFFFFull || begin + blocks > block_count) {
      SYSLOG(LOG_ERR, kTag, "ParseSeed: file %s blocks %llu+%llu pass the block count %u\n",
             file->m_strName.c_str(), static_cast<unsigned long long>(begin),
             static_cast<unsigned long long>(blocks), block_count);
      return -1;
    }
    file->m_nBeginBlock = static_cast<uint32_t>(begin);
    file->m_nBlockCount = static_cast<uint32_t>(blocks);
    m_nTotalSize += length;
    // The map holds one file per begin block, so a second file at the same block is refused.
    auto [it, inserted] = m_FileMap.emplace(file->m_nBeginBlock, std::move(file));
    if (!inserted) {
      SYSLOG(LOG_ERR, kTag, "ParseSeed: two files begin at block %llu\n",
             static_cast<unsigned long long>(begin));
      return -1;
    }
  }
  uint32_t repeated = 0;
  if (!in.U32(&repeated)) return -1;
  // After the entries, the repeated count must match the header, and exactly 24 bytes plus 20 per
  // block must remain. For example, 3 blocks need 84 bytes left.
  if (repeated != block_count || in.Left() != uint64_t{repeated} * 20 + 24) {
    tee_console_printf("SeedBuffer LenError\n");
    Clear();
    return -1;
  }
  m_nBlockCount = repeated;
  // The overlap check needs the whole map, so it runs after every entry is read.
  if (CheckBlockRanges() != 0) return -1;
  const uint8_t* hashes;
  if (!in.Bytes(size_t{repeated} * 20, &hashes)) {
    SYSLOG(LOG_ERR, kTag, "Read Error\n");
    return -1;
  }
  m_BlockHashes.assign(hashes, hashes + size_t{repeated} * 20);
  // After the digests, a tail word and exactly the 20-byte seed hash must remain.
  if (!in.U32(&m_nTailWord) || in.Left() != 20) {
    SYSLOG(LOG_ERR, kTag, "Seed's Left SHA Len error\n");
    return -1;
  }
  // Stores the hash read from the seed, whether or not verify was asked for.
  std::memcpy(m_SeedHash.data(), data + len - 20, 20);
  tee_console_printf("Game Id:%u BlkSize:%u BlkCount:%u\n", m_nGameNumber, m_nBlockSize, m_nBlockCount);
  m_nSeedLength = static_cast<uint32_t>(len);
  return 0;
}

// Files must not share blocks: a block belongs to exactly one file.
int CSeedInfo::CheckBlockRanges() {
  // Walks files in begin order. For example, a file at 0 with 4 blocks sets next_free to 4, so a
  // file beginning at 3 is refused, while a gap between files is allowed.
  uint64_t next_free = 0;
  for (const auto& [begin, file] : m_FileMap) {
    if (begin < next_free) {
      SYSLOG(LOG_ERR, kTag, "ParseSeed: file %s overlaps the blocks of the file before it\n",
             file->m_strName.c_str());
      return -1;
    }
    next_free = uint64_t{begin} + file->m_nBlockCount;
  }
  return 0;
}

int CSeedInfo::ParseSeed(const RingBuffer& buffer, bool verify) {
  return ParseSeed(buffer.Data(), buffer.Length(), verify);
}

int CSeedInfo::ParseSeedFromBuffer(const void* data, size_t len) {
  return ParseSeed(static_cast<const uint8_t*>(data), len, true);
}

// The file is loaded whole and always checked against its trailing hash.
int CSeedInfo::ParseSeedFromFile(const char* path) {
  RingBuffer buffer;
  if (!path || buffer.LoadFile(path) < 0) {
    SYSLOG(LOG_ERR, kTag, "ParseSeed: cannot read %s\n", path ? path : "(null)");
    return -1;
  }
  return ParseSeed(buffer, true);
}

// Writes the layout ParseBody reads. The entry count is recomputed from the three lists, all
// directories come first, and then files follow with empty files slotted in. When hash is false,
// the m_SeedHash already held is appended as is.
int CSeedInfo::GenSeed(std::vector<uint8_t>* out, bool hash) {
  if (m_BlockHashes.size() != size_t{m_nBlockCount} * 20) {
    tee_console_printf("GenSeed BlockCount error %d:%d\n", static_cast<int>(m_nBlockCount),
                static_cast<int>(m_BlockHashes.size() / 20));
    return -1;
  }
  if (m_nBlockSize == 0) return -1;
  std::vector<uint8_t> seed;
  m_nEntryCount =
      static_cast<uint32_t>(m_FileMap.size() + m_ZeroFiles.size() + m_DirList.size());
  PutLe(&seed, m_nHeaderWord, 4);
  PutLe(&seed, m_nBlockCount, 4);
  PutLe(&seed, m_nGameNumber, 4);
  PutLe(&seed, m_nBlockSize, 4);
  PutLe(&seed, m_nEntryCount, 4);
  for (const std::string* text :
       {&m_strName, &m_strShortText2, &m_strExeName, &m_strExeModule, &m_strExeParam}) {
    if (text->size() > 255) {
      SYSLOG(LOG_ERR, kTag, "GenSeed text longer than 255 bytes:%s\n", text->c_str());
      return -1;
    }
    seed.push_back(static_cast<uint8_t>(text->size()));
    seed.insert(seed.end(), text->begin(), text->end());
  }
  for (const std::string& text : m_strLongText) {
    PutLe(&seed, text.size(), 4);
    seed.insert(seed.end(), text.begin(), text.end());
  }
  std::string prev;
  // Directories are compressed against each other, the first against an empty string; an empty
  // directory name fails the write.
  for (const std::string& dir : m_DirList) {
    if (dir.empty()) {
      tee_console_printf("strName.size() error\n");
      return -1;
    }
    if (PutEntry(&seed, prev, dir, false, 0, 0, 0) != 0) return -1;
    prev = dir;
  }
  // Files in walk order: an empty file owns no blocks and stands where the
  // walk met it, before the file that takes the block count it recorded.
  size_t next_empty = 0;
  // Emits empty files in m_ZeroFiles order while their recorded begin block is at most limit,
  // stopping at the first one past it or with an empty name. For example, an empty file recorded
  // at block 7 goes right before the file beginning at block 7.
  auto put_empty_files_before = [&](uint64_t limit) {
    for (; next_empty < m_ZeroFiles.size(); ++next_empty) {
      const CBtFileInfo& empty = *m_ZeroFiles[next_empty];
      if (empty.m_nBeginBlock > limit || empty.m_strName.empty()) break;
      if (PutEntry(&seed, prev, empty.m_strName, true, empty.m_nLastWriteTime, 0,
                   empty.m_nBeginBlock) != 0) {
        return false;
      }
      prev = empty.m_strName;
    }
    return true;
  };
  for (const auto& [begin, file] : m_FileMap) {
    if (file->m_strName.empty()) {
      tee_console_printf("strName.size()==0 ||pFile == NULL\n");
      return -1;
    }
    if (!put_empty_files_before(begin)) return -1;
    if (PutEntry(&seed, prev, file->m_strName, true, file->m_nLastWriteTime, file->m_nLength,
                 begin) != 0) {
      return -1;
    }
    prev = file->m_strName;
  }
  // Remaining empty files go out with no limit; if any are still left after that, which only an
  // empty name causes, the write fails.
  if (!put_empty_files_before(UINT64_MAX) || next_empty != m_ZeroFiles.size()) return -1;
  PutLe(&seed, m_nBlockCount, 4);
  seed.insert(seed.end(), m_BlockHashes.begin(), m_BlockHashes.end());
  // The digest covers everything up to here but not the tail word, matching the len - 24 bytes
  // ParseSeed hashes.
  size_t hashed_len = seed.size();
  PutLe(&seed, m_nTailWord, 4);
  if (hash) {
    tee_sha1(seed.data(), hashed_len, m_SeedHash.data());
    tee_console_printf("GenSeed:%s:Len%d\n", tee_sha1_hex(m_SeedHash.data()).c_str(),
                static_cast<int>(hashed_len));
  }
  seed.insert(seed.end(), m_SeedHash.begin(), m_SeedHash.end());
  // The recorded length includes the trailing digest.
  m_nSeedLength = static_cast<uint32_t>(seed.size());
  // Appends to out rather than replacing its content.
  out->insert(out->end(), seed.begin(), seed.end());
  return 0;
}

// Returns whatever RingBuffer::Add returns after a successful GenSeed.
int CSeedInfo::GenSeed(RingBuffer* out, bool hash) {
  std::vector<uint8_t> seed;
  if (GenSeed(&seed, hash) != 0) return -1;
  return out->Add(seed.data(), seed.size());
}

int CSeedInfo::SaveSeedFile(const char* path) {
  std::vector<uint8_t> seed;
  if (!path || GenSeed(&seed, true) != 0) return -1;
  // Write aside and rename, so a crash never leaves half a seed behind.
  std::string tmp = std::string(path) + ".part";
  tee_file_t fd = tee_file_open_ex(tmp.c_str(), TEE_O_RDWR | TEE_O_CREAT | TEE_O_TRUNC, 0);
  if (fd == TEE_INVALID_FILE) {
    SYSLOG(LOG_ERR, kTag, "SaveSeedFile open %s Error:%d\n", tmp.c_str(), tee_get_last_error());
    return -1;
  }
  uint32_t written = tee_write_file_offset(fd, 0, seed.data(), static_cast<uint32_t>(seed.size()));
  int synced = tee_file_sync(fd);
  tee_close_file(fd);
  // A short write, failed sync or failed rename deletes the temporary file, and the file at path
  // is not replaced.
  if (written != seed.size() || synced != 0 || tee_rename(tmp.c_str(), path) != 0) {
    SYSLOG(LOG_ERR, kTag, "SaveSeedFile write %s Error:%d\n", path, tee_get_last_error());
    tee_delete_file(tmp.c_str());
    return -1;
  }
  return 0;
}

const uint8_t* CSeedInfo::GetSeedHash() const {
  // A game number of 0 is read as no seed loaded, giving null.
  return m_nGameNumber == 0 ? nullptr : m_SeedHash.data();
}

std::string CSeedInfo::GetSeedHashText() const { return tee_sha1_hex(m_SeedHash.data()); }

CBtFileInfo* CSeedInfo::GetBtFile(uint32_t block) const {
  // upper_bound followed by one step back finds the last file beginning at or before block, and
  // the block must also fall inside that file's count. For example, with files at 0 (3 blocks) and
  // 5, block 4 lands on the first file and is refused.
  auto it = m_FileMap.upper_bound(block);
  if (it != m_FileMap.begin()) {
    --it;
    if (uint64_t{block} < uint64_t{it->first} + it->second->m_nBlockCount) return it->second.get();
  }
  tee_console_printf("GetBtFile By:BLK:%u Error \n", block);
  return nullptr;
}

uint32_t CSeedInfo::GetBlockLen(uint32_t block) const {
  CBtFileInfo* file = GetBtFile(block);
  return file ? file->GetBlockLen(block - file->m_nBeginBlock, m_nBlockSize) : 0;
}

int CSeedInfo::GetBlkInfo(uint32_t block, std::string* name, uint32_t* length,
                          uint32_t* index) const {
  CBtFileInfo* file = GetBtFile(block);
  if (!file) {
    tee_console_printf("GetBlkInfo nBlkId:%u err\n", block);
    return -1;
  }
  if (name) *name = file->m_strName;
  if (index) *index = block - file->m_nBeginBlock;
  if (length) *length = file->GetBlockLen(block - file->m_nBeginBlock, m_nBlockSize);
  return 0;
}

int CSeedInfo::GetBlkHash(uint32_t block, uint8_t out[20]) const {
  // The bound comes from the hash table's size, not from m_nBlockCount.
  if (uint64_t{block} >= m_BlockHashes.size() / 20) return -1;
  std::memcpy(out, m_BlockHashes.data() + size_t{block} * 20, 20);
  return 0;
}

// Linear, case-insensitive search of block-bearing files first, then empty files.
CBtFileInfo* CSeedInfo::FindFileByName(const std::string& name) const {
  for (const auto& entry : m_FileMap) {
    if (game_path::EqualsNoCase(entry.second->m_strName, name)) return entry.second.get();
  }
  for (const auto& file : m_ZeroFiles) {
    if (game_path::EqualsNoCase(file->m_strName, name)) return file.get();
  }
  return nullptr;
}

// ParseBuffer with no data and the block count starts the bitmap; each listed block is then set.
int CSeedInfo::MakeBitMap(const std::vector<uint32_t>& blocks, CGameBitMap* out) const {
  if (out->ParseBuffer(m_nBlockCount, nullptr, 0, false) != 0) return -1;
  for (uint32_t block : blocks) out->SetBit(block);
  return 0;
}

void CSeedInfo::Dump(bool verbose) const {
  auto header = [this]() {
    tee_console_printf("Game ID:%u\n", m_nGameNumber);
    tee_console_printf("Game Name:%s\n", m_strName.c_str());
    tee_console_printf("Game ExeModule:%s\n", m_strExeModule.c_str());
    tee_console_printf("Game ExeName:%s\n", m_strExeName.c_str());
    tee_console_printf("Game ExeParam:%s\n", m_strExeParam.c_str());
    tee_console_printf("Game Blk Size:%uKB\n", m_nBlockSize >> 10);
  };
  header();
  tee_console_printf("Game Blk Num:%u\n", m_nBlockCount);
  tee_console_printf("Seed Hash:%s\n", GetSeedHashText().c_str());
  tee_console_printf("----------------------------------------------------------------\n");
  for (const std::string& dir : m_DirList) tee_console_printf("Dir:%s\n", dir.c_str());
  for (const auto& [begin, file] : m_FileMap) {
    tee_console_printf("\n%4s:%-20s Len:%llu [%u] LastTime:%s", "FILE", file->m_strName.c_str(),
                static_cast<unsigned long long>(file->m_nLength), file->m_nBlockCount,
                file->LastWriteText().c_str());
    // Block digests are printed only when verbose, two per line, with ERROR for a block outside
    // the hash table.
    if (!verbose) continue;
    for (uint32_t j = 0; j < file->m_nBlockCount; ++j) {
      if (j % 2 == 0) tee_console_printf("\n");
      uint8_t digest[20];
      std::string text = GetBlkHash(begin + j, digest) == 0 ? tee_sha1_hex(digest) : "ERROR";
      tee_console_printf("[%05u|%04u]%s->", begin + j, j, text.c_str());
    }
  }
  tee_console_printf("\n");
  header();
  tee_console_printf("Game Blk Num:%u:%u\n", m_nBlockCount, GetHashCount());
}
