// Console prints: hidden unless someone holds them shown, and then written
// to standard output or to a sink.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/system_log.h"
#include "runtime/tee_console.h"

namespace {

// The test program holds the console shown for its whole run; these tests
// start from a hidden console and give the hold back at the end.
class ConsolePrint : public ::testing::Test {
 protected:
  void SetUp() override {
    tee_console_output_release();
    ASSERT_FALSE(tee_console_output_on()) << "MIVORO_CONSOLE=1 in the environment?";
  }
  void TearDown() override {
    tee_console_set_sink(nullptr, nullptr);
    while (tee_console_output_on()) tee_console_output_release();
    tee_console_output_hold();
  }
};

struct Captured {
  std::vector<std::pair<std::string, int>> pieces;
  static void Take(void* context, const char* text, size_t length, int to_error) {
    static_cast<Captured*>(context)->pieces.emplace_back(std::string(text, length), to_error);
  }
};

int g_evaluated = 0;
int Evaluated() { return ++g_evaluated; }

TEST_F(ConsolePrint, HiddenPrintsEvaluateNothingAndWriteNothing) {
  g_evaluated = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tee_console_printf("out %d\n", Evaluated()), 0);
  EXPECT_EQ(tee_console_eprintf("err %d\n", Evaluated()), 0);
  EXPECT_EQ(ColorPrintf(1, "red %d\n", 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(g_evaluated, 0);  // the arguments were never computed
}

TEST_F(ConsolePrint, ShownWhileAnyHolderHoldsAndTheTextIsKeptAsIs) {
  tee_console_output_hold();  // e.g. the debug console
  tee_console_output_hold();  // e.g. the shell loop
  tee_console_output_release();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tee_console_printf("RegACK: From:%s:%u ", "127.0.0.1", 7000u), 28);
  tee_console_printf("MajorVer:%d\n", 2);
  tee_console_eprintf("%s: No such command.\n", "xyz");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "xyz: No such command.\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "RegACK: From:127.0.0.1:7000 MajorVer:2\n");

  tee_console_output_release();
  EXPECT_FALSE(tee_console_output_on());
  // A release without a hold does not take the count below zero: the next
  // hold shows the prints again.
  tee_console_output_release();
  tee_console_output_hold();
  EXPECT_TRUE(tee_console_output_on());
}

TEST_F(ConsolePrint, ASinkTakesTheShownTextInsteadOfTheStreams) {
  Captured sink;
  tee_console_set_sink(&Captured::Take, &sink);
  tee_console_printf("hidden %d\n", 1);
  EXPECT_TRUE(sink.pieces.empty());  // a sink does not show the prints

  tee_console_output_hold();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  tee_console_printf("line %d\n", 1);
  tee_console_eprintf("error %s\n", "two");
  ColorPrintf(2, "green %d\n", 3);
  tee_console_printf("%s", "");  // nothing to hand over
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::vector<std::pair<std::string, int>> want = {
      {"line 1\n", 0}, {"error two\n", 1}, {"green 3\n", 0}};
  EXPECT_EQ(sink.pieces, want);

  tee_console_set_sink(nullptr, nullptr);
  testing::internal::CaptureStdout();
  tee_console_printf("back %d\n", 4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "back 4\n");
  EXPECT_EQ(sink.pieces.size(), 3u);
}

}  // namespace
