// The debug shell inside this process: line execution, the registered
// commands, the argument conventions, the switches, the shell loop and the
// console reader on a piped standard input, and the peer commands against
// real UDP sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/console_support.h"
#include "api/debug_console.h"
#include "api/library_state.h"
#include "api/shell_line.h"
#include "settings/debug_switches.h"
#include "api/shell_table.h"
#include "mivoro/mivoro.h"
#include "net/packet_trace.h"
#include "peer/client_peer.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/packet_factory.h"
#include "protocol/tracker_packets.h"

namespace {

using test_support::PipedStdin;
using test_support::RunShellLine;
using test_support::ShellRun;
using test_support::WaitFor;

// ---- helpers -------------------------------------------------------------------------

// Host commands that record the argument texts they receive.
std::mutex g_calls_lock;
// The console reader calls the host commands on its own thread while the test thread reads them,
// so every access holds g_calls_lock.
std::vector<std::string> g_calls;

// Returns 42 so a test can tell from the return code that this handler ran. RecordOther returns 7
// and adds an "other:" prefix.
int32_t Record(char* args) {
  std::lock_guard<std::mutex> guard(g_calls_lock);
  g_calls.push_back(args);
  return 42;
}
int32_t RecordOther(char* args) {
  std::lock_guard<std::mutex> guard(g_calls_lock);
  g_calls.push_back(std::string("other:") + args);
  return 7;
}
// Polled by WaitFor to learn when the reader thread has run enough lines.
size_t CallCount() {
  std::lock_guard<std::mutex> guard(g_calls_lock);
  return g_calls.size();
}
// The swap empties the shared record, so a call made at the start of a test discards anything
// earlier tests left behind.
std::vector<std::string> TakeCalls() {
  std::lock_guard<std::mutex> guard(g_calls_lock);
  std::vector<std::string> calls;
  calls.swap(g_calls);
  return calls;
}

// Registers four host entries. EnsureHostCommands keeps a function-local static, so the
// registration happens once per process however many tests call it.
struct HostCommands {
  HostCommands() {
    P2PShellAddCommand("t_rec", &Record, "records its argument");
    // A second entry under a name that already exists, used to show that the first one found runs.
    P2PShellAddCommand("t_rec", &RecordOther, "second entry of the same name");
    // An entry with no handler; running it returns -1.
    P2PShellAddCommand("t_null", nullptr, "no handler");
    // A host command named like a built-in is listed but never runs.
    P2PShellAddCommand("pause", &RecordOther, "host pause");
  }
};
void EnsureHostCommands() {
  static HostCommands once;
  (void)once;
}

// ---- line execution ---------------------------------------------------------------------

TEST(ShellLine, TrimsSplitsAndPassesTheArgumentText) {
  EnsureHostCommands();
  struct Case {
    const char* line;
    const char* args;
  };
  const Case cases[] = {
      {"t_rec", ""},
      {"t_rec\n", ""},
      {"  t_rec   a b  \r\n", "a b"},
      {"\tt_rec\t\targ\t", "arg"},
      {"t_rec 1.2.3.4    5000", "1.2.3.4    5000"},
  };
  for (const Case& c : cases) {
    TakeCalls();
    ShellRun r = RunShellLine(c.line);
    EXPECT_EQ(r.rc, 42) << c.line;
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{c.args}) << c.line;
  }
}

TEST(ShellLine, BlankLinesDoNothingAndUnknownWordsAreReportedOnStandardError) {
  EnsureHostCommands();
  TakeCalls();
  // A blank or whitespace-only line returns 0 and prints nothing on either stream.
  for (const char* blank : {"", " ", " \t\r\n", "\n"}) {
    ShellRun r = RunShellLine(blank);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  ShellRun r = RunShellLine("  nosuch  arg\n");
  EXPECT_EQ(r.rc, -1);
  // The error names only the unknown word, without its arguments, and goes to standard error only.
  EXPECT_EQ(r.err, "nosuch: No such command.\n");
  EXPECT_EQ(r.out, "");
  // Lookups are case-sensitive.
  EXPECT_EQ(RunShellLine("T_REC x").rc, -1);
  EXPECT_TRUE(TakeCalls().empty());
}

TEST(ShellLine, NullHandlerGivesMinusOneAndTheFirstOfTwoNamesWins) {
  EnsureHostCommands();
  TakeCalls();
  EXPECT_EQ(RunShellLine("t_null x").rc, -1);
  EXPECT_EQ(RunShellLine("t_rec y").rc, 42);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"y"});
  // The built-in "pause" comes first, so the host's never runs.
  EXPECT_EQ(RunShellLine("pause 3").rc, 0);
  EXPECT_TRUE(TakeCalls().empty());
}

