// PPParseUrl: the name and size fields of an "MVR://name&size&..." URL.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mivoro/mivoro.h"
#include "runtime/tee_console.h"

namespace {
// Longest name accepted; a longer one makes PPParseUrl return -1.
constexpr size_t kMaxNameLength = 255;
// Only the first 15 characters of the size field are kept; the rest are dropped.
constexpr size_t kSizeDigits = 15;

// ASCII-only case folding. A text shorter than the prefix fails on its terminator, so nothing past
// it is read.
bool HasPrefixIgnoringCase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(*text) != lower(*prefix)) return false;
  }
  return true;
}
}  // namespace

int32_t MIVORO_CALL PPParseUrl(const char* url, char* name,
                                                        int32_t name_size, uint64_t* size) {
  if (!url) return -1;
  tee_console_printf("PPParseUrl :%s\n", url);
  if (!HasPrefixIgnoringCase(url, "MVR://")) return -1;
  const char* name_begin = url + 6;
  const char* amp1 = std::strchr(name_begin, '&');
  if (!amp1) return -1;
  size_t name_len = static_cast<size_t>(amp1 - name_begin);
  if (name_len > kMaxNameLength) return -1;
  const char* amp2 = std::strchr(amp1 + 1, '&');
  if (!amp2) return -1;

  char size_text[kSizeDigits + 1] = {};
  size_t size_len = static_cast<size_t>(amp2 - (amp1 + 1));
  std::memcpy(size_text, amp1 + 1, size_len < kSizeDigits ? size_len : kSizeDigits);
  char name_text[kMaxNameLength + 1] = {};
  std::memcpy(name_text, name_begin, name_len);
  tee_console_printf("File Name:%s File len %s \n", name_text, size_text);

  if (name) {
    // On a too-small buffer it returns -1 before *size is written.
    if (name_size < 0 || name_len >= static_cast<size_t>(name_size)) return -1;
    std::memcpy(name, name_text, name_len + 1);
  }
  // A size field with no leading digits gives 0.
  if (size) *size = static_cast<uint64_t>(std::strtoll(size_text, nullptr, 10));
  return 0;
}
