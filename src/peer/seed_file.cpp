/*
 * Stores a seed under a checked file name. The bytes go to a side file with a ".part" suffix,
 * which is synced and closed and then renamed to the final name.
 */
#include "peer/seed_file.h"

#include <cstdio>

#include "base/ring_buffer.h"
#include "peer/seed_name.h"
#include "runtime/tee_console.h"
#include "runtime/tee_file.h"
#include "runtime/tee_state_dir.h"

namespace {

// Writes all `length` bytes to a new file at `path` and flushes it to disk.
bool WriteWholeFile(const std::string& path, RingBuffer& seed, uint32_t length) {
  const tee_file_t f = tee_file_open_ex(path.c_str(), TEE_O_RDWR | TEE_O_CREAT | TEE_O_TRUNC, TEE_ATTR_NORMAL);
  if (f == TEE_INVALID_FILE) return false;
  // Success needs both the full byte count and a successful sync. The file is closed either way,
  // and a failed close also fails the save.
  const bool written = seed.WriteFile(f, length) == static_cast<int>(length) && tee_file_sync(f) == 0;
  const bool closed = tee_close_file(f) == 0;
  return written && closed;
}

}  // namespace

std::string DefaultSeedDir() {
  const char* state = tee_get_state_dir();
  // Returns an empty string when the runtime reports no state directory.
  return state ? std::string(state) + "/seed" : std::string();
}

int SaveSeedFile(const std::string& dir, const std::string& name, RingBuffer& seed, uint32_t length) {
  if (!IsSafeSeedFileName(name)) {
    tee_console_printf("Seed name refused as a file name:%s\n", name.c_str());
    return -1;
  }
  // An empty answer is no seed; it must not replace one kept earlier.
  if (length == 0 || seed.Length() < length) {
    tee_console_printf("Seed %s not stored: %u bytes of %u\n", name.c_str(), seed.Length(), length);
    return -1;
  }
  // An existing directory is used as it is; otherwise a single mkdir is tried.
  if (tee_is_dir(dir.c_str()) != 1 && tee_mkdir(dir.c_str()) != 0) {
    tee_console_printf("Create Dir:%s Error\n", dir.c_str());
    return -1;
  }
  const std::string path = dir + "/" + name;
  const std::string part = path + ".part";
  // The final name is touched only after a full, synced write. Any leftover ".part" file is
  // deleted on failure.
  if (!WriteWholeFile(part, seed, length) || tee_rename(part.c_str(), path.c_str()) != 0) {
    tee_console_printf("Seed file %s not written (error %d)\n", path.c_str(), tee_get_last_error());
    tee_delete_file(part.c_str());
    return -1;
  }
  return 0;
}
