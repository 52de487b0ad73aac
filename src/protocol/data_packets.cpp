/*
 * Encodes, decodes and builds the peer data-transfer packets: bitmap requests and answers, slot
 * and per-packet data requests, and data packets that each carry one piece of a block. Each class
 * writes its body after the shared header through WireWriter and reads it back through WireReader,
 * with DecodeBody returning -1 on a short or inconsistent body. Builders keep the header length in
 * step with the body through SetLength as bits, entries, blocks or zones are added.
 */
#include "protocol/data_packets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "protocol/wire_io.h"
#include "runtime/tee_console.h"

// ---- CBMReqPacket -----------------------------------------------------------------

CBMReqPacket::CBMReqPacket(uint32_t destTask, const CGameId& game, uint32_t beginBlock)
    : CPacketBase(kLength, TEE_CODE_NONE, TEE_PEER_BUFF_BM_REQ, destTask, &game),
      m_nBeginBlock(beginBlock) {}

std::string CBMReqPacket::Dump() const {
  return DumpHeader(ClassName()) + " begin:" + std::to_string(m_nBeginBlock);
}

void CBMReqPacket::EncodeBody(WireWriter& out) const { out.U32(m_nBeginBlock); }

// Fails when fewer than four bytes remain.
int CBMReqPacket::DecodeBody(WireReader& in) { return in.U32(m_nBeginBlock) ? 0 : -1; }

// ---- CBMPacket ------------------------------------------------------------------------

CBMPacket::CBMPacket(uint32_t destTask, const CGameId& game, const CGuid& id, uint32_t beginBlock,
                     uint32_t window, uint16_t byteCount, const uint8_t* bits)
    : CPacketBase(kBaseLength, TEE_CODE_NONE, TEE_PEER_BUFF_BM, destTask, &game),
      m_id(id),
      m_nBeginBlock(beginBlock),
      m_nWindow(window) {
  // A failed copy is only reported; the packet is still built, keeping the bits and length it had
  // before the call.
  if (SetBitSequence(byteCount, bits) != 0) {
    tee_console_printf("CBMPacket new error, when create bit map packet()\n");
  }
}

int CBMPacket::SetBitSequence(uint16_t byteCount, const uint8_t* bits) {
  // Zero bytes with a null pointer is allowed and clears the bits.
  if (byteCount != 0 && bits == nullptr) return -1;
  try {
    m_bits.assign(bits, bits + byteCount);
  } catch (const std::bad_alloc&) {
    tee_console_printf("SetBitSequence error, when create bit map packet at:line %d\n", __LINE__);
    return -1;
  }
  // The header length follows the body: 16 bit bytes give kBaseLength + 16.
  SetLength(kBaseLength + byteCount);
  return 0;
}

bool CBMPacket::IsSet(uint32_t index) const {
  if (index >= m_nWindow || index / 8 >= m_bits.size()) return false;
  // Bits are most significant first: index 10 reads byte 1 with mask 0x80 >> 2 = 0x20; indexes
  // past the window or the stored bytes read as unset.
  return (m_bits[index / 8] & (0x80u >> (index % 8))) != 0;
}

std::string CBMPacket::Dump() const {
  return DumpHeader(ClassName()) + " begin:" + std::to_string(m_nBeginBlock) +
         " window:" + std::to_string(m_nWindow) + " bytes:" + std::to_string(m_bits.size());
}

uint32_t CBMPacket::BodySize() const {
  // The body size leaves out the common header, which kBaseLength counts along with the fixed
  // fields.
  return kBaseLength - TEE_PACKET_HEADER_LEN + static_cast<uint32_t>(m_bits.size());
}

void CBMPacket::EncodeBody(WireWriter& out) const {
  m_id.Encode(out);
  out.U32(m_nBeginBlock);
  out.U32(m_nWindow);
  // The byte count goes out as 16 bits; SetBitSequence and DecodeBody both take it as a uint16_t,
  // so it fits.
  out.U16(static_cast<uint16_t>(m_bits.size()));
  out.Bytes(m_bits.data(), m_bits.size());
}

