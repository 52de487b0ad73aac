// The member table: creating, finding, selecting and removing members, and
// the state the partner and buffer managers keep in it.
#include "overlay/member_manager.h"

#include <cstdio>
#include <iterator>

#include "protocol/packet_catalogue.h"
#include "runtime/tee_console.h"

namespace {

// DeleteMember picks one of these two bars by whether the member ever left NULL_BE.
constexpr uint32_t kAnsweredBarMs = 60000;     // a member that answered once may return soon
constexpr uint32_t kSilentBarMs = 1800000;     // one that never answered stays out 30 min
// The activity window used by kSelectRecentlyActive in SelectMembers.
constexpr uint32_t kRecentlyActiveMs = 10000;

// Subtracts the smaller value from the larger, so the unsigned result never wraps: AbsDiff(3, 10)
// and AbsDiff(10, 3) are both 7.
uint32_t AbsDiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Whether `a` is strictly nearer to `id` than `b`: the first level of the
// identity (isp, postcode, city, public address, private address) whose
// distances differ decides.
bool Nearer(const CGuid& a, const CGuid& b, const CGuid& id) {
  const uint32_t da[] = {AbsDiff(a.isp, id.isp), AbsDiff(a.postcode, id.postcode),
                         AbsDiff(a.city, id.city), AbsDiff(a.publicIp, id.publicIp),
                         AbsDiff(a.privateIp, id.privateIp)};
  const uint32_t db[] = {AbsDiff(b.isp, id.isp), AbsDiff(b.postcode, id.postcode),
                         AbsDiff(b.city, id.city), AbsDiff(b.publicIp, id.publicIp),
                         AbsDiff(b.privateIp, id.privateIp)};
  // Only the first differing level counts. If a's isp differs from id's by 0 and b's by 1, a is
  // nearer whatever the addresses are. When all five levels are equal, neither is nearer and the
  // result is false.
  for (size_t i = 0; i < std::size(da); ++i) {
    if (da[i] != db[i]) return da[i] < db[i];
  }
  return false;
}

}  // namespace

CMemberManager::CMemberManager(MivoroDownLoadTask* task) : task_(task) {}

CMemberManager::~CMemberManager() = default;

// Read under the lock because SetMemberState changes the count under it.
uint32_t CMemberManager::PartnerPlacesLeft() const {
  std::lock_guard<std::mutex> guard(lock_);
  return partner_places_left_;
}

CPeerMember* CMemberManager::Find(const CGuid& id) const {
  auto it = members_.find(id);
  return it == members_.end() ? nullptr : it->second.get();
}

CPeerMember* CMemberManager::FindEitherIsp(const CGuid& id) const {
  if (CPeerMember* member = Find(id)) return member;
  CGuid other = id;
  // Maps isp 0 to 1 and 1 to 0. Any other value also ends up as 0 or 1: 2 becomes 1 and 3 becomes
  // 0.
  other.isp = static_cast<uint16_t>((id.isp + 1) % 2);
  return Find(other);
}

CPeerMember* CMemberManager::CreateMember(const CPeerBase& record, uint32_t first_slot,
                                          uint32_t places_left, uint32_t now) {
  CPeerBase self;
  // A record is refused as the node itself only when its identity and both UDP ports match the
  // node's own. Without a client peer, Self fails and this check is skipped.
  if (Self(&self) && self.GetId() == record.GetId() &&
      self.GetPublicUdpPort() == record.GetPublicUdpPort() &&
      self.GetPrivateUdpPort() == record.GetPrivateUdpPort()) {
    return nullptr;
  }
  if (members_.size() >= kMaxMembers) return nullptr;
  // An identity that is already present is refused rather than updated, so the existing member
  // keeps its state.
  if (record.GetId().IsZero() || members_.count(record.GetId()) != 0) return nullptr;
  auto member = std::make_unique<CPeerMember>(record, now, first_slot, places_left);
  CPeerMember* raw = member.get();
  members_.emplace(record.GetId(), std::move(member));
  // Keeps member_count_ in step with the table, so MemberCount is correct on other threads.
  UpdateCount();
  return raw;
}

CPeerMember* CMemberManager::CreateUntrackedMember(const CPeerBase& record, uint32_t first_slot,
                                                   uint32_t places_left, uint32_t now) {
  size_t untracked = 0;
  // Counts every member not named by a tracker. With kMaxMembers 100 and kTrackerPlaces 40, the
  // sixty-first untracked member is refused. CreateMember still enforces the overall limit of 100.
  for (const auto& [id, member] : members_) {
    if (!member->FromTracker()) ++untracked;
  }
  if (untracked + kTrackerPlaces >= kMaxMembers) return nullptr;
  return CreateMember(record, first_slot, places_left, now);
}

