// Wake-up pair, batched datagram receive and error classes on Linux.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "runtime/tee_socket_batch.h"

namespace {
// Upper bound on datagrams per call. The message, buffer and address arrays live on the stack at
// this size, and a larger count is cut down to it.
constexpr uint32_t kMaxBatch = 64;
}  // namespace

int tee_socket_pair(tee_socket_t out[2]) {
  if (out == nullptr) return -1;
  int fds[2];
  // A Unix stream pair serves as the local loopback pair: nothing outside
  // the process can reach it, and it needs no port.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  out[0] = fds[0];
  out[1] = fds[1];
  return 0;
}

// Receives up to count datagrams without blocking, through one recvmmsg, and fills the slots in
// order. Returns how many arrived, or -1 with errno set: EINVAL for no slots, EAGAIN when nothing
// was waiting.
int tee_recv_dgrams(tee_socket_t s, tee_dgram* slots, uint32_t count) {
  if (slots == nullptr || count == 0) {
    errno = EINVAL;
    return -1;
  }
  if (count > kMaxBatch) count = kMaxBatch;
  mmsghdr msgs[kMaxBatch];
  iovec iovs[kMaxBatch];
  sockaddr_in from[kMaxBatch];
  // Only the entries handed to recvmmsg are zeroed, which clears their control-message fields and
  // flags.
  std::memset(msgs, 0, sizeof(mmsghdr) * count);
  for (uint32_t i = 0; i < count; ++i) {
    iovs[i].iov_base = slots[i].buf;
    iovs[i].iov_len = slots[i].cap;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  int got;
  do {
    got = ::recvmmsg(s, msgs, count, MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    if (got == 0) errno = EAGAIN;
    return -1;
  }
  for (int i = 0; i < got; ++i) {
    tee_dgram& d = slots[i];
    d.len = msgs[i].msg_len;
    // A datagram longer than the slot's cap is cut to cap bytes and marked here.
    d.truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    d.from.family = static_cast<uint16_t>(TEE_AF_INET);
    // Port and address stay in network order, as the kernel gives them.
    d.from.port = from[i].sin_port;
    d.from.addr = from[i].sin_addr.s_addr;
  }
  return got;
}

bool tee_socket_conn_reset(int error) { return error == ECONNRESET || error == ECONNREFUSED; }

bool tee_socket_interrupted(int error) { return error == EINTR; }

int tee_socket_msgsize_error() { return EMSGSIZE; }
