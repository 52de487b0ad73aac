// Helpers for the transport tests: a recording fake peer, a counted packet,
// the task library set up once per test program, and polling waits.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/base_socket.h"
#include "net/stream_framer.h"
#include "net/tcp_socket.h"
#include "net/transmitter_peer.h"
#include "base/inet_addr.h"
#include "protocol/packet_base.h"
#include "runtime/tee_task.h"
#include "support/wait_for.h"

namespace transport_test {

inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000) {
  return test_support::WaitFor(pred, std::chrono::milliseconds(timeoutMs));
}

struct Received {
  uint16_t type;
  uint32_t length;
  int kind;
  CInetAddr source;
  CInetAddr local;
  std::vector<uint8_t> bytes;
};

// Records every dispatched packet; optionally refuses one type.
class FakePeer : public CTransmitterPeer {
 public:
  int DispatchPacket(CBaseSocket*, const uint8_t* data, uint32_t length, const CInetAddr& source,
                     const CInetAddr& local, int kind) override {
    std::lock_guard<std::mutex> g(lock);
    const uint16_t type = CPacketBase::PeekType(data, length);
    received.push_back(Received{type, length, kind, source, local, std::vector<uint8_t>(data, data + length)});
    return type == refuseType ? -1 : 0;
  }
  int OnHttpRead(CHttpSocket* socket) override {
    return httpHandler ? httpHandler(socket) : CTransmitterPeer::OnHttpRead(socket);
  }
  void OnTick() override { ticks.fetch_add(1); }
  int OnReady(CBaseSocket*, int code, int value) override {
    std::lock_guard<std::mutex> g(lock);
    ready.push_back(code * 1000 + value);
    return 0;
  }

  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return received.size();
  }
  std::vector<Received> Snapshot() {
    std::lock_guard<std::mutex> g(lock);
    return received;
  }

  std::mutex lock;
  std::vector<Received> received;
  std::vector<int> ready;  // code * 1000 + value
  uint16_t refuseType = 0;
  std::atomic<int> ticks{0};
  std::function<int(CHttpSocket*)> httpHandler;
};

// A bare-header packet that counts the live instances, so tests can see
// that every packet handed to the transport is released.
class CountedPacket : public CPacketBase {
 public:
  explicit CountedPacket(uint16_t type, uint32_t destTask = 0x201)
      : CPacketBase(TEE_PACKET_HEADER_LEN, TEE_CODE_CLIENT, type, destTask) {
    live.fetch_add(1);
  }
  ~CountedPacket() override { live.fetch_sub(1); }
  static inline std::atomic<int> live{0};
};

// The encoded bytes of a bare packet of the given type and length field.
inline std::vector<uint8_t> Frame(uint16_t type, uint32_t length, uint8_t fill = 0xAB) {
  std::vector<uint8_t> out(length < 48 ? 48 : length, fill);
  std::memset(out.data(), 0, 48);
  out[20] = static_cast<uint8_t>(length >> 24);
  out[21] = static_cast<uint8_t>(length >> 16);
  out[22] = static_cast<uint8_t>(length >> 8);
  out[23] = static_cast<uint8_t>(length);
  out[26] = static_cast<uint8_t>(type >> 8);
  out[27] = static_cast<uint8_t>(type);
  return out;
}

class TaskLibEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { tee_task_lib_init(); }
  void TearDown() override { tee_task_lib_deinit(); }
};

// A message task that records the messages it gets (type, code, kind, extra).
class RecordingTask {
 public:
  struct Msg {
    uint32_t type, code, kind, extra;
  };
  explicit RecordingTask(uint32_t id) : m_id(id) {
    ok = tee_msg_task_create(id, "TransportTestTask", &RecordingTask::Handle, this, 0, 100) == 0;
  }
  ~RecordingTask() { tee_task_force_delete(m_id); }
  std::vector<Msg> Messages() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_msgs;
  }
  bool ok = false;

 private:
  static int Handle(tee_msg* m, void* self) {
    auto* t = static_cast<RecordingTask*>(self);
    {
      std::lock_guard<std::mutex> g(t->m_lock);
      t->m_msgs.push_back(Msg{m->type, m->code, m->kind, m->extra});
    }
    tee_msg_free(m);
    return 0;
  }
  uint32_t m_id;
  std::mutex m_lock;
  std::vector<Msg> m_msgs;
};

}  // namespace transport_test
