// The host program's command line: every command explains itself on
// "--help" and "mivoro help CMD", and bad arguments end with status 2 and
// the usage text, never with a crash.
#include <gtest/gtest.h>

#include <string>

#include "process_support.h"

namespace {

using test_support::Quote;
using test_support::RunCapture;
using test_support::TempDir;

// The arguments are appended unquoted, so the shell splits them into words; only the log path is
// quoted, and it points into the test's own temporary directory.
std::string Mivoro(const TempDir& dir, const std::string& args) {
  return std::string(MIVORO_BIN_DIR) + "/mivoro --log " + Quote(dir.path() + "/library.log") +
         " " + args;
}

TEST(HostUsage, EveryCommandShowsItsUsageOnRequest) {
  TempDir dir;
  for (const char* command : {"demo", "node", "seed", "check", "sync-path"}) {
    SCOPED_TRACE(command);
    const std::string usage = std::string("usage: mivoro ") + command;
    // Each command is asked for its usage in three ways: "CMD --help", "CMD -h" and "help CMD".
    for (const std::string& args : {std::string(command) + " --help", std::string(command) + " -h",
                                    std::string("help ") + command}) {
      // Standard output only: the text is the answer, not an error.
      auto r = RunCapture(Mivoro(dir, args) + " 2>/dev/null");
      EXPECT_EQ(r.status, 0) << args;
      // rfind with position 0 can only match at the start, so this checks that standard output
      // begins with "usage: mivoro CMD".
      EXPECT_EQ(r.out.rfind(usage, 0), 0u) << args << "\n" << r.out;
    }
  }
  // Standard error is merged in here because the unknown-command message may be written there,
  // unlike the usage text above.
  auto r = RunCapture(Mivoro(dir, "help no-such-command") + " 2>&1");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("unknown command no-such-command"), std::string::npos) << r.out;
}

TEST(HostUsage, BadArgumentsEndWithStatusTwoAndTheUsage) {
  TempDir dir;
  struct Case {
    const char* args;
    // Matched as a substring, so "bad UDP port" alone covers the twenty-digit case without pinning
    // how the overflowing value is echoed.
    const char* says;  // part of the error line
  } cases[] = {
      {"demo abc", "bad UDP port abc"},
      {"demo 0", "bad UDP port 0"},
      {"demo 65526", "bad UDP port 65526"},
      {"demo -5", "bad UDP port -5"},
      {"demo 99999999999999999999", "bad UDP port"},
      {"demo 7000 7001", "one UDP port at most"},
      {"node --port 65526", "bad option --port 65526"},
      {"node --client-id 99999999999999999999", "bad option --client-id"},
      {"node --tracker nohost", "bad option --tracker nohost"},
      {"node --port", "missing value for --port"},
      {"seed", "missing DIR"},
      {"seed /tmp --game 0", "--game needs a number"},
      {"seed /tmp --game 4294967296", "--game needs a number"},
      {"check", "missing DIR"},
      {"check a b", "only one directory"},
      {"sync-path a", "SRC and DST are needed"},
      {"sync-path a b --rate 1e6", "--rate needs a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Both streams are merged, so the error line and the usage text are found wherever each is
    // written.
    auto r = RunCapture(Mivoro(dir, c.args) + " 2>&1");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // The usage text may appear anywhere in the output, not only at its start.
    EXPECT_NE(r.out.find("usage: mivoro "), std::string::npos) << r.out;
  }
}

}  // namespace
