/*
 * Both packet print filters start at 0, printing nothing.
 */
#include "net/packet_trace.h"

std::atomic<uint32_t> g_nRecvPacketFilter{0};
std::atomic<uint32_t> g_nSentPacketFilter{0};
