// TNetCopy: construction, the order of the steps, errors and host events, and
// the pull's own blocking connection.
#include "sync/net_copy.h"

#include <cstdio>
#include <utility>

#include "content/seed_info.h"
#include "peer/host_events.h"
#include "base/inet_addr.h"
#include "protocol/sync_packets.h"
#include "runtime/tee_console.h"
#include "runtime/tee_format.h"
#include "runtime/tee_socket_connect.h"
#include "runtime/tee_tree_write.h"

namespace {

// Deleter of m_seed: the seed is reference-counted, so it is released rather than deleted, and an
// empty pointer is skipped.
void ReleaseSeed(CSeedInfo* seed) {
  if (seed) seed->Release();
}

// Four lines of this frame the start and the successful end of each pull in the log, so runs are
// easy to find in a log shared by several pulls.
constexpr const char* kBanner = "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@";

}  // namespace

// Example with block_size 6 (a third is 2): size 12 gives {2, 6}; size 14 leaves a tail of 2,
// which is at least a third, so {3, 2}; size 13 leaves 1, which is joined to the previous block,
// so {2, 7}. A size of at most one block is one block of that size, and a zero size or block size
// gives {0, 0}.
BlockSpan BlockCount(uint64_t size, uint32_t block_size) {
  BlockSpan span;
  if (size == 0 || block_size == 0) return span;
  if (size <= block_size) return {1, static_cast<uint32_t>(size)};
  const uint64_t n = size / block_size;
  const uint64_t r = size % block_size;
  if (r == 0) return {static_cast<uint32_t>(n), block_size};
  if (r >= block_size / 3) return {static_cast<uint32_t>(n + 1), static_cast<uint32_t>(r)};
  return {static_cast<uint32_t>(n), static_cast<uint32_t>(block_size + r)};
}

// Each block either extends the last range, when it equals that range's end, or opens a new one:
// [3, 4, 5, 8] gives [3,6) and [8,9). A repeated number does not extend its range, so [3, 3] gives
// [3,4) twice.
std::vector<std::pair<uint32_t, uint32_t>> BlockRanges(const std::vector<uint32_t>& sorted) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (uint32_t block : sorted) {
    if (!ranges.empty() && ranges.back().second == block) {
      ++ranges.back().second;
    } else {
      ranges.emplace_back(block, block + 1);
    }
  }
  return ranges;
}

TNetCopy::TNetCopy(const std::string& host, uint16_t port, uint32_t game, const CGameId& game_id,
                   const std::string& dest_dir, uint32_t key, MivoroHostCallback callback,
                   bool connecting)
    : m_strDestDir(dest_dir),
      m_strHost(host),
      m_nPort(port),
      m_nGame(game),
      m_gameId(game_id),
      m_askedId(game_id),
      m_pCallback(callback),
      m_nKey(key),
      m_bConnecting(connecting),
      m_seed(nullptr, &ReleaseSeed),
      m_log(tee_format("sync-from-net-%d.txt", static_cast<int>(game)).c_str(), true) {
  // Both separators end a directory here: hosts may give Windows-style paths.
  if (!m_strDestDir.empty() && m_strDestDir.back() == '\\') m_strDestDir.back() = '/';
  // An empty destination gets no separator, so the seed path is then kSeedFileName alone.
  if (!m_strDestDir.empty() && m_strDestDir.back() != '/') m_strDestDir += '/';
  m_strSeedPath = m_strDestDir + kSeedFileName;
}

// DiscardParts drops the part files of an unfinished pull, so the old files stay as they were.
TNetCopy::~TNetCopy() {
  CloseSocket();
  DiscardParts();
  tee_dir_close(m_rootDir);
}

// Returns false so a step can end with `return Fail(...)`; a later call overwrites the code and
// text of an earlier one.
bool TNetCopy::Fail(int32_t code, std::string text) {
  m_nCode = code;
  m_strText = std::move(text);
  MODLOG(m_log, "ERROR %d: %s\n", code, m_strText.c_str());
  return false;
}

// Without a callback the answer is 0 and nothing is cancelled. A cancel answer only sets the flag,
// which StartUpdate and its steps check later.
int TNetCopy::Raise(int command, const std::vector<uint8_t>& payload) {
  if (!m_pCallback) return 0;
  const int answer = RaiseHostEvent(m_pCallback, command, payload, static_cast<int>(m_nKey));
  if (answer == kHostEventCancel) m_bCancel = true;
  return answer;
}