CPeerMember* CMemberManager::FindByAddress(uint32_t ip) const {
  for (const auto& [id, member] : members_) {
    if (member->HasAddress(ip)) return member.get();
  }
  return nullptr;
}

CPeerMember* CMemberManager::FindAsked(const CInetAddr& source, uint32_t now) const {
  // Several members may share an address (one machine, one NAT): the one
  // reached at the source's port first, else any asked one there.
  CPeerMember* found = nullptr;
  for (const auto& [id, member] : members_) {
    // Skips a member when its address differs, when no answer is due from it, or when more than
    // kMemberAnswerWaitMs have passed since its request.
    if (!member->HasAddress(source.GetIp()) || !member->member_answer_due_ ||
        now - member->last_member_req_ > kMemberAnswerWaitMs) {
      continue;
    }
    // A match on either UDP port wins at once. Otherwise the first asked member at that address,
    // in table order, is kept as the fallback.
    if (member->GetPublicUdpPort() == source.GetPort() ||
        member->GetPrivateUdpPort() == source.GetPort()) {
      return member.get();
    }
    if (!found) found = member.get();
  }
  return found;
}

bool CMemberManager::SpeaksFor(const CPeerBase& record, const CInetAddr& source) {
  const uint32_t ip = source.GetIp();
  // A zero source address never speaks for anyone, even a record whose addresses are zero.
  return ip != 0 && (ip == record.GetPublicIp() || ip == record.GetPrivateIp());
}

CMemberManager::Table::iterator CMemberManager::DeleteMember(Table::iterator it, uint32_t now) {
  CPeerMember& member = *it->second;
  tee_console_printf("Member:%s long time no respons so delete\n",
              CInetAddr::FormatIp(member.GetPublicIp()).c_str());
  // The place is given back only below kPartnerPlaces, so the count never exceeds 20.
  if (member.State() == PARTNER_P && partner_places_left_ < kPartnerPlaces) ++partner_places_left_;
  // A member that ever answered (any state but NULL_BE) is barred for 60000 ms; a silent one is
  // barred for 1800000 ms.
  dead_.Add(it->first, now, member.State() != NULL_BE ? kAnsweredBarMs : kSilentBarMs);
  // erase returns the next entry, which lets a caller walking the table go on from there.
  it = members_.erase(it);
  UpdateCount();
  return it;
}

CPeerMember* CMemberManager::RandomMember() {
  if (members_.empty()) return nullptr;
  // Draws one position uniformly by Random() % size. A BC or NULL_BE member at that position gives
  // null, with no second draw.
  auto it = std::next(members_.begin(), static_cast<long>(Random() % members_.size()));
  CPeerMember* member = it->second.get();
  return member->IsBc() || member->State() == NULL_BE ? nullptr : member;
}

bool CMemberManager::IsDead(const CPeerMember& member, uint32_t now) const {
  constexpr uint32_t kSilentPings = 20;
  constexpr uint32_t kInactiveMs = 90000;
  constexpr uint32_t kMarkedMs = 5000;
  constexpr uint32_t kMaxAgeMs = 360000;
  if (member.IsBc()) return false;
  switch (member.State()) {
    case NULL_BE:
      // A silent member is dead at its 21st ping sequence, not its 20th.
      return member.PingSeq() > kSilentPings;
    case INIT_BE:
      // An old member is dropped even when active, so the table keeps
      // turning over towards the nodes the tracker offers now.
      return now - member.LastActive() > kInactiveMs ||
             (member.MarkTick() != 0 && now - member.MarkTick() < kMarkedMs) ||
             now - member.Created() > kMaxAgeMs;
    default:
      return false;  // partners leave through the partner manager first
  }
}

void CMemberManager::ReferenceIdForJoin(uint16_t join_code, CGuid* id) const {
  if (!id || members_.empty()) return;
  // Any other join code leaves *id unchanged.
  if (join_code == TEE_PEER_JOIN_LEFT_REQ) *id = members_.begin()->first;
  if (join_code == TEE_PEER_JOIN_RIGHT_REQ) *id = members_.rbegin()->first;
}

// ---- for the partner and buffer managers -----------------------------------------------------

const CPeerMember* CMemberManager::FindMember(const CGuid& id) const { return Find(id); }