// ---- registration and help ------------------------------------------------------------------

TEST(ShellCommands, EveryCommandIsRegisteredInOrderWithItsDescription) {
  EnsureHostCommands();
  // The names and descriptions are compared byte for byte with the library's own table, in
  // registration order.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"i", "sync for show_task command"},
      {"h", "sync for help command"},
      {"help", "show help information"},
      {"exit", "Will exit Programm!!"},
      {"dump", "Will exit Programm!!"},
      {"fluslog", "Flush log messages"},
      {"log_level", "Set log Filter Level"},
      {"version", "Show SVN Version"},
      {"v", "Show SVN Version"},
      {"show_task", "show system task information"},
      {"show_timer", "show system timer information"},
      {"show_netpack_recv", "show recv or sent message packet"},
      {"show_netpack_sent", "show sent message packet"},
      {"show_syncto_info", "show syncto info"},
      {"c", "show downloading task bitmap"},
      {"p", "show task partners information"},
      {"m", "show task members information"},
      {"pause", "pause downloading task"},
      {"start", "start downloading task"},
      {"stop", "stop downloading task"},
      {"del", "stop downloading task"},
      {"del_share", "stop downloading task"},
      {"new", "start new downloading task"},
      {"updir", "updata dir"},
      {"fast", "fast downloading task"},
      {"all", "show all downloading task"},
      {"speed", "fast downloading task"},
      {"slot_timeout", "slot schedule timeout"},
      {"show_sch", "show downloading task"},
      {"open_peer_console", "open remote host debug console windows"},
      {"info", "show downloading task"},
      {"no_reg", "ret register "},
      {"try_reg", "ret register "},
      {"ping", "ping host "},
      {"nat_peer", "nat  host "},
      {"hit_ip", "filter for msg form host "},
      {"seed", "seed info print"},
      {"show_push", "show_push piece request"},
      {"show_delay", "show_delay response control."},
      {"use_bc", "use_bc_fn."},
      {"use_peer", "use_peer_fn"},
      {"get_peer", "Get more peer from tracker"},
      {"set_speed", "set downlaod and upload speed limiter"},
      {"close_p2p", "close_p2p_system"},
  };
  std::vector<ShellCommand> table = ShellCommands();
  // The test asserts at least, not equal, because the host's additions come after the library's
  // entries.
  ASSERT_GE(table.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].first) << i;
    EXPECT_EQ(table[i].description, expected[i].second) << table[i].name;
    EXPECT_NE(table[i].handler, nullptr) << table[i].name;
  }
  // Host additions follow the library's commands.
  EXPECT_EQ(std::string(table[expected.size()].name), "t_rec");
}

TEST(ShellCommands, HelpPrintsOneEntryOrAllInTableOrder) {
  EnsureHostCommands();
  // Each help entry is the name padded to 18 columns, two tabs, the description and a period, so
  // "pause" is followed by 13 spaces.
  ShellRun one = RunShellLine("  help   pause  \n");
  EXPECT_EQ(one.rc, 0);
  EXPECT_EQ(one.out, "pause             \t\tpause downloading task.\n");
  EXPECT_EQ(RunShellLine("h pause").out, one.out);
  EXPECT_EQ(RunShellLine("help nothing_here").out, "No such command! :nothing_here\n");

  std::string all = RunShellLine("help").out;
  std::string expected_all;
  // The expected full listing is built from the same table with the same format, so help prints
  // every entry in table order, including host entries that never run.
  for (const ShellCommand& c : ShellCommands()) {
    char line[256];
    std::snprintf(line, sizeof line, "%-18s\t\t%s.\n", c.name, c.description);
    expected_all += line;
  }
  EXPECT_EQ(all, expected_all);
  // The host's "pause" is listed although it never runs.
  EXPECT_NE(all.find("pause             \t\thost pause.\n"), std::string::npos);
}

