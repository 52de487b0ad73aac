// GameBufferManager: serving partners the blocks and the bitmap this node
// holds, and the seed operations of the share side. Every block number,
// packet index and range of a request is bounded against the seed before
// anything is read or sent.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "settings/debug_switches.h"
#include "content/seed_info.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download/partner_manager.h"
#include "download/peer_partner.h"
#include "download/scheduler.h"
#include "download/transfer_counters.h"
#include "net/base_socket.h"
#include "net/bt_blk_cache.h"
#include "base/ring_buffer.h"
#include "overlay/member_manager.h"
#include "peer/client_peer.h"
#include "protocol/data_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_file.h"
#include "runtime/tee_sha1.h"
#include "runtime/tee_time.h"

namespace {

constexpr const char* kCacheTag = "PCACHE";
constexpr const char* kShareTag = "SHARE_GAME";
constexpr const char* kBufferTag = "BUFF_MNG";
// The prefix of console messages for requests refused before any block is looked at.
constexpr const char* kError = "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE";

// Blocks one data request is served at most, each packet of them at most
// once. A requester works on at most this many blocks of a partner at a
// time and asks for each once per request; serving more would let one
// datagram of about a kilobyte cause up to a whole block of sends per item
// it lists, at whatever source it claims.
constexpr size_t kMaxBlocksPerRequest = CScheduler::kMaxSlotsPerPartner;

// The blocks one request has been served so far.
class RequestBound {
 public:
  // Whether `block` may be served: one already served, or a new one while
  // fewer than the bound were.
  bool Admit(uint32_t block) {
    // A block already admitted is admitted again without growing the list. With a bound of N, the
    // first N distinct blocks pass, an N+1th distinct block is refused, and repeats of the first N
    // still pass.
    if (Find(block)) return true;
    if (served_.size() >= kMaxBlocksPerRequest) return false;
    served_.push_back(Served{block, {}});
    return true;
  }
  bool Seen(uint32_t block) const { return Find(block) != nullptr; }
  // The packets of `zones` (below `count`) not sent yet for `block`, as
  // (begin, end) ranges; they count as sent from now on.
  std::vector<uint16_t> Unsent(uint32_t block, uint32_t count,
                               const std::vector<CDataPktReqPacket::Zone>& zones) {
    // Each packet below count is returned at most once per block. Example with count 5 and zones
    // {0,3} then {2,5}: the first zone yields [0,3]; in the second, 2 is skipped and 3 and 4
    // extend the last end, giving [0,5]. A zone starting at or past count adds nothing.
    std::vector<uint16_t> ranges;
    Served* served = Find(block);
    if (!served) return ranges;
    std::vector<bool>& sent = served->sent;
    // The sent flags grow to the largest packet count seen for the block and never shrink.
    if (sent.size() < count) sent.resize(count, false);
    for (const CDataPktReqPacket::Zone& zone : zones) {
      const uint32_t end = std::min<uint32_t>(zone.end, count);
      for (uint32_t k = zone.first; k < end; ++k) {
        if (sent[k]) continue;
        sent[k] = true;
        // A packet directly after the last range only moves that range's end, so adjacent packets
        // form one (begin, end) pair.
        if (!ranges.empty() && ranges.back() == k) {
          ranges.back() = static_cast<uint16_t>(k + 1);
        } else {
          ranges.push_back(static_cast<uint16_t>(k));
          ranges.push_back(static_cast<uint16_t>(k + 1));
        }
      }
    }
    return ranges;
  }

