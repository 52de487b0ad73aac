// The message that hands a seed received over HTTP to the game's download
// task: a TEE_NET_SOCKET_MSG of kind 3 (HTTP) whose `extra` is the seed's
// length and whose payload is a NetPacketMessage of type TEE_PEER_SEED_DATA
// carrying the buffer (every other field zero).
//
// Threads: any thread may post; the receiving task owns the message and the
// buffer afterwards.
#pragma once

#include <cstdint>

class RingBuffer;

// Posts the seed to the task (not urgent). Takes the buffer in every case:
// 0 posted (the task releases it), -1 when the task is gone, the message
// cannot be allocated ("DispatchPacket: Alloc msg fail!") or the task's
// queue is full (the buffer is then released here).
int PostSeedMessage(uint32_t task, RingBuffer* seed, uint32_t length);