TEST(ShellCommands, VersionAndLogLevel) {
  // The version text is fixed, and "v" prints the same.
  const std::string version = "2.96.109 Build:Jul 17 2012:09:59:12\n";
  EXPECT_EQ(RunShellLine("version").out, version);
  EXPECT_EQ(RunShellLine("v").out, version);
  // The level starts at 3. The test sets 6 and then restores 3 at the end, because the level lasts
  // for the rest of the process.
  EXPECT_EQ(RunShellLine("log_level").out, "Pls input LOG level Curr Leve:3\n");
  EXPECT_EQ(RunShellLine("log_level 6").rc, 0);
  EXPECT_EQ(RunShellLine("log_level").out, "Pls input LOG level Curr Leve:6\n");
  // 8, 33, -1 and non-numbers are each rejected with -1 and an "is not a level" message on
  // standard error.
  for (const char* bad : {"log_level 8", "log_level x", "log_level 33", "log_level -1"}) {
    ShellRun r = RunShellLine(bad);
    EXPECT_EQ(r.rc, -1) << bad;
    EXPECT_NE(r.err.find("is not a level"), std::string::npos) << bad;
  }
  EXPECT_EQ(RunShellLine("log_level 3").rc, 0);
  EXPECT_EQ(RunShellLine("fluslog").rc, 0);
}

// ---- argument conventions ------------------------------------------------------------------

