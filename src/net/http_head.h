// The head of one HTTP message on a connection, and the parser that reads
// it from the front of a connection's input buffer.
//
// The parser treats the input as hostile: a head must end with a blank
// line within kMaxHttpHead bytes, every header line needs a ":", and
// Content-Length must be a plain decimal number no larger than
// kMaxHttpContentLength. Header names are matched without regard to case.
//
// Threads: one connection's head belongs to the loop thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class RingBuffer;

// Longest head accepted, blank line included.
constexpr uint32_t kMaxHttpHead = 512;
// Largest body a head may announce (a seed file is far smaller).
constexpr uint64_t kMaxHttpContentLength = 256u * 1024u * 1024u;

enum HttpMessageKind : int { kHttpNone = 0, kHttpResponse = 100, kHttpRequest = 101 };

struct HttpHead {
  bool parsed = false;
  int kind = kHttpNone;
  uint32_t contentLength = 0;
  std::map<std::string, std::string> headers;
  bool closeAfterSend = false;  // a header value said "close"

  // Back to "waiting for a head" for the next message.
  void Reset();
};

// Parses the head at the front of `in` into `head` (which the caller has
// reset). 1: the head was complete (head.parsed set); it has been drained
// from `in`, and `firstLine` holds the request or status line. 0: no blank line yet, wait
// for more bytes (nothing consumed). -1: malformed or too long (nothing
// consumed; the connection should be closed). `debug` prints every head.
int ParseHttpHead(RingBuffer& in, HttpHead& head, std::string* firstLine, bool debug);
