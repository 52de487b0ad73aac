/*
 * Checks RingBuffer in memory: a growable byte buffer whose valid bytes start Misalign() bytes
 * into its storage and are consumed from the front by Drain, Read, Get and Readline. Capacity
 * starts at 0, becomes 256 on the first append and doubles; drained front room is reused before
 * growing, and borrowed memory is copied rather than written. Views made by assign_part or by
 * assignment hold a reference to their parent and freeze it, and a frozen parent refuses or
 * ignores every change until the last view goes. Typed records carry length prefixes and are
 * refused whole when incomplete or oversized, and SHA-1 covers only the valid bytes.
 */
#include "base/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string Text(const RingBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

void AddText(RingBuffer& b, const std::string& s) { ASSERT_EQ(0, b.Add(s.data(), s.size())); }

// ---- growth policy ---------------------------------------------------------------

TEST(RingBufferGrowth, StartsAt256AndDoubles) {
  RingBuffer b;
  EXPECT_EQ(0u, b.Capacity());
  uint8_t one = 1;
  ASSERT_EQ(0, b.Add(&one, 1));
  // The first append allocates 256 bytes; 301 bytes then need 512, and 3301 bytes double 512 to
  // 1024, 2048 and finally 4096.
  EXPECT_EQ(256u, b.Capacity());
  std::vector<uint8_t> more(300, 7);
  ASSERT_EQ(0, b.Add(more.data(), more.size()));
  EXPECT_EQ(512u, b.Capacity());
  EXPECT_EQ(301u, b.Length());
  std::vector<uint8_t> big(3000, 9);
  ASSERT_EQ(0, b.Add(big.data(), big.size()));
  EXPECT_EQ(4096u, b.Capacity());
  // The first, second and last bytes show that earlier data survives each reallocation in order.
  EXPECT_EQ(1, b.Data()[0]);
  EXPECT_EQ(7, b.Data()[1]);
  EXPECT_EQ(9, b.Data()[b.Length() - 1]);
}

TEST(RingBufferGrowth, ReusesDrainedFrontBeforeGrowing) {
  RingBuffer b;
  std::string first(250, 'a');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
  AddText(b, first);
  ASSERT_EQ(256u, b.Capacity());
  b.Drain(200);
  EXPECT_EQ(200u, b.Misalign());
  // After draining 200 bytes, 50 remain and only 6 bytes are free at the tail; 50 + 150 = 200 fits
  // in 256, so the bytes move to the front and Misalign drops to 0.
  AddText(b, std::string(150, 'z'));
  EXPECT_EQ(256u, b.Capacity()) << "front room must be reused, not grown";
  EXPECT_EQ(0u, b.Misalign());
  EXPECT_EQ(first.substr(200) + std::string(150, 'z'), Text(b));
}

TEST(RingBufferGrowth, GrowsWhenFrontRoomIsTooSmall) {
  RingBuffer b;
  AddText(b, std::string(250, 'a'));
  b.Drain(10);
  // 240 bytes remain, with 10 free at the front and 6 at the tail; 16 < 20, so capacity doubles to
  // 512.
  AddText(b, std::string(20, 'b'));  // 10 bytes of front room < 20
  EXPECT_EQ(512u, b.Capacity());
  EXPECT_EQ(260u, b.Length());
  EXPECT_EQ(std::string(240, 'a') + std::string(20, 'b'), Text(b));
}

TEST(RingBufferGrowth, DrainAllReturnsToStart) {
  RingBuffer b;
  AddText(b, "hello");
  // Draining more than the length empties the buffer and resets Misalign, so the next append
  // starts at the front.
  b.Drain(100);
  EXPECT_EQ(0u, b.Length());
  EXPECT_EQ(0u, b.Misalign());
  AddText(b, "x");
  EXPECT_EQ("x", Text(b));
}

TEST(RingBufferGrowth, RefusesImpossibleSizes) {
  RingBuffer b;
  AddText(b, "keep");
  uint8_t byte = 0;
  // Each oversized count, and the null source, is refused before anything changes, so "keep" must
  // stay intact.
  EXPECT_EQ(-1, b.Add(&byte, static_cast<size_t>(-1)));  // a negative count
  EXPECT_EQ(-1, b.Add(&byte, size_t{RingBuffer::kMaxCapacity} + 1));
  EXPECT_EQ(-1, b.Expand(static_cast<size_t>(-5)));
  EXPECT_EQ(nullptr, b.Reserve(static_cast<size_t>(-1)));
  EXPECT_EQ(-1, b.Add(nullptr, 3));
  EXPECT_EQ("keep", Text(b));
}

