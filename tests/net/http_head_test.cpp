// The HTTP head parser: complete heads, heads split at every byte, the
// length limit, header handling, and hostile input.
#include "net/http_head.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/ring_buffer.h"

namespace {

// rc follows ParseHttpHead: 1 for a whole head, 0 while the blank line has not arrived, −1 for a
// refused head.
struct ParseResult {
  int rc;
  HttpHead head;
  std::string firstLine;
  uint32_t left;  // bytes still buffered
};

// Puts the whole text into the buffer as one read and calls the parser once, recording how many
// bytes it left buffered.
ParseResult ParseAll(const std::string& text) {
  RingBuffer in;
  EXPECT_EQ(in.Add(text.data(), text.size()), 0);
  ParseResult r{};
  r.rc = ParseHttpHead(in, r.head, &r.firstLine, false);
  r.left = in.Length();
  return r;
}

// A whole response head followed by the 5-byte body "hello", matching its Content-Length, so a
// parse should consume the head and leave exactly 5 bytes.
const std::string kResponse =
    "HTTP/1.1 200 OK\r\nServer: ns\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

TEST(HttpHead, ResponseHeadIsParsedAndDrained) {
  const auto r = ParseAll(kResponse);
  ASSERT_EQ(r.rc, 1);
  EXPECT_TRUE(r.head.parsed);
  EXPECT_EQ(r.head.kind, kHttpResponse);
  EXPECT_EQ(r.firstLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.head.contentLength, 5u);
  EXPECT_TRUE(r.head.closeAfterSend);
  EXPECT_EQ(r.head.headers.at("Server"), "ns");
  EXPECT_EQ(r.head.headers.at("Connection"), "close");
  EXPECT_EQ(r.left, 5u);  // the body stays
}

TEST(HttpHead, HeaderCases) {
  struct Case {
    const char* name;
    std::string text;
    int rc;
    int kind;
    uint32_t contentLength;
    bool close;
  };
  const Case cases[] = {
      {"request", "GET /seed/1-AB HTTP/1.1\r\nHost: x\r\n\r\n", 1, kHttpRequest, 0, false},
      {"no content length", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", 1, kHttpResponse, 0, false},
      {"keep-alive is not close", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", 1, kHttpResponse, 0, false},
      {"lower-case names", "HTTP/1.1 200 OK\r\ncontent-length: 12\r\nconnection: Close\r\n\r\n", 1, kHttpResponse,
       12, true},
      {"value spaces skipped", "HTTP/1.1 200 OK\r\nContent-Length:    7\r\n\r\n", 1, kHttpResponse, 7, false},
      {"status line only", "HTTP/1.0 404 Not Found\r\n\r\n", 1, kHttpResponse, 0, false},
      {"not http", "POST / HTTP/1.1\r\n\r\n", -1, 0, 0, false},
      {"line without colon", "HTTP/1.1 200 OK\r\nBroken line\r\n\r\n", -1, 0, 0, false},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", -1, 0, 0, false},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", -1, 0, 0, false},
      {"length too large", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", -1, 0, 0, false},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", -1, 0, 0, false},
      {"incomplete", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", 0, 0, 0, false},
      {"blank line first", "\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", -1, 0, 0, false},
  };
  for (const Case& c : cases) {
    const auto r = ParseAll(c.text);
    EXPECT_EQ(r.rc, c.rc) << c.name;
    // A parse that succeeds consumes the whole head; these cases have no body, so nothing may
    // remain.
    if (c.rc == 1) {
      EXPECT_EQ(r.head.kind, c.kind) << c.name;
      EXPECT_EQ(r.head.contentLength, c.contentLength) << c.name;
      EXPECT_EQ(r.head.closeAfterSend, c.close) << c.name;
      EXPECT_EQ(r.left, 0u) << c.name;
    } else {
      EXPECT_EQ(r.left, c.text.size()) << c.name << ": nothing may be consumed";
    }
  }
}

TEST(HttpHead, SplitAtEveryByteParsesOnceWhenTheBlankLineArrives) {
  // The head ends after the blank line, so its length is the offset of "\r\n\r\n" plus its 4
  // bytes.
  const size_t headLen = kResponse.find("\r\n\r\n") + 4;
  for (size_t split = 1; split < kResponse.size(); ++split) {
    RingBuffer in;
    HttpHead head;
    std::string first;
    ASSERT_EQ(in.Add(kResponse.data(), split), 0);
    const int rc1 = ParseHttpHead(in, head, &first, false);
    // The blank line has not fully arrived: the first call must wait, and the same head and
    // first-line objects are passed again after the rest arrives.
    if (split < headLen) {
      EXPECT_EQ(rc1, 0) << "split " << split;
      ASSERT_EQ(in.Add(kResponse.data() + split, kResponse.size() - split), 0);
      EXPECT_EQ(ParseHttpHead(in, head, &first, false), 1) << "split " << split;
    } else {
      // The whole head came in the first read, so it parses at once, and the bytes added afterward
      // are body only.
      EXPECT_EQ(rc1, 1) << "split " << split;
      ASSERT_EQ(in.Add(kResponse.data() + split, kResponse.size() - split), 0);
    }
    EXPECT_EQ(first, "HTTP/1.1 200 OK");
    EXPECT_EQ(head.contentLength, 5u);
    // Whatever the split, only the 5 body bytes may remain, so a head split across reads is
    // consumed exactly once.
    EXPECT_EQ(in.Length(), 5u) << "split " << split;
  }
}

TEST(HttpHead, LongHeadsAreRefusedWhateverTheReads) {
  // 600 bytes without a blank line: no head that long is accepted.
  const std::string noBlank = "HTTP/1.1 200 OK\r\nX: " + std::string(600, 'a');
  // 20 bytes of status line and "X: " plus 600 'a's with no blank line: refused once too much has
  // been buffered to still be a head within the limit.
  EXPECT_EQ(ParseAll(noBlank).rc, -1);
  // 500 bytes without one: wait for more.
  EXPECT_EQ(ParseAll(noBlank.substr(0, 500)).rc, 0);
  // A complete head longer than the limit is refused too, even in one read.
  const std::string longHead = "HTTP/1.1 200 OK\r\nX: " + std::string(600, 'a') + "\r\n\r\n";
  EXPECT_EQ(ParseAll(longHead).rc, -1);
  // Exactly at the limit: accepted.
  std::string atLimit = "HTTP/1.1 200 OK\r\nX: ";
  // The prefix is 20 bytes and "\r\n\r\n" adds 4, so padding with kMaxHttpHead − 24 'b's makes the
  // head exactly kMaxHttpHead long.
  atLimit += std::string(kMaxHttpHead - atLimit.size() - 4, 'b') + "\r\n\r\n";
  ASSERT_EQ(atLimit.size(), kMaxHttpHead);
  EXPECT_EQ(ParseAll(atLimit).rc, 1);
}

TEST(HttpHead, ResetClearsTheMessageState) {
  auto r = ParseAll(kResponse);
  ASSERT_EQ(r.rc, 1);
  // Reset lets one HttpHead be reused for the next message on a connection without carrying over
  // headers or flags.
  r.head.Reset();
  EXPECT_FALSE(r.head.parsed);
  EXPECT_EQ(r.head.kind, kHttpNone);
  EXPECT_EQ(r.head.contentLength, 0u);
  EXPECT_TRUE(r.head.headers.empty());
  EXPECT_FALSE(r.head.closeAfterSend);
}

TEST(HttpHead, HostileBytesNeverCrash) {
  // A fixed seed makes every run feed the same 3000 inputs, so a failure can be reproduced.
  std::mt19937 rng(12345);
  // The literal is split after "\xff" so the hex escape does not swallow the 'C' that follows; the
  // alphabet includes an embedded NUL and a 0xff byte.
  static const char kAlphabet[] = "GETHTP/1. :\r\n\0\xff" "Content-Length0123456789close";
  // Taking sizeof − 1 bytes drops only the literal's terminating NUL and keeps the embedded one.
  const std::string alphabet(kAlphabet, sizeof(kAlphabet) - 1);
  for (int i = 0; i < 3000; ++i) {
    std::string text = (i % 2) ? "HTTP/1.1 " : "GET ";
    // Up to 699 random bytes, so some inputs fall short of the head limit and others pass it.
    const size_t n = rng() % 700;
    for (size_t k = 0; k < n; ++k) text.push_back(alphabet[rng() % alphabet.size()]);
    // Every third input gets a blank line, so complete heads are tried as well as unfinished ones.
    if (i % 3 == 0) text += "\r\n\r\n";
    const auto r = ParseAll(text);
    EXPECT_TRUE(r.rc == -1 || r.rc == 0 || r.rc == 1);
    // Whenever the parser does not accept a head, it must leave every byte it was given in the
    // buffer.
    if (r.rc != 1) {
      EXPECT_EQ(r.left, text.size());
    }
  }
}

}  // namespace
