#include "sync/sync_path.h"

#include <cstring>
#include <string>

#include "runtime/tee_codepage.h"
#include "sync/dir_compare.h"

namespace {

// Length of the longest prefix of a GBK text within `limit` bytes that does
// not end inside a double-byte character.
size_t GbkPrefix(const std::string& gbk, size_t limit) {
  size_t i = 0;
  while (i < gbk.size()) {
    unsigned char c = static_cast<unsigned char>(gbk[i]);
    size_t n = (c >= 0x81 && c <= 0xFE && i + 1 < gbk.size()) ? 2 : 1;
    if (i + n > limit) break;
    i += n;
  }
  return i;
}

}  // namespace

int32_t SyncPath(const char* src, const char* dst, int32_t mode, uint32_t rate,
                 uint32_t user_data, uint64_t min_free, char* error_text, int32_t error_size,
                 MivoroSyncPathProgress progress) {
  std::string text;
  bool ok = false;
  try {
    TCompareParams params;
    params.source_root = src ? src : "";
    params.destination_root = dst ? dst : "";
    params.mode = mode;
    params.rate_limit = rate;
    params.user_data = user_data;
    params.min_free = min_free;
    params.progress = progress;
    TCompare compare(params);
    ok = compare.Run(&text);
  } catch (...) {
    // Run catches everything itself; this covers building the object.
    text = "目录同步异常:,未知异常!";
  }
  if (!ok && error_text && error_size > 0 && !text.empty()) {
    const std::string host = tee_utf8_to_gbk(text);
    size_t n = GbkPrefix(host, static_cast<size_t>(error_size) - 1);
    std::memcpy(error_text, host.data(), n);
    error_text[n] = '\0';
  }
  return ok ? 0 : 1;
}
