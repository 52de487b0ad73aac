// CClientPeer: the one object of the process that stands for this node. It
// owns the download manager, the share manager, the speed limiter, the values the host sets
// through the exports and the "SYNC.txt" module log; it registers with the
// trackers, keeps the registration alive and routes every received packet
// to the task that owns it.
//
// Threads: created and destroyed by P2PInit/P2PClose only. Setters may be
// called from any host thread. DispatchPacket and the framing run on the
// transmitter's loop thread; ProcessPacket and the registration answer on
// the client-peer task; HeartBeatBody on both.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "download/download_manager.h"
#include "mivoro/mivoro.h"
#include "peer/base_client_peer.h"
#include "base/game_id.h"
#include "peer/registration_schedule.h"
#include "peer/seed_file.h"
#include "peer/speed_limiter.h"
#include "runtime/system_log.h"

class CRegAckPacket;
class CShareFileMng;
class CSyncOrders;
class RingBuffer;

// Bytes of blocks the download engine may cache: large for server machines
// (client types 4 and 5), small for clients.
uint32_t BlockCacheLimit();
uint32_t BlockCacheLimitFor(uint16_t client_type);

// The ping value that asks a node for a pong.
constexpr uint32_t kPingProbeValue = 1234;

class CClientPeer : public CBaseClientPeer {
 public:
  CClientPeer();
  ~CClientPeer() override;

  // Stops timers, the transmitter, the task and the managers. 0.
  int Stop() override;

  DownLoadManager* GetDownLoadManager() { return download_manager_.get(); }
  // Created with the peer; its task is started by P2PInit (StartNetworkServices)
  // and stopped after the download tasks, before the transmitter goes.
  CShareFileMng* GetShareFileMng() { return share_mng_.get(); }
  CSpeedLimiter& SpeedLimiter() { return speed_limiter_; }
  // The LAN orders (sync, deploy, delete) this node gives and carries out;
  // created with the peer, its workers stopped first by Stop.
  CSyncOrders* SyncOrders() { return sync_orders_.get(); }

  void SetClientType(uint16_t type);
  uint16_t ClientType() const { return client_type_.load(); }

  void SetHostValues(uint64_t client_id, int32_t host_context, MivoroHostCallback callback);
  uint64_t ClientId() const { return client_id_; }
  uint16_t FeatureType() const { return m_nFetureType; }
  void SetFeatureType(uint16_t type) { m_nFetureType = type; }
  int32_t HostContext() const { return host_context_; }
  MivoroHostCallback HostCallback() const { return host_callback_; }
  // Calls the host callback: its result, or -1 when none is registered.
  int MyCallBackFunction(int command, const unsigned char* data, int length, int key);

  // Up to 19 bytes; 0, or -1 for null bytes or length >= 20.
  int SetUserId(const unsigned char* bytes, int32_t length);
  const uint8_t* UserId() const { return user_id_; }

  void SetTmpDownload(const char* path, bool enable, uint64_t min_free_mib);
  std::string TmpDownloadPath() const;
  bool TmpDownloadEnabled() const;
  uint64_t TmpDownloadMinFreeMiB() const;

  // ---- registration with the trackers ------------------------------------------------
  // Registration is allowed unless the client id was odd and the client
  // type is not 5.
  bool RegistrationAllowed() const;
  int Register();
  int TryRegister();
  // Adds a tracker to the list (as CSysPeer::AddTracker). While this
  // running node is not registered, the new tracker is sent a registration
  // request at once: the attempts of the back-off go to the trackers in
  // turn, so a tracker the host names would otherwise be asked seconds
  // later, after the default ones.
  void AddTracker(const CInetAddr& tracker);
  int TryRegisterUseTcp();
  int ProcessRegAck(CRegAckPacket* ack, const CInetAddr& source);
  int KeepAlive();
  int HeartBeatBody() override;
  uint32_t KeepAliveIntervalMs() const { return keep_alive_ms_.load(); }

  // ---- state a host program shows (any thread) ---------------------------------------------
  // The last registration answer taken; answers is 0 before the first.
  struct RegistrationRecord {
    uint32_t answers = 0;
    CInetAddr tracker;
    uint32_t public_ip = 0;
    uint32_t private_ip = 0;
    uint16_t public_udp_port = 0;
    uint16_t private_udp_port = 0;
    uint32_t keep_alive_ms = 0;
    uint64_t client_id = 0;
  };
  RegistrationRecord LastRegistration() const;
  // Pongs received (answers to pings this node sent) and the last sender.
  struct PongRecord {
    uint32_t count = 0;
    CInetAddr last;
  };
  PongRecord Pongs() const;

  // ---- packet routing (transmitter loop thread) --------------------------------------------
  int DispatchPacket(CBaseSocket* socket, const uint8_t* data, uint32_t length,
                     const CInetAddr& source, const CInetAddr& local, int kind) override;
  void OnTick() override { HeartBeatBody(); }
  // The decoded packet of a received type, or null (logged).
  CPacketBase* RestoreNetPacket(uint16_t type, const uint8_t* data, uint32_t length);
  // The task a packet goes to; 0 refuses it.
  uint32_t FindTask(uint32_t dest_task, const CGameId& game);

  // ---- LAN-sync block server (sync/block_request.cpp; share task) ----------------------------
  // A puller's MESSAGE_BLOCK_REQUEST_ALL on `connection`: starts the block
  // transfer for a game this node shares (0), or refuses the request (-1;
  // nothing is sent and the connection closes when the caller releases it).
  int ProcessAllBlockRequest(class CTcpSocket* connection, CPacketBase* packet,
                             const CInetAddr& source);