int CBMPacket::DecodeBody(WireReader& in) {
  uint16_t byteCount = 0;
  if (!m_id.Decode(in) || !in.U32(m_nBeginBlock) || !in.U32(m_nWindow) || !in.U16(byteCount)) {
    return -1;
  }
  // The bits must cover the window they claim, or a receiver walking the
  // window would read past them.
  if (byteCount == 0 || byteCount < (static_cast<uint64_t>(m_nWindow) + 7) / 8) return -1;
  // Example for the check above: a window of 20 needs at least (20 + 7) / 8 = 3 bytes; the 64-bit
  // sum keeps a window near 2^32 from wrapping.
  const uint8_t* bits = in.Take(byteCount);
  if (bits == nullptr) return -1;
  try {
    m_bits.assign(bits, bits + byteCount);
  } catch (const std::bad_alloc&) {
    tee_console_printf("FromBuffer error, when create bit map packet at line:%d\n", __LINE__);
    return -1;
  }
  return 0;
}

// ---- CDataSlotReqPacket ------------------------------------------------------------------

CDataSlotReqPacket::CDataSlotReqPacket(uint32_t destTask, const CGameId& game, const CGuid& id,
                                       uint32_t baseSlot, uint16_t capacity)
    : CPacketBase(kBaseLength, TEE_CODE_NONE, TEE_PEER_DATA_REQ_SLOT, destTask, &game),
      m_id(id),
      m_nBaseSlot(baseSlot),
      m_nCapacity(capacity) {
  try {
    // A failed reserve is only reported; entries can still be added later, up to the capacity.
    m_entries.reserve(capacity);
  } catch (const std::bad_alloc&) {
    tee_console_printf("CDataSlotReqPacket error, when create slot request pack, \t\t           atline %d\n",
                __LINE__);
  }
}

int CDataSlotReqPacket::SetReqSlots(uint16_t count, const Entry* entries) {
  // The count may not exceed the capacity fixed at construction; the new entries replace any held
  // before.
  if (count > m_nCapacity || (count != 0 && entries == nullptr)) return -1;
  try {
    m_entries.assign(entries, entries + count);
  } catch (const std::bad_alloc&) {
    tee_console_printf(
        "SetReqSlots error, when create CDataSlotReqPacket, \t\t\t\t           at file line %d\n",
        __LINE__);
    return -1;
  }
  // Each entry is two 16-bit fields, 4 bytes on the wire.
  SetLength(kBaseLength + 4u * count);
  return 0;
}

int CDataSlotReqPacket::AddEntry(uint16_t offset, uint16_t hint) {
  if (m_entries.size() >= m_nCapacity) return -1;
  m_entries.push_back(Entry{offset, hint});
  // Grows the length by one 4-byte entry, while SetReqSlots sets it outright from kBaseLength.
  SetLength(GetLength() + 4);
  return 0;
}

std::string CDataSlotReqPacket::Dump() const {
  std::string text = DumpHeader(ClassName()) + " base:" + std::to_string(m_nBaseSlot) +
                     " count:" + std::to_string(m_entries.size()) + " [";
  // Dump stops adding slots once the text reaches 375 characters.
  for (size_t i = 0; i < m_entries.size() && text.size() < 375; ++i) {
    text += (i ? "," : "") + std::to_string(SlotOf(i));
  }
  return text + "]";
}

uint32_t CDataSlotReqPacket::BodySize() const {
  return kBaseLength - TEE_PACKET_HEADER_LEN + 4u * static_cast<uint32_t>(m_entries.size());
}

void CDataSlotReqPacket::EncodeBody(WireWriter& out) const {
  m_id.Encode(out);
  out.U32(m_nBaseSlot);
  out.U16(static_cast<uint16_t>(m_entries.size()));
  for (const Entry& e : m_entries) {
    out.U16(e.offset);
    out.U16(e.hint);
  }
}

int CDataSlotReqPacket::DecodeBody(WireReader& in) {
  uint16_t count = 0;
  if (!m_id.Decode(in) || !in.U32(m_nBaseSlot) || !in.U16(count)) return -1;
  // The capacity is this packet's own, set at construction, so a larger decoded count is refused;
  // Has confirms every entry's bytes are present, which is why the reads below go unchecked.
  if (count > m_nCapacity || !in.Has(4u * count)) return -1;
  try {
    m_entries.clear();
    m_entries.reserve(count);
  } catch (const std::bad_alloc&) {
    tee_console_printf("FromBuffer error, when create CDataSlotReqPacket,  at line %d\n", __LINE__);
    return -1;
  }
  for (uint16_t i = 0; i < count; ++i) {
    Entry e{};
    in.U16(e.offset);
    in.U16(e.hint);
    m_entries.push_back(e);
  }
  return 0;
}

// ---- CDataPktReqPacket ----------------------------------------------------------------------

CDataPktReqPacket::CDataPktReqPacket(uint32_t destTask, const CGameId& game, const CGuid& id)
    : CPacketBase(kBaseLength, TEE_CODE_NONE, TEE_PEER_DATA_REQ_PKT, destTask, &game), m_id(id) {}

