#include "net/stream_framer.h"

#include <cstdio>

#include "net/base_socket.h"
#include "net/ring_buffer.h"
#include "net/tcp_socket.h"
#include "net/transmitter_peer.h"

namespace {
uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
constexpr uint32_t kLengthOffset = 20;
}  // namespace

int CutPackets(RingBuffer& in, const PacketSink& sink) {
  while (in.Length() >= kStreamHeaderLen) {
    const uint32_t length = LoadBe32(in.Data() + kLengthOffset);
    if (length < kStreamHeaderLen || length > kMaxStreamPacket) {
      std::printf("Stream packet length %u can not be framed, connection dropped\n", length);
      return -1;
    }
    if (in.Length() < length) return 0;
    if (sink(in.Data(), length) == -1) return -1;
    in.Drain(length);
  }
  return 0;
}

int ReadTcpStream(CTcpSocket* socket, CTransmitterPeer& peer) {
  if (socket == nullptr) return -1;
  const int got = socket->RecvToBuffer();
  const CInetAddr remote = socket->RemoteAddr();
  const CInetAddr local = socket->LocalAddr();
  const int cut = CutPackets(socket->Input(), [&](const uint8_t* data, uint32_t length) {
    socket->MarkPacketReceived();
    return peer.DispatchPacket(socket, data, length, remote, local, kSocketTcp);
  });
  if (cut != 0) return -1;
  return got >= 0 ? 0 : -1;
}
