// One UDP socket that speaks for many simulated nodes on this machine:
// every node has an address of its own in 127.0.0.0/8 (all of it is local
// on Linux) and the socket's one port, so a tracker that keys nodes by
// their UDP endpoint sees each of them as a separate machine. A datagram
// leaves with the node's address as its source (IP_PKTINFO), and an answer
// is told apart by the address it was sent to.
//
// Linux only and bench only: the library's runtime has no call for
// choosing a datagram's source address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trackerload {

struct Datagram {
  uint32_t from = 0;      // the sending node's address, host order
  uint32_t to = 0;        // the destination address, host order
  uint16_t to_port = 0;
  std::vector<uint8_t> bytes;
};

struct Received {
  uint32_t node_ip = 0;  // the address the datagram was sent to, host order
  uint64_t arrival_us = 0;  // when the kernel took it in (real-time clock), 0 unknown
  size_t length = 0;
  uint8_t data[2048];
};

class MultiSourceSocket {
 public:
  // Binds 0.0.0.0:`port` (0: any free port). False with `error` filled.
  bool Open(uint16_t port, int receive_buffer, std::string* error);
  ~MultiSourceSocket();

  uint16_t Port() const { return port_; }
  // Sends the datagrams in batches; returns how many left (a full send
  // buffer stops the batch: the caller tries the rest later).
  size_t Send(const std::vector<Datagram>& out, size_t first);
  // Receives what is waiting, at most `max`, waiting up to `wait_ms` for
  // the first. Returns the number filled.
  size_t Receive(std::vector<Received>* in, size_t max, int wait_ms);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace trackerload
