// GBK <-> UTF-8 through iconv. One converter per thread and direction is kept
// open: the sync progress path converts a name for every copied file.
#include "runtime/tee_codepage.h"

#include <cerrno>
#include <iconv.h>

namespace {

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // `step` tells how many input bytes to drop on an invalid sequence.
  std::string Convert(std::string_view in, size_t (*step)(std::string_view rest)) {
    std::string out;
    if (!ok()) return Fallback(in);
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset shift state
    out.resize(in.size() * 2 + 16);
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    size_t used = 0;
    while (src_left > 0) {
      char* dst = out.data() + used;
      size_t dst_left = out.size() - used;
      size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
      used = out.size() - dst_left;
      if (r != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      // EILSEQ or EINVAL (truncated sequence at the end): write '?', skip it.
      if (used == out.size()) out.resize(out.size() * 2);
      out[used++] = '?';
      size_t n = step(std::string_view(src, src_left));
      src += n;
      src_left -= n;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(used);
    return out;
  }

 private:
  // Without a converter only ASCII passes.
  static std::string Fallback(std::string_view in) {
    std::string out(in);
    for (char& c : out)
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return out;
  }

  iconv_t cd_;
};

// Length of the UTF-8 sequence that starts `rest` (1 when it is invalid).
size_t Utf8Step(std::string_view rest) {
  if (rest.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(rest[0]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (n > rest.size()) return 1;
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80) return 1;
  return n;
}

// GBK: a lead byte 0x81-0xFE takes one trail byte; anything else is one byte.
size_t GbkStep(std::string_view rest) {
  if (rest.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(rest[0]);
  return (c >= 0x81 && c <= 0xFE && rest.size() >= 2) ? 2 : 1;
}

}  // namespace

std::string tee_utf8_to_gbk(std::string_view utf8) {
  thread_local Converter conv("GBK", "UTF-8");
  return conv.Convert(utf8, Utf8Step);
}

std::string tee_gbk_to_utf8(std::string_view gbk) {
  thread_local Converter conv("UTF-8", "GBK");
  return conv.Convert(gbk, GbkStep);
}
