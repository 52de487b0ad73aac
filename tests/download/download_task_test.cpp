// A download task's life on its own runtime task: start, pause, resume,
// stop and restart, the messages it takes (seeds, failed addresses) and how
// the node routes a game's packets to it.
#include "download/mivoro_download_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "download/download_manager.h"
#include "download_support.h"
#include "base/ring_buffer.h"
#include "peer/client_peer.h"
#include "peer/net_packet_message.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"
#include "runtime/tee_task.h"

namespace {

using download_test::FilledGameId;
using download_test::GeneratedSeed;
using download_test::MakeSeed;
using download_test::TaskUrl;
using download_test::TempDir;
using download_test::WaitFor;


class DownloadTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name server of our own, so no task ever looks up a default name.
    manager_.AddNameServer(CInetAddr(0x7F000001u, 9, true));
    // Join answers are taken only from a tracker of the node: the answers
    // these tests post come from this one.
    peer_.AddTracker(CInetAddr(0x7F000001u, 7000));
  }

  MivoroDownLoadTask* Create(const CGameId& game, uint32_t number) {
    std::string url = TaskUrl("Game", 4096, game, number);
    return static_cast<MivoroDownLoadTask*>(
        manager_.CreateTask(url.c_str(), (dir_.path() + "/game" + std::to_string(number)).c_str()));
  }

  // Posts a seed message as the HTTP side does; false when not delivered.
  bool PostSeed(int task_id, const std::vector<uint8_t>& bytes, uint32_t claimed_length) {
    auto* buffer = new RingBuffer();
    buffer->Add(bytes.data(), bytes.size());
    tee_msg* msg = tee_msg_alloc(sizeof(NetPacketMessage));
    msg->type = TEE_NET_SOCKET_MSG;
    msg->kind = 3;
    msg->extra = claimed_length;
    NetPacketMessage body{};
    body.type = TEE_PEER_SEED_DATA;
    body.seed = buffer;
    std::memcpy(tee_msg_data(msg), &body, sizeof body);
    if (tee_task_send_msg(msg, static_cast<uint32_t>(task_id)) == 0) return true;
    tee_msg_free(msg);
    buffer->Release();
    return false;
  }

  CClientPeer peer_;
  DownLoadManager& manager_ = *peer_.GetDownLoadManager();
  TempDir dir_;
};

TEST_F(DownloadTaskTest, StartPauseResumeStopAndStartAgain) {
  MivoroDownLoadTask* task = Create(FilledGameId(0x31), 31);
  ASSERT_NE(task, nullptr);
  EXPECT_FALSE(task->IsRunning());

  ASSERT_EQ(manager_.StartTask(task), 0);
  EXPECT_TRUE(task->IsRunning());
  const int first_id = task->GetTaskId();
  EXPECT_NE(first_id, -1);
  EXPECT_EQ(manager_.GetTaskIdByHash(FilledGameId(0x31)), first_id);
  EXPECT_TRUE(WaitFor([&] { return task->GetState() == TASK_STATUS_DOWNLOAD_ING; }));
  EXPECT_EQ(manager_.CountDownloading(), 1u);
  EXPECT_EQ(task->Run(), -1) << "already running";

  ASSERT_EQ(manager_.PauseTask(task), 0);
  EXPECT_EQ(task->GetState(), TASK_STATUS_PAUSE);
  EXPECT_TRUE(task->IsRunning()) << "a paused task still answers its peers";
  EXPECT_EQ(manager_.CountDownloading(), 0u);
  ASSERT_EQ(manager_.StartTask(task), 0);
  EXPECT_EQ(task->GetState(), TASK_STATUS_DOWNLOAD_ING);
  EXPECT_EQ(task->GetTaskId(), first_id) << "resumed on the same runtime task";

  // Halting a running task ends its runtime task; the game is not complete.
  ASSERT_EQ(task->Halt(), 0);
  EXPECT_FALSE(task->IsRunning());
  EXPECT_FALSE(tee_task_exists(static_cast<uint32_t>(first_id)));
  EXPECT_TRUE(WaitFor([&] { return task->GetState() == TASK_STATUS_PAUSE; }));
  EXPECT_EQ(task->Stop(), -1);
  EXPECT_EQ(manager_.GetTaskIdByHash(FilledGameId(0x31)), -1);

  ASSERT_EQ(manager_.StartTask(task), 0);
  EXPECT_TRUE(task->IsRunning());
  EXPECT_TRUE(WaitFor([&] { return task->GetState() == TASK_STATUS_DOWNLOAD_ING; }));
  EXPECT_EQ(manager_.DeleteTask(task, true), 0);
}

