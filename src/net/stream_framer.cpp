/*
 * Cuts a connection's byte stream into whole packets and accounts the input held across all stream
 * connections. ReadTcpStream receives into the socket's input buffer, and CutPackets hands each
 * complete packet to the peer's dispatcher and drains it. The process-wide total then decides
 * whether a large backlog drops the connection.
 */
#include "net/stream_framer.h"

#include <atomic>
#include <cstdio>

#include "net/base_socket.h"
#include "base/ring_buffer.h"
#include "net/tcp_socket.h"
#include "net/transmitter.h"
#include "net/transmitter_peer.h"
#include "runtime/tee_console.h"

namespace {
uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
// Each packet starts with a fixed header that holds the big-endian total length at byte 20 and the
// type at byte 26.
constexpr uint32_t kLengthOffset = 20;
constexpr uint32_t kTypeOffset = 26;
// The block request of a LAN pull (MESSAGE_BLOCK_REQUEST_ALL).
constexpr uint16_t kBlockRequestType = 0x1377;
std::atomic<uint64_t> g_stream_input{0};
}  // namespace

uint64_t StreamInputBytes() { return g_stream_input.load(); }

uint64_t AccountStreamInput(uint64_t before, uint64_t after) {
  // Returns the new total: with before 100 and after 40, the total drops by 60.
  if (after >= before) return g_stream_input.fetch_add(after - before) + (after - before);
  return g_stream_input.fetch_sub(before - after) - (before - after);
}

uint32_t MaxStreamPacket(int kind, uint16_t type) {
  switch (kind) {
    case kSocketFile:
      return kMaxBlockStreamPacket;
    case kSocketTcp:
      return type == kBlockRequestType ? kMaxBlockRequestPacket : kMaxPeerPacket;
    default:
      return kMaxStreamPacket;
  }
}

int CutPackets(RingBuffer& in, const PacketSink& sink, int kind) {
  while (in.Length() >= kStreamHeaderLen) {
    const uint32_t length = LoadBe32(in.Data() + kLengthOffset);
    const uint16_t type = LoadBe16(in.Data() + kTypeOffset);
    // The length includes the header, so a value below the header size could never advance the
    // buffer.
    if (length < kStreamHeaderLen || length > MaxStreamPacket(kind, type)) {
      tee_console_printf("Stream packet length %u (type 0x%x) can not be framed, connection dropped\n",
                  length, type);
      return -1;
    }
    if (in.Length() < length) return 0;
    // A sink failure returns before draining, leaving that packet at the front of the buffer.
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
  const int cut = CutPackets(
      socket->Input(),
      [&](const uint8_t* data, uint32_t length) {
        socket->MarkPacketReceived();
        return peer.DispatchPacket(socket, data, length, remote, local, kSocketTcp);
      },
      socket->Kind());
  if (cut != 0) return -1;
  const uint64_t total = socket->AccountInput();
  const CTransmitter* transmitter = socket->Transmitter();
  // The connection is dropped only when the total over all stream sockets exceeds the budget and
  // this socket alone holds more than its fair share.
  if (transmitter != nullptr && total > transmitter->Options().streamInputBudget &&
      socket->Input().Length() > kStreamFairShare) {
    tee_console_printf("Stream input of %s over the budget (%llu held in all), connection dropped\n",
                remote.ToString().c_str(), static_cast<unsigned long long>(total));
    return -1;
  }
  // Packets already received are dispatched before a receive error is reported.
  return got >= 0 ? 0 : -1;
}
