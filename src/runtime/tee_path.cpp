// Portable path logic: separators, FILETIME conversion and the mkdir walk.
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/tee_file.h"
#include "runtime/tee_file_os.h"

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 116444736000000000ull;

bool IsSep(char c) { return c == '\\' || c == '/'; }

// 0 when a directory now exists at `native`, -1 otherwise. Something that
// already exists but is not a directory counts as failure: callers go on to
// put files below it.
int MakeLevel(const std::string& native) {
  int r = tee_os_mkdir_one(native.c_str());
  if (r == 0) return 0;
  if (r == 1) return tee_is_dir(native.c_str()) == 1 ? 0 : -1;
  return -1;
}

}  // namespace

uint64_t tee_filetime_from_unix_ns(int64_t unix_ns) {
  // Floor division so times before 1970 round towards the past as well.
  int64_t ticks = unix_ns / 100;
  if (unix_ns % 100 < 0) --ticks;
  if (ticks < -static_cast<int64_t>(kEpochDelta)) return 0;
  return static_cast<uint64_t>(ticks + static_cast<int64_t>(kEpochDelta));
}

int64_t tee_filetime_to_unix_ns(uint64_t filetime) {
  // Clamp to what int64 nanoseconds can hold (years 1677..2262).
  const int64_t ticks = static_cast<int64_t>(filetime > 0x7FFFFFFFFFFFFFFFull
                                                 ? 0x7FFFFFFFFFFFFFFFull
                                                 : filetime) -
                        static_cast<int64_t>(kEpochDelta);
  constexpr int64_t kMax = INT64_MAX / 100;
  constexpr int64_t kMin = INT64_MIN / 100;
  if (ticks > kMax) return INT64_MAX;
  if (ticks < kMin) return INT64_MIN;
  return ticks * 100;
}

std::string tee_native_path(const char* path) {
  std::string s = path ? path : "";
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

int tee_mkdir(const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  std::string native = tee_native_path(path);
  // Fast path: the whole path in one step.
  if (MakeLevel(native) == 0) return 0;

  const size_t len = native.size();
  size_t start = 0;
  // A device path ("\\.\X\...") is walked from the component after the device.
  if (std::strncmp(path, "\\\\.\\", 4) == 0) {
    const char* next = std::strchr(path + 4, '\\');
    if (next == nullptr) return -1;
    start = static_cast<size_t>(next - path) + 1;
  }
  const bool rooted = IsSep(path[0]) || path[0] == '.';
  const bool drive = len >= 2 && path[1] == ':';
  const bool dotdot = std::strncmp(path, "..", 2) == 0;
  for (size_t p = start; p < len; ++p) {
    if (!IsSep(path[p]) || p == 0) continue;
    if (p == 1 && rooted) continue;
    if (p == 2 && (drive || dotdot)) continue;
    if (IsSep(path[p - 1])) continue;  // "a//b": the level was made already
    if (MakeLevel(native.substr(0, p)) != 0) return -1;
  }
  if (IsSep(path[len - 1])) return 0;
  return MakeLevel(native);
}

tee_file_t tee_file_create_path(const char* path) {
  if (path == nullptr) return TEE_INVALID_FILE;
  const char* last = nullptr;
  for (const char* p = path; *p; ++p) {
    if (IsSep(*p)) last = p;
  }
  if (last != nullptr && last != path) {
    const std::string dir(path, static_cast<size_t>(last - path));
    if (tee_mkdir(dir.c_str()) != 0) return TEE_INVALID_FILE;
  }
  return tee_file_open_ex(path, TEE_O_RDWR | TEE_O_CREAT, 0);
}