TEST_F(DownloadTaskTest, PausingATaskThatNeverRanOnlyRecordsTheState) {
  MivoroDownLoadTask* task = Create(FilledGameId(0x32), 32);
  ASSERT_NE(task, nullptr);
  // No timers yet: the pause waits briefly, then only records the state.
  ASSERT_EQ(task->Pause(), 0);
  EXPECT_EQ(task->GetState(), TASK_STATUS_PAUSE);
  // Start resets the request, as the host asked for a download.
  ASSERT_EQ(task->Start(), 0);
  EXPECT_TRUE(WaitFor([&] { return task->GetState() == TASK_STATUS_DOWNLOAD_ING; }));
}

TEST_F(DownloadTaskTest, TheMatchingSeedIsKeptAndAnyOtherRefused) {
  TempDir game_dir;
  GeneratedSeed seed = MakeSeed(game_dir.path(), 77);
  ASSERT_FALSE(seed.bytes.empty());
  ASSERT_GT(seed.blocks, 0u);
  TempDir other_dir;
  GeneratedSeed other = MakeSeed(other_dir.path() + "/x", 78);
  ASSERT_NE(other.game, seed.game);

  MivoroDownLoadTask* task = Create(seed.game, 77);
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->Start(), 0);
  int count = 0;
  EXPECT_EQ(task->GetBlockCount(&count), -1) << "unknown before the seed";

  // Another game's seed, a truncated seed and a length that disagrees with
  // the buffer are all refused.
  ASSERT_TRUE(PostSeed(task->GetTaskId(), other.bytes, static_cast<uint32_t>(other.bytes.size())));
  std::vector<uint8_t> cut(seed.bytes.begin(), seed.bytes.end() - 7);
  ASSERT_TRUE(PostSeed(task->GetTaskId(), cut, static_cast<uint32_t>(cut.size())));
  ASSERT_TRUE(PostSeed(task->GetTaskId(), seed.bytes, static_cast<uint32_t>(seed.bytes.size() + 1)));
  // The messages are handled in order: once this one is taken, the three
  // before it were refused.
  ASSERT_TRUE(PostSeed(task->GetTaskId(), seed.bytes, static_cast<uint32_t>(seed.bytes.size())));
  EXPECT_TRUE(WaitFor([&] { return task->HasSeed(); }));
  ASSERT_EQ(task->GetBlockCount(&count), 0);
  EXPECT_EQ(static_cast<uint32_t>(count), seed.blocks);
}

TEST_F(DownloadTaskTest, AFailedTcpAddressIsAvoidedAfterItsReport) {
  MivoroDownLoadTask* task = Create(FilledGameId(0x33), 33);
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->Start(), 0);
  const CInetAddr peer(0x7F000009u, 5555, true);
  EXPECT_TRUE(task->IsAddressUsable(peer, 0));
  // The transmitter reports a failed connection to the task that owns it.
  tee_msg* msg = tee_msg_alloc(0);
  msg->type = TEE_NET_EVENT_MSG;
  msg->code = 1;
  msg->kind = peer.GetIp();
  msg->extra = peer.GetPort();
  ASSERT_EQ(tee_task_send_msg(msg, static_cast<uint32_t>(task->GetTaskId())), 0);
  EXPECT_TRUE(WaitFor([&] { return !task->IsAddressUsable(peer, 0); }));
  EXPECT_TRUE(task->IsAddressUsable(peer, 1));
}

TEST_F(DownloadTaskTest, GamePacketsGoToTheirRunningTaskUnlessTheGameIsComplete) {
  MivoroDownLoadTask* task = Create(FilledGameId(0x34), 34);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(peer_.FindTask(TEE_TASK_GAME, FilledGameId(0x34)), 0u) << "not running: refused";
  EXPECT_EQ(peer_.FindTask(TEE_TASK_GAME, FilledGameId(0x35)), kClientPeerTaskId);
  ASSERT_EQ(task->Start(), 0);
  EXPECT_EQ(peer_.FindTask(TEE_TASK_GAME, FilledGameId(0x34)),
            static_cast<uint32_t>(task->GetTaskId()));
  EXPECT_EQ(peer_.FindTask(0x203, FilledGameId(0x34)), kClientPeerTaskId)
      << "only packets for the game's task";
  task->SetState(TASK_STATUS_DOWNLOAD_ED);
  EXPECT_EQ(peer_.FindTask(TEE_TASK_GAME, FilledGameId(0x34)), 0u);
}

