// The orderer's side: each order goes out on a TCP connection of its own,
// made, written whole and closed on the host's thread.
#include <cstdio>
#include <cstring>

#include "settings/config.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "base/ring_buffer.h"
#include "peer/client_peer.h"
#include "peer/host_events.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_socket.h"
#include "runtime/tee_socket_connect.h"
#include "share/repair_record.h"
#include "share/share_file_mng.h"
#include "sync/sync_orders.h"

namespace {

// Resolves `host` (dotted text, else a name) and connects within
// kOrderConnectWaitMs; the socket is blocking again afterwards. False with
// the reason printed and logged.
bool ConnectToPeer(const char* host, uint16_t port, tee_socket_t* out) {
  uint32_t ip = 0;
  // Dotted text is parsed first, and only other text goes to a name lookup. A lookup result of 0
  // or all ones counts as a failure. The result is in network order and is turned into host order
  // for CInetAddr.
  if (!CInetAddr::ParseDotted(host, ip)) {
    const uint32_t net = tee_hostGetByName(host);
    if (net == 0xFFFFFFFFu || net == 0) {
      tee_console_printf("IP:(%s) convert error! line:%d\n", host, __LINE__);
      SYSLOG(LOG_ERR, "SYNC_ORDER", "IP:(%s) convert error! line:%d", host, __LINE__);
      return false;
    }
    ip = tee_ntohl(net);
  }
  tee_socket_t s = tee_socket(TEE_AF_INET, TEE_SOCK_STREAM, 0);
  // Every failure after this point closes the socket if one was made, prints and logs the reason,
  // and returns false, so no socket is left open. The line argument shows which step failed.
  auto refuse = [&](int line, int error) {
    if (s != TEE_INVALID_SOCKET) tee_closesocket(s);
    tee_console_printf("can not connected to (%s:%d), error code:%d, line:%d\n", host, port, error, line);
    SYSLOG(LOG_ERR, "SYNC_ORDER", "can not connected to (%s:%d), error code:%d, line:%d", host,
           port, error, line);
    return false;
  };
  if (s == TEE_INVALID_SOCKET) return refuse(__LINE__, tee_get_socket_error());
  uint32_t on = 1;
  // Non-blocking mode lets the connect be bounded by kOrderConnectWaitMs instead of the system's
  // own timeout.
  if (tee_ioctl(s, TEE_FIONBIO, &on) != 0) return refuse(__LINE__, tee_get_socket_error());
  const CInetAddr target(ip, port, true);
  if (tee_connect(s, &target.SockAddr()) != 0) {
    const int error = tee_get_socket_error();
    // An immediate success skips the wait. Only a would-block error means the connect is still
    // under way.
    if (!tee_socket_would_block(error)) return refuse(__LINE__, error);
    const int ready = tee_socket_wait_writable(s, kOrderConnectWaitMs);
    // A result of 1 means writable. A result of 0 is a timeout, reported with error 0; any other
    // result is a failure reported with the socket error.
    if (ready != 1) return refuse(__LINE__, ready == 0 ? 0 : tee_get_socket_error());
    int pending = 0;
    uint32_t length = sizeof pending;
    // Being writable does not by itself mean connected: SO_ERROR holds the connect's outcome, and
    // a non-zero value is the refusal's error.
    if (tee_getsockopt(s, TEE_SOL_SOCKET, TEE_SO_ERROR, &pending, &length) != 0) {
      return refuse(__LINE__, tee_get_socket_error());
    }
    if (pending != 0) return refuse(__LINE__, pending);
  }
  uint32_t off = 0;
  // The socket is switched back to blocking, so each send in WriteAll waits until the system
  // accepts bytes.
  if (tee_ioctl(s, TEE_FIONBIO, &off) != 0) return refuse(__LINE__, tee_get_socket_error());
  *out = s;
  return true;
}

// tee_send may accept only part of the data, so the loop resends the rest from done onwards. A
// return of zero or less ends the write with false and no retry.
bool WriteAll(tee_socket_t s, const uint8_t* data, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    const int32_t n = tee_send(s, data + done, length - done, 0);
    if (n <= 0) return false;
    done += static_cast<uint32_t>(n);
  }
  return true;
}

// The order's path as it travels: the text's bytes (a delete order adds
// one zero byte). Null when memory runs out.
RingBuffer* PathBuffer(const char* path, bool terminate) {
  // On failure the new buffer is released. On success the caller holds its reference and must call
  // Release.
  auto* buffer = new RingBuffer();
  // For "/g", a delete order carries 3 bytes including the zero byte, and a sync order carries 2.
  const size_t length = std::strlen(path) + (terminate ? 1 : 0);
  if (buffer->Add(path, length) != 0) {
    buffer->Release();
    return nullptr;
  }
  return buffer;
}

}  // namespace

