/*
 * Sends and receives UDP datagrams in batches of up to 64, through one nonblocking socket that
 * serves many local source addresses. Open must run first: it binds the socket and turns on
 * per-datagram destination addresses and kernel timestamps, which Receive reads back from control
 * messages. Send picks each datagram's source address with an IP_PKTINFO control message. Both
 * calls stop early instead of blocking, so the caller resumes later from the returned count.
 */
#include "tracker_load_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>

namespace trackerload {

namespace {

// Caps the stack arrays in Send and Receive, so one sendmmsg or recvmmsg call handles at most this
// many datagrams.
constexpr size_t kBatch = 64;

// Room for an IP_PKTINFO and a receive time control message.
union Control {
  char buf[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec))];
  // Gives buf the cmsghdr alignment that the CMSG macros expect.
  cmsghdr align;
};

}  // namespace

bool MultiSourceSocket::Open(uint16_t port, int receive_buffer, std::string* error) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // IP_PKTINFO lets Receive learn the address each datagram was sent to, which identifies the
  // node.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  // Arrival times from the kernel: a latency that the generator's own
  // work between two receives does not inflate.
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  // Answers to a hundred thousand nodes arrive in bursts.
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof(receive_buffer));
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &receive_buffer, sizeof(receive_buffer));
  // Binding to INADDR_ANY lets datagrams sent to any local node address reach this one socket.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    *error = std::string("bind: ") + std::strerror(errno);
    return false;
  }
  // Reads back the port the kernel chose when port was 0.
  socklen_t len = sizeof(local);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  port_ = ntohs(local.sin_port);
  return true;
}

MultiSourceSocket::~MultiSourceSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns the index one past the last datagram sent, not a count: with 200 datagrams and first 10,
// sends of 64 and 64 followed by EAGAIN return 138.
size_t MultiSourceSocket::Send(const std::vector<Datagram>& out, size_t first) {
  size_t done = first;
  while (done < out.size()) {
    const size_t count = std::min(kBatch, out.size() - done);
    mmsghdr msgs[kBatch]{};
    iovec iov[kBatch];
    sockaddr_in to[kBatch]{};
    Control control[kBatch];
    for (size_t i = 0; i < count; ++i) {
      const Datagram& d = out[done + i];
      iov[i].iov_base = const_cast<uint8_t*>(d.bytes.data());
      iov[i].iov_len = d.bytes.size();
      to[i].sin_family = AF_INET;
      to[i].sin_port = htons(d.to_port);
      to[i].sin_addr.s_addr = htonl(d.to);
      std::memset(&control[i], 0, sizeof(control[i]));
      msghdr& h = msgs[i].msg_hdr;
      h.msg_name = &to[i];
      h.msg_namelen = sizeof(to[i]);
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = control[i].buf;
      // The full buffer length makes CMSG_FIRSTHDR return a header; it is narrowed below so only
      // the pktinfo message is sent.
      h.msg_controllen = sizeof(control[i].buf);
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      // ipi_spec_dst picks the source address, and the zero ipi_ifindex leaves the interface to
      // routing.
      info.ipi_spec_dst.s_addr = htonl(d.from);
      std::memcpy(CMSG_DATA(c), &info, sizeof(info));
      h.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    }
    const int n = ::sendmmsg(fd_, msgs, static_cast<unsigned>(count), 0);
    if (n <= 0) {
      // An interrupted call rebuilds and retries the same batch.
      if (n < 0 && errno == EINTR) continue;
      break;  // the send buffer is full (EAGAIN) or the datagram is refused
    }
    // After a partial send, the next batch starts at the first unsent datagram.
    done += static_cast<size_t>(n);
  }
  return done;
}

// Fills in from index 0 and only grows it, never shrinks it; returns 0 when poll times out or
// fails.
size_t MultiSourceSocket::Receive(std::vector<Received>* in, size_t max, int wait_ms) {
  if (in->size() < max) in->resize(max);
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return 0;
  size_t got = 0;
  while (got < max) {
    const size_t count = std::min(kBatch, max - got);
    mmsghdr msgs[kBatch]{};
    iovec iov[kBatch];
    Control control[kBatch];
    for (size_t i = 0; i < count; ++i) {
      Received& r = (*in)[got + i];
      iov[i].iov_base = r.data;
      iov[i].iov_len = sizeof(r.data);
      msghdr& h = msgs[i].msg_hdr;
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = control[i].buf;
      h.msg_controllen = sizeof(control[i].buf);
    }
    const int n = ::recvmmsg(fd_, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      Received& r = (*in)[got + static_cast<size_t>(i)];
      r.length = msgs[i].msg_len;
      // Zero stays when the matching control message is absent.
      r.node_ip = 0;
      r.arrival_us = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
           c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof(info));
          r.node_ip = ntohl(info.ipi_addr.s_addr);
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
          timespec at;
          std::memcpy(&at, CMSG_DATA(c), sizeof(at));
          // For example, tv_sec 2 and tv_nsec 1500 give 2000001 microseconds.
          r.arrival_us = static_cast<uint64_t>(at.tv_sec) * 1'000'000u +
                         static_cast<uint64_t>(at.tv_nsec) / 1000u;
        }
      }
    }
    got += static_cast<size_t>(n);
    // A short batch means the queue is empty, which saves one extra recvmmsg call.
    if (static_cast<size_t>(n) < count) break;
  }
  return got;
}

}  // namespace trackerload
