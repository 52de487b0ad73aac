/*
 * Builds, encodes and decodes the storage packets. Each class keeps its fields in members:
 * EncodeBody writes them after the header through a WireWriter, and DecodeBody reads them back
 * through a WireReader, returning -1 when the body runs short. The two list packets hold their
 * entries in a std::map, so entries go out in ascending key order whatever order they were added
 * in. Each list packet also keeps a count that CheckBeforeEncode compares with the map size.
 * Packets with a variable part call SetLength whenever that part changes, so the header length
 * follows what is actually held. CSNGameSeedPacket can also check a received seed against its
 * SHA-1.
 */
#include "protocol/storage_packets.h"

#include <cstring>
#include <new>

#include "protocol/wire_io.h"
#include "runtime/tee_sha1.h"

// ---- CSeedListPacket --------------------------------------------------------------

CSeedListPacket::CSeedListPacket(uint32_t entryCount, uint16_t type)
    : CPacketBase(kBaseLength + 24 * entryCount, TEE_CODE_CLIENT, type, TEE_TASK_STORAGE_REPLY),
      m_nCount(entryCount) {}

// Inserts only when the number is new. On success the count and the header length follow the map
// size, so with three entries the length becomes 52 + 72 = 124.
int CSeedListPacket::AddEntry(uint32_t gameNumber, const CGameId& game) {
  if (!m_entries.emplace(gameNumber, game).second) return -1;
  m_nCount = static_cast<uint32_t>(m_entries.size());
  SetLength(kBaseLength + 24 * m_nCount);
  return 0;
}

void CSeedListPacket::SetSenderAddress(uint32_t privateIp, uint16_t privateTcpPort,
                                       uint16_t privateUdpPort) {
  // Writes into the header's gameId, not into an entry. Clear zeroes all of it first, so bytes
  // 8..19 stay zero after the three stores.
  CGameId& id = GameIdRef();
  id.Clear();
  StoreBe32(id.Data(), privateIp);
  StoreBe16(id.Data() + 4, privateTcpPort);
  StoreBe16(id.Data() + 6, privateUdpPort);
}

void CSeedListPacket::EncodeBody(WireWriter& out) const {
  // Writes the map size as the count. CheckBeforeEncode has already required m_nCount to equal it,
  // so the count on the wire matches the entries that follow.
  out.U32(static_cast<uint32_t>(m_entries.size()));
  for (const auto& [number, game] : m_entries) {
    out.U32(number);
    out.Bytes(game.Data(), CGameId::kSize);
  }
}

int CSeedListPacket::DecodeBody(WireReader& in) {
  uint32_t count = 0;
  // The 64-bit product keeps 24 x count from wrapping. A count of 0x0AAAAAAB would wrap to 8 in 32
  // bits, but here it asks for about 4 GB and fails.
  if (!in.U32(count)) return -1;
  // The whole list must be present before any entry is taken.
  if (!in.Has(24 * static_cast<uint64_t>(count))) return -1;
  m_entries.clear();
  m_nCount = 0;
  // Has has already covered every entry, so the reads in this loop go unchecked. A repeated number
  // is dropped, so three entries with two equal numbers decode to 2 entries and length 100.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t number = 0;
    CGameId game;
    in.U32(number);
    in.Bytes(game.Data(), CGameId::kSize);
    AddEntry(number, game);  // a repeated number keeps its first entry
  }
  return 0;
}

// ---- CSNGameListPacket ----------------------------------------------------------------

CSNGameListPacket::CSNGameListPacket(uint32_t count)
    : CPacketBase(kBaseLength + 32 * count, TEE_CODE_CLIENT, STORAGE_NODE_GAMELIST,
                  TEE_TASK_STORAGE_NODE),
      m_nCount(count) {}

// The capacity is the count given to the constructor or taken by DecodeBody. A default-constructed
// packet has capacity 0, so every Add fails on it.
int CSNGameListPacket::Add(uint32_t key, uint64_t value, const CGameId& game) {
  if (m_entries.size() >= m_nCount) return -1;
  return m_entries.emplace(key, Entry{value, game}).second ? 0 : -1;
}

// The map orders keys ascending, so begin() is the smallest key. The count is not lowered, so
// after a take the entries fall short of it and CheckBeforeEncode refuses the packet.
int CSNGameListPacket::TakeFirst(uint32_t* key, uint64_t* value, CGameId* game) {
  if (m_entries.empty() || key == nullptr || value == nullptr || game == nullptr) return -1;
  auto first = m_entries.begin();
  *key = first->first;
  *value = first->second.value;
  *game = first->second.game;
  m_entries.erase(first);
  return 0;
}

void CSNGameListPacket::EncodeBody(WireWriter& out) const {
  // Writes the declared count rather than the map size. The two are equal whenever
  // CheckBeforeEncode passes.
  out.U32(m_nCount);
  for (const auto& [key, entry] : m_entries) {
    out.U32(key);
    out.U64(entry.value);
    out.Bytes(entry.game.Data(), CGameId::kSize);
  }
}

