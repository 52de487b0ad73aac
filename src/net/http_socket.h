// CHttpSocket: an HTTP connection (seed downloads from a name server) or an
// HTTP listener. Its input goes to the peer's HTTP handler, which parses the
// head with ParseHead and pairs responses with the request paths recorded
// here, oldest first.
//
// Threads: as CTcpSocket (loop thread). The process-wide count and debug
// switch may be used from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <string>

#include "net/http_head.h"
#include "net/tcp_socket.h"

class CHttpSocket : public CTcpSocket {
 public:
  CHttpSocket(tee_socket_t s, bool listening, CTransmitter* transmitter, const CInetAddr& remote,
              const CInetAddr& local, uint32_t flags, uint32_t task);
  ~CHttpSocket() override;

  int Kind() const override { return kSocketHttp; }
  CBaseSocket* CreateAccepted(tee_socket_t s, const CInetAddr& remote) override;

  // Runs the head parser on the input buffer (see ParseHttpHead): 1 head
  // complete (head fields set, `firstLine` filled), 0 wait, -1 malformed.
  // A header value with "close" sets the half-close after the next flush.
  int ParseHead(std::string* firstLine);
  HttpHead& Head() { return m_head; }

  // Paths of requests written on this connection and not yet answered.
  void AddRequest(const std::string& path) { m_requests.push_back(path); }
  std::deque<std::string>& Requests() { return m_requests; }

  static int32_t Count() { return s_nCount.load(std::memory_order_acquire); }
  // Prints every received head when on.
  static std::atomic<bool> s_bDebugHeads;

 protected:
  int ConsumeInput() override;
  void ReportAcceptError(const char* what, int error) override;

 private:
  HttpHead m_head;
  std::deque<std::string> m_requests;
  static std::atomic<int32_t> s_nCount;
};
