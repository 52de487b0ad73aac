/*
 * Parses an HTTP head from the front of a connection's input buffer without trusting it. It finds
 * the blank line, limits the head's size and accepts only GET requests and HTTP responses. Header
 * lines are split into a map and Content-Length is checked. Only a fully parsed head is drained,
 * so a result of 0 or -1 leaves the buffer as it was.
 */
#include "net/http_head.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/ring_buffer.h"
#include "runtime/tee_console.h"

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

// ASCII-only case fold; every other byte compares as it is.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive substring search, so a word matches when it appears anywhere inside the name or
// value.
bool ContainsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && Lower(text[i + k]) == Lower(word[k])) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

// A plain decimal number within the limit; false for anything else.
bool ParseLength(std::string_view text, uint32_t* out) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // The limit is checked after each digit, so v never nears the uint64 range; after trailing
    // spaces and tabs are trimmed, "1024 " gives 1024 and "12a" fails.
    if (v > kMaxHttpContentLength) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// Prints a hostile buffer without its control bytes.
void PrintRaw(std::string_view bytes) {
  std::string clean;
  clean.reserve(bytes.size());
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes outside printable ASCII, other than CR and LF, print as '.'.
    clean.push_back((u >= 0x20 && u < 0x7F) || c == '\r' || c == '\n' ? c : '.');
  }
  tee_console_printf("%s", clean.c_str());
}

}  // namespace

void HttpHead::Reset() {
  parsed = false;
  kind = kHttpNone;
  contentLength = 0;
  headers.clear();
  closeAfterSend = false;
}

int ParseHttpHead(RingBuffer& in, HttpHead& head, std::string* firstLine, bool debug) {
  const std::string_view data(reinterpret_cast<const char*>(in.Data()), in.Length());
  const size_t end = data.find(kBlankLine);
  if (end == std::string_view::npos) {
    tee_console_printf("not found HTTP head!\n");
    // A head that long is never accepted; waiting longer cannot help.
    return data.size() > kMaxHttpHead ? -1 : 0;
  }
  // headLen includes the blank line: a blank line found at offset 100 gives 104, which is the
  // amount drained on success.
  const size_t headLen = end + kBlankLine.size();
  if (headLen > kMaxHttpHead) {
    tee_console_printf("HTTP head of %zu bytes refused\n", headLen);
    return -1;
  }
  const std::string_view text = data.substr(0, headLen);
  if (debug) {
    tee_console_printf("HTTP<<<<\n");
    PrintRaw(text);
  }
  int kind;
  // Only the first three or four bytes decide the kind; any request method other than GET is
  // refused.
  if (text.substr(0, 3) == "GET") {
    kind = kHttpRequest;
  } else if (text.substr(0, 4) == "HTTP") {
    kind = kHttpResponse;
  } else {
    tee_console_printf("NOT GET or HTTP RESPONS\n------------------------------------\n");
    PrintRaw(text);
    tee_console_printf("\n------------------------------------\n");
    return -1;
  }

  // Lines end with CRLF; the head ends with the empty line at `end`.
  std::map<std::string, std::string> headers;
  uint32_t contentLength = 0;
  bool close = false;
  std::string first;
  size_t pos = 0;
  bool isFirst = true;
  // The loop ends once pos steps past the last header's CRLF at end, so the blank line itself is
  // never read as a header.
  while (pos < end + 2) {
    const size_t eol = text.find("\r\n", pos);
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 2;
    if (isFirst) {
      first.assign(line);
      isFirst = false;
      continue;
    }
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return -1;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (ContainsNoCase(name, "Content-Length")) {
      if (!ParseLength(value, &contentLength)) {
        tee_console_printf("HTTP Content-Length refused: %.*s\n", static_cast<int>(std::min<size_t>(value.size(), 40)),
                    value.data());
        return -1;
      }
    }
    if (ContainsNoCase(value, "close")) close = true;
    // A repeated header name keeps its last value.
    headers[std::string(name)] = std::string(value);
  }

  // The caller's head is written only after every line has passed, so a refused head leaves it as
  // reset.
  head.parsed = true;
  head.kind = kind;
  head.contentLength = contentLength;
  head.headers = std::move(headers);
  if (close) head.closeAfterSend = true;
  if (firstLine) *firstLine = std::move(first);
  in.Drain(headLen);
  return 1;
}
