/*
 * Builds a seed-data message for a download task and posts it; on every failure after the null
 * check the seed buffer is released here, so the caller never keeps it.
 */
#include "peer/seed_message.h"

#include <cstdio>
#include <cstring>

#include "net/base_socket.h"
#include "base/ring_buffer.h"
#include "peer/net_packet_message.h"
#include "protocol/packet_catalogue.h"
#include "runtime/tee_console.h"
#include "runtime/tee_task.h"

int PostSeedMessage(uint32_t task, RingBuffer* seed, uint32_t length) {
  if (seed == nullptr) return -1;
  if (!tee_task_exists(task)) {
    seed->Release();
    return -1;
  }
  tee_msg* msg = tee_msg_alloc(sizeof(NetPacketMessage));
  if (msg == nullptr) {
    tee_console_printf("DispatchPacket: Alloc msg fail!\n");
    seed->Release();
    return -1;
  }
  msg->type = TEE_NET_SOCKET_MSG;
  msg->kind = kSocketHttp;
  msg->extra = length;
  msg->on_drop = &DropNetPacketMessage;
  NetPacketMessage body{};
  body.type = TEE_PEER_SEED_DATA;
  body.seed = seed;
  std::memcpy(tee_msg_data(msg), &body, sizeof body);
  // A failed send leaves the message unqueued, so both the message and the buffer are freed here;
  // once queued, the receiving task releases the buffer.
  if (tee_task_send_msg(msg, task) != 0) {
    tee_msg_free(msg);
    seed->Release();
    return -1;
  }
  return 0;
}
