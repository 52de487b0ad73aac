#include "peer/client_peer.h"

#include <cstdio>
#include <cstring>

#include "content/file_system.h"
#include "peer/host_events.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "runtime/tee_console.h"
#include "runtime/tee_task.h"
#include "runtime/tee_time.h"
#include "runtime/tee_timer.h"
#include "share/share_file_mng.h"
#include "sync/sync_orders.h"
#include "sync/fast_sync_thread.h"

namespace {
std::atomic<uint32_t> g_block_cache_limit{0x400000};
constexpr uint32_t kSpeedLimiterPeriodMs = 200;
}  // namespace

uint32_t BlockCacheLimitFor(uint16_t client_type) {
  return (client_type == 4 || client_type == 5) ? 0x32000000u : 0x400000u;
}

uint32_t BlockCacheLimit() { return g_block_cache_limit.load(std::memory_order_relaxed); }

CClientPeer::CClientPeer()
    : download_manager_(std::make_unique<DownLoadManager>(this)),
      share_mng_(std::make_unique<CShareFileMng>(this)),
      sync_orders_(std::make_unique<CSyncOrders>(this)),
      created_tick_(tee_get_tick()),
      schedule_(created_tick_) {
  speed_timer_ = tee_start_timer(kSpeedLimiterPeriodMs, -1, &CClientPeer::SpeedLimiterTick, this,
                                 "Speed Limiter", 0);
  if (!speed_timer_) tee_console_printf("CClientPeer::start speed limiter error\n");
  g_block_cache_limit.store(BlockCacheLimitFor(client_type_.load()), std::memory_order_relaxed);
}

CClientPeer::~CClientPeer() { CClientPeer::Stop(); }

// Runs on the timer thread every 200 ms.
int CClientPeer::SpeedLimiterTick(tee_timer* /*timer*/, void* self) {
  auto* peer = static_cast<CClientPeer*>(self);
  std::lock_guard<std::mutex> guard(peer->manager_lock_);
  uint32_t active = peer->download_manager_ ? peer->download_manager_->CountDownloading() : 0;
  peer->speed_limiter_.Tick(active);
  return 0;
}

int CClientPeer::Stop() {
  if (speed_timer_) {
    tee_delete_timer(speed_timer_);
    speed_timer_ = nullptr;
  }
  // The order workers send through the transmitter and use both managers.
  if (sync_orders_) sync_orders_->Stop();
  // Download tasks and the share task send through the transmitter from
  // their own threads: they end before it goes. A finishing download hands
  // its partners to the share manager, so the downloads end first.
  if (download_manager_) download_manager_->StopAllTasks();
  if (share_mng_) share_mng_->Stop();
  // Block transfers dispatch through this peer and write on connections of
  // the transmitter: they end before either goes.
  StopBlockServers();
  CBaseClientPeer::Stop();
  {
    std::lock_guard<std::mutex> guard(manager_lock_);
    // The share tasks name the download manager as theirs: they go first.
    share_mng_.reset();
    download_manager_.reset();
  }
  sync_log_.Flush();
  return 0;
}

CPeerBase CClientPeer::Self() const {
  std::lock_guard<std::mutex> guard(lock_);
  return CPeerBase(*this);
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

int CClientPeer::MyCallBackFunction(int command, const unsigned char* data, int length, int key) {
  return RaiseLoggedHostEvent(host_callback_, &sync_log_, command, data, length, key);
}

int CClientPeer::SetUserId(const unsigned char* bytes, int32_t length) {
  if (!bytes || length < 0 || length >= 20) return -1;
  std::lock_guard<std::mutex> guard(lock_);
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
