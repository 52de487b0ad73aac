// CFileSocket: the connection class of the LAN-sync file ports (kind 4,
// "FILE" in the transmitter's log). It reads, frames, dispatches and writes
// as CTcpSocket does; the block server takes such a connection over for a
// transfer as it does a plain TCP one. The transmitter makes the listener
// through Create (its file-socket factory) and every accepted connection
// through CreateAccepted.
//
// Threads: as CTcpSocket. The mutex is for a transfer that uses the
// connection from its own threads.
#pragma once

#include <mutex>

#include "net/tcp_socket.h"

class CFileSocket : public CTcpSocket {
 public:
  CFileSocket(tee_socket_t s, bool listening, CTransmitter* transmitter, const CInetAddr& remote,
              const CInetAddr& local, uint32_t flags, uint32_t task);
  // Prints the shut-down line with the peer address and the thread.
  ~CFileSocket() override;

  // The transmitter's file-socket factory (FileSocketFactory).
  static CTcpSocket* Create(tee_socket_t s, bool listening, CTransmitter* transmitter,
                            const CInetAddr& remote, const CInetAddr& local, uint32_t flags,
                            uint32_t task);

  int Kind() const override { return kSocketFile; }
  CBaseSocket* CreateAccepted(tee_socket_t s, const CInetAddr& remote) override;
  std::mutex& Mutex() { return m_mutex; }

 private:
  std::mutex m_mutex;
};
