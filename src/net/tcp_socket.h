// CTcpSocket: a peer-protocol TCP socket, either listening (accepts) or a
// connection (passes its input to the peer, flushes queued buffers when
// writable). Also the base of CHttpSocket and of the LAN-sync file socket.
//
// Threads: everything but the CBaseSocket any-thread operations runs on
// the transmitter's loop thread. QueueLength may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "net/base_socket.h"
#include "base/ring_buffer.h"

// One queued send: two buffers, either may be null, sent in order.
struct CTcpOutputMsg {
  RingBuffer* first = nullptr;
  RingBuffer* second = nullptr;
};

class CTcpSocket : public CBaseSocket {
 public:
  // task: the task told when the connection ends (-1 or 0: none).
  CTcpSocket(tee_socket_t s, bool listening, CTransmitter* transmitter, const CInetAddr& remote,
             const CInetAddr& local, uint32_t flags, uint32_t task);
  ~CTcpSocket() override;

  int Kind() const override { return kSocketTcp; }
  // Listening: accepts waiting connections. Connection: has the peer
  // consume the input; on failure the end is reported and the connection
  // closed (-1).
  int OnRead() override;
  // Flushes the queue; a send failure reports the end and closes (-1);
  // otherwise the after-write step's result (1 more queued, 0 empty).
  int OnWrite() override;
  // Encodes the packet into a new buffer (releasing the packet) and queues
  // it with the write event armed. 0, or -1.
  int SendPacket(CPacketBase* packet) override;
  uint32_t QueueLength() const override { return m_nQueued.load(std::memory_order_relaxed); }
  // Takes both buffers. -1 when both are null.
  int QueueBuffers(RingBuffer* first, RingBuffer* second, bool enableWrite) override;
  CBaseSocket* CreateAccepted(tee_socket_t s, const CInetAddr& remote) override;

  // Reads what the socket holds into the input buffer: bytes read, 0 when
  // the read would block, -1 at the peer's close or on an error (the end is
  // then reported to the owner task).
  int RecvToBuffer();
  RingBuffer& Input() { return m_input; }

  // Sends what is queued until the socket would block: 0, or -1 on a send
  // error (reported as "TCP_WRITE").
  int Flush();
  // After a flush: 1 when buffers remain (write event armed); otherwise the
  // pending half-close of an accepted connection, write event disarmed, 0.
  int AfterWrite();

  // A listener that stopped accepting while descriptors ran out accepts
  // again (the loop's tick calls it).
  void ResumeAccepting();
  // Whether one complete packet came in on this connection, and how long
  // ago it was made (ms).
  bool PacketReceived() const { return m_bPacketReceived.load(std::memory_order_relaxed); }
  void MarkPacketReceived() { m_bPacketReceived.store(true, std::memory_order_relaxed); }
  uint32_t AgeMs() const;
  // Counts the input buffer's present size in the process's stream input
  // total (see stream_framer.h): the new total.
  uint64_t AccountInput();

  uint32_t Task() const { return m_nTask; }
  uint64_t QueuedBytes() const { return m_nQueuedBytes; }
  void SetShutdownAfterSend(bool on) { m_bShutdownAfterSend = on; }
  bool ShutdownAfterSend() const { return m_bShutdownAfterSend; }

  // Tells the owner task once that the connection ended (message 0x10A).
  void ReportEnd(const char* reason);
  // Closes through the sync owner when there is one, else the transmitter.
  void CloseSelf();

 protected:
  // Has the peer consume the input of a connection: 0 keep, -1 close.
  virtual int ConsumeInput();
  // Accept failures are printed; the HTTP socket writes them to the log.
  virtual void ReportAcceptError(const char* what, int error);
  int AcceptWaiting();

  RingBuffer m_input;
  std::deque<CTcpOutputMsg> m_outQueue;
  std::atomic<uint32_t> m_nQueued{0};
  uint64_t m_nQueuedBytes = 0;
  bool m_bShutdownAfterSend = false;
  std::atomic<bool> m_bPacketReceived{false};
  std::atomic<bool> m_bAcceptPaused{false};
  uint32_t m_nCreatedTick;
  uint64_t m_nAccountedInput = 0;
  uint32_t m_nTask;
  std::atomic<bool> m_bEndReported{false};
};
