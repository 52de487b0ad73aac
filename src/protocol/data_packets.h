// Data exchange between partners: buffer-map request and answer, requests
// for whole blocks or for packets of blocks, and the 1024-byte data packet.
// A "slot" here is a global block number of the game. Body offsets count
// from the end of the 48-byte header.
//
// Thread safety: as CPacketBase.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "protocol/guid.h"
#include "protocol/packet_base.h"

// "TEE_PEER_BUFF_BM_REQ": beginBlock u32.
class CBMReqPacket : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 52;
  CBMReqPacket() = default;
  CBMReqPacket(uint32_t destTask, const CGameId& game, uint32_t beginBlock);
  const char* ClassName() const override { return "CBMReqPacket"; }
  std::string Dump() const override;

  uint32_t GetBeginBlock() const { return m_nBeginBlock; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  uint32_t m_nBeginBlock = 0;
};

// "TEE_PEER_BUFF_BM": CGuid, beginBlock u32, window u32, byteCount u16, then
// byteCount bytes of bits (most significant bit first: bit i set means block
// beginBlock + i is finished). length = 74 + byteCount.
class CBMPacket : public CPacketBase {
 public:
  static constexpr uint32_t kBaseLength = 74;
  // Largest window a block owner sends in one answer.
  static constexpr uint32_t kMaxWindow = 10400;
  CBMPacket() = default;
  // Copies byteCount bytes of bits (printing "CBMPacket new error, when
  // create bit map packet()" when they cannot be stored).
  CBMPacket(uint32_t destTask, const CGameId& game, const CGuid& id, uint32_t beginBlock,
            uint32_t window, uint16_t byteCount, const uint8_t* bits);
  const char* ClassName() const override { return "CBMPacket"; }
  std::string Dump() const override;

  // Replaces the bits: 0, or -1 when they cannot be stored.
  int SetBitSequence(uint16_t byteCount, const uint8_t* bits);

  const CGuid& GetId() const { return m_id; }
  void SetId(const CGuid& id) { m_id = id; }
  uint32_t GetBeginBlock() const { return m_nBeginBlock; }
  uint32_t GetWindow() const { return m_nWindow; }
  uint16_t GetByteCount() const { return static_cast<uint16_t>(m_bits.size()); }
  const uint8_t* GetBits() const { return m_bits.data(); }
  // Whether block beginBlock + index is marked finished; false outside the
  // window or the bytes carried.
  bool IsSet(uint32_t index) const;

 protected:
  uint32_t BodySize() const override;
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  CGuid m_id;
  uint32_t m_nBeginBlock = 0;
  uint32_t m_nWindow = 0;
  std::vector<uint8_t> m_bits;
};

// "TEE_PEER_DATA_REQ_SLOT" (whole blocks): CGuid, baseSlot u32, count u16,
// then count entries of (offset u16, hint u16); entry i asks for block
// baseSlot + offset. length = 70 + 4 x count.
class CDataSlotReqPacket : public CPacketBase {
 public:
  static constexpr uint32_t kBaseLength = 70;
  static constexpr uint16_t kSendCapacity = 64;     // entries of a request built for sending
  static constexpr uint16_t kReceiveCapacity = 100;  // entries a received request may carry
  struct Entry {
    uint16_t offset;
    uint16_t hint;
  };

  CDataSlotReqPacket() = default;
  CDataSlotReqPacket(uint32_t destTask, const CGameId& game, const CGuid& id, uint32_t baseSlot,
                     uint16_t capacity = kSendCapacity);
  const char* ClassName() const override { return "CDataSlotReqPacket"; }
  std::string Dump() const override;

  // Replaces the entries: 0, or -1 beyond the capacity.
  int SetReqSlots(uint16_t count, const Entry* entries);
  // Appends one entry and adds 4 to length: 0, or -1 when the request is full.
  int AddEntry(uint16_t offset, uint16_t hint);

  const CGuid& GetId() const { return m_id; }
  uint32_t GetBaseSlot() const { return m_nBaseSlot; }
  uint16_t GetCapacity() const { return m_nCapacity; }
  const std::vector<Entry>& Entries() const { return m_entries; }
  // The block number entry i asks for.
  uint32_t SlotOf(size_t i) const { return m_nBaseSlot + m_entries[i].offset; }

 protected:
  uint32_t BodySize() const override;
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  CGuid m_id;
  uint32_t m_nBaseSlot = 0;
  uint16_t m_nCapacity = kReceiveCapacity;
  std::vector<Entry> m_entries;
};

