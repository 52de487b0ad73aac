// CTransmitterPeer: what the transmitter asks of the node that owns it (the
// client peer). The transport hands it every received datagram and every
// readable connection, and calls it on each loop tick.
//
// Threads: every operation is called on the transmitter's loop thread
// ("TranRecvTask") only, never with the transmitter's lock held, except
// OnTick, which also runs there.
#pragma once

#include <cstdint>

class CBaseSocket;
class CHttpSocket;
class CInetAddr;
class CTcpSocket;

class CTransmitterPeer {
 public:
  virtual ~CTransmitterPeer() = default;

  // One received packet (a datagram, or a frame cut from a stream): decode
  // it and handle or route it. 0 handled or posted, -1 refused (a stream
  // connection is then closed). kind: 0 TCP, 1 UDP, 4 file.
  virtual int DispatchPacket(CBaseSocket* socket, const uint8_t* data, uint32_t length,
                             const CInetAddr& source, const CInetAddr& local, int kind) = 0;

  // A TCP (or file) connection is readable: read and frame its input.
  // 0 keep the connection, -1 close it. The default reads the socket and
  // cuts 48-byte-header packets out of the stream (ReadTcpStream).
  virtual int OnTcpRead(CTcpSocket* socket);

  // An HTTP connection is readable: 0 keep it, -1 close it. The default
  // refuses (closes), for a node that fetches nothing over HTTP.
  virtual int OnHttpRead(CHttpSocket* socket);

  // The loop's periodic tick (first after 5 s, then every 10 s): the
  // registration heartbeat.
  virtual void OnTick() {}

  // A socket asked the loop for attention (RequestAttention); code 100 or
  // 101, value 500. The result is not used.
  virtual int OnReady(CBaseSocket* /*socket*/, int /*code*/, int /*value*/) { return 0; }
};
