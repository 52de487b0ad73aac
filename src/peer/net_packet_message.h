// The payload of a TEE_NET_SOCKET_MSG task message: one decoded packet and
// where it came from. The packet's reference passes to the receiving task,
// which releases it; the socket pointer is only a name for the connection
// (no reference) unless the dispatcher says otherwise.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/tee_task.h"

class CBaseSocket;
class CPacketBase;
class RingBuffer;

struct NetPacketMessage {
  uint16_t type;
  CPacketBase* packet;
  CBaseSocket* socket;
  uint32_t source_ip;  // host byte order
  uint16_t source_port;
  uint32_t local_ip;  // host byte order
  uint16_t local_port;
  // Seed data (type 0x131E, from an HTTP seed download): the buffer holding
  // exactly the seed, owned by the receiver; the message's `extra` field is
  // its length. Null for every other type.
  RingBuffer* seed;
};

inline NetPacketMessage ReadNetPacketMessage(const tee_msg* msg) {
  NetPacketMessage m{};
  if (msg->length >= sizeof m) std::memcpy(&m, tee_msg_data(msg), sizeof m);
  return m;
}