TEST(ShellArguments, TargetsAndGameNumbers) {
  struct Case {
    const char* text;
    int result;
    uint32_t ip;
    uint16_t port;
  };
  // The port defaults to 5000 when it is missing or 0, and it is kept to 16 bits: 65536 becomes 0
  // and so the default, and 65537 becomes 1. Addresses come back in host order. A colon form, a
  // name, a trailing non-digit, a third word or an oversized octet is rejected.
  const Case cases[] = {
      {"127.0.0.1", kShellTargetOk, 0x7F000001, 5000},
      {"127.0.0.1 6000", kShellTargetOk, 0x7F000001, 6000},
      {"10.0.0.5 \t 65535", kShellTargetOk, 0x0A000005, 65535},
      {"10.0.0.5 0", kShellTargetOk, 0x0A000005, 5000},      // 0: the default
      {"10.0.0.5 65536", kShellTargetOk, 0x0A000005, 5000},  // 0 in 16 bits
      {"10.0.0.5 65537", kShellTargetOk, 0x0A000005, 1},
      {"", kShellTargetEmpty, 0, 0},
      {"localhost", kShellTargetBad, 0, 0},
      {"1.2.3", kShellTargetBad, 0, 0},
      {"1.2.3.256", kShellTargetBad, 0, 0},
      {"1.2.3.4:5000", kShellTargetBad, 0, 0},
      {"1.2.3.4 50x", kShellTargetBad, 0, 0},
      {"1.2.3.4 5000 6000", kShellTargetBad, 0, 0},
      {"1.2.3.4.5", kShellTargetBad, 0, 0},
      {"11111111111111111111.1.1.1", kShellTargetBad, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(ParseShellTarget(c.text, 5000, &ip, &port), c.result) << c.text;
    if (c.result == kShellTargetOk) {
      EXPECT_EQ(ip, c.ip) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
  // ShellGameNumber reads a leading number and ignores the rest. An empty or non-numeric text
  // gives 0, and a value past 32 bits is held at 0xFFFFFFFF.
  EXPECT_EQ(ShellGameNumber(""), 0u);
  EXPECT_EQ(ShellGameNumber("17"), 17u);
  EXPECT_EQ(ShellGameNumber("17 yes"), 17u);
  EXPECT_EQ(ShellGameNumber("x"), 0u);
  EXPECT_EQ(ShellGameNumber("99999999999"), 0xFFFFFFFFu);
}

// ---- switches and values ---------------------------------------------------------------------

TEST(ShellSwitches, PacketFiltersToggleOrFollowAnAddress) {
  struct Filter {
    const char* command;
    std::atomic<uint32_t>* value;
  };
  for (const Filter& f : {Filter{"show_netpack_recv", &g_nRecvPacketFilter},
                          Filter{"show_netpack_sent", &g_nSentPacketFilter}}) {
    // The filters are process globals, so each one is cleared first to start from a known state.
    f.value->store(0);
    std::string cmd = f.command;
    EXPECT_EQ(RunShellLine(cmd).out, ">1<\n");
    EXPECT_EQ(f.value->load(), 1u);
    EXPECT_EQ(RunShellLine(cmd).out, ">0<\n");
    EXPECT_EQ(f.value->load(), 0u);
    EXPECT_EQ(RunShellLine(cmd + " 10.0.0.5").out, "Netfilter to :[10.0.0.5]\n");
    EXPECT_EQ(f.value->load(), 0x0A000005u);
    // Toggling from an address switches the print off.
    EXPECT_EQ(RunShellLine(cmd).out, ">0<\n");
    EXPECT_EQ(f.value->load(), 0u);
  }
}

TEST(ShellSwitches, TogglesPrintTheirTexts) {
  struct Toggle {
    const char* command;
    std::atomic<bool>* flag;
    const char* on_text;   // printed when it turns on
    const char* off_text;  // printed when it turns off
  };
  const Toggle toggles[] = {
      {"show_syncto_info", &g_show_syncto_info, "show syncto enable!!\n", "show syncto disabled!!\n"},
      {"fast", &g_fast, "<1>\n", "<0>\n"},
      {"show_delay", &g_show_delay, "1\n", "0\n"},
      {"show_push", &g_show_push, "", ""},
      {"use_bc", &use_bc, "use_bc CHANGE 0 --> 1.\n", "use_bc CHANGE 1 --> 0.\n"},
      {"use_peer", &use_peer, "use_peer CHANGE 0 --> 1.\n", "use_peer CHANGE 1 --> 0.\n"},
  };
  for (const Toggle& t : toggles) {
    // Each toggle is checked relative to its current value, so the test passes from either state,
    // and the second run puts the flag back.
    bool before = t.flag->load();
    ShellRun first = RunShellLine(t.command);
    EXPECT_EQ(t.flag->load(), !before) << t.command;
    EXPECT_EQ(first.out, before ? t.off_text : t.on_text) << t.command;
    ShellRun second = RunShellLine(t.command);
    EXPECT_EQ(t.flag->load(), before) << t.command;
    EXPECT_EQ(second.out, before ? t.on_text : t.off_text) << t.command;
  }
  // Each flag was restored, so this shows that use_bc and use_peer start out on.
  EXPECT_TRUE(use_bc.load());
  EXPECT_TRUE(use_peer.load());

  bool dump = Library().task_dump.load();
  RunShellLine("all");
  EXPECT_EQ(Library().task_dump.load(), !dump);
  RunShellLine("all");
  EXPECT_EQ(Library().task_dump.load(), dump);
}

TEST(ShellSwitches, SchedulerValuesAndTheMessageFilter) {
  EXPECT_EQ(g_slot_timeout_limit_ms.load(), kDefaultSlotTimeoutLimitMs);
  // The return code echoes the argument. 400 leaves the limit at its default while 3000 replaces
  // it, and a bare command returns 0 and changes nothing.
  EXPECT_EQ(RunShellLine("slot_timeout 400").rc, 400);
  EXPECT_EQ(g_slot_timeout_limit_ms.load(), kDefaultSlotTimeoutLimitMs);
  EXPECT_EQ(RunShellLine("slot_timeout 3000").rc, 3000);
  EXPECT_EQ(g_slot_timeout_limit_ms.load(), 3000u);
  EXPECT_EQ(RunShellLine("slot_timeout").rc, 0);
  EXPECT_EQ(g_slot_timeout_limit_ms.load(), 3000u);
  // The limit is restored because it is a process global.
  g_slot_timeout_limit_ms.store(kDefaultSlotTimeoutLimitMs);

  EXPECT_EQ(RunShellLine("show_sch 12").out, "Show game:12 sch---------------------\n");
  EXPECT_EQ(g_show_sch_game.load(), 12u);
  g_show_sch_game.store(1);

  RunShellLine("hit_ip 192.168.7.9");
  EXPECT_EQ(g_hit_ip.load(), 0xC0A80709u);
  RunShellLine("hit_ip");
  EXPECT_EQ(g_hit_ip.load(), 0u);
}

// ---- commands without a running library ------------------------------------------------------

TEST(ShellWithoutLibrary, TaskAndPeerCommandsDoNothing) {
  // No P2PInit has been called, so there is no client peer. Task commands with a game number
  // return 0 and print nothing, while a bare "del" returns -1.
  ASSERT_EQ(ClientPeer(), nullptr);
  for (const char* line : {"c 1", "p 1", "m 1", "pause 1", "start 1", "stop 1", "speed 1", "seed 1",
                           "get_peer 1", "del 1 yes"}) {
    ShellRun r = RunShellLine(line);
    EXPECT_EQ(r.rc, 0) << line;
    EXPECT_EQ(r.out, "") << line;
  }
  EXPECT_EQ(RunShellLine("del").rc, -1);
  // Empty targets give 0; a target without a peer -1.
  for (const char* cmd : {"ping", "nat_peer", "open_peer_console", "try_reg", "set_speed"}) {
    EXPECT_EQ(RunShellLine(cmd).rc, 0) << cmd;
    EXPECT_EQ(RunShellLine(std::string(cmd) + " 127.0.0.1").rc, -1) << cmd;
  }
  // info and no_reg report -1 when there is no peer to show or reset.
  EXPECT_EQ(RunShellLine("info").rc, -1);
  EXPECT_EQ(RunShellLine("no_reg").rc, -1);
}

TEST(ShellWithoutLibrary, NewUpdirAndDelShareCheckTheirArguments) {
  ShellRun r = RunShellLine("new");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "Input error\n");
  // After the URL, "new" needs a comma and a save directory. Spaces after the comma are dropped
  // but spaces inside the path are kept, and without a library it still ends in -1.
  r = RunShellLine("new MVR://g&1&0000000000000000000000000000000000000000=5");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "Where to save games\n");
  r = RunShellLine("new MVR://g&1&0000000000000000000000000000000000000000=5 ,   /tmp/games dir");
  EXPECT_EQ(r.out, "dir:/tmp/games dir\n");
  EXPECT_EQ(r.rc, -1);  // no library running

  r = RunShellLine("updir");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "Input error\n");
  // updir looks for the seed file .mivoro_seed_info inside the given directory and reports the
  // full path it failed to load.
  r = RunShellLine("updir /nonexistent-mivoro-dir");
  EXPECT_EQ(r.rc, -1);
  EXPECT_NE(r.out.find("Load Seed :/nonexistent-mivoro-dir/.mivoro_seed_info Error\n"),
            std::string::npos)
      << r.out;

  // A game hash must be 40 hex digits; upper and lower case are both accepted.
  r = RunShellLine("del_share 12345");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "GAME HASH ERROR\n");
  EXPECT_EQ(RunShellLine("del_share 0123456789ABCDEF0123456789abcdef01234567").rc, 0);
}

