// A UDP socket on 127.0.0.1 that speaks the peer protocol to a node under
// test: a tracker, a peer or an attacker, as the test needs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "protocol/packet_base.h"

// Filled by LoopbackUdp::Receive: bytes is trimmed to the datagram's size, and from holds the
// sender's address, so a reply can go back with Send(packet, d.from).
struct Datagram {
  std::vector<uint8_t> bytes;
  sockaddr_in from{};
};

class LoopbackUdp {
 public:
  LoopbackUdp() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = To(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackUdp() { close(fd_); }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  uint16_t port() const { return port_; }

  static sockaddr_in To(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  // The next datagram of the type within timeout_ms; others are skipped.
  bool Receive(uint16_t type, int timeout_ms, Datagram* out) {
    // The deadline is fixed once, so skipped datagrams of other types use up the same timeout_ms
    // rather than restarting it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Polling in 50 ms slices keeps the loop rechecking the deadline; a timeout (0) or an error
      // (negative) just goes round again.
      if (poll(&p, 1, 50) <= 0) continue;
      // Restored to full size on every round because a previous datagram shrank the vector; 65536
      // holds any UDP payload.
      out->bytes.resize(65536);
      socklen_t len = sizeof out->from;
      const ssize_t n = recvfrom(fd_, out->bytes.data(), out->bytes.size(), 0,
                                 reinterpret_cast<sockaddr*>(&out->from), &len);
      if (n <= 0) continue;
      out->bytes.resize(static_cast<size_t>(n));
      // A datagram of another type has already been read off the socket, so it is dropped for
      // good, not left for a later Receive.
      if (CPacketBase::PeekType(out->bytes.data(), out->bytes.size()) == type) return true;
    }
    return false;
  }

  void Send(CPacketBase& packet, const sockaddr_in& to) {
    // The buffer is sized from GetLength, so Encode is expected to fill exactly that many bytes.
    std::vector<uint8_t> bytes(packet.GetLength());
    packet.Encode(bytes.data(), bytes.size());
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void Send(CPacketBase& packet, uint16_t port) { Send(packet, To(port)); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};
