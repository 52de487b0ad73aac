#include "net/base_socket.h"

#include <cstdio>

#include "base/ring_buffer.h"
#include "net/transmitter.h"
#include "protocol/packet_base.h"
#include "runtime/tee_console.h"
#include "runtime/tee_time.h"

std::atomic<int32_t> CBaseSocket::s_nLive{0};

CBaseSocket::CBaseSocket(tee_socket_t s, CTransmitter* transmitter, const CInetAddr& local,
                         uint32_t flags)
    : m_socket(s), m_pTransmitter(transmitter), m_localAddr(local) {
  s_nLive.fetch_add(1, std::memory_order_acq_rel);
  m_bConnecting.store((flags & kSocketConnecting) != 0);
  Touch();
  event_base* base = transmitter ? transmitter->Base() : nullptr;
  if (base != nullptr && s != TEE_INVALID_SOCKET) {
    const short readFlags = static_cast<short>(EV_READ | ((flags & kSocketPersist) ? EV_PERSIST : 0));
    m_readEvent.reset(event_new(base, s, readFlags, &CBaseSocket::EventCallback, this));
    m_writeEvent.reset(event_new(base, s, EV_WRITE | EV_PERSIST, &CBaseSocket::EventCallback, this));
  }
}

CBaseSocket::~CBaseSocket() {
  MarkClosed();
  if (m_socket != TEE_INVALID_SOCKET) tee_closesocket(m_socket);
  s_nLive.fetch_sub(1, std::memory_order_acq_rel);
}

// The last reference may go on any thread, also while the loop thread is in
// this socket's callback. Freeing the events waits for a running callback
// (libevent blocks event_del until it returns), and a Release made inside
// the callback itself hands the deletion to the callback's end. Exactly one
// side deletes: the flags are exchanged atomically on both sides.
void CBaseSocket::Destroy() {
  const uint32_t old = m_nState.fetch_or(kDestroyPending, std::memory_order_acq_rel);
  if (old & kInCallback) return;
  MarkClosed();
  delete this;
}

void CBaseSocket::EventCallback(evutil_socket_t, short what, void* arg) {
  auto* self = static_cast<CBaseSocket*>(arg);
  uint32_t old = self->m_nState.fetch_or(kInCallback, std::memory_order_acq_rel);
  if (old & kDestroyPending) {
    // The object is being destroyed by another thread, which waits for us.
    self->m_nState.fetch_and(~kInCallback, std::memory_order_acq_rel);
    return;
  }
  self->HandleEvent(what);
  old = self->m_nState.fetch_and(~kInCallback, std::memory_order_acq_rel);
  if (old & kDestroyPending) {
    self->MarkClosed();
    delete self;
  }
}

int CBaseSocket::HandleEvent(short what) {
  if (IsClosed()) return -1;
  Touch();
  if (m_bConnecting.load(std::memory_order_acquire) && (what & EV_WRITE)) {
    // The pending connect completed (or failed): reads may start now. A
    // failed connect shows up as an error on the first read or write.
    m_bConnecting.store(false, std::memory_order_release);
    if (EnableRead(true) != 0) {
      tee_console_printf("--------------%s:%hu, tcp? %d---------------------------------CONNECTED Error\n",
                  m_remoteAddr.IpText().c_str(), m_remoteAddr.GetPort(), m_remoteAddr.IsTcp() ? 1 : 0);
      OnRead();
      return -1;
    }
  }
  if (what & EV_READ) {
    if (OnRead() == -1) return -1;
  }
  if ((what & EV_WRITE) && !IsClosed()) {
    if (OnWrite() < 0) return -1;
  }
  return 0;
}

int CBaseSocket::EnableRead(bool on) {
  std::lock_guard<std::mutex> g(m_eventLock);
  if (!m_readEvent) return 0;
  if (on && m_bConnecting.load(std::memory_order_acquire)) return 0;
  // Never block here: a disarm from another thread must not wait for a
  // running callback while this lock is held.
  const int r = on ? event_add(m_readEvent.get(), nullptr) : event_del_noblock(m_readEvent.get());
  if (r != 0) {
    tee_console_printf("%p Enable read ---------------------------:%d:%d err=%d\n", static_cast<void*>(this),
                on ? 1 : 0, r, tee_get_socket_error());
    return -1;
  }
  return 0;
}

int CBaseSocket::EnableWrite(bool on) {
  std::lock_guard<std::mutex> g(m_eventLock);
  if (!m_writeEvent) return 0;
  const int r = on ? event_add(m_writeEvent.get(), nullptr) : event_del_noblock(m_writeEvent.get());
  if (r != 0) {
    tee_console_printf("%p Enable write ---------------------------:%d:%d err=%d\n", static_cast<void*>(this),
                on ? 1 : 0, r, tee_get_socket_error());
    return -1;
  }
  return 0;
}

void CBaseSocket::MarkClosed() {
  m_bClosed.store(true, std::memory_order_release);
  EventPtr read;
  EventPtr write;
  {
    std::lock_guard<std::mutex> g(m_eventLock);
    read = std::move(m_readEvent);
    write = std::move(m_writeEvent);
  }
  // Freed outside the lock: event_free may wait for a running callback,
  // which may itself be about to take the lock.
}

void CBaseSocket::DetachTransmitter() {
  MarkClosed();
  m_pTransmitter = nullptr;
}

uint32_t CBaseSocket::IdleMs() const {
  const uint32_t last = m_nLastActivity.load(std::memory_order_relaxed);
  return last == 0 ? 0 : tee_get_tick() - last;
}

void CBaseSocket::Touch() {
  uint32_t now = tee_get_tick();
  m_nLastActivity.store(now == 0 ? 1 : now, std::memory_order_relaxed);
}

int CBaseSocket::SendPacket(CPacketBase* packet) {
  if (packet) packet->Release();
  return -1;
}

int CBaseSocket::SendBuffer(RingBuffer* buffer, const CInetAddr&) {
  if (buffer) buffer->Release();
  return -1;
}

int CBaseSocket::QueueBuffers(RingBuffer* first, RingBuffer* second, bool) {
  if (first) first->Release();
  if (second) second->Release();
  return -1;
}

void CBaseSocket::AddDelayed(CPacketBase* packet, uint32_t, const CInetAddr&) {
  if (packet) packet->Release();
}