// ---- the console reader -----------------------------------------------------------------------

TEST(DebugConsole, RunsTypedLinesWhileOpenAndNoneAfterClose) {
  EnsureHostCommands();
  PipedStdin input;
  TakeCalls();
  // Closing when nothing is open returns 0.
  EXPECT_EQ(CloseDebugConsole(), 0);  // nothing open

  testing::internal::CaptureStdout();
  // The first open returns a value other than 0 and 1, and a second open while one exists returns
  // 1.
  int32_t handle = P2POpenDbg();
  EXPECT_NE(handle, 0);
  EXPECT_NE(handle, 1);
  EXPECT_EQ(P2POpenDbg(), 1);  // one console
  EXPECT_TRUE(DebugConsoleOpen());

  // The blank line between the two commands is skipped, and "  two  " reaches the handler trimmed.
  input.Type("t_rec one\n  \nt_rec  two  \n");
  EXPECT_TRUE(WaitFor([] { return CallCount() >= 2; }));
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"one", "two"}));

  // Close returns nonzero when a console was open and 0 when none was.
  EXPECT_NE(P2PCloseDbg(), 0);
  EXPECT_FALSE(DebugConsoleOpen());
  EXPECT_EQ(P2PCloseDbg(), 0);
  // The reader takes the next line but does not run it.
  input.Type("t_rec after-close\n");
  // Pending() reaching 0 shows that the reader consumed the line; the 200 ms sleep gives it time
  // to run the line if it were going to.
  EXPECT_TRUE(WaitFor([&] { return input.Pending() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(TakeCalls().empty());

  // Opened again, lines run again.
  EXPECT_NE(P2POpenDbg(), 1);
  input.Type("t_rec three\n");
  EXPECT_TRUE(WaitFor([] { return CallCount() > 0; }));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"three"});

  // The reader ends with its input; a close afterwards still works.
  input.CloseInput();
  // Closing the pipe gives the reader end of input, which ends its thread, and the later
  // CloseDebugConsole still reports a console that was open.
  EXPECT_TRUE(WaitFor([] { return !DebugConsoleReaderRunning(); }));
  EXPECT_NE(CloseDebugConsole(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // The banner is followed by the "->" prompt.
  EXPECT_NE(out.find("P2POpenDbg---->\n->"), std::string::npos) << out;
}

TEST(DebugConsole, OverlongLinesAreReportedAndNotRun) {
  EnsureHostCommands();
  PipedStdin input;
  TakeCalls();
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  ASSERT_NE(OpenDebugConsole(), 1);
  // The 300-character line is reported on standard error and not run, and the short line after it
  // still runs.
  input.Type("t_rec " + std::string(300, 'x') + "\nt_rec short\n");
  EXPECT_TRUE(WaitFor([] { return CallCount() > 0; }));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"short"});
  CloseDebugConsole();
  input.CloseInput();
  EXPECT_TRUE(WaitFor([] { return !DebugConsoleReaderRunning(); }));
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Line too long"), std::string::npos);
}

