/*
 * Builds the file-port connection objects. Create serves as the transmitter's file-socket factory,
 * and CreateAccepted makes one object per accepted socket, sharing the listener's transmitter.
 * Each object logs its peer and thread when destroyed.
 */
#include "net/file_socket.h"

#include <cstdio>

#include "runtime/tee_console.h"
#include "runtime/tee_task.h"

namespace {
// Connections of this class closed in the process; the log line shows it.
// Nothing counts them yet.
constexpr int kClosedCount = 0;
}  // namespace

CFileSocket::CFileSocket(tee_socket_t s, bool listening, CTransmitter* transmitter,
                         const CInetAddr& remote, const CInetAddr& local, uint32_t flags,
                         uint32_t task)
    : CTcpSocket(s, listening, transmitter, remote, local, flags, task) {}

CFileSocket::~CFileSocket() {
  tee_console_printf(
      "--------------------------[%d]CFileSocket is Shut Down%s-------------------------------"
      "ByThread:0x%p\n",
      kClosedCount, RemoteAddr().ToString().c_str(),
      reinterpret_cast<void*>(static_cast<uintptr_t>(tee_current_thread_id())));
}

CTcpSocket* CFileSocket::Create(tee_socket_t s, bool listening, CTransmitter* transmitter,
                                const CInetAddr& remote, const CInetAddr& local, uint32_t flags,
                                uint32_t task) {
  return new CFileSocket(s, listening, transmitter, remote, local, flags, task);
}

CBaseSocket* CFileSocket::CreateAccepted(tee_socket_t s, const CInetAddr& remote) {
  tee_sockaddr_in local{};
  CInetAddr local_addr = LocalAddr();
  // The accepted socket's own bound address is preferred; when getsockname fails, the listener's
  // local address is kept.
  if (tee_getsockname(s, &local) == 0) local_addr = CInetAddr(local, true);
  // Accepted connections are never listeners and get a persistent read event, so reads keep firing
  // without rearming.
  return new CFileSocket(s, false, Transmitter(), remote, local_addr, kSocketPersist, 0xFFFFFFFFu);
}