 private:
  struct Served {
    uint32_t block;
    std::vector<bool> sent;
  };
  // A linear search is enough, since the list holds at most kMaxBlocksPerRequest entries.
  Served* Find(uint32_t block) {
    for (Served& s : served_) {
      if (s.block == block) return &s;
    }
    return nullptr;
  }
  const Served* Find(uint32_t block) const {
    for (const Served& s : served_) {
      if (s.block == block) return &s;
    }
    return nullptr;
  }
  std::vector<Served> served_;
};

// Rounds up to whole packets: with packet size P, a length of 2P gives 2, a length of 2P+1 gives
// 3, and 0 gives 0.
uint32_t PacketCountOf(uint32_t length) {
  return length / GameBufferManager::kPacketSize +
         (length % GameBufferManager::kPacketSize != 0 ? 1 : 0);
}

// How much a cached block is worth keeping: bytes per millisecond held.
uint64_t CacheScore(const CBtBlkCache& cache, uint32_t now) {
  // The subtraction is unsigned, so a tick counter that wrapped still gives the elapsed time. An
  // age of 0 becomes 1 to avoid dividing by zero. Example: 1000 bytes held for 10 ticks score
  // 1000*10000/10 = 1,000,000.
  uint32_t age = now - cache.m_nCreateTime;
  if (age == 0) age = 1;
  return uint64_t{cache.Length()} * 10000 / age;
}

// The partner's cache holding `block` (cache 0 first), or null.
CBtBlkCache* CacheHolding(const CPeerPartner& partner, uint32_t block) {
  for (int i = 0; i < CPeerPartner::kCacheCount; ++i) {
    CBtBlkCache* cache = partner.GetCache(i);
    if (cache && cache->m_nBlock == block) return cache;
  }
  return nullptr;
}

}  // namespace

// ---- the node's side ----------------------------------------------------------------------------

uint32_t GameBufferManager::ServeNow() const { return tee_get_tick(); }

// Returns false when there is no task or peer, and otherwise returns the peer's limiter answer.
bool GameBufferManager::QueryUploadBudget(uint32_t* left) const {
  CClientPeer* peer = m_pTask ? m_pTask->Peer() : nullptr;
  return peer && peer->SpeedLimiter().QueryUpload(left);
}

void GameBufferManager::ConsumeUploadBudget(uint32_t bytes) {
  if (CClientPeer* peer = m_pTask ? m_pTask->Peer() : nullptr) {
    peer->SpeedLimiter().ConsumeUpload(bytes);
  }
}

// With udp_only false the normal send path is used. On the datagram path without a peer, the
// packet is released here, so the caller never releases it after this call.
int GameBufferManager::SendServed(CPacketBase* packet, const CInetAddr& to, bool udp_only) {
  if (!udp_only) return SendPacketTo(to, packet);
  CClientPeer* peer = m_pTask ? m_pTask->Peer() : nullptr;
  if (!peer) {
    packet->Release();
    return -1;
  }
  peer->Send(packet, to, kPortUdp);
  return 0;
}

// ---- sending packets ----------------------------------------------------------------------------

int GameBufferManager::SendPackToNet(uint32_t length, const uint8_t* bytes, uint32_t block,
                                     uint32_t index, const CInetAddr& to) {
  if (!bytes || !m_pTask) return -1;
  uint32_t left = 0;
  if (!QueryUploadBudget(&left)) {
    SYSLOG(LOG_DEBUG, kCacheTag, "[Slot:%u] nBlkLen:%u Can't upload\n", block, length);
    return -1;
  }
  // A zero length gives 0 packets, so every index is refused. Blocks needing more than 0xFFFF
  // packets are refused whole.
  const uint32_t count = PacketCountOf(length);
  // A packet index is 16 bits on the wire.
  if (index >= count || index > 0xFFFF || count > 0xFFFF) return -1;
  // Only the last packet may be short. Example: a length of 2P+100 gives 3 packets; index 2 has
  // size 100, and indexes 0 and 1 have size P.
  const uint32_t size = (index + 1 == count && length % kPacketSize != 0)
                            ? length % kPacketSize
                            : kPacketSize;
  // The upload budget is charged before the packet is built or sent.
  ConsumeUploadBudget(size);
  // The packet's bytes must lie inside the block; the product is taken in 64 bits so it cannot
  // wrap.
  if (uint64_t{length} < uint64_t{index} * kPacketSize + size) return -1;
  CDataPacket* packet =
      CDataPacket::FromBlock(TEE_TASK_GAME, m_pTask->GetGameId(), block, bytes, length, index);
  if (!packet) return -1;
  packet->SetPacketCount(static_cast<uint16_t>(count));
  CPartnerManager* partners = m_pTask->GetPartnerManager();
  // The upload statistic and the partner's last activity change only when the address belongs to a
  // known partner.
  if (CPeerPartner* partner = partners ? partners->FindPartnerByAddress(to) : nullptr) {
    m_Statistics.AddUploaded(size);
    partner->SetLastActivity(ServeNow());
  }
  // Served data is counted only when the send succeeded, but the packet counts as handled either
  // way.
  if (SendServed(packet, to, false) == 0) CountServedData(size, to);
  return 0;
}