// ---- the shell loop ("exit yes" stays set for the rest of the process) ----------

TEST(ShellLoop, RunsUntilTheInputEndsOrExitYesAndThenNeverAgain) {
  EnsureHostCommands();
  TakeCalls();
  {
    PipedStdin input;
    // "exit", "exit YES" and "exit yes please" do not end the shell, so it runs until end of
    // input. One prompt is printed for each of the five lines and one more when end of input is
    // reached, six in all.
    input.Type("t_rec a\nexit\nexit YES\nexit yes please\nt_rec b\n");
    input.CloseInput();
    testing::internal::CaptureStdout();
    EXPECT_EQ(P2PBeginShell(), 0);  // ends with the input
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "P2PBeginShell---->\n->->->->->->");
    EXPECT_FALSE(ShellExitRequested());
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"a", "b"}));
  }
  {
    PipedStdin input;
    // "exit yes" ends the shell even with spaces around it. Two prompts are printed, one for each
    // line read, and "t_rec never" is left unread.
    input.Type("t_rec c\n  exit   yes  \nt_rec never\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(P2PBeginShell(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "P2PBeginShell---->\n->->");
    EXPECT_TRUE(ShellExitRequested());
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"c"});
    // A later shell returns at once, reading nothing.
    EXPECT_EQ(P2PBeginShell(), 0);
    // The unread line is still whole in the pipe, so the second shell read nothing.
    EXPECT_EQ(input.Pending(), static_cast<int>(std::strlen("t_rec never\n")));
  }
}

}  // namespace
