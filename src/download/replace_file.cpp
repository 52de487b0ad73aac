#include "download/replace_file.h"

#include "runtime/tee_file.h"

int ReplaceFileWith(const std::string& path, const uint8_t* bytes, size_t length) {
  if (path.empty() || (!bytes && length != 0) || length > UINT32_MAX) return -1;
  const std::string part = path + ".part";
  tee_file_t fd = tee_file_open_ex(part.c_str(), TEE_O_RDWR | TEE_O_CREAT | TEE_O_TRUNC, 0);
  if (fd == TEE_INVALID_FILE) return -1;
  const uint32_t count = static_cast<uint32_t>(length);
  bool ok = count == 0 || tee_write_file_offset(fd, 0, bytes, count) == count;
  // On disk before the rename: otherwise a power cut could leave the new
  // name pointing at bytes that never arrived.
  ok = tee_file_sync(fd) == 0 && ok;
  tee_close_file(fd);
  if (!ok || tee_rename(part.c_str(), path.c_str()) != 0) {
    tee_delete_file(part.c_str());
    return -1;
  }
  return 0;
}
