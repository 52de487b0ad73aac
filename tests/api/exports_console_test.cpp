// Who shows the library's console prints: the debug console while open, the
// shell while it runs and the host through mivoro_console_show; where they
// go: standard output, or the host's sink.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "api/console_support.h"
#include "mivoro/mivoro.h"
#include "mivoro/mivoro_console.h"
#include "runtime/tee_console.h"

namespace {

using test_support::PipedStdin;
using test_support::WaitFor;

// The test program shows the prints for its whole run; these tests start
// from hidden prints and give that hold back at the end.
class ConsoleShown : public ::testing::Test {
 protected:
  void SetUp() override {
    tee_console_output_release();
    ASSERT_EQ(mivoro_console_shown(), 0) << "MIVORO_CONSOLE=1 in the environment?";
  }
  void TearDown() override {
    mivoro_set_console_sink(nullptr, nullptr);
    mivoro_console_show(0);
    tee_console_output_hold();
  }
};

struct Collected {
  std::mutex lock;
  std::string out;
  std::string err;
  static void MIVORO_CALL Take(void* context, const char* text, size_t length, int32_t to_error) {
    auto* self = static_cast<Collected*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    (to_error ? self->err : self->out).append(text, length);
  }
  std::string Out() {
    std::lock_guard<std::mutex> guard(lock);
    return out;
  }
};

TEST_F(ConsoleShown, TheHostsHoldIsOneHoldHoweverOftenItAsks) {
  EXPECT_EQ(mivoro_console_show(1), 0);
  EXPECT_EQ(mivoro_console_show(1), 1);
  EXPECT_EQ(mivoro_console_shown(), 1);
  EXPECT_EQ(mivoro_console_show(0), 1);  // one release undoes both asks
  EXPECT_EQ(mivoro_console_shown(), 0);
  EXPECT_EQ(mivoro_console_show(0), 0);
  EXPECT_EQ(mivoro_console_shown(), 0);
}

TEST_F(ConsoleShown, TheDebugConsoleShowsThePrintsWhileOpenAndTheSinkTakesThem) {
  PipedStdin input;
  Collected sink;
  mivoro_set_console_sink(&Collected::Take, &sink);
  testing::internal::CaptureStdout();
  P2PSetSpeedLimit(0, 0);  // prints its trace line, hidden now
  EXPECT_NE(P2POpenDbg(), 0);
  EXPECT_EQ(mivoro_console_shown(), 1);
  // The host's hold and the console's are separate: the host letting go
  // leaves the console's prints shown.
  mivoro_console_show(1);
  mivoro_console_show(0);
  EXPECT_EQ(mivoro_console_shown(), 1);
  EXPECT_TRUE(WaitFor([&] { return sink.Out().find("->") != std::string::npos; }));
  EXPECT_NE(P2PCloseDbg(), 0);
  EXPECT_EQ(mivoro_console_shown(), 0);
  P2PSetSpeedLimit(0, 0);
  input.CloseInput();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // all of it went to the sink
  const std::string out = sink.Out();
  // Printed while the console was closed: before it opened, after it closed.
  EXPECT_EQ(out.find("P2PSetSpeedLimit"), std::string::npos) << out;
  EXPECT_EQ(out.find("P2POpenDbg"), std::string::npos) << out;
  // Printed while it was open: the prompt and the close's own trace line.
  EXPECT_EQ(out.rfind("->", 0), 0u) << out;
  EXPECT_NE(out.find("P2PCloseDbg---->\n"), std::string::npos) << out;
}

TEST_F(ConsoleShown, TheShellShowsThePrintsWhileItRuns) {
  PipedStdin input;
  testing::internal::CaptureStdout();
  std::thread shell([] { P2PBeginShell(); });
  EXPECT_TRUE(WaitFor([] { return mivoro_console_shown() == 1; }));
  input.Type("help exit\n");
  input.Type("exit yes\n");
  shell.join();
  EXPECT_EQ(mivoro_console_shown(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("P2PBeginShell---->\n->"), std::string::npos) << out;
  EXPECT_NE(out.find("Will exit Programm!!"), std::string::npos) << out;
}

}  // namespace
