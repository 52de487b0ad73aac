/*
 * Checks SHA-1 digests of the empty string, "abc" and a million 'a' bytes, computed both in one
 * call and fed incrementally.
 */
#include "runtime/tee_sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Sha1Case {
  std::string input;
  const char* hex;
};

TEST(TeeSha1, KnownDigestsOneShotAndIncremental) {
  const Sha1Case cases[] = {
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  for (const auto& c : cases) {
    uint8_t d[TEE_SHA1_LEN];
    tee_sha1(c.input.data(), c.input.size(), d);
    EXPECT_EQ(tee_sha1_hex(d), c.hex);
    TeeSha1 inc;
    // 4097-byte chunks never line up with the hash's 64-byte blocks, so partial blocks carry over
    // between updates; a million bytes makes 244 full chunks and a last one of 332.
    for (size_t i = 0; i < c.input.size(); i += 4097) {
      inc.Update(c.input.data() + i, std::min<size_t>(4097, c.input.size() - i));
    }
    inc.Final(d);
    EXPECT_EQ(tee_sha1_hex(d), c.hex);
  }
}

}  // namespace
