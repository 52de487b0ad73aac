// Formatting into strings: texts longer than any fixed buffer, appending
// after what is there, and formats the C library refuses.
#include "runtime/tee_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int Append(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = tee_append_vformat(out, format, args);
  va_end(args);
  return n;
}

TEST(TeeFormat, FormatsWholeTextsAndAppends) {
  EXPECT_EQ(tee_format("%s-%d", "a", 7), "a-7");
  EXPECT_EQ(tee_format("%s", ""), "");
  const std::string long_text(100000, 'x');  // far beyond any stack buffer
  EXPECT_EQ(tee_format("[%s]", long_text.c_str()), "[" + long_text + "]");
  // Texts of the host's language pass through as bytes.
  EXPECT_EQ(tee_format("源目录不存在:[%s]", "/g/"), "源目录不存在:[/g/]");

  std::string out = "head:";
  EXPECT_EQ(Append(&out, "%u,%s", 12u, "tail"), 7);
  EXPECT_EQ(out, "head:12,tail");
  EXPECT_EQ(Append(&out, "%s", ""), 0);
  EXPECT_EQ(out, "head:12,tail");
  EXPECT_EQ(Append(nullptr, "%d", 1), -1);
  EXPECT_EQ(Append(&out, nullptr), -1);
  EXPECT_EQ(out, "head:12,tail");
}

}  // namespace
