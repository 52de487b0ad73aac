#include "peer/client_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "content/file_system.h"
#include "runtime/tee_task.h"
#include "runtime/tee_time.h"
#include "runtime/tee_timer.h"

namespace {
std::atomic<uint32_t> g_block_cache_limit{0x400000};
constexpr uint32_t kSpeedLimiterPeriodMs = 200;
}  // namespace

uint32_t BlockCacheLimitFor(uint16_t client_type) {
  return (client_type == 4 || client_type == 5) ? 0x32000000u : 0x400000u;
}

uint32_t BlockCacheLimit() { return g_block_cache_limit.load(std::memory_order_relaxed); }

CClientPeer::CClientPeer()
    : download_manager_(std::make_unique<DownLoadManager>(this)), created_tick_(tee_get_tick()) {
  // The first timer of the process also brings the timer library up.
  speed_timer_ = tee_start_timer(kSpeedLimiterPeriodMs, -1, &CClientPeer::SpeedLimiterTick, this,
                                 "Speed Limiter", 0);
  if (!speed_timer_) std::printf("CClientPeer::start speed limiter error");
  g_block_cache_limit.store(BlockCacheLimitFor(client_type_.load()), std::memory_order_relaxed);
}

// Runs on the timer thread every 200 ms.
int CClientPeer::SpeedLimiterTick(tee_timer* /*timer*/, void* self) {
  auto* peer = static_cast<CClientPeer*>(self);
  std::lock_guard<std::mutex> guard(peer->manager_lock_);
  uint32_t active = peer->download_manager_ ? peer->download_manager_->ActiveTaskCount() : 0;
  peer->speed_limiter_.Tick(active);
  return 0;
}

CClientPeer::~CClientPeer() { Stop(); }

int CClientPeer::TaskHandler(tee_msg* msg, void* /*self*/) {
  switch (msg->type) {
    case TEE_EVENT_TASK_INIT:
      std::printf("TaskBody ->TEE_EVENT_TASK_INIT\n");
      break;
    case TEE_EVENT_TASK_EXIT:
      break;
    default:
      std::printf("Unknown msg event:%u", msg->type);
      break;
  }
  tee_msg_free(msg);
  return 0;
}

int CClientPeer::Initialize() {
  if (tee_msg_task_create(kClientPeerTaskId, "tClientPeer", &CClientPeer::TaskHandler, this,
                          0xFFFF, kClientPeerQueueSize) != 0) {
    std::printf("Register task start failed\n");
    return -1;
  }
  task_started_ = true;
  std::printf("Register Task is created successfully\n");
  return 0;
}

int CClientPeer::Stop() {
  if (speed_timer_) {
    tee_delete_timer(speed_timer_);
    speed_timer_ = nullptr;
  }
  if (task_started_) {
    tee_task_force_delete(kClientPeerTaskId);
    task_started_ = false;
  }
  std::lock_guard<std::mutex> guard(manager_lock_);
  download_manager_.reset();
  return 0;
}

void CClientPeer::AddPort(uint16_t port, int kind) {
  switch (kind) {
    case kPortUdp: udp_ports_.push_back(port); break;
    case kPortTcp: tcp_ports_.push_back(port); break;
    case kPortHttp: http_ports_.push_back(port); break;
    case kPortFile: file_ports_.push_back(port); break;
    default: break;
  }
}

void CClientPeer::AddTracker(const CInetAddr& tracker) {
  std::lock_guard<std::mutex> guard(lock_);
  trackers_.push_back(tracker);
}

std::vector<CInetAddr> CClientPeer::Trackers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return trackers_;
}

void CClientPeer::SetClientType(uint16_t type) {
  client_type_.store(type);
  g_block_cache_limit.store(BlockCacheLimitFor(type), std::memory_order_relaxed);
}

void CClientPeer::SetHostValues(uint64_t client_id, int32_t host_context,
                                MivoroHostCallback callback) {
  client_id_ = client_id;
  host_context_ = host_context;
  host_callback_ = callback;
}

int CClientPeer::SetUserId(const unsigned char* bytes, int32_t length) {
  if (!bytes || length < 0 || length >= 20) return -1;
  std::memcpy(user_id_, bytes, static_cast<size_t>(length));
  return 0;
}

void CClientPeer::SetTmpDownload(const char* path, bool enable, uint64_t min_free_mib) {
  std::lock_guard<std::mutex> guard(lock_);
  tmp_path_ = path ? path : "";
  tmp_enable_ = enable;
  tmp_min_free_mib_ = min_free_mib;
  // The game storage reads the root and the free-space floor process-wide.
  SetTmpDownloadConfig(tmp_path_, min_free_mib);
}

std::string CClientPeer::TmpDownloadPath() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tmp_path_;
}

bool CClientPeer::TmpDownloadEnabled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tmp_enable_;
}

uint64_t CClientPeer::TmpDownloadMinFreeMiB() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tmp_min_free_mib_;
}
