// The client peer: the one object of the process that stands for this node.
// It owns the download manager, the speed limiter and the values the host
// sets through the exports, and runs the client-peer task "tClientPeer".
//
// Thread safety: created and destroyed by P2PInit/P2PClose only. The
// setters may be called from any host thread; fields the network threads
// read are atomics or guarded by the peer's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/download_manager.h"
#include "mivoro/mivoro.h"
#include "peer/speed_limiter.h"

// Socket kinds of the port lists.
enum PortKind : int { kPortTcp = 0, kPortUdp = 1, kPortHttp = 3, kPortFile = 4 };

constexpr uint32_t kClientPeerTaskId = 0x201;  // "tClientPeer"
constexpr uint32_t kClientPeerQueueSize = 100;

// Bytes of blocks the download engine may cache: large for server machines
// (client types 4 and 5), small for clients.
uint32_t BlockCacheLimit();
uint32_t BlockCacheLimitFor(uint16_t client_type);

class CClientPeer {
 public:
  CClientPeer();
  ~CClientPeer();
  CClientPeer(const CClientPeer&) = delete;
  CClientPeer& operator=(const CClientPeer&) = delete;

  // Binds the listening ports and starts the client-peer task: 0, or -1.
  int Initialize();
  // Stops timers, the task and the managers: 0.
  int Stop();

  void AddPort(uint16_t port, int kind);
  void AddTracker(const CInetAddr& tracker);
  std::vector<CInetAddr> Trackers() const;

  DownLoadManager* GetDownLoadManager() { return download_manager_.get(); }
  CSpeedLimiter& SpeedLimiter() { return speed_limiter_; }

  void SetClientType(uint16_t type);
  uint16_t ClientType() const { return client_type_.load(); }

  // Identity and host values stored by P2PInit.
  void SetHostValues(uint64_t client_id, int32_t host_context, MivoroHostCallback callback);
  uint64_t ClientId() const { return client_id_; }
  uint16_t FeatureType() const { return m_nFetureType; }
  void SetFeatureType(uint16_t type) { m_nFetureType = type; }
  int32_t HostContext() const { return host_context_; }
  MivoroHostCallback HostCallback() const { return host_callback_; }

  // Up to 19 bytes; 0, or -1 for null bytes or length >= 20.
  int SetUserId(const unsigned char* bytes, int32_t length);
  const uint8_t* UserId() const { return user_id_; }

  void SetTmpDownload(const char* path, bool enable, uint64_t min_free_mib);
  std::string TmpDownloadPath() const;
  bool TmpDownloadEnabled() const;
  uint64_t TmpDownloadMinFreeMiB() const;

  const std::vector<uint16_t>& UdpPorts() const { return udp_ports_; }
  const std::vector<uint16_t>& TcpPorts() const { return tcp_ports_; }

 private:
  static int TaskHandler(struct tee_msg* msg, void* self);
  static int SpeedLimiterTick(struct tee_timer* timer, void* self);

  uint16_t m_nFetureType = 0;
  std::atomic<uint16_t> client_type_{1};
  uint64_t client_id_ = 0;
  int32_t host_context_ = 0;
  MivoroHostCallback host_callback_ = nullptr;
  uint8_t user_id_[32] = {};

  mutable std::mutex lock_;  // trackers and temporary-download settings
  std::vector<CInetAddr> trackers_;
  std::string tmp_path_;
  bool tmp_enable_ = false;
  uint64_t tmp_min_free_mib_ = 0;

  std::vector<uint16_t> udp_ports_, tcp_ports_, http_ports_, file_ports_;
  CSpeedLimiter speed_limiter_;
  struct tee_timer* speed_timer_ = nullptr;
  bool task_started_ = false;
  std::mutex manager_lock_;  // the limiter tick against the manager's destruction
  std::unique_ptr<DownLoadManager> download_manager_;
  uint32_t created_tick_ = 0;
};
