/*
 * Reads exactly length bytes at offset from the file at path into room, opening and closing the
 * file on each call. It returns 0 on success; an empty path, failed open, read error or short read
 * is logged and returns -1.
 */
#include "content/block_file_read.h"

#include "runtime/system_log.h"
#include "runtime/tee_file.h"

namespace {
constexpr const char* kTag = "FILESYSTEM";
}

int ReadBlockFromFile(const std::string& path, uint64_t offset, uint8_t* room, uint32_t length) {
  tee_file_t fd = path.empty() ? TEE_INVALID_FILE : tee_file_open(path.c_str());
  if (fd == TEE_INVALID_FILE) {
    SYSLOG(LOG_ERR, kTag, "tee_file_open[%s] Error[code=%u]\n", path.c_str(),
           static_cast<unsigned>(tee_get_last_error()));
    return -1;
  }
  int32_t got = tee_read_file_offset(fd, offset, room, length);
  // Taken before the close, so the logged code is the one the read left.
  int err = tee_get_last_error();
  tee_close_file(fd);
  if (got < 0 || static_cast<uint32_t>(got) != length) {
    SYSLOG(LOG_ERR, kTag, "tee_read_file_offset[%s] Error Want:%u But:%d. errno:%d\n",
           path.c_str(), length, got, err);
    return -1;
  }
  return 0;
}
