// Socket helpers the transmitter's event loop needs beyond tee_socket.h: a
// local wake-up pair, batched datagram receive and the classification of
// socket errors.
//
// Safe from any thread. Errors are read with tee_get_socket_error().
#pragma once

#include <cstdint>

#include "runtime/tee_socket.h"

// A connected pair of local stream sockets, both non-blocking and
// close-on-exec: one byte written to out[1] can be read from out[0]. 0, or -1.
int tee_socket_pair(tee_socket_t out[2]);

// One datagram slot of a batched receive. The caller sets buf and cap; the
// receive fills len, from and truncated (the datagram was longer than cap
// and its tail is lost).
struct tee_dgram {
  uint8_t* buf;
  uint32_t cap;
  uint32_t len;
  tee_sockaddr_in from;
  bool truncated;
};

// Receives up to count waiting datagrams without waiting: the number
// received (at least 1), or -1 (nothing waiting, or an error; see
// tee_get_socket_error()).
int tee_recv_dgrams(tee_socket_t s, tee_dgram* slots, uint32_t count);

// True when the error means the peer reset the connection (for a datagram
// socket: an earlier datagram was refused by its destination).
bool tee_socket_conn_reset(int error);
// True when the call was interrupted by a signal and may simply be repeated.
bool tee_socket_interrupted(int error);
// The error code reported for a datagram too long for its buffer.
int tee_socket_msgsize_error();
