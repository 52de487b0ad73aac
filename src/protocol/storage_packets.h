// The storage family: the finished-game list a client node sends to its
// tracker, and the layouts spoken between the storage side's own machines
// (game list, list hash, game hash, game seed), carried unchanged. Body
// offsets count from the end of the 48-byte header.
//
// Thread safety: as CPacketBase.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "protocol/packet_base.h"

// "STORAGE_NETBAR_FINISHEDGAME_LIST": count u32, then count entries of
// (gameNumber u32, CGameId) in ascending game number, each number once.
// length = 52 + 24 x count. The header's gameId carries the sender's LAN
// address instead of a game (SetSenderAddress).
class CSeedListPacket : public CPacketBase {
 public:
  static constexpr uint32_t kBaseLength = 52;
  CSeedListPacket() = default;
  // length 52 + 24 x entryCount, code 0x1132, destTask 0x304.
  CSeedListPacket(uint32_t entryCount, uint16_t type);
  const char* ClassName() const override { return "CSeedListPacket"; }

  // 0, or -1 (nothing changes) when the game number is present.
  int AddEntry(uint32_t gameNumber, const CGameId& game);
  // gameId bytes 0..3 the private IPv4 address, 4..5 the private TCP port,
  // 6..7 the private UDP port (all big-endian), 8..19 zero.
  void SetSenderAddress(uint32_t privateIp, uint16_t privateTcpPort, uint16_t privateUdpPort);

  uint32_t GetCount() const { return m_nCount; }
  const std::map<uint32_t, CGameId>& Entries() const { return m_entries; }

 protected:
  uint32_t BodySize() const override { return 4 + 24 * static_cast<uint32_t>(m_entries.size()); }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;
  int CheckBeforeEncode() const override {
    return m_nCount == m_entries.size() ? 0 : -1;
  }

 private:
  uint32_t m_nCount = 0;
  std::map<uint32_t, CGameId> m_entries;
};

// "STORAGE_NODE_GAMELIST": count u32, then count entries of (key u32,
// value u64, CGameId) in ascending key order. length = 52 + 32 x count.
class CSNGameListPacket : public CPacketBase {
 public:
  static constexpr uint32_t kBaseLength = 52;
  struct Entry {
    uint64_t value;
    CGameId game;
  };
  CSNGameListPacket() = default;
  explicit CSNGameListPacket(uint32_t count);
  const char* ClassName() const override { return "CSNGameListPacket"; }

  // 0, or -1 when the key is present or the capacity (count) is reached.
  int Add(uint32_t key, uint64_t value, const CGameId& game);
  // Removes the entry with the smallest key: 0, or -1 when empty or an
  // output is null.
  int TakeFirst(uint32_t* key, uint64_t* value, CGameId* game);

  uint32_t GetCount() const { return m_nCount; }
  const std::map<uint32_t, Entry>& Entries() const { return m_entries; }

 protected:
  uint32_t BodySize() const override { return 4 + 32 * static_cast<uint32_t>(m_entries.size()); }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;
  int CheckBeforeEncode() const override {
    return m_nCount == m_entries.size() ? 0 : -1;
  }

 private:
  uint32_t m_nCount = 0;
  std::map<uint32_t, Entry> m_entries;
};

// "STORAGE_NETBAR_GAMELIST_HASH": three u32 values at body offsets 0, 4, 8.
class CGameListHashPacket : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 60;
  CGameListHashPacket() = default;
  // The first argument goes to offset 4 and the second to offset 0.
  CGameListHashPacket(uint32_t atOffset4, uint32_t atOffset0, uint32_t atOffset8);
  const char* ClassName() const override { return "CGameListHashPacket"; }

  uint32_t GetValue0() const { return m_nValue0; }  // offset 0
  uint32_t GetValue4() const { return m_nValue4; }  // offset 4
  uint32_t GetValue8() const { return m_nValue8; }  // offset 8

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  uint32_t m_nValue0 = 0;
  uint32_t m_nValue4 = 0;
  uint32_t m_nValue8 = 0;
};

// "STORAGE_CLIENT_GAMEHASH": first u32, second u32, CGameId.
class CGameHashPacket : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 76;
  CGameHashPacket() = default;
  CGameHashPacket(uint32_t first, uint32_t second, const CGameId& game);
  const char* ClassName() const override { return "CGameHashPacket"; }

  uint32_t GetFirst() const { return m_nFirst; }
  uint32_t GetSecond() const { return m_nSecond; }
  const CGameId& GetGame() const { return m_game; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  uint32_t m_nFirst = 0;
  uint32_t m_nSecond = 0xFFFFFFFF;
  CGameId m_game;
};

// "STORAGE_NODE_GAMESEED_REQ" (or another type the builder gives): first u32,
// second u64, third u32, fourth u64, CGameId, seedLength u32, seed.
// length = 96 + seedLength.
class CSNGameSeedPacket : public CPacketBase {
 public:
  static constexpr uint32_t kBaseLength = 96;
  CSNGameSeedPacket() = default;
  CSNGameSeedPacket(uint16_t type, uint32_t first, uint64_t second, uint32_t third,
                    uint64_t fourth, const CGameId& game, uint32_t seedLength,
                    const uint8_t* seed);
  const char* ClassName() const override { return "CSNGameSeedPacket"; }

  // 0 when the SHA-1 of all seed bytes but the last 24 equals both the
  // body's CGameId and the seed's last 20 bytes; -1 otherwise (also with no
  // seed or a seed shorter than 24 bytes).
  int CheckSeed() const;

  uint32_t GetFirst() const { return m_nFirst; }
  uint64_t GetSecond() const { return m_nSecond; }
  uint32_t GetThird() const { return m_nThird; }
  uint64_t GetFourth() const { return m_nFourth; }
  const CGameId& GetGame() const { return m_game; }
  uint32_t GetSeedLength() const { return static_cast<uint32_t>(m_seed.size()); }
  const uint8_t* GetSeed() const { return m_seed.data(); }

 protected:
  uint32_t BodySize() const override { return 48 + GetSeedLength(); }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  uint32_t m_nFirst = 0;
  uint64_t m_nSecond = 0;
  uint32_t m_nThird = 0;
  uint64_t m_nFourth = 0;
  CGameId m_game;
  std::vector<uint8_t> m_seed;
};