  // ---- HTTP seed reception (client_peer_http.cpp; transmitter loop thread) ----------------
  // The directory where seeds no download task wants are kept: the program
  // directory followed by "/seed" (empty when the program directory is
  // unknown). Any thread.
  std::string SeedDir() const;
  void SetSeedDir(const std::string& dir);
  // One message of an HTTP connection (see CSysPeer): checks the answer's
  // head when it arrives, waits for the whole body, pairs the answer with
  // the oldest request written on the connection and hands the body to
  // ProcessHttpSeed. 0 keep (delivered, or waiting for more bytes), -1 close.
  int DispatchHttpPacket(CBaseSocket* socket, const char* firstLine) override;
  // Delivers a seed received for the request path: posts it to the game's
  // download task, or, when no task wants it, keeps it as a file in the seed
  // directory. Takes the buffer. 0 when posted to a task; -1 otherwise,
  // also after the seed was stored as a file. Virtual so that tests can
  // watch what the dispatcher delivers.
  virtual int ProcessHttpSeed(const std::string& request, RingBuffer* seed, uint32_t length);

  // ---- debug shell (client_peer_shell.cpp); any thread ------------------------------------
  // Forgets the registration (state 0) and starts the back-off from its
  // beginning, so the next heartbeat registers again.
  void ResetRegistration();
  // One registration request to `target` over UDP: 0, or -1 when no
  // transmitter runs.
  int SendRegisterTo(const CInetAddr& target);
  // A TEE_PEER_PING with kPingProbeValue to `target` over UDP: 0, or -1.
  int SendPingTo(const CInetAddr& target);
  // Asks the next tracker to relay a NAT traversal towards `target`: 0, or
  // -1 without a tracker or transmitter.
  int SendNatRequestFor(const CInetAddr& target);
  // A bare TEE_PEER_OPEN_CONSOL to `target` over UDP: 0, or -1.
  int SendOpenConsoleTo(const CInetAddr& target);
  // Whether a TEE_PEER_OPEN_CONSOL from `source` may switch the console:
  // only this machine (127.0.0.1) or one of this node's trackers.
  bool MayToggleConsole(const CInetAddr& source) const;
  // What such a packet does: switch the host's debug console. The host
  // interface sets it; without one (null) the packet is taken and ignored.
  // Any thread; the client-peer task calls it.
  using ConsoleSwitch = void (*)();
  void SetConsoleSwitch(ConsoleSwitch toggle) { console_switch_.store(toggle); }

  CModuleLog& SyncLog() { return sync_log_; }
  // A copy of this node's record (identity and ports), taken under the lock.
  CPeerBase Self() const;

 protected:
  void HandleTaskMessage(tee_msg* msg) override;

 private:
  static int SpeedLimiterTick(struct tee_timer* timer, void* self);
  // Packets of the client-peer task; releases the packet.
  void ProcessPacket(const tee_msg* msg);
  void AnswerPing(class CPeerPingPongPacket* ping, const CInetAddr& source);
  // Tells every running download task that `sender` reached this node.
  void TellTasksOfLanPing(const CPeerBase& sender, uint16_t port);
  // Tells every running download task that registration was answered.
  void TellTasksRegistered();
  // One UDP registration request to `tracker`, its answer awaited.
  void SendRegistration(const CInetAddr& tracker);
  // Picks the tracker for a registration, resolving the default hosts when
  // the list is empty. False when there is none.
  bool RegistrationTracker(CInetAddr* tracker);
  class CRegPacket* MakeRegPacket(uint32_t private_ip);
  // Notes a registration request sent to `tracker`: its answer is awaited.
  void NoteRegistrationSent(const CInetAddr& tracker);
  // Whether a registration answer from `source` answers a request of ours.
  bool AwaitsRegistrationAnswerFrom(const CInetAddr& source) const;

  uint16_t m_nFetureType = 0;
  std::atomic<uint16_t> client_type_{1};
  std::atomic<ConsoleSwitch> console_switch_{nullptr};
  uint64_t client_id_ = 0;
  int32_t host_context_ = 0;
  MivoroHostCallback host_callback_ = nullptr;
  uint8_t user_id_[32] = {};

  mutable std::mutex lock_;  // identity, temporary-download settings, seed directory
  std::string tmp_path_;
  std::string seed_dir_ = DefaultSeedDir();
  bool tmp_enable_ = false;
  uint64_t tmp_min_free_mib_ = 0;

  CModuleLog sync_log_{"SYNC.txt", true};
  CSpeedLimiter speed_limiter_;
  struct tee_timer* speed_timer_ = nullptr;
  std::mutex manager_lock_;  // the limiter tick against the manager's destruction
  std::unique_ptr<DownLoadManager> download_manager_;
  std::unique_ptr<CShareFileMng> share_mng_;
  std::unique_ptr<CSyncOrders> sync_orders_;
  uint32_t created_tick_ = 0;

  std::atomic<uint32_t> keep_alive_ms_{5000};
  RegistrationRecord reg_answer_;  // under lock_
  mutable std::mutex pong_lock_;
  PongRecord pongs_;  // under pong_lock_
  CRegistrationSchedule schedule_;
  std::atomic<uint32_t> last_keep_alive_{0};
  std::atomic<uint32_t> last_registration_{0};
  std::atomic<uint32_t> last_report_{0};
  std::atomic<bool> heartbeat_started_{false};
  // A registration request is out (and since when); the TCP one goes to a
  // default tracker host that need not be in the tracker list.
  std::atomic<bool> reg_pending_{false};
  std::atomic<uint32_t> reg_sent_tick_{0};
  std::atomic<uint32_t> tcp_reg_ip_{0};
};