std::vector<const CPeerMember*> CMemberManager::SelectMembers(const CGuid& id, size_t limit,
                                                              int mode) const {
  std::vector<const CPeerMember*> out;
  // A limit of 0 gives an empty result.
  const size_t wanted = 2 * limit;
  const uint32_t now = Now();
  auto accept = [&](const CPeerMember& m) {
    if (mode == kSelectRecentlyActive) {
      return m.State() == INIT_BE && now - m.LastActive() <= kRecentlyActiveMs;
    }
    return m.State() != NULL_BE;
  };
  // Walk outwards from id's place: `ahead` is the next member at or above
  // it, `behind` the one after the next member below it.
  auto ahead = members_.lower_bound(id);
  // behind starts at the same place as ahead, so std::prev(behind) is the first candidate below
  // id.
  auto behind = ahead;
  while (out.size() < wanted) {
    const bool can_ahead = ahead != members_.end();
    const bool can_behind = behind != members_.begin();
    if (!can_ahead && !can_behind) break;
    const CPeerMember* pick = nullptr;
    // The lower candidate is taken only when it is strictly nearer; on a tie the upper one wins.
    if (can_behind && (!can_ahead || Nearer(std::prev(behind)->first, ahead->first, id))) {
      --behind;
      pick = behind->second.get();
    } else {
      pick = ahead->second.get();
      ++ahead;
    }
    // A rejected member still uses up a step. The walk therefore ends only when wanted members are
    // accepted or both ends are reached, which can visit the whole table.
    if (accept(*pick)) out.push_back(pick);
  }
  return out;
}

void CMemberManager::ForEachMember(const std::function<void(const CPeerMember&)>& visit) const {
  // No lock is taken; the header limits this call to the task thread.
  for (const auto& [id, member] : members_) visit(*member);
}

int CMemberManager::SetMemberState(const CGuid& id, int state) {
  std::lock_guard<std::mutex> guard(lock_);
  CPeerMember* member = Find(id);
  if (!member || !IsMemberState(state)) return -1;
  const int old = member->state_;
  // Leaving the state unchanged also leaves the place count and both identity-request fields
  // untouched.
  if (old == state) return 0;
  // old differs from state here, so at most one of these two adjustments runs. The count stays
  // between 0 and kPartnerPlaces.
  if (state == PARTNER_P && partner_places_left_ > 0) --partner_places_left_;
  if (old == PARTNER_P && partner_places_left_ < kPartnerPlaces) ++partner_places_left_;
  if (state == WILL_BE) member->identity_req_tick_ = Now();
  if (state == INIT_BE) member->identity_req_count_ = 0;
  member->state_ = state;
  return 0;
}

int CMemberManager::GetMemberState(const CGuid& id) const {
  const CPeerMember* member = Find(id);
  return member ? member->State() : -1;
}

int CMemberManager::GetMemberPlacesLeft(const CGuid& id, uint32_t* places) const {
  const CPeerMember* member = Find(id);
  if (!member) return -1;
  if (places) *places = member->PartnerPlacesLeft();
  return 0;
}

int CMemberManager::MarkMember(const CGuid& id) {
  std::lock_guard<std::mutex> guard(lock_);
  CPeerMember* member = Find(id);
  if (!member) return -1;
  // IsDead drops an INIT_BE member whose mark is less than 5000 ms old.
  member->mark_tick_ = Now();
  return 0;
}

int CMemberManager::SetLastPingSent(const CGuid& id, uint32_t tick) {
  std::lock_guard<std::mutex> guard(lock_);
  CPeerMember* member = Find(id);
  if (!member) return -1;
  member->last_ping_sent_ = tick;
  return 0;
}

int CMemberManager::SetActive(const CGuid& id, uint32_t tick) {
  std::lock_guard<std::mutex> guard(lock_);
  CPeerMember* member = Find(id);
  if (!member) return -1;
  member->last_active_ = tick;
  return 0;
}

int CMemberManager::RemoveDeadAddress(uint32_t ip) {
  std::lock_guard<std::mutex> guard(lock_);
  // Only the first matching entry is unbarred; another entry with the same address stays on the
  // list.
  return dead_.RemoveAddress(ip) ? 0 : -1;
}

bool CMemberManager::IsOnDeadList(const CGuid& id) const {
  std::lock_guard<std::mutex> guard(lock_);
  return dead_.Contains(id);
}

size_t CMemberManager::DeadCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dead_.Size();
}