int CDataPktReqPacket::AddBlock(uint32_t slot, uint16_t packetCount) {
  // Blocks stay sorted by slot with no duplicate slot; the count is capped at 0xFFFF to fit the
  // 16-bit field EncodeBody writes.
  if (m_blocks.size() >= 0xFFFF) return -1;
  auto it = std::lower_bound(m_blocks.begin(), m_blocks.end(), slot,
                             [](const Block& b, uint32_t s) { return b.slot < s; });
  if (it != m_blocks.end() && it->slot == slot) return -1;
  m_blocks.insert(it, Block{slot, packetCount, {}});
  // A block entry is 8 bytes on the wire: slot, packet count and zone count.
  SetLength(GetLength() + 8);
  return 0;
}

int CDataPktReqPacket::AddZone(uint32_t slot, uint16_t first, uint16_t end) {
  auto it = std::find_if(m_blocks.begin(), m_blocks.end(),
                         [slot](const Block& b) { return b.slot == slot; });
  // A zone can only go into a block already added by AddBlock; each zone is 4 bytes.
  if (it == m_blocks.end() || it->zones.size() >= 0xFFFF) return -1;
  it->zones.push_back(Zone{first, end});
  SetLength(GetLength() + 4);
  return 0;
}

std::string CDataPktReqPacket::Dump() const {
  std::string text = DumpHeader(ClassName()) + " blocks:" + std::to_string(m_blocks.size());
  for (const Block& b : m_blocks) {
    if (text.size() >= 375) break;
    text += " " + std::to_string(b.slot) + "/" + std::to_string(b.packetCount) + "{";
    for (const Zone& z : b.zones) {
      // Zones print in the form [first,end).
      text += "[" + std::to_string(z.first) + "," + std::to_string(z.end) + ")";
    }
    text += "}";
  }
  return text;
}

uint32_t CDataPktReqPacket::BodySize() const {
  uint32_t size = kBaseLength - TEE_PACKET_HEADER_LEN;
  // Example: two blocks with 3 and 0 zones add (8 + 12) + 8 = 28 bytes to the fixed part.
  for (const Block& b : m_blocks) size += 8 + 4 * static_cast<uint32_t>(b.zones.size());
  return size;
}

void CDataPktReqPacket::EncodeBody(WireWriter& out) const {
  m_id.Encode(out);
  out.U16(static_cast<uint16_t>(m_blocks.size()));
  for (const Block& b : m_blocks) {
    out.U32(b.slot);
    out.U16(b.packetCount);
    out.U16(static_cast<uint16_t>(b.zones.size()));
    for (const Zone& z : b.zones) {
      out.U16(z.first);
      out.U16(z.end);
    }
  }
}

int CDataPktReqPacket::DecodeBody(WireReader& in) {
  uint16_t slotCount = 0;
  if (!m_id.Decode(in) || !in.U16(slotCount)) return -1;
  // Each block entry takes at least 8 bytes: refuse a count the body cannot
  // hold before reserving anything.
  if (!in.Has(8u * slotCount)) return -1;
  m_blocks.clear();
  // At most 0xFFFF entries, and the Has check above ties the reservation to bytes actually
  // present.
  m_blocks.reserve(slotCount);
  for (uint16_t i = 0; i < slotCount; ++i) {
    Block b{};
    uint16_t zoneCount = 0;
    if (!in.U32(b.slot) || !in.U16(b.packetCount) || !in.U16(zoneCount)) return -1;
    // Zone bytes are checked before the resize, so a large zone count in a short body is refused
    // without allocating.
    if (!in.Has(4u * zoneCount)) return -1;
    b.zones.resize(zoneCount);
    for (Zone& z : b.zones) {
      in.U16(z.first);
      in.U16(z.end);
    }
    m_blocks.push_back(std::move(b));
  }
  return 0;
}

// ---- CDataPacket ----------------------------------------------------------------------------

CDataPacket::CDataPacket(uint32_t destTask, const CGameId& game, uint32_t slot,
                         uint16_t packetIndex, uint16_t payloadLen, const uint8_t* payload)
    : CPacketBase(kBaseLength, TEE_CODE_NONE, TEE_PEER_DATA_MSG, destTask, &game),
      m_nSlot(slot),
      m_nPacketIndex(packetIndex) {
  // SetPayload's result is dropped here; FromBlock detects a failure by comparing the stored
  // payload length with the size it asked for.
  SetPayload(payloadLen, payload);
}