// The buffered received bytes belong to this connection, so they are dropped with it and are never
// parsed as part of a new one.
void TNetCopy::CloseSocket() {
  if (m_socket != TEE_INVALID_SOCKET) {
    tee_closesocket(m_socket);
    m_socket = TEE_INVALID_SOCKET;
  }
  m_recv.clear();
}

// Loops because a send may take only part of the data; a result of 0 or less, or a closed socket,
// ends it with false.
bool TNetCopy::SendAll(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    if (m_socket == TEE_INVALID_SOCKET) return false;
    const int32_t n = tee_send(m_socket, p, static_cast<uint32_t>(length), 0);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The socket is non-blocking only for the connect, so the wait is bounded by kConnectWaitMs. It is
// then made blocking again for the sends and receives that follow.
int TNetCopy::ConnectToServer() {
  const char* host = m_strHost.c_str();
  uint32_t ip = 0;
  if (!CInetAddr::ParseDotted(host, ip)) {
    // A lookup result of 0 or all ones counts as failure. The result is in network order, so it is
    // turned into host order for CInetAddr.
    const uint32_t net = tee_hostGetByName(host);
    if (net == 0xFFFFFFFFu || net == 0) {
      Fail(kNetCopyResolve, tee_format("IP:(%s) convert error! line:%d", host, __LINE__));
      return kNetCopyResolve;
    }
    ip = tee_ntohl(net);
  }
  CloseSocket();
  m_socket = tee_socket(TEE_AF_INET, TEE_SOCK_STREAM, 0);
  auto refuse = [&](int line, int err) {
    CloseSocket();
    Fail(kNetCopyConnect, tee_format("can not connected to (%s:%d), error code:%d, line:%d", host,
                                     m_nPort, err, line));
    return kNetCopyConnect;
  };
  if (m_socket == TEE_INVALID_SOCKET) return refuse(__LINE__, tee_get_socket_error());
  uint32_t on = 1;
  const bool nonblocking = tee_ioctl(m_socket, TEE_FIONBIO, &on) == 0;
  const CInetAddr target(ip, m_nPort, true);
  if (tee_connect(m_socket, &target.SockAddr()) != 0) {
    const int err = tee_get_socket_error();
    // When the socket could not be made non-blocking, the connect above blocked, and any failure
    // is final.
    if (!nonblocking || !tee_socket_would_block(err)) return refuse(__LINE__, err);
    const int ready = tee_socket_wait_writable(m_socket, kConnectWaitMs);
    // A result of 0 means the wait timed out, and 0 is then reported as the error code.
    if (ready != 1) return refuse(__LINE__, ready == 0 ? 0 : tee_get_socket_error());
    int pending = 0;
    uint32_t len = sizeof pending;
    // A connect that becomes writable may still have failed; SO_ERROR holds its result.
    if (tee_getsockopt(m_socket, TEE_SOL_SOCKET, TEE_SO_ERROR, &pending, &len) != 0) {
      return refuse(__LINE__, tee_get_socket_error());
    }
    if (pending != 0) return refuse(__LINE__, pending);
  }
  uint32_t off = 0;
  if (tee_ioctl(m_socket, TEE_FIONBIO, &off) != 0) {
    const int err = tee_get_socket_error();
    CloseSocket();
    Fail(kNetCopySocket, tee_format("Send data to (%s:%d) error, code:%d", host, m_nPort, err));
    return kNetCopySocket;
  }
  int size = kRecvBufferBytes;
  if (tee_setsockopt(m_socket, TEE_SOL_SOCKET, TEE_SO_RCVBUF, &size, sizeof size) != 0) {
    MODLOG(m_log, "SetSocketOpt :tee_setsockopt R:err\n");
  }
  uint32_t len = sizeof size;
  // The system may grant a different receive buffer size, so the size actually in effect is read
  // back and logged.
  tee_getsockopt(m_socket, TEE_SOL_SOCKET, TEE_SO_RCVBUF, &size, &len);
  MODLOG(m_log, "Socket Cache : %d \n", size);
  tee_console_printf("Socket Cache :%d\n", size);
  const int linger = tee_socket_set_linger(m_socket, true, kLingerSeconds);
  MODLOG(m_log, "Socket SO_LINGER return :%d: Last Err:%u\n", linger,
         static_cast<unsigned>(linger == 0 ? 0 : tee_get_socket_error()));
  return 0;
}

bool TNetCopy::OpenRoot() {
  int error = 0;
  if (tee_make_dirs(m_strDestDir.c_str(), &error) != 0) {
    return Fail(kNetCopyMakeDir, tee_format("Can not create directory:%s, line:%d",
                                            m_strDestDir.c_str(), __LINE__));
  }
  // Closes the handle of an earlier call first, so calling StartUpdate again does not leak it.
  tee_dir_close(m_rootDir);
  m_rootDir = tee_dir_open(m_strDestDir.c_str(), &error);
  if (m_rootDir == TEE_NO_DIR) {
    return Fail(kNetCopyMakeDir, tee_format("Can not create directory:%s, line:%d",
                                            m_strDestDir.c_str(), __LINE__));
  }
  return true;
}

bool TNetCopy::StartUpdate(int32_t* code, std::string* text, bool fetch_seed, const uint8_t* seed,
                           size_t seed_length) {
  m_nCode = 0;
  m_strText.clear();
  MODLOG(m_log, "%s\n%s StartUpdate %s\n%s\n", kBanner, kBanner, kBanner, kBanner);
  // The steps run in a lambda so that every exit path closes the connection, flushes the log and
  // fills the out-parameters below.
  const bool ok = [&] {
    if (m_bConnecting) {
      int rc = kNetCopyConnect;
      for (int attempt = 0; attempt < kConnectAttempts && !m_bCancel; ++attempt) {
        rc = ConnectToServer();
        // Only connect and socket errors (and one further code) are retried; a name that cannot be
        // resolved stops at once, and a cancel ends the retries.
        if (rc == 0 || (rc != kNetCopyConnect && rc != -7 && rc != kNetCopySocket)) break;
      }
      if (rc != 0) {
        MODLOG(m_log, "StartUpdate ConnectToServer failed %s:%d,last err: %d\n", m_strHost.c_str(),
               m_nPort, rc);
        return false;
      }
    }
    if (!OpenRoot()) return false;
    if (fetch_seed) {
      if (!NetGetSeedFile()) {
        MODLOG(m_log, "NetGetSeedFile failed %s:%d,err:%d\n", m_strHost.c_str(), m_nPort, m_nCode);
        return false;
      }
    } else {
      if (!seed || seed_length == 0) {
        return Fail(kNetCopyBadSeed, tee_format("Read Seed Data Error! line:%d", __LINE__));
      }
      m_seedBytes.assign(seed, seed + seed_length);
    }
    if (!GetSrcFileListFromData()) return false;
    // In connecting mode these empty reports keep the connection alive while the long local steps
    // run.
    if (m_bConnecting) NetReportSpeed(0, 0);
    if (!GetDstFileList()) return false;
    CompareFileLists();
    if (!CalcUpdateBlockHash() || m_bCancel) {
      if (m_bCancel) {
        return Fail(kNetCopyCancelled,
                    tee_format("User Canceled On Calcing Block Hash! line:%d", __LINE__));
      }
      return false;
    }
    std::string rubbish;
    // Leftover files that cannot be deleted are only printed; the pull goes on.
    if (!DeleteRubbish(&rubbish)) tee_console_printf("%s\n", rubbish.c_str());
    if (!UpdateDirectorys() || !UpdateZeroFiles()) return false;
    if (m_bConnecting) NetReportSpeed(0, 0);
    if (!UpdateDataFineFile()) return false;
    if (!UpdateBlocks()) {
      if (m_bCancel) {
        return Fail(kNetCopyCancelled,
                    tee_format("User Canceled On Recv Block Data! line:%d", __LINE__));
      }
      // UpdateBlocks can fail without setting a code, so such a failure is reported as a timeout
      // with the byte counts.
      if (m_nCode == 0) {
        // The transfer ended without an error of its own (an empty block, or
        // blocks the server never sent).
        return Fail(kNetCopyTimeout, tee_format("Recv block data from [revLen=%u,wantLen=%u](%s:%d) "
                                                "error;%u, line:%d",
                                                static_cast<unsigned>(m_nReceived),
                                                static_cast<unsigned>(m_nTotalNeeded),
                                                m_strHost.c_str(), m_nPort, 0u, __LINE__));
      }
      return false;
    }
    // A cancel that arrives after the last block still fails the pull, and the seed file is not
    // written.
    if (m_bCancel) {
      return Fail(kNetCopyCancelled,
                  tee_format("User Canceled On Recv Block Data! line:%d", __LINE__));
    }
    MODLOG(m_log, "Start Write seed file [%s]\n", m_strSeedPath.c_str());
    // The seed file is written only after every block is in place.
    if (!WriteSeedFile()) return false;
    MODLOG(m_log, "%s\n%s StartUpdate End Succ %s\n%s\n", kBanner, kBanner, kBanner, kBanner);
    return true;
  }();
  CloseSocket();
  m_log.Flush();
  if (code) *code = ok ? 0 : m_nCode;
  if (text) *text = ok ? std::string() : m_strText;
  return ok;
}