int CSNGameListPacket::DecodeBody(WireReader& in) {
  uint32_t count = 0;
  if (!in.U32(count)) return -1;
  // The 64-bit product keeps 32 x count from wrapping. Covering every entry up front is what lets
  // the reads in the loop go unchecked.
  if (!in.Has(32 * static_cast<uint64_t>(count))) return -1;
  m_nCount = count;
  m_entries.clear();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0;
    Entry entry{};
    in.U32(key);
    in.U64(entry.value);
    in.Bytes(entry.game.Data(), CGameId::kSize);
    m_entries[key] = entry;  // a repeated key overwrites the earlier entry
  }
  return 0;
}

// ---- CGameListHashPacket -----------------------------------------------------------------

CGameListHashPacket::CGameListHashPacket(uint32_t atOffset4, uint32_t atOffset0,
                                         uint32_t atOffset8)
    : CPacketBase(kLength, TEE_CODE_CLIENT, STORAGE_NETBAR_GAMELIST_HASH, TEE_TASK_STORAGE_REPLY),
      m_nValue0(atOffset0),
      m_nValue4(atOffset4),
      m_nValue8(atOffset8) {}

void CGameListHashPacket::EncodeBody(WireWriter& out) const {
  // Fields go out in offset order, which differs from the constructor's argument order:
  // CGameListHashPacket(1, 2, 3) writes 2, 1, 3.
  out.U32(m_nValue0);
  out.U32(m_nValue4);
  out.U32(m_nValue8);
}

int CGameListHashPacket::DecodeBody(WireReader& in) {
  // The && chain stops at the first short read, so an 8-byte body fails and leaves the third value
  // as it was.
  return in.U32(m_nValue0) && in.U32(m_nValue4) && in.U32(m_nValue8) ? 0 : -1;
}

// ---- CGameHashPacket -------------------------------------------------------------------------

CGameHashPacket::CGameHashPacket(uint32_t first, uint32_t second, const CGameId& game)
    : CPacketBase(kLength, TEE_CODE_CLIENT, STORAGE_CLIENT_GAMEHASH, TEE_TASK_CLIENT_PEER),
      m_nFirst(first),
      m_nSecond(second),
      m_game(game) {}

void CGameHashPacket::EncodeBody(WireWriter& out) const {
  out.U32(m_nFirst);
  out.U32(m_nSecond);
  out.Bytes(m_game.Data(), CGameId::kSize);
}

int CGameHashPacket::DecodeBody(WireReader& in) {
  return in.U32(m_nFirst) && in.U32(m_nSecond) && in.Bytes(m_game.Data(), CGameId::kSize) ? 0
                                                                                           : -1;
}

// ---- CSNGameSeedPacket -------------------------------------------------------------------------

CSNGameSeedPacket::CSNGameSeedPacket(uint16_t type, uint32_t first, uint64_t second,
                                     uint32_t third, uint64_t fourth, const CGameId& game,
                                     uint32_t seedLength, const uint8_t* seed)
    : CPacketBase(kBaseLength, TEE_CODE_CLIENT, type, TEE_TASK_STORAGE_NODE),
      m_nFirst(first),
      m_nSecond(second),
      m_nThird(third),
      m_nFourth(fourth),
      m_game(game) {
  // The copy is made only when there is both a pointer and a nonzero length. A null seed given
  // with length 10 is not copied, and the header length stays 96, because it comes from what was
  // stored.
  if (seed != nullptr && seedLength != 0) m_seed.assign(seed, seed + seedLength);
  SetLength(kBaseLength + GetSeedLength());
}

int CSNGameSeedPacket::CheckSeed() const {
  // The seed ends with a 4-byte field and its own 20-byte hash, which the
  // digest does not cover.
  if (m_seed.size() < 24) return -1;
  uint8_t digest[TEE_SHA1_LEN];
  // For example, with a 100-byte seed, bytes 0..75 are hashed and bytes 76..79 are left out. The
  // digest must then match both the CGameId and bytes 80..99.
  tee_sha1(m_seed.data(), m_seed.size() - 24, digest);
  if (std::memcmp(digest, m_game.Data(), TEE_SHA1_LEN) != 0) return -1;
  if (std::memcmp(digest, m_seed.data() + m_seed.size() - 20, TEE_SHA1_LEN) != 0) return -1;
  return 0;
}

void CSNGameSeedPacket::EncodeBody(WireWriter& out) const {
  out.U32(m_nFirst);
  out.U64(m_nSecond);
  out.U32(m_nThird);
  out.U64(m_nFourth);
  out.Bytes(m_game.Data(), CGameId::kSize);
  out.U32(GetSeedLength());
  out.Bytes(m_seed.data(), m_seed.size());
}

int CSNGameSeedPacket::DecodeBody(WireReader& in) {
  uint32_t seedLength = 0;
  if (!in.U32(m_nFirst) || !in.U64(m_nSecond) || !in.U32(m_nThird) || !in.U64(m_nFourth) ||
      !in.Bytes(m_game.Data(), CGameId::kSize) || !in.U32(seedLength)) {
    return -1;
  }
  // The old seed is dropped only after the fixed fields read cleanly. A failed Take below then
  // leaves no seed at all, not the previous one.
  m_seed.clear();
  if (seedLength == 0) return 0;
  // Take yields null when fewer than seedLength bytes remain, which stops a huge claimed length
  // before any allocation.
  const uint8_t* seed = in.Take(seedLength);
  if (seed == nullptr) return -1;
  try {
    m_seed.assign(seed, seed + seedLength);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}