uint32_t CDataPacket::PacketCount(uint32_t blockLen) {
  // Ceiling division: with packet size S, a block of 2S + 1 bytes needs 3 packets.
  return blockLen / TEE_DATA_PACKET_SIZE + (blockLen % TEE_DATA_PACKET_SIZE != 0 ? 1 : 0);
}

uint32_t CDataPacket::PacketSize(uint32_t blockLen, uint32_t packetIndex) {
  uint32_t count = PacketCount(blockLen);
  if (packetIndex >= count) return 0;
  if (packetIndex + 1 < count) return TEE_DATA_PACKET_SIZE;
  // Only the last packet can be short: for 2S + 1 bytes, index 2 gets 2S + 1 - 2S = 1 byte.
  return blockLen - packetIndex * TEE_DATA_PACKET_SIZE;
}

CDataPacket* CDataPacket::FromBlock(uint32_t destTask, const CGameId& game, uint32_t slot,
                                    const uint8_t* block, uint32_t blockLen,
                                    uint32_t packetIndex) {
  uint32_t count = PacketCount(blockLen);
  // The code field holds the count, and the index travels in 16 bits.
  if (block == nullptr || packetIndex >= count || count > 0xFFFF) return nullptr;
  uint32_t size = PacketSize(blockLen, packetIndex);
  auto* packet = new (std::nothrow) CDataPacket(
      destTask, game, slot, static_cast<uint16_t>(packetIndex), static_cast<uint16_t>(size),
      block + static_cast<size_t>(packetIndex) * TEE_DATA_PACKET_SIZE);
  if (packet == nullptr) return nullptr;
  if (packet->GetPayloadLen() != size) {
    delete packet;
    return nullptr;
  }
  packet->SetPacketCount(static_cast<uint16_t>(count));
  return packet;
}

int CDataPacket::ReservePayload(uint32_t length) {
  // Payloads that fit the inline array drop any heap buffer and use the array; larger ones get a
  // fresh heap buffer, discarding what the old one held.
  if (length <= sizeof m_inline) {
    m_pLarge.reset();
    return 0;
  }
  m_pLarge.reset(new (std::nothrow) uint8_t[length]);
  if (!m_pLarge) {
    tee_console_printf("SetPayload error: No memory\n");
    return -1;
  }
  return 0;
}

int CDataPacket::SetPayload(uint32_t length, const uint8_t* bytes) {
  if (length > 0xFFFF || (length != 0 && bytes == nullptr)) return -1;
  // Shrinking onto the current store is done in place, because reserving anew could free the very
  // bytes being copied from.
  if (bytes == PayloadStore() && length <= m_nPayloadLen) {
    m_nPayloadLen = static_cast<uint16_t>(length);  // a prefix of what is there
    SetLength(kBaseLength + length);
    return 0;
  }
  if (ReservePayload(length) != 0) return -1;
  // memmove tolerates a source that overlaps the store.
  if (length != 0) std::memmove(const_cast<uint8_t*>(PayloadStore()), bytes, length);
  m_nPayloadLen = static_cast<uint16_t>(length);
  SetLength(kBaseLength + length);
  return 0;
}

std::string CDataPacket::Dump() const {
  return DumpHeader(ClassName()) + " slot:" + std::to_string(m_nSlot) +
         " pkt:" + std::to_string(m_nPacketIndex) + "/" + std::to_string(GetPacketCount()) +
         " len:" + std::to_string(m_nPayloadLen);
}

void CDataPacket::EncodeBody(WireWriter& out) const {
  out.U32(m_nSlot);
  out.U16(m_nPacketIndex);
  // The reserved field is carried through encode and decode unchanged.
  out.U16(m_nReserved);
  out.U16(m_nPayloadLen);
  out.Bytes(PayloadStore(), m_nPayloadLen);
}

int CDataPacket::DecodeBody(WireReader& in) {
  uint16_t payloadLen = 0;
  if (!in.U32(m_nSlot) || !in.U16(m_nPacketIndex) || !in.U16(m_nReserved) ||
      !in.U16(payloadLen)) {
    return -1;
  }
  // A zero-length payload is refused on decode even though SetPayload accepts one.
  if (payloadLen == 0) return -1;
  const uint8_t* payload = in.Take(payloadLen);
  if (payload == nullptr) return -1;
  // The payload's one copy: from the received bytes into the packet.
  if (ReservePayload(payloadLen) != 0) return -1;
  std::memcpy(const_cast<uint8_t*>(PayloadStore()), payload, payloadLen);
  m_nPayloadLen = payloadLen;
  return 0;
}