// The packet is serialised before any connection is made, so a packet that cannot be serialised
// never opens a socket. The socket is closed whether or not the write succeeds, and no reply is
// read. The result is 0 or one of the kOrder codes.
int CSyncOrders::SendOrder(const char* host, uint16_t port, uint32_t game, CPacketBase* order) {
  RingBuffer bytes;
  if (order->ToBuffer(&bytes) != 0) return kOrderBadArguments;
  tee_console_printf("-------------------GameID:[%d]---PSeedPktLen=%d,sendbuf=%d,----\n",
              static_cast<int>(game), static_cast<int>(order->GetLength()),
              static_cast<int>(bytes.Length()));
  tee_socket_t s = TEE_INVALID_SOCKET;
  if (!ConnectToPeer(host, port, &s)) return kOrderCannotConnect;
  const bool written = WriteAll(s, bytes.Data(), bytes.Length());
  tee_closesocket(s);
  return written ? 0 : kOrderSendFailed;
}

int CSyncOrders::StartSyncGameTo(const char* host, uint16_t port, uint32_t game,
                                 const unsigned char* game_id, const char* path, uint32_t speed,
                                 int32_t key) {
  tee_console_printf("-------------------ID:[%d]----to:(%s:%u)---nSpeed:%u\n", static_cast<int>(game),
              host ? host : "", port, speed);
  // Each step runs only while reason is still 0, so the first failure's code is the one reported.
  // The end sends exactly one host event, CMD_GAME_SYNC_SEND_OK or CMD_GAME_SYNC_SEND_ERR, and
  // returns 1 or -1.
  int reason = 0;
  if (!host || !game_id || !path || !*path) reason = kOrderBadArguments;

  RingBuffer* seed = nullptr;
  CGameId version = game_id ? CGameId(game_id) : CGameId();
  if (reason == 0) {
    CShareFileMng* share = peer_->GetShareFileMng();
    bool shared = false;
    seed = new RingBuffer();
    int read = -1;
    if (share) {
      // The lock is held while the found task is used and its seed is read.
      std::unique_lock<std::recursive_mutex> lock = share->ShareLock();
      MivoroDownLoadTask* task = share->FindShareTask(version);
      // A lookup by version is tried first, then one by game number. With the second, the version
      // sent becomes the found task's version.
      if (!task) task = share->FindShareTaskByGameNumber(game);
      if (task) {
        shared = true;
        // The order names the version whose seed it carries.
        version = task->GetGameId();
        read = task->GetBufferManager()->ReadSeedFile(seed);
      }
    }
    if (!shared) {
      reason = kOrderNotShared;
    } else if (read != 0) {
      WriteRepairRecord(game);
      const std::vector<uint8_t> data = GameIdPayload(game);
      peer_->MyCallBackFunction(CMD_GAME_NEED_FIX, data.data(), static_cast<int>(data.size()),
                                key);
      tee_console_printf("SYNC GAME [%u] ERROR ,Game Seed Not Exist!\n", game);
      reason = kOrderNotShared;
    }
  }
  uint32_t own_ip = 0;
  if (reason == 0) {
    own_ip = tee_get_local_ip();
    if (own_ip == 0) reason = kOrderNoOwnAddress;
  }
  if (reason == 0) {
    RingBuffer* path_buffer = PathBuffer(path, false);
    if (!path_buffer) {
      reason = kOrderBadArguments;
    } else {
      // The mode is 1 when node sync mode is enabled, else 0.
      const uint16_t mode = node_sync_mode_enabled() ? 1 : 0;
      CSyncToPacket order(speed, static_cast<uint32_t>(key), mode,
                          static_cast<uint32_t>(g_min_sync_disk_size), own_ip,
                          peer_->GetPrivateTcpPort(), game, version, seed, seed->Length(),
                          path_buffer, path_buffer->Length());
      path_buffer->Release();
      // Before the order goes: its result may come back before this thread
      // runs on.
      RememberSyncOrder(key, game);
      reason = SendOrder(host, port, game, &order);
      // On a failed send, SyncOrderGame is called with true for the same key and game passed to
      // RememberSyncOrder.
      if (reason != 0) SyncOrderGame(key, game, true);
    }
  }
  // The seed is released on every path that created it, refusals included.
  if (seed) seed->Release();

  if (reason == 0) {
    SYSLOG(LOG_INFO, "StartSyncGameTo", "CMD_GAME_SYNC_SEND_OK [game=%d][ip=%s:%d][upPath:%s][%d]",
           static_cast<int>(game), host, port, path, key);
    peer_->MyCallBackFunction(CMD_GAME_SYNC_SEND_OK, nullptr, 0, key);
    return 1;
  }
  SYSLOG(LOG_ERR, "StartSyncGameTo",
         "CMD_GAME_SYNC_SEND_ERR [game=%d][ip=%s:%d][upPath:%s][err=%d][%d]",
         static_cast<int>(game), host ? host : "", port, path ? path : "", reason, key);
  const std::vector<uint8_t> data = ReasonPayload(static_cast<uint32_t>(reason));
  peer_->MyCallBackFunction(CMD_GAME_SYNC_SEND_ERR, data.data(), static_cast<int>(data.size()),
                            key);
  return -1;
}