// Sends packets in order and stops at the first failure, such as an exhausted upload budget. It
// always returns 0.
int GameBufferManager::SendBlockPackets(uint32_t length, const uint8_t* bytes, uint32_t block,
                                        const CInetAddr& to) {
  const uint32_t count = PacketCountOf(length);
  for (uint32_t k = 0; k < count; ++k) {
    if (SendPackToNet(length, bytes, block, k, to) != 0) break;
  }
  return 0;
}

// The ranges are flat (begin, end) pairs, so an odd size is rejected. Each end is clipped to the
// block's packet count, and the first failed send returns -1.
int GameBufferManager::SendPacketRanges(uint32_t length, const uint8_t* bytes, uint32_t block,
                                        const std::vector<uint16_t>& ranges, const CInetAddr& to) {
  if (ranges.empty() || ranges.size() % 2 != 0) return -1;
  const uint32_t count = PacketCountOf(length);
  for (size_t i = 0; i < ranges.size(); i += 2) {
    for (uint32_t k = ranges[i]; k < ranges[i + 1] && k < count; ++k) {
      if (SendPackToNet(length, bytes, block, k, to) != 0) return -1;
    }
  }
  return 0;
}

// ---- the per-partner upload caches --------------------------------------------------------------

int GameBufferManager::ReLoadPartnerCache(uint32_t block, CPeerPartner* partner) {
  // Refused when the process-wide cached bytes already exceed the admission limit, when the block
  // is outside the seed, or when the block is not held.
  if (!m_pSeedInfo || !partner || CBtBlkCache::TotalBytes() > kCacheAdmissionBytes ||
      !m_pBitmap || block >= m_pSeedInfo->GetBlockCount() || !m_pBitmap->TestSlotBit(block)) {
    return -1;
  }
  const uint32_t length = m_pSeedInfo->GetBlockLen(block);
  if (length == 0) return -1;
  const uint32_t now = ServeNow();

  // Reads the block into an empty place.
  auto fill_empty = [&](int index) {
    auto* cache = new CBtBlkCache(block);
    const bool read = m_FileSystem.ReadFullBlk(block, cache) == 0 && cache->Length() == length;
    const bool intact = read && BlockIntact(block, cache->Data(), cache->Length());
    if (!intact) {
      // Nothing of a failed read is counted, so the destructor subtracts nothing.
      cache->Reset();
      cache->Release();
      // Only a block that read in full but failed its hash is dropped; a failed read leaves the
      // bitmap alone.
      if (read) DropDamagedBlock(block);
      return -1;
    }
    CBtBlkCache::AddTotalBytes(cache->Length());
    cache->m_nCreateTime = now;
    cache->m_nLastUseTime = now;
    partner->SetCache(index, cache);
    return 0;
  };

  // The first empty place is filled, and a block already cached in a place earlier than any empty
  // one returns 0 without reading.
  for (int i = 0; i < CPeerPartner::kCacheCount; ++i) {
    CBtBlkCache* cache = partner->GetCache(i);
    if (!cache) return fill_empty(i);
    if (cache->m_nBlock == block) return 0;
  }

  // Reached only when no place is empty and none holds the block, so one place must be reused.
  CBtBlkCache* first = partner->GetCache(0);
  CBtBlkCache* second = partner->GetCache(1);
  const uint64_t score0 = CacheScore(*first, now);
  const uint64_t score1 = CacheScore(*second, now);
  // The cache with the lower score is evicted, and a tie evicts cache 0.
  const int victim_index = score1 < score0 ? 1 : 0;
  CBtBlkCache* victim = victim_index == 1 ? second : first;
  const uint32_t limit = BlockCacheLimit();
  // The delay scales the victim's length by the cache limit. Example: a limit of 3200 gives a rate
  // of 100, so a 50000-byte victim wants 50000*1000/100 = 500. A delay rounding to 0 becomes 100.
  const uint32_t rate = std::max<uint32_t>(limit / 32, 1);
  uint64_t delay = uint64_t{victim->Length()} * 1000 / rate;
  if (delay == 0) delay = 100;

  CClientPeer* peer = m_pTask ? m_pTask->Peer() : nullptr;
  if (!peer) {
    SYSLOG(LOG_ERR, kCacheTag, "Game:%u [Slot:%u] nBlkLen:%u GetSysPeer Err!\n",
           m_pTask ? m_pTask->GetGameNumber() : 0u, block, length);
    return -1;
  }
  const uint32_t held_for = now - victim->m_nCreateTime;
  const uint16_t type = peer->ClientType();
  // Client types 4 and 5 skip the delay. Other types keep the victim until it has been held at
  // least the delay, and the request goes unserved meanwhile.
  if (type != 4 && type != 5 && held_for < delay) {
    if (g_show_delay.load()) {
      tee_console_printf("%s:Slot:%u(Len:%u) Too fast:%u want delay:%ums\n", victim_index == 1 ? "B" : "A",
                  victim->m_nBlock, victim->Length(), held_for, static_cast<unsigned>(delay));
    }
    return -1;
  }
  if (g_show_delay.load()) {
    uint32_t age0 = now - first->m_nCreateTime;
    uint32_t age1 = now - second->m_nCreateTime;
    tee_console_printf("A:B:[%s] [%llu-%llu] [Len:%uKB-%uKB] [Live:%u-%u] Want:%ums  After:%um\n",
                victim_index == 1 ? "B" : "A", static_cast<unsigned long long>(score0),
                static_cast<unsigned long long>(score1), first->Length() / 1024,
                second->Length() / 1024, age0 ? age0 : 1, age1 ? age1 : 1,
                static_cast<unsigned>(delay), held_for);
  }
  // The process-wide count follows the bytes the cache really holds, also
  // when the new block is shorter or cannot be read.
  CBtBlkCache::SubTotalBytes(victim->Length());
  victim->Reset();
  const bool read = m_FileSystem.ReadFullBlk(block, victim) == 0 && victim->Length() == length;
  if (!read || !BlockIntact(block, victim->Data(), victim->Length())) {
    victim->Reset();
    // On failure the emptied place is detached and released, so the next call finds it empty and
    // fills it afresh.
    CBtBlkCache* dropped = partner->DetachCache(victim_index);
    if (dropped) dropped->Release();
    if (read) DropDamagedBlock(block);
    return -1;
  }
  CBtBlkCache::AddTotalBytes(victim->Length());
  // The victim object is reused for the new block, with its block number and times reset.
  victim->m_nBlock = block;
  victim->m_nCreateTime = now;
  victim->m_nLastUseTime = now;
  return 0;
}

