/*
 * Sends packets through the owning task's peer, picking the TCP or UDP port from the address.
 * Packets handed to HandlePacket are released and refused.
 */
#include "download/buffer_manager.h"

#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "peer/client_peer.h"
#include "protocol/packet_base.h"

int BufferManager::HandlePacket(CPacketBase* packet, const CInetAddr&) {
  if (packet) packet->Release();
  return -1;
}

int BufferManager::SendPacketTo(const CInetAddr& to, CPacketBase* packet) {
  if (!packet) return -1;
  CClientPeer* peer = m_pTask ? m_pTask->Peer() : nullptr;
  if (!peer) {
    packet->Release();
    return -1;
  }
  peer->Send(packet, to, to.IsTcp() ? kPortTcp : kPortUdp);
  return 0;
}