// Has the same step-by-step shape as StartSyncGameTo, but carries no seed and only checks that
// some share task exists. It sends the UDP port and returns 0, not 1, on success.
int CSyncOrders::StartDeployGameTo(const char* host, uint16_t port, uint32_t game,
                                   const unsigned char* game_id, const char* url, int32_t key) {
  tee_console_printf("%s-------------------ID:[%d]----to:(%s:%u)---\n", __func__,
              static_cast<int>(game), host ? host : "", port);
  int reason = 0;
  if (!host || !game_id || !url || !*url) reason = kOrderBadArguments;
  const CGameId version = game_id ? CGameId(game_id) : CGameId();
  if (reason == 0) {
    // Only a game this node serves can be fetched by the target from the
    // swarm this node belongs to.
    CShareFileMng* share = peer_->GetShareFileMng();
    bool shared = false;
    if (share) {
      std::unique_lock<std::recursive_mutex> lock = share->ShareLock();
      // A match by version or by game number is enough.
      shared = share->FindShareTask(version) || share->FindShareTaskByGameNumber(game);
    }
    if (!shared) reason = kOrderNotShared;
  }
  uint32_t own_ip = 0;
  if (reason == 0) {
    own_ip = tee_get_local_ip();
    if (own_ip == 0) reason = kOrderNoOwnAddress;
  }
  if (reason == 0) {
    CDeployReqPacket order(version, game, static_cast<uint32_t>(key), own_ip,
                           peer_->GetPrivateUdpPort());
    // The length leaves out the zero byte; the target reads the URL up to the first zero byte.
    if (order.SetData(url, static_cast<uint32_t>(std::strlen(url))) != 0) {
      reason = kOrderBadArguments;
    } else {
      reason = SendOrder(host, port, game, &order);
    }
  }
  if (reason == 0) {
    peer_->MyCallBackFunction(CMD_GAME_DEPLOY_SEND_OK, nullptr, 0, key);
    return 0;
  }
  SYSLOG(LOG_ERR, "StartDeployGameTo", "CMD_GAME_DEPLOY_SEND_ERR [game=%d][ip=%s:%d][err=%d][%d]",
         static_cast<int>(game), host ? host : "", port, reason, key);
  const std::vector<uint8_t> data = ReasonPayload(static_cast<uint32_t>(reason));
  peer_->MyCallBackFunction(CMD_GAME_DEPLOY_SEND_ERR, data.data(), static_cast<int>(data.size()),
                            key);
  return -1;
}

// Unlike the other senders, returns the code directly and raises no host event. It does not check
// that the game is shared, and a null game_id sends a default CGameId.
int CSyncOrders::SendDeleteOrder(const char* host, uint16_t port, uint32_t game,
                                 const unsigned char* game_id, const char* path, int32_t key) {
  if (!host || !path || !*path) return kOrderBadArguments;
  const uint32_t own_ip = tee_get_local_ip();
  if (own_ip == 0) return kOrderNoOwnAddress;
  RingBuffer* path_buffer = PathBuffer(path, true);
  if (!path_buffer) return kOrderBadArguments;
  const CGameId version = game_id ? CGameId(game_id) : CGameId();
  CDeletePacket order(static_cast<uint32_t>(key), own_ip, peer_->GetPrivateTcpPort(), game,
                      version, path_buffer, path_buffer->Length());
  path_buffer->Release();
  const int rc = SendOrder(host, port, game, &order);
  SYSLOG(rc == 0 ? LOG_INFO : LOG_ERR, "SendDeleteOrder", "delete [game=%d][ip=%s:%d][%s] %d",
         static_cast<int>(game), host, port, path, rc);
  return rc;
}
