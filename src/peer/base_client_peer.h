// CBaseClientPeer: the client-peer task "tClientPeer" (ID 513) and the
// registration state of the node.
//
// Threads: the registration state is an atomic read by the heartbeat on the
// client-peer task and on the transmitter's loop; everything else belongs to
// the owner (P2PInit/P2PClose).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "peer/sys_peer.h"

struct tee_msg;
struct tee_timer;

constexpr uint32_t kClientPeerTaskId = 0x201;  // "tClientPeer"
constexpr uint32_t kClientPeerQueueSize = 100;

// Registration states; 2 or more counts as registered.
enum RegState : uint32_t { kRegNone = 0, kRegRequested = 1, kRegDone = 3 };

class CBaseClientPeer : public CSysPeer {
 public:
  CBaseClientPeer() = default;
  ~CBaseClientPeer() override;

  // Binds the ports and starts the client-peer task: 0, or -1.
  int Initialize() override;
  // Stops the transmitter, the check timer and the task. 0.
  int Stop() override;

  uint32_t RegState() const { return reg_state_.load(); }
  // Prints the change.
  void SetRegState(uint32_t state);
  // Not registered -> requested, only from kRegNone (an answer taken in the
  // meantime on another thread is never undone). Prints the change.
  void MarkRegistrationRequested();
  bool Registered() const { return reg_state_.load() >= 2; }

  // Starts the 1 s registration check timer on the calling task, or
  // restarts it with a new interval: 0, or -1.
  int StartCheck(uint32_t interval_ms);

 protected:
  // The client-peer task's messages; the handler frees each message.
  virtual void HandleTaskMessage(tee_msg* msg) = 0;
  // The check timer's work.
  virtual int HeartBeatBody() = 0;
  // Whether Initialize started the client-peer task (host thread).
  bool TaskStarted() const { return task_started_; }

 private:
  static int TaskHandler(tee_msg* msg, void* self);
  static int CheckTimerCallback(tee_timer* timer, void* self);

  std::atomic<uint32_t> reg_state_{kRegNone};
  std::mutex check_lock_;  // StartCheck from the task and the loop, Stop from the closer
  tee_timer* check_timer_ = nullptr;
  bool task_started_ = false;
};
