// Framing of the peer protocol on a byte stream: packets start with the
// 48-byte header whose big-endian u32 at offset 20 is the packet's whole
// length. Complete packets are cut from the front of the input buffer and
// handed on one by one; a partial packet waits for more bytes.
//
// A declared length below 48 or above the largest packet the connection's
// kind ever carries (MaxStreamPacket) can never be framed and ends the
// connection rather than stalling or growing without bound: a packet is
// held whole until it is complete, so the limit is what one connection can
// make the node hold.
//
// Threads: whoever owns the buffer (for sockets: the loop thread).
#pragma once

#include <cstdint>
#include <functional>

class CTcpSocket;
class CTransmitterPeer;
class RingBuffer;

// Largest packet a stream may carry (block data of the largest block).
constexpr uint32_t kMaxStreamPacket = 64u * 1024u * 1024u;
constexpr uint32_t kStreamHeaderLen = 48;

// The largest packet of each kind of connection:
// - a LAN block stream (file-kind port) carries one block per packet: the
//   largest block a seed may have (65535 packets of 1024 bytes) after its
//   52-byte head;
constexpr uint32_t kMaxBlockStreamPacket = 52u + 65535u * 1024u;
// - a peer-protocol connection carries a LAN pull's block request, which
//   lists ranges of blocks: at most every other block of the largest seed a
//   node takes (64 MiB of seed at 20 bytes a block, so 1.7 million ranges
//   of 8 bytes, 13.4 MB);
constexpr uint32_t kMaxBlockRequestPacket = 16u * 1024u * 1024u;
// - and every other packet it carries is smaller than a peer list of 65535
//   records (1.5 MiB).
constexpr uint32_t kMaxPeerPacket = 2u * 1024u * 1024u;

// The largest packet of `type` a connection of socket `kind` may declare.
uint32_t MaxStreamPacket(int kind, uint16_t type);

// A connection holding no more than this for an incomplete packet is never
// closed for the input budget (TransmitterOptions::streamInputBudget).
constexpr uint32_t kStreamFairShare = 1024u * 1024u;

// Input buffer memory held by all peer-protocol connections now.
uint64_t StreamInputBytes();
// Moves the held total by the change of one connection's buffer size from
// `before` to `after`; the new total.
uint64_t AccountStreamInput(uint64_t before, uint64_t after);

// Called with one complete packet: 0 to go on, -1 to stop (refused).
using PacketSink = std::function<int(const uint8_t* data, uint32_t length)>;

// Cuts every complete packet from the front of `in`, passing each to `sink`
// and draining it afterwards. 0 when the rest is an incomplete packet (or
// nothing); -1 when the sink refused a packet (that packet stays buffered)
// or a length can never be framed on a connection of socket `kind` (the
// default allows the largest of every kind).
int CutPackets(RingBuffer& in, const PacketSink& sink, int kind = -1);

// The peer's TCP input step: reads what the socket holds into its input
// buffer, then cuts and dispatches every complete packet (kind 0, the
// socket's remote and local addresses). 0 keep the connection, -1 close it
// (the peer closed, the read failed, a packet was refused or misframed).
// Packets that arrived before the close are still dispatched.
int ReadTcpStream(CTcpSocket* socket, CTransmitterPeer& peer);
