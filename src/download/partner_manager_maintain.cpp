// The partner timer's pass: recruiting, bitmap requests, smoothing and the
// removal of partners that stopped being useful.
#include <cstdio>

#include "download/partner_manager.h"
#include "download/slot.h"
#include "net/bt_blk_cache.h"
#include "overlay/member_manager.h"
#include "protocol/data_packets.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"

namespace {

constexpr int kKindUdp = 1;

// Unsigned subtraction keeps this correct across a tick wrap: now 5 and since 0xFFFFFFFE give a
// gap of 7.
bool Elapsed(uint32_t now, uint32_t since, uint32_t gap) { return now - since >= gap; }

}  // namespace

// A candidate with our public IP sits behind the same public address, so its private IP and port
// are used. Otherwise its public port is used, falling back to the private port when the public
// one is 0. Servers get their TCP ports and every other member its UDP ports.
CInetAddr CPartnerManager::AddressFor(const CPeerBase& record, uint32_t own_public_ip) {
  const bool server = record.GetId().IsServer();
  if (record.GetPublicIp() == own_public_ip) {
    return CInetAddr(record.GetPrivateIp(),
                     server ? record.GetPrivateTcpPort() : record.GetPrivateUdpPort(), server);
  }
  uint16_t port = server ? record.GetPublicTcpPort() : record.GetPublicUdpPort();
  if (port == 0) port = server ? record.GetPrivateTcpPort() : record.GetPrivateUdpPort();
  return CInetAddr(record.GetPublicIp(), port, server);
}

std::unique_ptr<CPeerPartner> CPartnerManager::MakePartner(const CPeerBase& record,
                                                           const CInetAddr& address) const {
  // The copy keeps only the id and the four ports; the partner's address comes from the address
  // argument.
  CPeerBase copy(record.GetId(), record.GetPublicTcpPort(), record.GetPublicUdpPort(),
                 record.GetPrivateTcpPort(), record.GetPrivateUdpPort());
  return std::make_unique<CPeerPartner>(copy, address, Now(), CacheLimit());
}

// Only the first call has an effect. It sets all five timers to the same tick, so no timed step
// fires on that pass, except recruiting when there are no partners.
void CPartnerManager::StartClock(uint32_t now) {
  if (clock_started_) return;
  clock_started_ = true;
  last_smooth_ = last_sweep_ = last_recruit_ = last_bitmap_pass_ = last_replace_ = now;
}

// Per-partner upkeep runs on every call. Smoothing and the dead sweep then run on their own gaps.
// Recruiting and the bitmap pass come last and stop once the game is complete. The method returns
// 0 on every path.
int CPartnerManager::Maintain() {
  const uint32_t now = Now();
  StartClock(now);

  for (auto& [id, partner] : partners_) {
    // Requests to a partner reached over TCP went down with its connection.
    const CInetAddr& address = partner->GetAddress();
    // Addresses with IP 0 are skipped, so only a known TCP partner whose connection is gone loses
    // its records.
    if (address.IsTcp() && address.GetIp() != 0 && !HasTcpConnection(address)) {
      partner->ClearSlotRecords(false);
    }
    partner->ReleaseIdleCaches(now, kCacheIdleMs);
  }

  if (Elapsed(now, last_smooth_, kSmoothGapMs)) {
    last_smooth_ = now;
    for (auto& [id, partner] : partners_) partner->SmoothRequests();
  }
  if (Elapsed(now, last_sweep_, kDeadSweepGapMs)) {
    last_sweep_ = now;
    RemoveDeadPartners();
  }
  // Once complete, smoothing and sweeping still run, but no partner is recruited and no bitmap is
  // asked for.
  if (GameComplete()) return 0;
  if (partners_.empty() || Elapsed(now, last_recruit_, kRecruitGapMs)) {
    last_recruit_ = now;
    GetMorePartners();
  }
  if (Elapsed(now, last_bitmap_pass_, MaintainPeriod())) {
    last_bitmap_pass_ = now;
    // server_count_ is recounted from zero on each pass, so it reflects the partners present now.
    server_count_ = 0;
    for (auto& [id, partner] : partners_) {
      RequestBitMap(0, partner.get());
      if (partner->IsServer()) ++server_count_;
    }
  }
  return 0;
}

int CPartnerManager::SendCancel(const CGuid& id, const CInetAddr& address) {
  // Returns -1 for an unset address or a failed send. The TCP flag is cleared on a copy, so the
  // cancel always goes by datagram to the same IP and port.
  if (address.GetIp() == 0 || address.GetPort() == 0) return -1;
  CInetAddr to = address;
  to.SetTcp(false);
  return Send(new CReqBasePacket(TEE_PEER_PARTNER_CANCLE, TEE_TASK_GAME, Game(), id), to, kKindUdp)
             ? 0
             : -1;
}

