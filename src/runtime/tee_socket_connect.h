// Socket helpers for a connection made and used by one thread with blocking
// calls (the LAN pull): a bounded wait for a connect to complete, and the
// linger on close. Safe from any thread; errors through tee_get_socket_error().
#pragma once

#include <cstdint>

#include "runtime/tee_socket.h"

// Waits until `s` may be written (a non-blocking connect has completed or
// failed): 1 writable, 0 time-out, -1 error.
int tee_socket_wait_writable(tee_socket_t s, uint32_t timeout_ms);
// Lingering on close: with `on`, a close waits up to `seconds` for unsent
// data to go out. 0, or -1.
int tee_socket_set_linger(tee_socket_t s, bool on, uint16_t seconds);
