// CTransmitter: binding listening sockets and the listen commands.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "net/http_socket.h"
#include "net/tcp_socket.h"
#include "net/transmitter.h"
#include "net/udp_socket.h"
#include "runtime/tee_console.h"
#include "runtime/tee_socket_batch.h"

namespace {
// The range is capped at 65535 by BindSocket; e.g. a requested 8000 tries 8000..8999, but 65000
// tries only 65000..65535.
constexpr uint32_t kPortTries = 1000;  // port .. port+999
constexpr int kListenBacklog = 50;

// Used only for the bind log line; any kind other than UDP, HTTP or FILE prints as TCP.
const char* KindName(int kind) {
  switch (kind) {
    case kSocketUdp: return "UDP";
    case kSocketHttp: return "HTTP";
    case kSocketFile: return "FILE";
    default: return "TCP";
  }
}
}  // namespace

// Creates a socket of the kind's type and binds it, either to a system-chosen port when wanted has
// port 0, or to the first free port in the range. On success it writes the port to *bound. On any
// failure the socket is closed, TEE_INVALID_SOCKET is returned and *bound is left unchanged.
tee_socket_t CTransmitter::BindSocket(int kind, const CInetAddr& wanted, uint16_t* bound) {
  const bool stream = kind != kSocketUdp;
  tee_socket_t s = tee_socket(TEE_AF_INET, stream ? TEE_SOCK_STREAM : TEE_SOCK_DGRAM, 0);
  if (s == TEE_INVALID_SOCKET) return TEE_INVALID_SOCKET;
  // Every kind except UDP is a stream socket, so HTTP and FILE get SO_REUSEADDR too; failing to
  // set it fails the whole bind.
  if (stream) {
    const int one = 1;
    if (tee_setsockopt(s, TEE_SOL_SOCKET, TEE_SO_REUSEADDR, &one, sizeof(one)) != 0) {
      tee_closesocket(s);
      return TEE_INVALID_SOCKET;
    }
  }
  CInetAddr addr = wanted;
  const uint16_t first = wanted.GetPort();
  if (first == 0) {
    // The system chooses a free port; read it back.
    if (tee_bind(s, &addr.SockAddr()) != 0) {
      tee_console_printf("CTransmitter::Bind at %d error:%d retry:%d\n", 0, tee_get_socket_error(), 0);
      tee_closesocket(s);
      return TEE_INVALID_SOCKET;
    }
    tee_sockaddr_in got{};
    if (tee_getsockname(s, &got) != 0) {
      tee_console_printf("TransmitterBind:getsockname return Error:%d\n", tee_get_socket_error());
      tee_closesocket(s);
      return TEE_INVALID_SOCKET;
    }
    *bound = CInetAddr(got).GetPort();
    return s;
  }
  // The sum is done in 32 bits so it cannot wrap; e.g. first 65500 gives min(65535, 66499) =
  // 65535.
  const uint32_t last = std::min<uint32_t>(65535u, uint32_t{first} + kPortTries - 1);
  // The same socket is reused across failed binds; each failure is logged with the next port to be
  // tried.
  for (uint32_t port = first; port <= last; ++port) {
    addr.SetPort(static_cast<uint16_t>(port));
    if (tee_bind(s, &addr.SockAddr()) == 0) {
      *bound = static_cast<uint16_t>(port);
      return s;
    }
    tee_console_printf("CTransmitter::Bind at %u error:%d retry:%u\n", port, tee_get_socket_error(), port + 1);
  }
  tee_closesocket(s);
  return TEE_INVALID_SOCKET;
}

// HTTP and TCP sockets are constructed directly, but FILE sockets come from the optional factory
// and can be null. The caller then still owns s and must close it.
CTcpSocket* CTransmitter::MakeStreamSocket(int kind, tee_socket_t s, bool listening, const CInetAddr& remote,
                                           const CInetAddr& local, uint32_t flags, uint32_t task) {
  switch (kind) {
    case kSocketHttp: return new CHttpSocket(s, listening, this, remote, local, flags, task);
    case kSocketFile:
      return m_fileFactory ? m_fileFactory(s, listening, this, remote, local, flags, task) : nullptr;
    default: return new CTcpSocket(s, listening, this, remote, local, flags, task);
  }
}

