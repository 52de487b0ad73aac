#include "peer/base_client_peer.h"

#include <cstdio>

#include "runtime/tee_console.h"
#include "runtime/tee_task.h"
#include "runtime/tee_timer.h"

CBaseClientPeer::~CBaseClientPeer() { CBaseClientPeer::Stop(); }

int CBaseClientPeer::TaskHandler(tee_msg* msg, void* self) {
  static_cast<CBaseClientPeer*>(self)->HandleTaskMessage(msg);
  return 0;  // the task ends only when it is deleted in Stop
}

int CBaseClientPeer::Initialize() {
  if (CSysPeer::Initialize() != 0) return -1;
  if (tee_msg_task_create(kClientPeerTaskId, "tClientPeer", &CBaseClientPeer::TaskHandler, this,
                          0xFFFF, kClientPeerQueueSize) != 0) {
    tee_console_printf("Register task start failed\n");
    CSysPeer::Stop();
    return -1;
  }
  task_started_ = true;
  tee_console_printf("Register Task is created successfully\n");
  return 0;
}

int CBaseClientPeer::Stop() {
  // The transmitter goes first so no packet is routed to a dying task.
  CSysPeer::Stop();
  {
    std::lock_guard<std::mutex> guard(check_lock_);
    if (check_timer_) tee_delete_timer(check_timer_);
    check_timer_ = nullptr;
  }
  if (task_started_) {
    tee_task_force_delete(kClientPeerTaskId);
    task_started_ = false;
  }
  return 0;
}

void CBaseClientPeer::MarkRegistrationRequested() {
  uint32_t expected = kRegNone;
  if (reg_state_.compare_exchange_strong(expected, kRegRequested)) {
    tee_console_printf("SetRegState :%u\n", static_cast<unsigned>(kRegRequested));
  }
}

void CBaseClientPeer::SetRegState(uint32_t state) {
  if (reg_state_.exchange(state) != state) tee_console_printf("SetRegState :%u\n", state);
}

int CBaseClientPeer::CheckTimerCallback(tee_timer* /*timer*/, void* self) {
  return static_cast<CBaseClientPeer*>(self)->HeartBeatBody();
}

int CBaseClientPeer::StartCheck(uint32_t interval_ms) {
  std::lock_guard<std::mutex> guard(check_lock_);
  if (check_timer_) {
    tee_set_timer_interval(check_timer_, interval_ms);
    return 0;
  }
  // Owned by the client-peer task whichever thread starts it (the
  // transmitter's loop may, from its heartbeat): the loop reads no messages.
  check_timer_ = tee_start_timer(interval_ms, -1, &CBaseClientPeer::CheckTimerCallback, this,
                                 "CBaseClientPeer::StartCheck", kClientPeerTaskId);
  if (!check_timer_) {
    tee_console_printf("CBaseClientPeer::StartCheck error\n");
    return -1;
  }
  return 0;
}