TEST(RingBufferGrowth, AppendingOwnBytesSurvivesReallocation) {
  RingBuffer b;
  AddText(b, std::string(200, 'q'));
  // The source points into the buffer itself, and 400 bytes exceed 256, so the bytes must be
  // copied correctly although their storage is replaced.
  ASSERT_EQ(0, b.Add(b.Data(), b.Length()));  // forces growth 256 -> 512
  EXPECT_EQ(std::string(400, 'q'), Text(b));
  b += b;  // same through operator+=
  EXPECT_EQ(std::string(800, 'q'), Text(b));
}

TEST(RingBufferGrowth, BorrowedMemoryIsCopiedBeforeGrowing) {
  char outside[4] = {'a', 'b', 'c', 'd'};
  RingBuffer b(outside, 4, false);
  EXPECT_FALSE(b.OwnsMemory());
  b.Drain(2);
  // Two bytes of front room would suffice, yet the buffer copies into memory of its own rather
  // than writing into the borrowed array.
  AddText(b, "XY");
  EXPECT_TRUE(b.OwnsMemory());
  EXPECT_EQ("cdXY", Text(b));
  EXPECT_EQ(0, std::memcmp(outside, "abcd", 4)) << "borrowed memory must not be written";
}

TEST(RingBufferGrowth, ResetAndAlign) {
  RingBuffer b;
  AddText(b, "0123456789");
  b.Drain(4);
  // Align moves the 6 valid bytes to the start; Reset then empties the buffer but keeps its
  // 256-byte storage.
  b.Align();
  EXPECT_EQ(0u, b.Misalign());
  EXPECT_EQ("456789", Text(b));
  b.Reset();
  EXPECT_EQ(0u, b.Length());
  EXPECT_EQ(256u, b.Capacity());
}

// ---- formatted and typed appends -------------------------------------------------

TEST(RingBufferAppend, PrintfShortAndLong) {
  RingBuffer b;
  EXPECT_EQ(5, b.AddPrintf("%s-%d", "ab", 42));
  std::string longer(5000, 'L');
  // AddPrintf returns the characters appended; 5000 checks output much larger than the short case.
  EXPECT_EQ(5000, b.AddPrintf("%s", longer.c_str()));
  EXPECT_EQ("ab-42" + longer, Text(b));
  // An empty result appends nothing and returns 0, and no terminating zero is kept, so the length
  // stays 5 + 5000.
  EXPECT_EQ(0, b.AddPrintf("%s", ""));
  EXPECT_EQ(5005u, b.Length()) << "no terminating zero is appended";
}

