/*
 * Releases whichever of a dropped message's packet and seed is non-null.
 */
#include "peer/net_packet_message.h"

#include "base/ring_buffer.h"
#include "protocol/packet_base.h"

void DropNetPacketMessage(tee_msg* msg) {
  NetPacketMessage m = ReadNetPacketMessage(msg);
  if (m.packet) m.packet->Release();
  if (m.seed) m.seed->Release();
}
