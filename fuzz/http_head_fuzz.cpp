// Feeds arbitrary bytes to the HTTP head parser as a connection's input
// arrives: the first byte picks a chunk size (1 to 256), the rest is the
// stream, added to the input buffer one chunk at a time with the parser run
// after every chunk, as the HTTP socket does. A parsed head's body
// (Content-Length bytes) is drained before the next head. The same stream
// given in one piece must yield the same heads: chunking never changes what
// is parsed. Every head stays within the length limit and only what the
// parser reports is consumed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/http_head.h"
#include "base/ring_buffer.h"

namespace {

struct Seen {
  int kind;
  uint32_t contentLength;
  bool close;
  std::string firstLine;
  size_t headerCount;
  bool operator==(const Seen&) const = default;
};

// Runs the stream through the parser in chunks of `chunk` bytes. Returns the
// heads in order; *refused is set when the parser refused the stream.
std::vector<Seen> Run(const uint8_t* data, size_t size, size_t chunk, bool* refused) {
  std::vector<Seen> heads;
  RingBuffer in;
  HttpHead head;
  uint64_t bodyLeft = 0;
  *refused = false;
  for (size_t at = 0; at < size && !*refused;) {
    const size_t n = size - at < chunk ? size - at : chunk;
    if (in.Add(data + at, n) != 0) __builtin_trap();
    at += n;
    for (;;) {
      if (bodyLeft > 0) {
        const uint64_t take = bodyLeft < in.Length() ? bodyLeft : in.Length();
        in.Drain(static_cast<size_t>(take));
        bodyLeft -= take;
        if (bodyLeft > 0) break;
      }
      const uint32_t before = in.Length();
      head.Reset();
      std::string first;
      const int rc = ParseHttpHead(in, head, &first, false);
      if (rc == 0) {
        if (in.Length() != before || head.parsed) __builtin_trap();
        break;
      }
      if (rc < 0) {
        if (in.Length() != before || head.parsed) __builtin_trap();
        *refused = true;
        break;
      }
      if (rc != 1 || !head.parsed) __builtin_trap();
      const uint32_t used = before - in.Length();
      if (used == 0 || used > kMaxHttpHead || first.size() >= used) __builtin_trap();
      if (head.contentLength > kMaxHttpContentLength) __builtin_trap();
      if (head.kind != kHttpRequest && head.kind != kHttpResponse) __builtin_trap();
      heads.push_back({head.kind, head.contentLength, head.closeAfterSend, first,
                       head.headers.size()});
      bodyLeft = head.contentLength;
    }
  }
  return heads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  bool refusedChunked = false;
  bool refusedWhole = false;
  const std::vector<Seen> chunked = Run(data + 1, size - 1, chunk, &refusedChunked);
  const std::vector<Seen> whole = Run(data + 1, size - 1, size, &refusedWhole);
  if (chunked != whole || refusedChunked != refusedWhole) __builtin_trap();
  return 0;
}