// Returns the bound port, or 0 on any failure. A null address means ip 0, and the kind must be one
// of the four socket kinds. FILE needs the factory. An address already in m_listeners is refused.
// Bind, non-blocking, listen and AddSocket failures also return 0.
uint16_t CTransmitter::Listen(uint16_t port, const char* address, int kind) {
  uint32_t ip = 0;
  if (address != nullptr && !CInetAddr::ParseDotted(address, ip)) {
    tee_console_printf("printf invalid ip address inputed!!!!!\n");
    return 0;
  }
  if (kind != kSocketTcp && kind != kSocketUdp && kind != kSocketHttp && kind != kSocketFile) return 0;
  if (kind == kSocketFile && !m_fileFactory) {
    tee_console_printf("CTransmitter::Listen: no file socket support\n");
    return 0;
  }
  const bool stream = kind != kSocketUdp;
  const CInetAddr wanted(ip, port, stream);
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_listeners.count(wanted) != 0) return 0;
  }
  uint16_t bound = 0;
  const tee_socket_t s = BindSocket(kind, wanted, &bound);
  if (s == TEE_INVALID_SOCKET) return 0;
  // The listener is keyed by the port actually bound, so with port 0 the key carries the system's
  // choice, not 0.
  const CInetAddr local(ip, bound, stream);
  tee_console_printf("CTransmitter:[%s]Bind at port:%d\n", KindName(kind), bound);

  uint32_t nonblocking = 1;
  // Both kinds are made non-blocking, but only stream sockets call listen, with a backlog of 50.
  if (tee_ioctl(s, TEE_FIONBIO, &nonblocking) != 0 || (stream && tee_listen(s, kListenBacklog) != 0)) {
    tee_closesocket(s);
    return 0;
  }
  CBaseSocket* obj;
  if (stream) {
    obj = MakeStreamSocket(kind, s, true, CInetAddr(), local, kSocketPersist, 0xFFFFFFFFu);
    if (obj == nullptr) {
      tee_closesocket(s);
      return 0;
    }
  } else {
    obj = new CUdpSocket(s, this, local, kSocketPersist);
  }
  // On failure the constructor's reference is dropped with Release, and s is not closed here.
  if (AddSocket(local, obj) != 0) {
    obj->Release();
    return 0;
  }
  // The newest UDP listener becomes m_pUdpSocket with its own reference. The one it replaces is
  // released after the lock is dropped.
  if (!stream) {
    CUdpSocket* old;
    {
      std::lock_guard<std::mutex> g(m_lock);
      old = m_pUdpSocket;
      m_pUdpSocket = static_cast<CUdpSocket*>(obj);
      obj->AddRef();
    }
    if (old) old->Release();
  }
  return bound;
}

// Only 1 (close a listener) and 2 (add one) are accepted; a nonzero udp selects UDP, otherwise
// TCP. The command is queued under the lock and runs later on the loop thread in ProcessCommand,
// so 0 only means it was queued.
int CTransmitter::ModifyListen(int command, uint32_t ip, uint16_t port, uint8_t udp) {
  if (command != 1 && command != 2) return -1;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_commands.push_back(CTransMngCmd{command, ip, port, udp ? kSocketUdp : kSocketTcp});
  }
  RequestProcessing();
  return 0;
}

void CTransmitter::ProcessCommand(const CTransMngCmd& cmd) {
  const std::string ipText = CInetAddr::FormatIp(cmd.ip);
  if (cmd.command == 1) {
    tee_console_printf("Close Listen socket :%s :%u==================\n", ipText.c_str(), cmd.port);
    // The key is built the same way Listen builds its local address, so it finds the listener that
    // was added for this ip, port and kind.
    const CInetAddr key(cmd.ip, cmd.port, cmd.kind != kSocketUdp);
    CBaseSocket* taken = nullptr;
    {
      std::lock_guard<std::mutex> g(m_lock);
      auto it = m_listeners.find(key);
      if (it != m_listeners.end()) {
        taken = it->second;
        m_listeners.erase(it);
        ReplaceDefaultUdpLocked(taken);
      }
    }
    // taken carries the reference the map held; it is marked closed and released outside the lock.
    if (taken) {
      tee_console_printf("Will delete %s connect:%s:%d\n", taken->Kind() == kSocketUdp ? "UDP" : "TCP", ipText.c_str(),
                  cmd.port);
      taken->MarkClosed();
      taken->Release();
    }
  } else if (cmd.command == 2) {
    // ip 0 passes a null address so Listen skips parsing; other ips are formatted and parsed back.
    // got is 0 on failure.
    const uint16_t got = Listen(cmd.port, cmd.ip ? ipText.c_str() : nullptr, cmd.kind);
    tee_console_printf("ADD Listen socket :%s :%u==================bind AT :%u\n", ipText.c_str(), cmd.port, got);
  }
}
