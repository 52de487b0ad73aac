// The partner map: adding, finding and handing out partners, the figures
// the scheduler reads and the transfer table.
#include "download/partner_manager.h"

#include <algorithm>
#include <cstdio>

#include "download/slot.h"
#include "runtime/tee_console.h"

namespace {

constexpr uint32_t kMinProviderBudget = 1024;  // bytes a provider must offer per tick
constexpr size_t kMaxSlotsPerPartner = 2;

uint32_t KBytes(uint32_t bytes) { return static_cast<uint32_t>((uint64_t{bytes} + 1023) / 1024); }

uint32_t SaturatingAdd(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

}  // namespace

CPartnerManager::CPartnerManager(MivoroDownLoadTask* task) : task_(task) {}

CPartnerManager::~CPartnerManager() {
  std::lock_guard<std::mutex> guard(lock_);
  partners_.clear();
  transfers_.clear();
}

// ---- the partner map --------------------------------------------------------------------------

std::unique_ptr<CPeerPartner> CPartnerManager::Erase(Map::iterator it) {
  std::unique_ptr<CPeerPartner> partner;
  {
    std::lock_guard<std::mutex> guard(lock_);
    partner = std::move(it->second);
    partners_.erase(it);
    UpdateCount();
  }
  // The scheduler's candidates never point at a partner that is gone.
  std::erase(candidates_, partner.get());
  return partner;
}

bool CPartnerManager::DropActive(const CPeerPartner& partner) {
  // Servers are active without a handshake and never counted.
  if (partner.GetState() != Partner_A || partner.IsServer()) return true;
  uint32_t count = active_count_.load();
  if (count == 0) return false;
  active_count_.store(count - 1);
  return true;
}

int CPartnerManager::AddPartner(CPeerPartner* partner) {
  if (!partner || partners_.count(partner->GetId()) != 0) return -1;
  CPeerBase self;
  const CGuid own = Self(&self) ? self.GetId() : CGuid();
  partner->InitCapacity(ClosenessLevel(own, partner->GetId()), CacheLimit());
  if (partner->IsServer()) partner->SetLastActivity(Now());
  std::lock_guard<std::mutex> guard(lock_);
  partners_.emplace(partner->GetId(), std::unique_ptr<CPeerPartner>(partner));
  UpdateCount();
  return 0;
}

CPeerPartner* CPartnerManager::FindPartner(const CGuid& id) const {
  auto it = partners_.find(id);
  return it == partners_.end() ? nullptr : it->second.get();
}

CPeerPartner* CPartnerManager::FindEitherIsp(const CGuid& id) const {
  if (CPeerPartner* partner = FindPartner(id)) return partner;
  CGuid other = id;
  other.isp = static_cast<uint16_t>((id.isp + 1) % 2);
  return FindPartner(other);
}

CPeerPartner* CPartnerManager::FindPartnerForPacket(const CGuid& id, const CInetAddr& source) {
  CPeerPartner* partner = FindPartner(id);
  if (!partner) return nullptr;
  // A data request is answered with up to whole blocks at its source, so
  // a datagram naming a partner's id from anywhere else (another port of
  // its address included: a source address is easily forged) would turn
  // this node into an amplifier aimed at that source. The partner's
  // address stays as the handshake set it.
  if (!SpeaksFor(*partner, source)) {
    tee_console_printf("Partner %s: request from %s refused, not its address\n",
                partner->GetAddress().ToString().c_str(), source.ToString().c_str());
    return nullptr;
  }
  return partner;
}

bool CPartnerManager::SpeaksFor(const CPeerPartner& partner, const CInetAddr& source) {
  const uint32_t ip = source.GetIp();
  if (ip == 0) return false;
  const CInetAddr& stored = partner.GetAddress();
  // A connection's source was proven by its handshake; its port is an
  // ephemeral one and says nothing.
  if (source.IsTcp()) return partner.HasIp(ip) || stored.GetIp() == ip;
  const uint16_t port = source.GetPort();
  if (port == 0) return false;
  if (!stored.IsTcp() && stored.GetIp() == ip && stored.GetPort() == port) return true;
  return (ip == partner.GetPublicIp() && port == partner.GetPublicUdpPort()) ||
         (ip == partner.GetPrivateIp() && port == partner.GetPrivateUdpPort());
}

CPeerPartner* CPartnerManager::FindPartnerByAddress(const CInetAddr& address) const {
  const uint32_t ip = address.GetIp();
  // Several partners may share an IPv4 (nodes behind one NAT, or on one
  // host): the one whose port the packet came from is the sender. Crediting
  // another would leave the sender's requests unanswered in its books until
  // it is taken for dead. Only when no port matches (a NAT mapped it anew)
  // does the first partner of that address stand for it.
  CPeerPartner* first = nullptr;
  for (const auto& [id, partner] : partners_) {
    if (!partner->HasIp(ip)) continue;
    if (partner->UsesPort(address)) return partner.get();
    if (!first) first = partner.get();
  }
  return first;
}

size_t CPartnerManager::AllPartners(std::vector<CPeerPartner*>* out) const {
  if (out) {
    for (const auto& [id, partner] : partners_) out->push_back(partner.get());
  }
  return partners_.size();
}

size_t CPartnerManager::TakeAllPartners(std::vector<std::unique_ptr<CPeerPartner>>* out) {
  std::lock_guard<std::mutex> guard(lock_);
  const size_t count = partners_.size();
  for (auto& [id, partner] : partners_) {
    if (out) out->push_back(std::move(partner));
  }
  partners_.clear();
  candidates_.clear();
  active_count_.store(0);
  UpdateCount();
  return count;
}

size_t CPartnerManager::HandOverPassivePartners(
    std::vector<std::unique_ptr<CPeerPartner>>* passive) {
  std::vector<std::unique_ptr<CPeerPartner>> all;
  const size_t count = TakeAllPartners(&all);
  CPeerBase self;
  const CGuid own = Self(&self) ? self.GetId() : CGuid();
  for (std::unique_ptr<CPeerPartner>& partner : all) {
    if (partner->GetState() == Partner_P && passive) {
      passive->push_back(std::move(partner));
    } else {
      // A partner left without a word keeps asking this node for blocks
      // until it finds it dead, long after it went.
      SendCancel(own, partner->UdpAddress());
    }
  }
  return count;
}

void CPartnerManager::ForEachPartner(const std::function<void(CPeerPartner&)>& visit) {
  for (auto& [id, partner] : partners_) visit(*partner);
}

// ---- for the scheduler ------------------------------------------------------------------------

uint32_t CPartnerManager::UpdateAbilities(uint32_t* server_budget) {
  CPeerBase self;
  const CGuid own = Self(&self) ? self.GetId() : CGuid();
  const uint32_t limit = CacheLimit();
  uint64_t peers = 0, servers = 0;
  for (auto& [id, partner] : partners_) {
    if (partner->Capacity() == 0) {
      partner->InitCapacity(ClosenessLevel(own, id), limit);
    } else if (partner->TakeEstimatorTurn(kEstimatorEvery)) {
      partner->UpdateAbility(limit);
    }
    partner->SetTickBudget(partner->Capacity() / 5);
    (partner->IsServer() ? servers : peers) += partner->TickBudget();
  }
  if (server_budget) *server_budget = static_cast<uint32_t>(std::min<uint64_t>(servers, UINT32_MAX));
  return static_cast<uint32_t>(std::min<uint64_t>(peers, UINT32_MAX));
}

void CPartnerManager::CollectSchedulable(std::vector<CPeerPartner*>* peers,
                                         std::vector<CPeerPartner*>* servers) {
  candidates_.clear();
  std::vector<CPeerPartner*> server_list;
  for (auto& [id, partner] : partners_) {
    if (!partner->IsServer()) {
      if (!partner->HasBitmap()) continue;
      candidates_.push_back(partner.get());
      if (peers) peers->push_back(partner.get());
    } else if (IsAddressUsable(CInetAddr(partner->GetPublicIp(), partner->GetPublicTcpPort(), true),
                               0)) {
      server_list.push_back(partner.get());
    }
  }
  candidates_.insert(candidates_.end(), server_list.begin(), server_list.end());
  if (servers) servers->insert(servers->end(), server_list.begin(), server_list.end());

  const uint32_t now = Now();
  for (auto& [id, partner] : partners_) {
    partner->ClearSlotRecords(true);
    partner->ResetStaleSlotTimeout(now);
  }
}

size_t CPartnerManager::CollectOwners(uint32_t block, std::vector<CPeerPartner*>* out) const {
  size_t peers = 0;
  for (const auto& [id, partner] : partners_) {
    if (!partner->HasBlock(block)) continue;
    if (out) out->push_back(partner.get());
    if (!partner->IsServer()) ++peers;
  }
  return peers;
}

bool CPartnerManager::ComesBefore(const CPeerPartner& a, const CPeerPartner& b, bool end_game) {
  if (end_game) {
    if (a.TotalRatio() != b.TotalRatio()) return a.TotalRatio() > b.TotalRatio();
  } else if (a.ClosenessLevel() != b.ClosenessLevel()) {
    return a.ClosenessLevel() > b.ClosenessLevel();
  }
  if (a.TickBudget() != b.TickBudget()) return a.TickBudget() > b.TickBudget();
  if (a.BaseSlotTimeout() != b.BaseSlotTimeout()) return a.BaseSlotTimeout() < b.BaseSlotTimeout();
  return b.GetId() < a.GetId();
}

void CPartnerManager::SortPartners(std::vector<CPeerPartner*>* partners, bool end_game) {
  if (!partners) return;
  std::stable_sort(partners->begin(), partners->end(),
                   [end_game](const CPeerPartner* a, const CPeerPartner* b) {
                     return ComesBefore(*a, *b, end_game);
                   });
}

CPeerPartner* CPartnerManager::BestProvider(std::vector<CPeerPartner*> owners,
                                            const std::vector<CGuid>& history,
                                            bool end_game) const {
  owners.erase(std::remove(owners.begin(), owners.end(), nullptr), owners.end());
  SortPartners(&owners, end_game);
  for (CPeerPartner* owner : owners) {
    if (owner->IsDead() || owner->IsServer() || owner->TickBudget() < kMinProviderBudget ||
        owner->SlotCount() >= kMaxSlotsPerPartner) {
      continue;
    }
    const bool tried = std::any_of(history.begin(), history.end(), [&](const CGuid& id) {
      return SamePartnerId(id, owner->GetId());
    });
    if (tried) continue;
    return owner;
  }
  return nullptr;
}

void CPartnerManager::AccountRequest(CPeerPartner* partner, const CInetAddr& address,
                                     uint32_t bytes) {
  if (!partner) return;
  partner->AddRequested(bytes);
  AddTransferRequested(address, bytes);
}

// ---- for the buffer manager ---------------------------------------------------------------------

CPeerPartner* CPartnerManager::AccountReceived(const CInetAddr& source, uint32_t block,
                                               uint32_t length) {
  CPeerPartner* partner = FindPartnerByAddress(source);
  if (!partner) return nullptr;
  AddTransferReceived(source, length);
  partner->AddReceived(length, Now());
  partner->SlotRecords().AddReceived(block, length);
  return partner;
}

int CPartnerManager::TouchPartner(const CInetAddr& address) {
  CPeerPartner* partner = FindPartnerByAddress(address);
  if (!partner) return -1;
  partner->SetLastActivity(Now());
  return 0;
}

// ---- transfer table ----------------------------------------------------------------------------

void CPartnerManager::AddTransferRequested(const CInetAddr& address, uint32_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = transfers_.find(address);
  if (it == transfers_.end()) {
    if (transfers_.size() >= kMaxTransferEntries) return;
    it = transfers_.emplace(address, Transfer{}).first;
  }
  it->second.requestedKB = SaturatingAdd(it->second.requestedKB, KBytes(bytes));
}

void CPartnerManager::AddTransferReceived(const CInetAddr& address, uint32_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = transfers_.find(address);
  if (it == transfers_.end()) {
    if (transfers_.size() >= kMaxTransferEntries) return;
    it = transfers_.emplace(address, Transfer{}).first;
  }
  it->second.receivedKB = SaturatingAdd(it->second.receivedKB, KBytes(bytes));
}

bool CPartnerManager::GetTransfer(const CInetAddr& address, Transfer* out) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = transfers_.find(address);
  if (it == transfers_.end()) return false;
  if (out) *out = it->second;
  return true;
}

size_t CPartnerManager::TransferCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return transfers_.size();
}
