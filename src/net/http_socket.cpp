/*
 * Connects HTTP connections to the transmitter. Input goes to the peer's HTTP handler, head
 * parsing uses the shared parser with the process-wide debug switch, and a live count follows
 * construction and destruction.
 */
#include "net/http_socket.h"

#include "net/transmitter.h"
#include "net/transmitter_peer.h"
#include "runtime/system_log.h"

std::atomic<int32_t> CHttpSocket::s_nCount{0};
std::atomic<bool> CHttpSocket::s_bDebugHeads{false};

CHttpSocket::CHttpSocket(tee_socket_t s, bool listening, CTransmitter* transmitter,
                         const CInetAddr& remote, const CInetAddr& local, uint32_t flags, uint32_t task)
    : CTcpSocket(s, listening, transmitter, remote, local, flags, task) {
  s_nCount.fetch_add(1, std::memory_order_acq_rel);
}

CHttpSocket::~CHttpSocket() { s_nCount.fetch_sub(1, std::memory_order_acq_rel); }

CBaseSocket* CHttpSocket::CreateAccepted(tee_socket_t s, const CInetAddr& remote) {
  tee_sockaddr_in local{};
  CInetAddr localAddr = m_localAddr;
  // The accepted socket's bound address from getsockname is used when available; otherwise the
  // listener's local address is kept.
  if (tee_getsockname(s, &local) == 0) localAddr = CInetAddr(local, true);
  return new CHttpSocket(s, false, m_pTransmitter, remote, localAddr, kSocketPersist, 0xFFFFFFFFu);
}

int CHttpSocket::ConsumeInput() {
  CTransmitterPeer* peer = m_pTransmitter ? m_pTransmitter->Peer() : nullptr;
  // Returns -1 when the transmitter is detached or has no peer.
  return peer ? peer->OnHttpRead(this) : -1;
}

void CHttpSocket::ReportAcceptError(const char* what, int error) {
  SYSLOG(LOG_ERR, "HTTP", "<CHttpSocket::OnRead>%s Error:%d", what, error);
}

int CHttpSocket::ParseHead(std::string* firstLine) {
  const int rc = ParseHttpHead(m_input, m_head, firstLine, s_bDebugHeads.load(std::memory_order_relaxed));
  // Only a complete head can turn on the half-close after the next flush.
  if (rc == 1 && m_head.closeAfterSend) SetShutdownAfterSend(true);
  return rc;
}
