#include "game_url.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "arguments.h"
#include "content/game_path.h"
#include "content/seed_info.h"
#include "runtime/tee_file.h"

namespace mivoro_cli {

namespace {
constexpr size_t kMaxNameLength = 255;
constexpr size_t kHashDigits = 40;
constexpr const char* kPrefix = "MVR://";
}  // namespace

std::string FormatGameUrl(const GameUrl& url) {
  return std::string(kPrefix) + url.name + "&" + std::to_string(url.size) + "&" + url.hash + "=" +
         std::to_string(url.game);
}

bool ParseGameUrl(const std::string& text, GameUrl* out, std::string* why) {
  auto fail = [why](const char* reason) {
    *why = reason;
    return false;
  };
  const std::string prefix = kPrefix;
  // Text shorter than the prefix compares unequal, so it is refused here.
  if (text.compare(0, prefix.size(), prefix) != 0) return fail("a game URL begins with MVR://");
  // The name ends at the first '&', which is why names holding '&' are refused when a seed is
  // made.
  const size_t name_end = text.find('&', prefix.size());
  if (name_end == std::string::npos) return fail("the URL has no '&' after the name");
  const size_t size_end = text.find('&', name_end + 1);
  if (size_end == std::string::npos) return fail("the URL has no '&' after the size");
  const size_t hash_end = text.find('=', size_end + 1);
  if (hash_end == std::string::npos) return fail("the URL has no '=' before the game number");
  GameUrl url;
  url.name = text.substr(prefix.size(), name_end - prefix.size());
  if (url.name.empty() || url.name.size() > kMaxNameLength) {
    return fail("the game name in the URL must be 1 to 255 bytes");
  }
  // The size may be at most UINT64_MAX >> 1.
  if (!ParseUnsigned(text.substr(name_end + 1, size_end - name_end - 1), UINT64_MAX >> 1,
                     &url.size)) {
    return fail("the size in the URL must be a decimal number");
  }
  url.hash = text.substr(size_end + 1, hash_end - size_end - 1);
  if (url.hash.size() != kHashDigits) return fail("the hash in the URL must be 40 hexadecimal digits");
  // Lower-case digits are accepted but stored in upper case, so equal hashes always compare equal
  // as text.
  for (char& c : url.hash) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return fail("the hash in the URL must be 40 hexadecimal digits");
    }
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string number = text.substr(hash_end + 1);
  // Anything from the first comma on is ignored: "=7,more" reads as game 7.
  const size_t comma = number.find(',');
  if (comma != std::string::npos) number.resize(comma);
  uint64_t game = 0;
  if (!ParseUnsigned(number, 0xFFFFFFFFu, &game) || game == 0) {
    return fail("the game number in the URL must be from 1 to 4294967295");
  }
  url.game = static_cast<uint32_t>(game);
  *out = url;
  return true;
}

std::string PublishedSeedName(uint32_t game, const std::string& hash) {
  // For game 7 the name is "7-" followed by the 40 hash digits.
  return std::to_string(game) + "-" + hash;
}

// The fields of *out are set only on success, and are taken from the seed without the checks
// ParseGameUrl makes.
int ReadGameUrlOfDir(const std::string& dir, GameUrl* out, std::string* why) {
  const std::string path = game_path::StripTrailingSeparator(dir) + "/" + kSeedFileName;
  CSeedInfo* seed = new CSeedInfo;
  if (seed->ParseSeedFromFile(path.c_str()) != 0) {
    seed->Release();
    *why = path + " is missing or not a valid seed";
    return -1;
  }
  out->name = seed->GetName();
  out->size = seed->GetTotalSize();
  out->hash = seed->GetSeedHashText();
  out->game = seed->GetGameNumber();
  seed->Release();
  return 0;
}

namespace {

// The whole of a small file, or false.
bool ReadWhole(const std::string& path, std::vector<uint8_t>* bytes) {
  tee_file_t fd = tee_file_open(path.c_str());
  if (fd == TEE_INVALID_FILE) return false;
  const uint64_t size = tee_file_get_fd_size(fd);
  // An empty file, one larger than UINT32_MAX bytes, or a failed size query counts as a failure.
  bool ok = size != TEE_FILE_FAIL64 && size > 0 && size <= UINT32_MAX;
  if (ok) {
    bytes->resize(static_cast<size_t>(size));
    ok = tee_read_file_offset(fd, 0, bytes->data(), static_cast<uint32_t>(size)) ==
         static_cast<int32_t>(size);
  }
  tee_close_file(fd);
  return ok;
}

}  // namespace

int PublishSeed(const std::string& dir, const GameUrl& url, const std::string& seed_dir,
                std::string* why) {
  const std::string from = game_path::StripTrailingSeparator(dir) + "/" + kSeedFileName;
  std::vector<uint8_t> bytes;
  if (!ReadWhole(from, &bytes)) {
    *why = "cannot read " + from;
    return -1;
  }
  const std::string root = game_path::StripTrailingSeparator(seed_dir);
  // A directory that cannot be created stops publishing before any file is written.
  if (tee_mkdir(root.c_str()) != 0) {
    *why = "cannot create the directory " + root;
    return -1;
  }
  const std::string to = root + "/" + PublishedSeedName(url.game, url.hash);
  // A dot name: the name server serves only "<digits>-<40 hex>" files, so
  // the partial copy is never handed out.
  const std::string part = root + "/." + PublishedSeedName(url.game, url.hash) + ".part";
  tee_file_t fd = tee_file_open_ex(part.c_str(), TEE_O_RDWR | TEE_O_CREAT | TEE_O_TRUNC, 0);
  if (fd == TEE_INVALID_FILE) {
    *why = "cannot write " + part;
    return -1;
  }
  const uint32_t count = static_cast<uint32_t>(bytes.size());
  bool ok = tee_write_file_offset(fd, 0, bytes.data(), count) == count;
  // The sync runs even after a failed write, and the two results are combined.
  ok = tee_file_sync(fd) == 0 && ok;
  tee_close_file(fd);
  // The rename happens only after a full write and sync; on any failure the partial file is
  // deleted, so "to" appears either whole or not at all.
  if (!ok || tee_rename(part.c_str(), to.c_str()) != 0) {
    tee_delete_file(part.c_str());
    *why = "cannot write " + to + " (disk full?)";
    return -1;
  }
  return 0;
}

}  // namespace mivoro_cli
