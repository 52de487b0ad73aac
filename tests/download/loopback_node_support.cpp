#include "loopback_node_support.h"

#include <cstring>

#include "download/mivoro_download_task.h"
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
  o.firstTickMs = 600000;
  o.tickPeriodMs = 600000;
  SetTransmitterOptions(o);
  AddPort(0, kPortUdp);
  ok_ = CSysPeer::Initialize() == 0 && StartTransmitter() == 0;
  SetId(LoopbackId(city));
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
  msg->kind = seed ? 3 : 1;
  msg->extra = seed_length;
  NetPacketMessage body{};
  body.type = type;
  body.packet = packet;
  body.seed = seed;
  body.source_ip = kLoopback;
  body.source_port = kPostSourcePort;
  std::memcpy(tee_msg_data(msg), &body, sizeof body);
  msg->on_drop = &DropNetPacketMessage;
  if (tee_task_send_msg(msg, static_cast<uint32_t>(task->GetTaskId())) != 0) {
    DropNetPacketMessage(msg);
    tee_msg_free(msg);
    return false;
  }
  return true;
}

}  // namespace download_test