// ---- damaged blocks ------------------------------------------------------------------------------

bool GameBufferManager::BlockIntact(uint32_t block, const uint8_t* bytes, uint32_t length) const {
  // Hashes the bytes with SHA-1 and compares the result with the seed's hash for the block.
  // Returns false without a seed, without bytes, or when the seed has no hash for the block.
  uint8_t want[TEE_SHA1_LEN];
  if (!m_pSeedInfo || !bytes || m_pSeedInfo->GetBlkHash(block, want) != 0) return false;
  uint8_t got[TEE_SHA1_LEN];
  tee_sha1(bytes, length, got);
  return std::memcmp(got, want, TEE_SHA1_LEN) == 0;
}

// Clearing the bit stops the block from being served and from counting as held.
void GameBufferManager::DropDamagedBlock(uint32_t block) {
  if (!m_pBitmap || !m_pTask) return;
  const uint32_t game_number = m_pTask->GetGameNumber();
  m_pBitmap->ClearSlotBit(block);
  PublishProgress();
  if (!m_bServeOnly) {
    // Our own download: the block is simply missing again and the
    // scheduler fetches it like any other.
    SYSLOG(LOG_ERR, kBufferTag, "GameId:%u BLkId:%u on disk no longer matches its seed hash\n",
           game_number, block);
    SaveState();
    return;
  }
  // A shared directory is never changed here: whoever maintains it repairs
  // the game from the repair record.
  SYSLOG(LOG_ERR, kShareTag, "Game:%u Blk:%u on disk no longer matches its seed hash: not served\n",
         game_number, block);
  // The hook runs at most once per manager, since nothing shown clears the flag.
  if (m_bDamageReported) return;
  m_bDamageReported = true;
  if (m_DamageHook) m_DamageHook(game_number);
}