// Returns -1 when there is nothing to ask for: no own bitmap, an unknown block count, a partner
// bitmap already full, or a request sent less than kBitmapRequestGapMs ago. A LastBitmapRequest of
// 0 means never asked.
int CPartnerManager::RequestBitMap(uint32_t start, CPeerPartner* partner) {
  if (!partner) return -1;
  const CBufferSnapshot* own = OwnBitmap();
  const uint32_t block_count = BlockCount();
  if (!own || own->Empty() || block_count == 0) return -1;
  if (partner->HasBitmap() && partner->Bitmap().IsFull()) return -1;
  const uint32_t now = Now();
  if (partner->LastBitmapRequest() != 0 &&
      !Elapsed(now, partner->LastBitmapRequest(), kBitmapRequestGapMs)) {
    return -1;
  }
  // Resumes where the partner's last bitmap ended, wrapping past the end: with 100 blocks and
  // BitmapEnd 100, begin is 0.
  uint32_t begin = std::max(start, partner->BitmapEnd());
  if (begin >= block_count) begin = 0;

  // Bitmaps always travel by datagram, to the partner's UDP port.
  CInetAddr to(partner->GetPublicIp(), partner->GetPublicUdpPort());
  // The same same-network rule as AddressFor, applied to the UDP ports.
  if (partner->GetPublicIp() == OwnPublicIp()) {
    to = CInetAddr(partner->GetPrivateIp(), partner->GetPrivateUdpPort());
  }
  if (to.GetIp() == 0 || to.GetPort() == 0) return -1;
  if (!Send(new CBMReqPacket(TEE_TASK_GAME, Game(), begin), to, kKindUdp)) return -1;
  // The time is stamped only after a successful send, so a failed send can be retried on the next
  // call.
  partner->SetLastBitmapRequest(now);
  if (CMemberManager* members = Members()) members->SetLastPingSent(partner->GetId(), now);
  return 0;
}

// The non-server active partner with the fewest smoothed requests; on a tie the earlier one in map
// order is kept. Returns nullptr when there is none.
CPeerPartner* CPartnerManager::MostInactivePartner() const {
  CPeerPartner* weakest = nullptr;
  for (const auto& [id, partner] : partners_) {
    // Only partners holding an active place: removing any other one would
    // not make room.
    if (partner->IsServer() || partner->GetState() != Partner_A) continue;
    if (!weakest || partner->SmoothedRequests() < weakest->SmoothedRequests()) {
      weakest = partner.get();
    }
  }
  return weakest;
}

void CPartnerManager::RecruitNow() {
  // Also resets last_recruit_, so the periodic recruit in Maintain comes a full kRecruitGapMs
  // later.
  if (GameComplete() || ActiveCount() >= kMaxActive) return;
  last_recruit_ = Now();
  GetMorePartners();
}

void CPartnerManager::RequestBitmapsNow() {
  for (auto& [id, partner] : partners_) RequestBitMap(0, partner.get());
}

