// The payload of a TEE_NET_SOCKET_MSG task message: one decoded packet and
// where it came from. The packet's reference passes to the receiving task,
// which releases it; the socket pointer is only a name for the connection
// (no reference) unless the dispatcher says otherwise.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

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

// The on_drop of packet messages: releases the packet and the seed of a
// message that was never handled.
void DropNetPacketMessage(tee_msg* msg);

inline NetPacketMessage ReadNetPacketMessage(const tee_msg* msg) {
  NetPacketMessage m{};
  if (msg->length >= sizeof m) std::memcpy(&m, tee_msg_data(msg), sizeof m);
  return m;
}

// The payload of the TEE_NET_EVENT_MSG (code 0x1401) the client peer posts
// to every download task when a node's ping reached it: that node can reach
// this one on `port`. Its id travels as text (32 hexadecimal digits and a
// terminating zero).
struct NetLanPingMessage {
  uint16_t port;
  char id_text[33];
};
constexpr uint32_t kNetLanPingCode = 0x1401;
// The TEE_NET_EVENT_MSG (no payload) the client peer posts to every download
// task when its registration was answered: a task can join its game at the
// tracker at once instead of at its next member pass.
constexpr uint32_t kNetRegisteredCode = 0x1203;

struct NetLanPing {
  bool valid = false;
  uint16_t port = 0;
  std::string id_text;
};

inline NetLanPing ReadNetLanPing(const tee_msg* msg) {
  NetLanPing ping;
  NetLanPingMessage m{};
  if (msg->length < sizeof m) return ping;
  std::memcpy(&m, tee_msg_data(msg), sizeof m);
  m.id_text[sizeof m.id_text - 1] = '\0';  // never trust the terminator
  ping.valid = true;
  ping.port = m.port;
  ping.id_text = m.id_text;
  return ping;
}