// ---- requests -----------------------------------------------------------------------------------

CBtBlkCache* GameBufferManager::ServableBlock(uint32_t block, CPeerPartner* partner,
                                             uint32_t* length) {
  // Returns the partner cache holding the block only when the block is held, has a nonzero length,
  // fits the upload budget and could be cached. The seed's length for the block goes to length.
  if (!m_pBitmap || !m_pBitmap->TestSlotBit(block)) return nullptr;
  *length = m_pSeedInfo->GetBlockLen(block);
  if (*length == 0) return nullptr;
  uint32_t left = 0;
  if (!QueryUploadBudget(&left)) {
    SYSLOG(LOG_DEBUG, kCacheTag, "[Slot:%u] nBlkLen:%u Can't upload\n", block, *length);
    return nullptr;
  }
  if (ReLoadPartnerCache(block, partner) != 0) return nullptr;
  return CacheHolding(*partner, block);
}

int GameBufferManager::HandleDataSlotReqPacket(CDataSlotReqPacket* packet, const CInetAddr& from,
                                               CPeerPartner* partner) {
  if (!packet) return -1;
  tee_console_printf("HandleDataSlotReqPacket :%s\n", packet->Dump().c_str());
  if (!m_pTask) return -1;
  const uint32_t now = ServeNow();
  if (CMemberManager* members = m_pTask->GetMemberManager()) {
    members->SetActive(packet->GetId(), now);
  }
  CPartnerManager* partners = m_pTask->GetPartnerManager();
  // A partner not given by the caller is looked up from the packet's id and source address.
  if (!partner && partners) partner = partners->FindPartnerForPacket(packet->GetId(), from);
  if (!partner) return -1;
  int task_blocks = 0;
  if (!m_pSeedInfo || m_pTask->GetBlockCount(&task_blocks) != 0 || task_blocks <= 0) return -1;
  // Blocks are bounded by the smaller of the task's and the seed's block counts.
  const uint64_t blocks =
      std::min<uint64_t>(static_cast<uint64_t>(task_blocks), m_pSeedInfo->GetBlockCount());

  const CInetAddr& to = from;
  RequestBound bound;
  for (const CDataSlotReqPacket::Entry& entry : packet->Entries()) {
    // Computed wide: a base near the top of the range must not wrap to a
    // small block number.
    const uint64_t wide = uint64_t{packet->GetBaseSlot()} + entry.offset;
    if (wide >= blocks) continue;
    const auto block = static_cast<uint32_t>(wide);
    // Each block whole once, and no more blocks than the bound.
    if (bound.Seen(block) || !m_pBitmap || !m_pBitmap->TestSlotBit(block) || !bound.Admit(block)) {
      continue;
    }
    uint32_t length = 0;
    CBtBlkCache* cache = ServableBlock(block, partner, &length);
    if (!cache) continue;
    cache->m_nLastUseTime = now;
    // Slot requests send every packet of the block.
    SendBlockPackets(cache->Length(), cache->Data(), block, to);
  }
  packet->Release();
  // Once this node holds the whole game, answering refreshes the requester in the partner manager.
  if (IsFinished() && partners) partners->TouchPartner(from);
  return 0;
}

