// The exports before P2PInit, with unknown task handles, and a start/stop
// cycle inside this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "api/library_state.h"
#include "mivoro/mivoro.h"
#include "peer/client_peer.h"
#include "runtime/tee_task.h"

namespace {

// A handle that was never handed out; it must never be dereferenced.
MivoroTaskHandle BogusHandle() { return reinterpret_cast<MivoroTaskHandle>(0x10); }

// Every export that takes a task handle, with its value for a missing task.
void ExpectUnknownHandleValues(MivoroTaskHandle h) {
  EXPECT_FALSE(P2PStart(h));
  EXPECT_FALSE(P2PPause(h));
  EXPECT_FALSE(P2PDelete(h, 0));
  EXPECT_FALSE(P2PDelete(h, 1));
  EXPECT_EQ(P2PGetFileName(h), nullptr);
  EXPECT_EQ(P2PGetFileSize(h), 0u);
  EXPECT_EQ(P2PGetSpeed(h), 0u);
  EXPECT_EQ(P2PGetCapability(h), 0u);
  EXPECT_EQ(P2PGetStatus(h), 97);
  EXPECT_EQ(P2PGetMemberNum(h), 0);
  EXPECT_EQ(P2PGetPartnerNum(h), 0);
}

TEST(Exports, CloseBeforeInitPrintsBothLinesAndSucceeds) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(P2PClose(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // The closing thread announces itself first; the shutdown prints only its
  // two lines when nothing is running.
  const std::string tail = "PPClose begin\nPPClose OK\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  EXPECT_EQ(out.find("PPClose begin"), out.rfind("PPClose begin"));
}

TEST(Exports, WithoutAPeerEveryExportReturnsItsMissingPeerValue) {
  ExpectUnknownHandleValues(BogusHandle());
  ExpectUnknownHandleValues(nullptr);
  EXPECT_EQ(P2PNewTask("MVR://a&1&00=1", "/tmp/x", 1), nullptr);
  EXPECT_EQ(P2PGetTaskFromUrl("MVR://a&1&00=1"), nullptr);
  EXPECT_EQ(P2PSetNameServer("127.0.0.1", 8080), -1);
  EXPECT_EQ(P2PSetTracker("127.0.0.1", 7000), -1);
  EXPECT_EQ(P2PAddShareFile("MVR://a&1&00=1", "/tmp/x"), -1);
  EXPECT_EQ(P2PRemoveShareFile("MVR://a&1&00=1", "/tmp/x"), -1);
  const unsigned char id[20] = {};
  EXPECT_EQ(P2PPeerSetUserId(id, 5), -1);
  EXPECT_EQ(P2PSetTmpDownload("/tmp", 1, 100), -1);
  EXPECT_EQ(P2PSyncGameTo("127.0.0.1", 1, 1, id, "/x", 0, 7), -1);
  EXPECT_EQ(P2PDeployGameTo("127.0.0.1", 1, 1, id, "MVR://a&1&00=1", 7), -1);
  EXPECT_EQ(P2PDeleteNodeGame("127.0.0.1", 1, 1, id, "/x", 7), -1);
  EXPECT_EQ(P2PSetSpeedLimit(100, 200), 0);
  EXPECT_EQ(P2PSetSyncSpeed(1, 2, 3, 4), 0);
  EXPECT_EQ(P2PGetClientType(), 1u);
}

class RunningLibrary : public testing::Test {
 protected:
  void SetUp() override {
    // An odd client id: no default servers, no name look-ups.
    // A high port; the library moves on to the next free one when it is taken.
    ASSERT_TRUE(P2PInit("exports-test", 20000 + getpid() % 20000, 12345, 7, 0, nullptr, 0));
  }
  void TearDown() override { EXPECT_EQ(P2PClose(), 0); }
};

TEST_F(RunningLibrary, UnknownHandlesAreRefusedWhileRunning) {
  ExpectUnknownHandleValues(BogusHandle());
  int local = 0;
  ExpectUnknownHandleValues(reinterpret_cast<MivoroTaskHandle>(&local));
}

TEST_F(RunningLibrary, SettingsAreKeptByThePeer) {
  EXPECT_EQ(P2PGetClientType(), 1u);
  P2PSetClientType(0x10005);  // only the low 16 bits count
  EXPECT_EQ(P2PGetClientType(), 5u);
  const unsigned char bytes[20] = {1, 2, 3};
  EXPECT_EQ(P2PPeerSetUserId(bytes, 20), -1);
  EXPECT_EQ(P2PPeerSetUserId(bytes, 19), 0);
  EXPECT_EQ(P2PPeerSetUserId(nullptr, 3), -1);
  EXPECT_EQ(P2PSetTmpDownload("/tmp/dl", 1, 2048), 0);
  EXPECT_EQ(P2PSetTracker("127.0.0.1", 7000), 0);
  EXPECT_EQ(P2PSetNameServer("127.0.0.1", 0x18080), 0);
}

TEST_F(RunningLibrary, SpeedLimiterTimerRefillsTheUploadBudgetEveryTick) {
  EXPECT_EQ(P2PSetSpeedLimit(0, 5000), 0);
  CClientPeer* peer = ClientPeer();
  ASSERT_NE(peer, nullptr);
  uint32_t budget = 0;
  bool allowed = false;
  // The 200 ms timer turns the limit into a per-tick budget of a fifth.
  // Polled for up to 20 s: a loaded machine may delay the timer thread.
  for (int i = 0; i < 400 && !(allowed = peer->SpeedLimiter().QueryUpload(&budget)); ++i) {
    tee_sleep(50);
  }
  EXPECT_TRUE(allowed);
  EXPECT_EQ(budget, 1000u);
  peer->SpeedLimiter().ConsumeUpload(5000);
  // Spent, unless a tick came in between and refilled it already.
  bool left = peer->SpeedLimiter().QueryUpload(&budget);
  EXPECT_TRUE(!left || budget == 1000u) << budget;
  for (int i = 0; i < 400 && !peer->SpeedLimiter().QueryUpload(&budget); ++i) tee_sleep(50);
  EXPECT_EQ(budget, 1000u);  // refilled at a later tick
}

}  // namespace