// Below kMaxActive, asks for as many candidates as there are free places. When full, it asks for
// one candidate at most once per kReplaceGapMs, and that candidate replaces the weakest active
// partner.
void CPartnerManager::GetMorePartners() {
  CMemberManager* members = Members();
  CPeerBase self;
  if (!members || !Self(&self)) return;
  const uint32_t now = Now();
  StartClock(now);
  const bool full = ActiveCount() >= kMaxActive;
  size_t want = 0;
  if (!full) {
    want = kMaxActive - ActiveCount();
  } else {
    if (!Elapsed(now, last_replace_, kReplaceGapMs)) return;
    want = 1;
  }

  // Copies: the member table may change under the calls below.
  std::vector<CPeerBase> candidates;
  for (const CPeerMember* member :
       members->SelectMembers(self.GetId(), want, CMemberManager::kSelectRecentlyActive)) {
    candidates.emplace_back(*member);
  }
  if (candidates.empty()) return;

  if (full) {
    last_replace_ = now;
    CPeerPartner* weakest = MostInactivePartner();
    // Nothing is replaced when no partner can be removed, or when the top candidate is that same
    // partner.
    if (!weakest || SamePartnerId(candidates.front().GetId(), weakest->GetId())) return;
    RemoveMostInactivePartner(weakest);
  }

  // For example, 3 free places but 2 candidates gives 2 attempts.
  const size_t count = std::min(want, candidates.size());
  for (size_t i = 0; i < count; ++i) {
    const CPeerBase& candidate = candidates[i];
    const CGuid& id = candidate.GetId();
    if (CPeerPartner* partner = FindPartner(id)) {
      // The member's state is set again from the partnership kind this side holds.
      members->SetMemberState(id, partner->GetState() == Partner_P ? PARTNER_P : PARTNER_A);
      continue;
    }
    // Only members in INIT_BE are approached, so one already asked (WILL_BE) is not asked twice.
    if (members->GetMemberState(id) != INIT_BE) continue;
    if (candidate.GetPublicIp() == self.GetPublicIp()) {
      tee_console_printf("Get more Partners :we are same sub network!\n");
    }
    const CInetAddr address = AddressFor(candidate, self.GetPublicIp());
    if (address.GetIp() == 0 || address.GetPort() == 0) continue;

    // Servers become active partners at once, without the identity handshake. Other members get an
    // identity request and stay WILL_BE until ProcessIdentityAck handles the answer.
    if (id.IsServer()) {
      std::unique_ptr<CPeerPartner> partner = MakePartner(candidate, address);
      // If AddPartner fails, the unique_ptr deletes the partner; on success the map's copy of the
      // pointer takes over once release is called.
      if (AddPartner(partner.get()) != 0) continue;
      CPeerPartner* server = partner.release();
      server->SetState(Partner_A);
      members->SetMemberState(id, PARTNER_A);
      // Its bitmap at once, as for a partner a handshake made: the bitmap
      // pass would ask it up to a maintenance period later.
      RequestBitMap(0, server);
      continue;
    }
    tee_console_printf("send to %s-%d TEE_PEER_IDENTITY_REQ\n", address.IpText().c_str(),
                address.GetPort());
    Send(new CPeerRequestPacket(TEE_PEER_IDENTITY_REQ, TEE_TASK_GAME, Game(), self), address,
         kKindUdp);
    members->SetMemberState(id, WILL_BE);
  }
}

// Acts only when the pointer is the one the map holds for that id, so a stale pointer is ignored.
// The member returns to INIT_BE so it can be recruited again.
void CPartnerManager::RemoveMostInactivePartner(CPeerPartner* partner) {
  if (!partner) return;
  auto it = partners_.find(partner->GetId());
  if (it == partners_.end() || it->second.get() != partner) return;
  if (!DropActive(*partner)) {
    tee_console_printf("ActiveNum error in RemoveMostInactivePartner\n");
  }
  std::unique_ptr<CPeerPartner> removed = Erase(it);
  if (CMemberManager* members = Members()) members->SetMemberState(removed->GetId(), INIT_BE);
  SYSLOG(LOG_INFO, "Partner",
         "Remove the most inactive partner %15s|%4u. SENT_BLOCK=%u, RECV_BLOCK=%u.",
         removed->GetAddress().IpText().c_str(), removed->GetAddress().GetPort(),
         static_cast<unsigned>(removed->TotalRequested() / 1024),
         static_cast<unsigned>(removed->TotalReceived() / 1024));
}

// An active partner older than kPartnerAgeMs goes when it is dead (only while the game is
// incomplete) or when its total ratio is below kUselessRatio. A passive partner goes after
// kPartnerAgeMs with no activity. Servers are never erased: only their member is reset.
void CPartnerManager::RemoveDeadPartners() {
  const uint32_t now = Now();
  const bool complete = GameComplete();
  CMemberManager* members = Members();
  CPeerBase self;
  const CGuid own = Self(&self) ? self.GetId() : CGuid();
  for (auto it = partners_.begin(); it != partners_.end();) {
    CPeerPartner& partner = *it->second;
    bool remove = false;
    if (partner.GetState() == Partner_A && now - partner.Created() > kPartnerAgeMs) {
      remove = (!complete && partner.IsDead()) || partner.TotalRatio() < kUselessRatio;
    } else if (partner.GetState() == Partner_P && now - partner.LastActivity() > kPartnerAgeMs) {
      remove = true;
    }
    if (!remove) {
      ++it;
      continue;
    }
    if (partner.IsServer()) {
      // Servers stay; their member is probed again until it answers.
      if (members) members->SetMemberState(partner.GetId(), NULL_BE);
      ++it;
      continue;
    }
    if (members) members->SetMemberState(partner.GetId(), INIT_BE);
    DropActive(partner);
    // The next iterator is taken before Erase, because erasing invalidates it.
    auto next = std::next(it);
    std::unique_ptr<CPeerPartner> removed = Erase(it);
    it = next;
    // The partner looks this node up by the id the cancel carries.
    SendCancel(own, removed->GetAddress());
  }
}