int GameBufferManager::HandleDataPktReqPacket(CDataPktReqPacket* packet, const CInetAddr& from,
                                              CPeerPartner* partner) {
  if (!packet) {
    tee_console_printf("%s : NULL == pPacket\n", kError);
    return -1;
  }
  if (!m_pSeedInfo) {
    tee_console_printf("%s : m_pSeedInfo == NULL\n", kError);
    return -1;
  }
  if (g_show_delay.load()) tee_console_printf("HandleDataPktReqPacket :%s\n", packet->Dump().c_str());
  CMemberManager* members = m_pTask ? m_pTask->GetMemberManager() : nullptr;
  if (!members) {
    tee_console_printf("%s No this member!\n", kError);
    return -1;
  }
  const uint32_t now = ServeNow();
  members->SetActive(packet->GetId(), now);
  CPartnerManager* partners = m_pTask->GetPartnerManager();
  if (!partner) {
    if (!partners) {
      tee_console_printf("%s : pPartnerMgr == NULL\n", kError);
      return -1;
    }
    partner = partners->FindPartnerForPacket(packet->GetId(), from);
  }
  if (!partner) {
    tee_console_printf("%s No this Partner :%s!\n", kError, packet->GetId().ToString().c_str());
    return -1;
  }

  const CInetAddr& to = from;
  const uint32_t blocks = m_pSeedInfo->GetBlockCount();
  std::vector<uint16_t> ranges;
  RequestBound bound;
  for (const CDataPktReqPacket::Block& item : packet->Blocks()) {
    const uint32_t block = item.slot;
    if (block >= blocks) continue;
    // No Seen test is made here: a block listed again is admitted, and Unsent removes the packets
    // already sent for it.
    if (!m_pBitmap || !m_pBitmap->TestSlotBit(block) || !bound.Admit(block)) continue;
    uint32_t length = 0;
    CBtBlkCache* cache = ServableBlock(block, partner, &length);
    if (!cache) continue;
    // A cache whose length differs from the seed's block length is not served.
    if (cache->Length() != length) {
      SYSLOG(LOG_ERR, kCacheTag, "[Slot:%u] nBlkLen:%u != %s:%u\n", block, length,
             cache == partner->GetCache(0) ? "pcache[0]" : "pcache[1]", cache->Length());
      continue;
    }
    cache->m_nLastUseTime = now;
    // Only the requested packets not yet sent in this request are sent.
    ranges = bound.Unsent(block, PacketCountOf(cache->Length()), item.zones);
    if (ranges.empty()) continue;
    SendPacketRanges(cache->Length(), cache->Data(), block, ranges, to);
  }
  packet->Release();
  if (IsFinished() && partners) partners->TouchPartner(from);
  return 0;
}

int GameBufferManager::AnswerBitMapRequest(CBMReqPacket* packet, const CInetAddr& from) {
  if (!packet || !m_pBitmap || m_pBitmap->Empty() || !m_pTask) return -1;
  // The begin block is rounded down to a byte boundary, so 13 becomes 8.
  const uint32_t begin = packet->GetBeginBlock() / 8 * 8;
  const uint32_t window = m_pBitmap->GetWinSize();
  if (window < begin) return -1;
  // Example: with a window of 100 and a begin of 8, an answer window reaching past the end gives a
  // count of 92 and 12 bytes.
  const uint32_t count =
      uint64_t{begin} + kBitmapAnswerWindow >= window ? window - begin : kBitmapAnswerWindow;
  uint32_t bytes = count / 8 + (count % 8 != 0 ? 1 : 0);
  // Never past the bytes the bitmap holds.
  const uint32_t held = m_pBitmap->GetByteCount();
  // A begin past the held bytes yields an answer with no bits.
  bytes = begin / 8 >= held ? 0 : std::min(bytes, held - begin / 8);
  const uint8_t* bits = bytes ? m_pBitmap->GetBytes() + begin / 8 : nullptr;
  CClientPeer* peer = m_pTask->Peer();
  // Without a peer, the answer carries a default-constructed id.
  const CGuid own = peer ? peer->Self().GetId() : CGuid();
  auto* answer = new CBMPacket(TEE_TASK_GAME, m_pTask->GetGameId(), own, begin, count,
                               static_cast<uint16_t>(bytes), bits);
  // A request that came on a connection is answered on it: a datagram to
  // the connection's source port would reach nobody.
  SendServed(answer, from, !from.IsTcp());
  packet->Release();
  return 0;
}

