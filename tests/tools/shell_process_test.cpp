// The debug shell of a running "mivoro node --shell", typed into its
// standard input through a pipe: command output, unknown words, the end of
// the shell, and a ping between two nodes on 127.0.0.1 whose pong the
// pinging node shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/process_support.h"

using test_support::ChildProcess;

namespace {

const std::string kMivoro = std::string(MIVORO_BIN_DIR) + "/mivoro";
constexpr int kTimeoutMs = 20000;

uint16_t FreeNodePort() { return test_support::FreeNodePort(2); }

// A node whose standard input is a pipe the test types into. Library output
// is shown (--verbose), so the shell's answers arrive with the node's lines.
class ShellNode {
 public:
  ShellNode(uint16_t port, bool shell) {
    std::vector<std::string> argv = {kMivoro, "--verbose", "node", "--port", std::to_string(port),
                                     "--client-id", "3", "--client-type", "1"};
    if (shell) argv.push_back("--shell");
    process = std::make_unique<ChildProcess>(argv, true);
    EXPECT_NE(process->WaitForLine("node: running", kTimeoutMs), "") << process->Output();
  }

  void Type(const std::string& line) { process->Type(line); }
  void CloseInput() { process->CloseInput(); }

  std::unique_ptr<ChildProcess> process;
};

TEST(ShellProcess, CommandsAnswerOnTheNodesOutputAndExitYesStopsTheNode) {
  uint16_t port = FreeNodePort();
  ASSERT_NE(port, 0);
  ShellNode node(port, true);
  ChildProcess& p = *node.process;
  size_t mark = 0;

  node.Type("   help   ping   ");
  EXPECT_NE(p.WaitForLine("ping              \t\tping host .", kTimeoutMs, &mark), "") << p.Output();
  node.Type("version");
  EXPECT_NE(p.WaitForLine("2.96.109 Build:Jul 17 2012:09:59:12", kTimeoutMs, &mark), "")
      << p.Output();
  node.Type("no_such_word here");
  EXPECT_NE(p.WaitForLine("no_such_word: No such command.", kTimeoutMs, &mark), "") << p.Output();
  node.Type("info");
  EXPECT_NE(p.WaitForLine("Private ip:", kTimeoutMs, &mark), "") << p.Output();
  EXPECT_NE(p.Output().find(":" + std::to_string(port) + "\n"), std::string::npos) << p.Output();
  node.Type("exit no");
  node.Type("exit yes");
  EXPECT_NE(p.WaitForLine("node: stopping (shell ended)", kTimeoutMs, &mark), "") << p.Output();
  EXPECT_EQ(p.Stop(0, kTimeoutMs), 0) << p.Output();
  EXPECT_NE(p.Output().find("PPClose OK"), std::string::npos) << p.Output();
}

TEST(ShellProcess, DumpShutsTheLibraryDownAndEndsTheProcess) {
  uint16_t port = FreeNodePort();
  ASSERT_NE(port, 0);
  ShellNode node(port, true);
  node.Type("dump");
  EXPECT_EQ(node.process->Stop(0, kTimeoutMs), 0) << node.process->Output();
  EXPECT_NE(node.process->Output().find("dump: closing the library"), std::string::npos)
      << node.process->Output();
}

TEST(ShellProcess, PingTypedIntoOneNodeShowsTheOtherNodesPong) {
  uint16_t port_a = FreeNodePort();
  uint16_t port_b = FreeNodePort();
  ASSERT_NE(port_a, 0);
  ASSERT_NE(port_b, 0);
  ShellNode b(port_b, false);
  ShellNode a(port_a, true);

  a.Type("ping 127.0.0.1 " + std::to_string(port_b));
  std::string pong = a.process->WaitForLine("node: pong", kTimeoutMs);
  ASSERT_NE(pong, "") << a.process->Output();
  EXPECT_NE(pong.find("127.0.0.1:" + std::to_string(port_b)), std::string::npos) << pong;
  EXPECT_NE(a.process->Output().find("TEE_PEER_PONG"), std::string::npos);

  // The end of the input ends the shell, and the node with it.
  a.CloseInput();
  EXPECT_NE(a.process->WaitForLine("node: stopping (shell ended)", kTimeoutMs), "")
      << a.process->Output();
  EXPECT_EQ(a.process->Stop(0, kTimeoutMs), 0);
  EXPECT_EQ(b.process->Stop(SIGTERM, kTimeoutMs), 0) << b.process->Output();
}

}  // namespace