// The tracker's answer to a join reaches the task's member table through
// the task's own queue, as the node's packet router posts it.
TEST_F(DownloadTaskTest, AJoinAnswerPostedToTheTaskFillsItsMemberTable) {
  MivoroDownLoadTask* task = Create(FilledGameId(0x38), 38);
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->Start(), 0);
  auto* answer = new CPeerListPacket(TEE_PEER_JOIN_ACK, 0, TEE_TASK_GAME, FilledGameId(0x38));
  for (uint32_t n = 1; n <= 3; ++n) {
    CGuid id;
    id.isp = 1;
    id.publicIp = 0x0A000000u + n;
    id.privateIp = 0xC0A80000u + n;
    answer->AddPeer(CPeerBase(id, 20010, 20000, 20010, 20000));
  }
  tee_msg* msg = tee_msg_alloc(sizeof(NetPacketMessage));
  msg->type = TEE_NET_SOCKET_MSG;
  msg->kind = 1;
  NetPacketMessage body{};
  body.type = TEE_PEER_JOIN_ACK;
  body.packet = answer;
  body.source_ip = 0x7F000001u;
  body.source_port = 7000;
  std::memcpy(tee_msg_data(msg), &body, sizeof body);
  ASSERT_EQ(tee_task_send_msg(msg, static_cast<uint32_t>(task->GetTaskId())), 0);
  EXPECT_TRUE(WaitFor([&] { return manager_.TaskMemberCount(task) == 3; }));
  EXPECT_EQ(manager_.TaskPartnerCount(task), 0);
}

// Packets and seeds still queued when the task's runtime task ends are
// released with their messages (the leak check at exit would see them).
TEST_F(DownloadTaskTest, AStoppedTaskReleasesWhatWasStillQueued) {
  MivoroDownLoadTask* task = Create(FilledGameId(0x39), 39);
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->Start(), 0);
  const int id = task->GetTaskId();
  std::vector<uint8_t> junk(3000, 0x5A);
  for (int i = 0; i < 200; ++i) {
    tee_msg* msg = tee_msg_alloc(sizeof(NetPacketMessage));
    msg->type = TEE_NET_SOCKET_MSG;
    msg->kind = 3;
    msg->extra = static_cast<uint32_t>(junk.size());
    NetPacketMessage body{};
    body.type = TEE_PEER_SEED_DATA;
    body.seed = new RingBuffer();
    body.seed->Add(junk.data(), junk.size());
    std::memcpy(tee_msg_data(msg), &body, sizeof body);
    msg->on_drop = &DropNetPacketMessage;
    if (tee_task_send_msg(msg, static_cast<uint32_t>(id)) != 0) {
      DropNetPacketMessage(msg);
      tee_msg_free(msg);
    }
  }
  ASSERT_EQ(task->Halt(), 0);
  EXPECT_FALSE(tee_task_exists(static_cast<uint32_t>(id)));
}

TEST_F(DownloadTaskTest, TheDumpListsEveryTask) {
  MivoroDownLoadTask* task = Create(FilledGameId(0x36), 36);
  ASSERT_NE(task, nullptr);
  ::testing::internal::CaptureStdout();
  manager_.DumpTasks();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("------------------RUNNING TAKS------------------\n"), std::string::npos);
  EXPECT_NE(out.find("[0] 36-" + FilledGameId(0x36).ToString() + ":  INITIALIZE| 0/ 0:    0k Game\n"),
            std::string::npos)
      << out;
}

TEST_F(DownloadTaskTest, DestroyingTheManagerEndsRunningTasks) {
  auto peer = std::make_unique<CClientPeer>();
  DownLoadManager* manager = peer->GetDownLoadManager();
  manager->AddNameServer(CInetAddr(0x7F000001u, 9, true));
  std::string url = TaskUrl("Game", 1, FilledGameId(0x37), 37);
  auto* task = static_cast<MivoroDownLoadTask*>(
      manager->CreateTask(url.c_str(), (dir_.path() + "/g37").c_str()));
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->Start(), 0);
  const uint32_t id = static_cast<uint32_t>(task->GetTaskId());
  ASSERT_TRUE(tee_task_exists(id));
  peer.reset();
  EXPECT_FALSE(tee_task_exists(id));
}

}  // namespace