// "TEE_PEER_DATA_REQ_PKT" (single packets of blocks): CGuid, slotCount u16,
// then per block: slot u32, packetCount u16, zoneCount u16, zoneCount zones
// of (first u16, end u16), each the half-open packet range [first, end).
// length = 66 + 8 per block + 4 per zone.
class CDataPktReqPacket : public CPacketBase {
 public:
  static constexpr uint32_t kBaseLength = 66;
  struct Zone {
    uint16_t first;
    uint16_t end;
  };
  struct Block {
    uint32_t slot;
    uint16_t packetCount;
    std::vector<Zone> zones;
  };

  CDataPktReqPacket() = default;
  CDataPktReqPacket(uint32_t destTask, const CGameId& game, const CGuid& id);
  const char* ClassName() const override { return "CDataPktReqPacket"; }
  std::string Dump() const override;

  // Adds a block in ascending order and 8 to length: 0, or -1 when the
  // block is present or the request is full.
  int AddBlock(uint32_t slot, uint16_t packetCount);
  // Adds a zone to a present block and 4 to length: 0, or -1 when the block
  // is missing or its zone list is full.
  int AddZone(uint32_t slot, uint16_t first, uint16_t end);

  const CGuid& GetId() const { return m_id; }
  // In wire order (ascending for requests built here).
  const std::vector<Block>& Blocks() const { return m_blocks; }

 protected:
  uint32_t BodySize() const override;
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  CGuid m_id;
  std::vector<Block> m_blocks;
};

// "TEE_PEER_DATA_MSG": one packet of a block: slot u32, packetIndex u16,
// reserved u16, payloadLen u16, payload. length = 58 + payloadLen; code is
// the block's total number of packets.
class CDataPacket : public CPacketBase {
 public:
  static constexpr uint32_t kBaseLength = 58;
  // User-provided so that value-initialisation (new CDataPacket()) does not
  // zero the 1 KiB payload store that decoding overwrites anyway.
  CDataPacket() {}  // NOLINT(modernize-use-equals-default)
  // Copies the payload (printing "SetPayload error: No memory" when it
  // cannot be stored).
  CDataPacket(uint32_t destTask, const CGameId& game, uint32_t slot, uint16_t packetIndex,
              uint16_t payloadLen, const uint8_t* payload);
  const char* ClassName() const override { return "CDataPacket"; }
  std::string Dump() const override;

  // Packet k of a block of blockLen bytes: null when k is at or beyond the
  // block's packet count or the block is empty. code is set to the count.
  static CDataPacket* FromBlock(uint32_t destTask, const CGameId& game, uint32_t slot,
                                const uint8_t* block, uint32_t blockLen, uint32_t packetIndex);
  // ceil(blockLen / 1024).
  static uint32_t PacketCount(uint32_t blockLen);
  // Payload size of packet k: 1024 except for the last, 0 beyond the block.
  static uint32_t PacketSize(uint32_t blockLen, uint32_t packetIndex);

  // Replaces the payload: 0, or -1 when it cannot be stored or is too long.
  int SetPayload(uint32_t length, const uint8_t* bytes);

  uint32_t GetSlot() const { return m_nSlot; }
  uint16_t GetPacketIndex() const { return m_nPacketIndex; }
  uint16_t GetReserved() const { return m_nReserved; }
  uint16_t GetPayloadLen() const { return m_nPayloadLen; }
  const uint8_t* GetPayload() const { return m_nPayloadLen ? PayloadStore() : nullptr; }
  uint16_t GetPacketCount() const { return GetCode(); }
  void SetPacketCount(uint16_t count) { SetCode(count); }

 protected:
  uint32_t BodySize() const override { return 10u + m_nPayloadLen; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;
  int CheckBeforeEncode() const override { return m_nPayloadLen == 0 ? -1 : 0; }

 private:
  uint32_t m_nSlot = 0;
  uint16_t m_nPacketIndex = 0;
  uint16_t m_nReserved = 0;
  uint16_t m_nPayloadLen = 0;
  // Where the payload lives: inside the packet for the usual 1024 bytes or
  // less (one allocation per packet on the receive path), on the heap only
  // for a longer one.
  const uint8_t* PayloadStore() const { return m_pLarge ? m_pLarge.get() : m_inline; }
  // Room for `length` bytes: 0, or -1 (printed) when it cannot be had.
  int ReservePayload(uint32_t length);
  std::unique_ptr<uint8_t[]> m_pLarge;
  uint8_t m_inline[TEE_DATA_PACKET_SIZE];
};