// ---- the seed on the share side -----------------------------------------------------------------

int GameBufferManager::ReadSeedFile(RingBuffer* out) const {
  // Copies the whole seed file into out. A missing, empty or unreadable file, or a failed copy,
  // returns -1.
  if (!out || !m_pTask) return -1;
  const std::string path = GamePath(kSeedFileName);
  uint64_t size = 0;
  if (tee_get_file_len(path.c_str(), &size) != 0 || size == 0) return -1;
  RingBuffer bytes;
  if (bytes.LoadFile(path.c_str()) <= 0) return -1;
  return out->Add(bytes.Data(), bytes.Length()) == 0 ? 0 : -1;
}

// The seed is loaded lazily: the first call attempts a full restore once, and later calls fall
// back to reading the seed file alone. Touch marks the seed as used, which keeps DeleteSeed from
// unloading it.
CSeedInfo* GameBufferManager::GetSeed() {
  if (!m_pSeedInfo) {
    if (!m_bSeedRestoredOnce) {
      m_bSeedRestoredOnce = true;
      RestoreState();
    }
    if (!m_pSeedInfo) LoadSeed();
  }
  if (m_pSeedInfo) m_pSeedInfo->Touch();
  return m_pSeedInfo;
}

// Runs only when no seed is installed. When InitFileSystem fails, the file system is still given
// the seed directly.
int GameBufferManager::LoadSeed() {
  if (m_pSeedInfo) {
    tee_console_printf("%s:%d---------load seed err,m_pSeedInfo is not null------\n", __func__, __LINE__);
    return -1;
  }
  RingBuffer bytes;
  if (ReadSeedFile(&bytes) != 0) return -1;
  CSeedInfo* seed = ParseSeedBytes(bytes.Data(), bytes.Length());
  if (!seed) return -1;
  InstallSeed(seed);
  if (InitFileSystem() != 0) m_FileSystem.SetSeedInfo(m_pSeedInfo);
  PublishProgress();
  return 0;
}

int GameBufferManager::DeleteSeed() {
  if (!m_pSeedInfo) return -1;
  // Compared as an elapsed time so that the tick wrapping around is harmless.
  if (ServeNow() - m_pSeedInfo->GetLastUseTick() <= kSeedIdleMs) return -1;
  ColorPrintf(1, "%s:::::DeleteSeed [%d]-----------%d----\n", tee_time_text(),
              static_cast<int>(m_pSeedInfo->GetGameNumber()), m_pSeedInfo->RefCount());
  m_FileSystem.SetSeedInfo(nullptr);
  InstallSeed(nullptr);
  PublishProgress();
  return 0;
}

// The request's first parameter must be nonzero and is echoed in the answer; the second is the
// block. The whole block is read and must match the seed's length.
int GameBufferManager::ServeRawBlock(CBaseSocket* connection, const CRawDataPacket* request,
                                     const CInetAddr& to) {
  if (!connection || !request || request->GetParam0() == 0 || !m_pSeedInfo) return -1;
  const uint32_t block = request->GetParam1();
  if (block >= m_pSeedInfo->GetBlockCount()) return -1;
  const uint32_t length = m_pSeedInfo->GetBlockLen(block);
  auto* bytes = new RingBuffer();
  if (length == 0 || m_FileSystem.ReadFullBlk(block, bytes) != 0 || bytes->Length() != length) {
    bytes->Release();
    return -1;
  }
  auto* answer = new CRawDataPacket(MESSAGE_BLOCK_DATA, TEE_TASK_GAME, request->GetGameId(),
                                    request->GetParam0(), block, bytes);
  bytes->Release();
  // Over UDP the answer is sent to the given address and then released here. On a connection, the
  // send result decides the return value.
  if (connection->Kind() == kSocketUdp) {
    connection->SendPacketTo(answer, 0, to);
    answer->Release();
    return 0;
  }
  return connection->SendPacket(answer) == 0 ? 0 : -1;
}