TEST(RingBufferAppend, ByteOrders) {
  RingBuffer b;
  ASSERT_EQ(0, b.PutU16(0x0102));
  ASSERT_EQ(0, b.PutU32(0x03040506));
  ASSERT_EQ(0, b.PutU64(0x0708090A0B0C0D0Eull));
  ASSERT_EQ(0, b.PutU8(0x0F));
  // The Put calls write big-endian, so each value's bytes appear most significant first, giving 1
  // through 15 in order.
  const uint8_t expect[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ASSERT_EQ(sizeof expect, b.Length());
  EXPECT_EQ(0, std::memcmp(expect, b.Data(), sizeof expect));

  RingBuffer h;
  ASSERT_EQ(0, h.AddU8(0xAB));
  ASSERT_EQ(0, h.AddU16(0x1234));
  ASSERT_EQ(0, h.AddU32(0xDEADBEEF));
  ASSERT_EQ(0, h.AddU64(0x1122334455667788ull));
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  // Each Get returns the bytes it consumed and reads back what the matching Add wrote.
  EXPECT_EQ(1, h.GetU8(&u8));
  EXPECT_EQ(2, h.GetU16(&u16));
  EXPECT_EQ(4, h.GetU32(&u32));
  EXPECT_EQ(8, h.GetU64(&u64));
  EXPECT_EQ(0xAB, u8);
  EXPECT_EQ(0x1234, u16);
  EXPECT_EQ(0xDEADBEEFu, u32);
  EXPECT_EQ(0x1122334455667788ull, u64);
}

TEST(RingBufferAppend, StringsRoundTripAndRefuseOversize) {
  RingBuffer b;
  ASSERT_EQ(0, b.PutString("net"));
  // PutString writes a two-byte big-endian length, 0 then 3, before the text.
  EXPECT_EQ(std::string("\0\3net", 5), Text(b));
  b.Reset();

  ASSERT_EQ(0, b.AddString("hello"));
  ASSERT_EQ(0, b.AddShortText("short"));
  ASSERT_EQ(0, b.AddShortText(nullptr));
  std::string s;
  // 7 is 2 length bytes plus "hello", and 6 below is 1 length byte plus "short"; the null short
  // text leaves no record, since the buffer is empty after both reads.
  EXPECT_EQ(7, b.GetString(&s));
  EXPECT_EQ("hello", s);
  EXPECT_EQ(6, b.GetShortText(&s));
  EXPECT_EQ("short", s);
  EXPECT_EQ(0u, b.Length());

  // Strings longer than 65535 bytes cannot fit a two-byte length, and 256 cannot fit a short
  // text's one-byte length.
  EXPECT_EQ(-1, b.PutString(std::string(70000, 'x')));
  EXPECT_EQ(-1, b.AddString(std::string(70000, 'x')));
  EXPECT_EQ(-1, b.AddShortText(std::string(256, 'x').c_str()));
  EXPECT_EQ(0u, b.Length()) << "a refused record leaves nothing behind";
}

TEST(RingBufferRead, ShortRecordsAreRefusedWithoutConsuming) {
  RingBuffer b;
  ASSERT_EQ(0, b.AddU16(10));  // says 10 bytes follow
  AddText(b, "abc");
  std::string s;
  // The record claims 10 bytes but only 3 follow, and the u64 needs 8 of the 5 present, so both
  // reads leave all 5 bytes unread.
  EXPECT_EQ(-1, b.GetString(&s));
  EXPECT_EQ(5u, b.Length());
  uint64_t v = 0;
  EXPECT_EQ(-1, b.GetU64(&v));
  EXPECT_EQ(5u, b.Length());

  RingBuffer t;
  ASSERT_EQ(0, t.AddU8(200));
  AddText(t, "xy");
  EXPECT_EQ(-1, t.GetShortText(&s));
  EXPECT_EQ(3u, t.Length());

  char out[16] = {};
  // Read copies the smaller of the buffered length and the request and drains it, so a second Read
  // returns 0.
  EXPECT_EQ(3, t.Read(out, sizeof out)) << "Read copies only what is there";
  EXPECT_EQ(0, t.Read(out, sizeof out));
}

TEST(RingBufferRead, Search) {
  RingBuffer b;
  AddText(b, "GET / HTTP/1.0\r\n\r\nbody");
  b.Drain(4);
  const uint8_t* at = b.Search("\r\n\r\n", 4);
  ASSERT_NE(nullptr, at);
  // Drain removed "GET ", so the blank-line marker starts 10 bytes into the valid data, after "/
  // HTTP/1.0".
  EXPECT_EQ(10, at - b.Data());
  EXPECT_EQ(nullptr, b.Search("zz", 2));
  EXPECT_EQ(nullptr, b.Search("GET", 3)) << "drained bytes are not searched";
}

// ---- Readline ------------------------------------------------------------------------

TEST(RingBufferReadline, LineEnds) {
  struct Case {
    std::string input;
    bool has_line;
    std::string line;
    std::string rest;
  };
  // A CR and LF pair in either order is one line end, while two identical end bytes make two;
  // without a line end, nothing is consumed.
  const Case cases[] = {
      {"ab\r\ncd", true, "ab", "cd"},     // CRLF is one line end
      {"ab\n\ncd", true, "ab", "\ncd"},   // LF LF is two
      {"ab\rcd", true, "ab", "cd"},       // lone CR
      {"ab\ncd", true, "ab", "cd"},       // lone LF
      {"ab\n\rcd", true, "ab", "cd"},     // LFCR is one line end
      {"ab\r\rcd", true, "ab", "\rcd"},   // CR CR is two
      {"\r\nrest", true, "", "rest"},     // empty line
      {"ab\r", true, "ab", ""},           // line end at the very end
      {"abcd", false, "", "abcd"},        // no line end: nothing consumed
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    RingBuffer b;
    if (!c.input.empty()) AddText(b, c.input);
    auto line = b.Readline();
    EXPECT_EQ(c.has_line, line.has_value());
    if (line) {
      EXPECT_EQ(c.line, *line);
    }
    EXPECT_EQ(c.rest, Text(b));
  }
}

TEST(RingBufferReadline, SeveralLinesAndEmbeddedZero) {
  RingBuffer b;
  AddText(b, std::string("one\r\ntw\0o\nthree", 15));
  EXPECT_EQ("one", b.Readline().value());
  // The zero byte stays inside the line, and "three" is only returned once a line end arrives.
  EXPECT_EQ(std::string("tw\0o", 4), b.Readline().value());
  EXPECT_FALSE(b.Readline().has_value());
  AddText(b, "\r\n");
  EXPECT_EQ("three", b.Readline().value());
  EXPECT_EQ(0u, b.Length());
}

// ---- views and freezing -------------------------------------------------------------

TEST(RingBufferView, AssignPartBoundsAndFreezing) {
  RingBuffer src;
  AddText(src, "0123456789AB");  // 12 bytes
  {
    RingBuffer view;
    // 5 + 10 > 12, an overflowing offset and an offset past the end are all refused; the failed
    // attempts leave no reference and no view behind.
    EXPECT_EQ(-1, view.assign_part(src, 5, 10));
    EXPECT_FALSE(view.IsView());
    EXPECT_EQ(-1, view.assign_part(src, static_cast<size_t>(-1), 2)) << "offset overflow";
    EXPECT_EQ(-1, view.assign_part(src, 13, 1));
    EXPECT_EQ(1, src.RefCount());

    // A successful view holds a reference to src and freezes it, so src's count rises to 2.
    ASSERT_EQ(0, view.assign_part(src, 5, 5));
    EXPECT_EQ("56789", Text(view));
    EXPECT_TRUE(view.IsView());
    EXPECT_EQ(&src, view.Parent());
    EXPECT_TRUE(src.IsFrozen());
    EXPECT_EQ(2, src.RefCount());
    EXPECT_EQ(-1, view.assign_part(view, 0, 1)) << "a view of itself";
  }
  EXPECT_FALSE(src.IsFrozen()) << "destroying the view thaws the source";
  AddText(src, "C");
  EXPECT_EQ("0123456789ABC", Text(src));
}

TEST(RingBufferView, FrozenBufferRefusesChanges) {
  RingBuffer src;
  AddText(src, "frozen data");
  RingBuffer view;
  view = src;  // a view of the whole buffer
  EXPECT_EQ("frozen data", Text(view));
  ASSERT_TRUE(src.IsFrozen());

  uint8_t byte = 1;
  EXPECT_EQ(-1, src.Add(&byte, 1));
  // Appends report -1, while Drain, Align and Reset are silently ignored, and Expand returns 0
  // without changing the 256-byte capacity.
  EXPECT_EQ(-1, src.AddPrintf("x"));
  EXPECT_EQ(-1, src.PutU32(1));
  src.Drain(3);
  src.Align();
  src.Reset();
  EXPECT_EQ(0, src.Expand(4096));
  EXPECT_EQ(256u, src.Capacity());
  char out[4];
  EXPECT_EQ(-1, src.Read(out, 4));
  EXPECT_FALSE(src.Readline().has_value());
  EXPECT_EQ(nullptr, src.Reserve(10));
  RingBuffer other;
  AddText(other, "more");
  // Appending another buffer to a frozen one is ignored, so the text is unchanged.
  src += other;
  RingBuffer third;
  AddText(third, "3");
  EXPECT_EQ(-1, src.assign_part(third, 0, 1));
  EXPECT_EQ("frozen data", Text(src)) << "nothing changed while frozen";
  EXPECT_EQ("frozen data", Text(view));
}

TEST(RingBufferView, ViewDrainsButNeverAppends) {
  RingBuffer src;
  AddText(src, "abcdef");
  RingBuffer view;
  ASSERT_EQ(0, view.assign_part(src, 1, 4));
  // A view has no room of its own, so appends fail and Tail is 0, but Read drains the view's
  // window without touching the parent.
  EXPECT_EQ(-1, view.Add("x", 1));
  EXPECT_EQ(-1, view.PutU8(1));
  EXPECT_EQ(nullptr, view.Reserve(1));
  EXPECT_EQ(0u, view.Tail());
  char two[2];
  EXPECT_EQ(2, view.Read(two, 2));
  EXPECT_EQ(0, std::memcmp(two, "bc", 2));
  EXPECT_EQ("de", Text(view));
  EXPECT_EQ("abcdef", Text(src)) << "draining a view leaves the parent alone";
}

TEST(RingBufferView, AssignOverOwnBytesAppendsInstead) {
  RingBuffer src;
  AddText(src, "tail");
  RingBuffer b;
  AddText(b, "head-");
  // Assigning into a buffer that already holds bytes appends a copy instead of becoming a view, so
  // src gains no reference.
  b = src;
  EXPECT_FALSE(b.IsView());
  EXPECT_EQ("head-tail", Text(b));
  EXPECT_EQ(1, src.RefCount());

  RingBuffer& same = b;
  b = same;  // refused, nothing changes
  EXPECT_EQ("head-tail", Text(b));
}

TEST(RingBufferView, RepointingReleasesTheOldParent) {
  auto* first = new RingBuffer;
  AddText(*first, "first");
  RingBuffer second;
  AddText(second, "second");
  RingBuffer view;
  ASSERT_EQ(0, view.assign_part(*first, 0, 5));
  first->Release();  // the view now holds the only reference
  EXPECT_EQ("first", Text(view));
  // Repointing drops the view's only reference to first, which deletes it, and takes a reference
  // to second.
  ASSERT_EQ(0, view.assign_part(second, 0, 3));  // deletes `first` (ASan checks)
  EXPECT_EQ("sec", Text(view));
  EXPECT_EQ(2, second.RefCount());
}

TEST(RingBufferView, RepointingToTheSameLastParentKeepsItAlive) {
  auto* parent = new RingBuffer;
  AddText(*parent, "parent bytes");
  RingBuffer view;
  ASSERT_EQ(0, view.assign_part(*parent, 0, 6));
  parent->Release();
  // The view holds the last reference to parent, so repointing to the same parent must keep that
  // reference; dropping it first would delete parent before the new window is taken.
  ASSERT_EQ(0, view.assign_part(*parent, 7, 5));
  EXPECT_EQ("bytes", Text(view));
}

TEST(RingBufferView, AssignBufferRules) {
  RingBuffer b;
  char* mem = static_cast<char*>(std::malloc(3));
  std::memcpy(mem, "abc", 3);
  // The test never frees mem, while other is freed after the refusal, because a buffer that
  // already holds bytes cannot take new memory.
  ASSERT_EQ(0, b.assign_buffer(mem, 3, true));
  EXPECT_EQ("abc", Text(b));
  char* other = static_cast<char*>(std::malloc(1));
  EXPECT_EQ(-1, b.assign_buffer(other, 1, true)) << "not empty";
  std::free(other);
}

// ---- digest ---------------------------------------------------------------------------

TEST(RingBufferSha1, KnownDigests) {
  RingBuffer b;
  // These are the well-known SHA-1 digests of empty input and of "abc".
  EXPECT_EQ("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", b.Sha1Hex());
  AddText(b, "xxabc");
  // After draining "xx" only "abc" is valid, so the digest matches that of "abc".
  b.Drain(2);  // only the valid bytes count
  EXPECT_EQ("A9993E364706816ABA3E25717850C26C9CD0D89D", b.Sha1Hex());
  uint8_t digest[TEE_SHA1_LEN];
  // Sha1 writes the raw digest, whose first byte is the leading A9 of the hex form; a null
  // destination is refused.
  EXPECT_EQ(0, b.Sha1(digest));
  EXPECT_EQ(0xA9, digest[0]);
  EXPECT_EQ(-1, b.Sha1(nullptr));
}

}  // namespace
