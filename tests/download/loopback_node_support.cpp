#include "loopback_node_support.h"

#include <gtest/gtest.h>

#include <cstring>

#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download_support.h"
#include "game_dir_support.h"
#include "base/ring_buffer.h"
#include "protocol/packet_catalogue.h"
#include "net/transmitter.h"
#include "peer/net_packet_message.h"
#include "runtime/tee_task.h"

namespace download_test {

CGuid LoopbackId(uint16_t city) {
  CGuid id;
  id.isp = 1;
  id.postcode = 100;
  id.city = city;
  id.publicIp = kLoopback;
  id.privateIp = kLoopback;
  return id;
}

LoopbackNode::LoopbackNode(uint32_t transmitter_task, uint16_t city) {
  SetFeatureType(1);  // never registers
  TransmitterOptions o;
  o.taskId = transmitter_task;
  // First tick and period are both 600000 ms, so the heartbeat does not fire during a test.
  o.firstTickMs = 600000;
  o.tickPeriodMs = 600000;
  SetTransmitterOptions(o);
  AddPort(0, kPortUdp);
  // Both calls must return 0; when Initialize fails, the transmitter is not started.
  ok_ = CSysPeer::Initialize() == 0 && StartTransmitter() == 0;
  SetId(LoopbackId(city));
  // Port 0 binds a free port, and the public port copies it so the node's advertised address is
  // its loopback socket.
  SetPublicUdpPort(GetPrivateUdpPort());
  // PostToTask's packets come from here: tracker answers are taken only
  // from a tracker of the node.
  AddTracker(CInetAddr(kLoopback, kPostSourcePort));
  // A name server of our own, so no task ever looks up a default name.
  GetDownLoadManager()->AddNameServer(CInetAddr(kLoopback, 9, true));
}

LoopbackNode::~LoopbackNode() { Stop(); }

bool PostToTask(MivoroDownLoadTask* task, uint16_t type, CPacketBase* packet, RingBuffer* seed,
                uint32_t seed_length) {
  tee_msg* msg = tee_msg_alloc(sizeof(NetPacketMessage));
  msg->type = TEE_NET_SOCKET_MSG;
  // Kind 3 when a seed is carried, otherwise 1; extra carries the seed length.
  msg->kind = seed ? 3 : 1;
  msg->extra = seed_length;
  NetPacketMessage body{};
  body.type = type;
  body.packet = packet;
  body.seed = seed;
  body.source_ip = kLoopback;
  body.source_port = kPostSourcePort;
  std::memcpy(tee_msg_data(msg), &body, sizeof body);
  // The drop hook releases packet and seed if the queue discards the message; on a refused send
  // the same release runs here, so the caller hands over both in every case.
  msg->on_drop = &DropNetPacketMessage;
  if (tee_task_send_msg(msg, static_cast<uint32_t>(task->GetTaskId())) != 0) {
    DropNetPacketMessage(msg);
    tee_msg_free(msg);
    return false;
  }
  return true;
}

void DamageLastByte(const std::string& path) {
  std::vector<uint8_t> bytes = ReadBytes(path);
  ASSERT_FALSE(bytes.empty()) << path;
  // XOR with 0xFF flips every bit, so the byte always changes, e.g. 0x12 becomes 0xED.
  bytes.back() ^= 0xFF;
  WriteBytes(path, bytes);
}

TaskPair StartTaskPair(LoopbackNode& a, LoopbackNode& b, const SeedBytes& seed, uint32_t number,
                       const std::string& at_a, const std::string& at_b,
                       const std::function<void(MivoroDownLoadTask* a, MivoroDownLoadTask* b)>&
                           prepare) {
  const std::string url = TaskUrl("Game", seed.total, seed.game, number);
  auto* task_a = static_cast<MivoroDownLoadTask*>(
      a.GetDownLoadManager()->CreateTask(url.c_str(), at_a.c_str()));
  auto* task_b = static_cast<MivoroDownLoadTask*>(
      b.GetDownLoadManager()->CreateTask(url.c_str(), at_b.c_str()));
  if (task_a == nullptr || task_b == nullptr) {
    ADD_FAILURE() << "no task for " << url;
    return {};
  }
  // Only A verifies existing files block by block; B starts without a seed.
  task_a->SetStartMode(GameBufferManager::kStartModeFullCheck);
  if (prepare) prepare(task_a, task_b);
  if (task_a->Start() != 0 || task_b->Start() != 0) {
    ADD_FAILURE() << "a task did not start";
    return {};
  }
  if (!WaitFor([&] { return task_a->GetState() == TASK_STATUS_DOWNLOAD_ING; }, 60)) {
    ADD_FAILURE() << "A's task never passed its check";
    return {};
  }
  // The buffer passes to PostToTask, which releases it if the post fails.
  auto* seed_buffer = new RingBuffer();
  seed_buffer->Add(seed.bytes.data(), seed.bytes.size());
  if (!PostToTask(task_b, TEE_PEER_SEED_DATA, nullptr, seed_buffer,
                  static_cast<uint32_t>(seed.bytes.size())) ||
      !WaitFor([&] { return task_b->HasSeed(); }, 60)) {
    ADD_FAILURE() << "B's task never took the seed";
    return {};
  }
  return TaskPair{task_a, task_b};
}

}  // namespace download_test
