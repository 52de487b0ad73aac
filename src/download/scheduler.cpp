// CScheduler: the pass, the assignment of one slot to one partner, slot
// removal, the requests and the node hooks.
#include "download/scheduler.h"

#include <algorithm>
#include <cstdio>

#include "settings/debug_switches.h"
#include "content/seed_info.h"
#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download/partner_manager.h"
#include "download/peer_partner.h"
#include "peer/client_peer.h"
#include "protocol/data_packets.h"
#include "protocol/packet_catalogue.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_task.h"
#include "runtime/tee_time.h"

namespace {

constexpr const char* kTag = "SHOW_SCH";
constexpr const char* kTickTag = "SHOW_SCH_TICK";
// Transport codes passed to Send, IsAddressUsable and the peer's Send.
constexpr int kTransportTcp = 0;
constexpr int kTransportUdp = 1;

// Null when the task, its manager or the peer is missing.
CClientPeer* PeerOf(MivoroDownLoadTask* task) {
  return task && task->Manager() ? task->Manager()->Peer() : nullptr;
}

// Saturating subtraction, used so that abilities never wrap below 0.
uint32_t Sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

CScheduler::CScheduler(MivoroDownLoadTask* task) : m_pTask(task) {}

CScheduler::~CScheduler() = default;

// ---- node hooks ------------------------------------------------------------------------------

uint32_t CScheduler::Now() const { return tee_get_tick(); }

GameBufferManager* CScheduler::Buffer() const {
  return m_pTask ? m_pTask->GetBufferManager() : nullptr;
}

CPartnerManager* CScheduler::Partners() const {
  return m_pTask ? m_pTask->GetPartnerManager() : nullptr;
}

bool CScheduler::Self(CPeerBase* self) const { return m_pTask && m_pTask->SelfRecord(self); }

uint32_t CScheduler::DownloadBudget() const {
  CClientPeer* peer = PeerOf(m_pTask);
  return peer ? peer->SpeedLimiter().DownloadBudget() : 0;
}

// 0 without a seed or for a block beyond the seed's count. The seed reference taken here is
// released before returning.
uint32_t CScheduler::BlockLength(uint32_t block) const {
  GameBufferManager* buffer = Buffer();
  CSeedInfo* seed = buffer ? buffer->AcquireSeed() : nullptr;
  if (!seed) return 0;
  const uint32_t length = block < seed->GetBlockCount() ? seed->GetBlockLen(block) : 0;
  seed->Release();
  return length;
}

// A null packet returns at once. On every other failure the packet is released here; on success
// the peer's Send takes it.
int CScheduler::Send(CPacketBase* packet, const CInetAddr& to, int transport) {
  CClientPeer* peer = PeerOf(m_pTask);
  if (!packet) return -1;
  if (!peer || !m_pTask->IsAddressUsable(to, transport)) {
    packet->Release();
    return -1;
  }
  CInetAddr destination = to;
  // The address's TCP flag is made to match the transport actually used.
  destination.SetTcp(transport == kTransportTcp);
  peer->Send(packet, destination, transport);
  return 0;
}

// ---- slots -------------------------------------------------------------------------------

CSlot* CScheduler::FindSlot(uint32_t block) const {
  auto it = m_slots.find(block);
  return it == m_slots.end() ? nullptr : it->second.get();
}

std::vector<uint32_t> CScheduler::SlotBlocks() const {
  std::vector<uint32_t> blocks;
  for (const auto& [block, slot] : m_slots) blocks.push_back(block);
  return blocks;
}

int CScheduler::DelSchSlot(uint32_t block, CPeerPartner* partner) {
  auto it = m_slots.find(block);
  // The block leaves the in-progress set even when it has no slot.
  m_inProgress.erase(block);
  if (it == m_slots.end()) {
    SYSLOG(LOG_DEBUG, kTag, "DelSchSlot No this Schduling Slot:%u---------------------\n", block);
    return -1;
  }
  // The slot is moved out before the erase so that its current source can still be read; it is
  // destroyed on return.
  std::unique_ptr<CSlot> slot = std::move(it->second);
  m_slots.erase(it);
  CPeerPartner* source = partner;
  // With no partner given, the slot's current source is looked up, and that partner's records for
  // the block are dropped.
  if (!source) {
    const CGuid& current = slot->GetCurrentSource();
    CPartnerManager* partners = Partners();
    if (!current.IsZero() && partners) source = partners->FindPartner(current);
  }
  if (source) source->SlotRecords().DelSlot(source->SlotContext(), block, nullptr);
  SYSLOG(LOG_DEBUG, kTag, "Delete Piece:%u By Slot:%u For Partner:%s\n", block, block,
         source ? source->GetAddress().ToString().c_str() : "NULL");
  return 0;
}

void CScheduler::MarkRequested(uint32_t block, uint32_t deadline, const CGuid& id) {
  CSlot* slot = FindSlot(block);
  if (!slot) return;
  slot->SetDeadline(deadline);
  // The assignment counted the request once when it named the source; the
  // request sent counts again, so a source that never answers loses the
  // block after half as many requests as a source asked only once.
  slot->AddSource(id);
}

// ---- the pass ---------------------------------------------------------------------------------

int CScheduler::Maintain() {
  const uint32_t now = Now();
  // The first pass gets UINT32_MAX, so the minimum-gap check below can never skip it.
  const uint32_t elapsed = m_bPassed ? now - m_nLastPass : UINT32_MAX;
  m_nLastPass = now;
  m_bPassed = true;

  GameBufferManager* buffer = Buffer();
  const CBufferSnapshot* bitmap = buffer && buffer->IsInited() ? buffer->Bitmap() : nullptr;
  if (!bitmap || bitmap->Empty()) {
    tee_console_printf("buffer manager not ininited or bitmap ==%p\n", static_cast<const void*>(bitmap));
    return -1;
  }
  // When every block is held there is nothing to schedule, and the pass counts as a success.
  if (bitmap->IsFull()) return 0;
  if (bitmap->CountEmpty(&m_nEmptyCount) != 0) {
    SYSLOG(LOG_ERR, kTag, " ContinueSche GetEmptyCount return ERROR\n");
    return -1;
  }
  // m_needed is the complement of the held blocks, that is, the blocks still wanted.
  m_needed = *bitmap;
  m_needed.Invert();

  CPartnerManager* partners = Partners();
  if (!partners) return -1;
  // Passes that come too soon only run the estimators and schedule nothing.
  if (elapsed < kMinPassGapMs) {
    partners->UpdateAbilities(nullptr);
    return 0;
  }

  m_results.clear();
  // Each slot may be assigned once per pass; _SchdulePiece sets this flag.
  for (auto& [block, slot] : m_slots) slot->SetScheduledThisTick(false);

  std::vector<CPeerPartner*> peers, servers;
  partners->CollectSchedulable(&peers, &servers);
  // use_bc governs servers and use_peer governs peers. With both off, or with no candidates, the
  // pass fails.
  if ((peers.empty() && servers.empty()) || (!use_bc.load() && !use_peer.load())) return -1;
  if (peers.size() > 1) CPartnerManager::SortPartners(&peers, false);
  if (servers.size() > 1) CPartnerManager::SortPartners(&servers, false);

  m_nPeerAbility = partners->UpdateAbilities(&m_nServerAbility);
  if (!use_bc.load()) {
    servers.clear();
    m_nServerAbility = 0;
  }
  if (!use_peer.load()) {
    peers.clear();
    m_nPeerAbility = 0;
  }
  // Example: peer 300 KB plus server 100 KB against a limiter budget of 200 KB gives an ability of
  // 200 KB. A budget of 0 means no limit. Only the total is cut; the per-side values are capped
  // through it in _SchdulePiece.
  const uint64_t sum = uint64_t{m_nPeerAbility} + m_nServerAbility;
  m_nAbility = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
  const uint32_t budget = DownloadBudget();
  if (budget != 0 && budget < m_nAbility) {
    SYSLOG(LOG_CRIT, kTag,
           "===========Download Speed adjust from:%uKB to %uKB By SpeedLimiter ===========\n",
           m_nAbility / 1024, budget / 1024);
    m_nAbility = budget;
  }
  m_nAbilityAtStart = m_nAbility;
  m_nPeerAbilityAtStart = m_nPeerAbility;
  m_nServerAbilityAtStart = m_nServerAbility;
  SYSLOG(LOG_DEBUG, kTickTag,
         "%s: %u All:%u:Ing:%u---------Peer:Ability:%u Server:%u"
         "-----------------------------------------\n",
         tee_time_text(), m_pTask ? m_pTask->ThreadId() : 0u,
         static_cast<unsigned>(m_slots.size()), static_cast<unsigned>(m_inProgress.size()),
         m_nPeerAbility / 1024, m_nServerAbility / 1024);
  // SendDataRequest adds each sent request's bytes to m_nRequested.
  m_nRequested = 0;

  if (peers.empty() && servers.empty()) return -1;
  uint32_t bytes = 0;
  std::vector<CSlot*> pending;
  // The stages share `bytes` and `pending` and run in this order; the results they leave in
  // m_results are sent only by the final SendDataRequest.
  ContinueSche(&bytes);
  EmtpyPieceSche(&pending, &bytes);
  PeerAddPerfSche(peers, &pending, &bytes, m_nPeerAbility);
  PeerAddPerfSche(servers, &pending, &bytes, m_nServerAbility);
  KeepLive(peers, servers, &bytes);
  SendDataRequest();
  return 0;
}

int CScheduler::OnBlockDone(CPeerPartner* partner) {
  // This is an extra assignment for one partner between passes. It is refused before the first
  // pass, while the speed limiter is active, when the partner is short of budget or already has
  // too many slots, and once fewer than kEndGameBlocks blocks remain.
  if (!m_bPassed || !partner || partner->IsDead() || !partner->HasBitmap()) return -1;
  if (partner->IsServer() ? !use_bc.load() : !use_peer.load()) return -1;
  if (partner->TickBudget() < kMinBudget || partner->SlotCount() >= kMaxSlotsPerPartner) return -1;
  if (DownloadBudget() != 0) return -1;
  GameBufferManager* buffer = Buffer();
  const CBufferSnapshot* bitmap = buffer && buffer->IsInited() ? buffer->Bitmap() : nullptr;
  if (!bitmap || bitmap->Empty() || bitmap->IsFull()) return -1;
  if (bitmap->CountEmpty(&m_nEmptyCount) != 0 || m_nEmptyCount < kEndGameBlocks) return -1;
  // Blocks written since the pass are no longer needed.
  m_needed = *bitmap;
  m_needed.Invert();
  m_results.clear();
  // Both the total and that side's ability equal the partner's own tick budget, so its budget is
  // the only cap; the other side's ability is left alone.
  m_nAbility = partner->TickBudget();
  (partner->IsServer() ? m_nServerAbility : m_nPeerAbility) = m_nAbility;
  uint32_t bytes = 0;
  std::vector<CSlot*> pending;
  PeerAddPerfSche({partner}, &pending, &bytes, m_nAbility);
  // When nothing was assigned, no packet is built.
  if (m_results.empty()) return -1;
  SendDataRequest();
  return 0;
}

uint64_t CScheduler::Owed() const {
  uint64_t owed = 0;
  for (const auto& [block, slot] : m_slots) {
    // Counts only slots with a current source, each missing packet as a full kPacketSize.
    if (!slot->GetCurrentSource().IsZero()) owed += uint64_t{slot->GetMissing()} * kPacketSize;
  }
  return owed;
}

void CScheduler::ReduceAbility(bool server, uint32_t bytes) {
  m_nAbility = Sub(m_nAbility, bytes);
  if (server) {
    m_nServerAbility = Sub(m_nServerAbility, bytes);
  } else {
    m_nPeerAbility = Sub(m_nPeerAbility, bytes);
  }
}

void CScheduler::AddResult(const CGuid& partner, uint32_t block, uint32_t timeout, uint32_t bytes,
                           const std::vector<PacketRange>& ranges) {
  // Empty ranges add neither a node nor any bytes.
  if (ranges.empty()) return;
  auto& nodes = m_results[partner];
  auto it = nodes.find(block);
  if (it == nodes.end()) {
    CScheduleResultNode node;
    node.block = block;
    node.timeout = timeout;
    node.bytes = bytes;
    node.kind = 1;
    node.ranges = ranges;
    nodes.emplace(block, std::move(node));
    return;
  }
  CScheduleResultNode& node = it->second;
  for (const PacketRange& range : ranges) {
    // Ranges already present (exact match) are not added twice, but the bytes are still added.
    if (std::find(node.ranges.begin(), node.ranges.end(), range) != node.ranges.end()) continue;
    node.ranges.push_back(range);
    node.kind = 1;
  }
  node.bytes += bytes;
}

int CScheduler::_SchdulePiece(CSlot* slot, CPeerPartner* partner, uint32_t* bytes,
                              bool keep_out) {
  if (!slot || !partner) return -1;
  // Reset first, so *bytes reports only this call's bytes.
  if (bytes) *bytes = 0;
  if (slot->IsScheduledThisTick()) return -1;
  // The flag is set before any later rejection, so a slot rejected below is not tried again in
  // this tick.
  slot->SetScheduledThisTick(true);
  const uint32_t block = slot->GetBlock();
  // The block is entered in the in-progress set even when the assignment fails below.
  if (!keep_out) m_inProgress.insert(block);

  const uint32_t now = Now();
  // A slot whose deadline has not yet passed is still awaiting an answer.
  if (slot->GetDeadline() != 0 && !slot->IsExpired(now)) return -1;
  if (slot->IsFull()) {
    SYSLOG(LOG_EMERG, kTag, "SchdulePiece already full:%u\n", block);
    return -1;
  }
  uint32_t cap = partner->TickBudget();
  if (cap == 0) return -1;
  // The partner's budget is cut to what is left of the total ability.
  if (m_nAbility < cap) {
    SYSLOG(LOG_ERR, kTag,
           "==========================Partner Ability change from :%uKB To "
           "%uKB==========================\n",
           cap / 1024, m_nAbility / 1024);
    cap = m_nAbility;
  }

  const PartnerSlotContext context = partner->SlotContext();
  CPartnerSlotRecords& records = partner->SlotRecords();
  std::vector<PacketRange> ranges;
  uint32_t packets = 0;
  uint16_t begin = 0, end = 0;
  // Packets are pushed in order while the scan position is short of the end. A refused push, such
  // as from a partner new to a partly delivered block, falls through to asking for gaps.
  if (slot->GetScanPosition() < slot->GetPacketCount() &&
      records.PushPieces(context, slot, cap, &begin, &end, now) == 0 && end > begin) {
    ranges.push_back(PacketRange{begin, end});
    packets = end - begin;
  } else {
    if (records.AddSchePiece2(context, slot, cap, &ranges, &packets, now) != 0 || packets == 0 ||
        ranges.empty()) {
      return -1;
    }
  }
  uint32_t assigned = packets * kPacketSize;
  const uint16_t count = slot->GetPacketCount();
  const bool reaches_last = std::any_of(ranges.begin(), ranges.end(),
                                        [count](const PacketRange& r) { return r.end >= count; });
  // The last packet counts only the block's tail. If kPacketSize were 1024 and the block 10,000
  // bytes (10 packets, tail 784), the range 8..10 would count 1024 + 784 = 1808 bytes. A tail of 0
  // means the last packet is full.
  if (reaches_last && assigned >= kPacketSize) {
    const uint32_t tail = slot->GetBlockLength() % kPacketSize;
    assigned = assigned - kPacketSize + (tail == 0 ? kPacketSize : tail);
  }

  // The partner's slot time-out is stored as the fallback wait used by SendDataRequest.
  AddResult(partner->GetId(), block, partner->SlotTimeout(), assigned, ranges);
  partner->ConsumeTickBudget(assigned);
  records.AddRequested(block, assigned);
  if (bytes) *bytes += assigned;
  ReduceAbility(partner->IsServer(), assigned);
  return 0;
}

CInetAddr CScheduler::RequestAddress(const CPeerPartner& partner, int* transport) const {
  const bool server = partner.IsServer();
  *transport = server ? kTransportTcp : kTransportUdp;
  CPeerBase self;
  if (Self(&self) && self.GetPublicIp() != 0 && self.GetPublicIp() == partner.GetPublicIp()) {
    // Behind the same public address: the partner's own LAN address, on the
    // port of the transport used.
    const uint16_t port = server ? partner.GetPrivateTcpPort() : partner.GetPrivateUdpPort();
    return CInetAddr(partner.GetPrivateIp(), port, server);
  }
  // The transport flag on this address is corrected later, in Send.
  return partner.GetAddress();
}

void CScheduler::SendDataRequest() {
  CPartnerManager* partners = Partners();
  if (!partners || !m_pTask) return;
  CPeerBase self;
  // An empty id is used when the own record is unavailable.
  const CGuid own = Self(&self) ? self.GetId() : CGuid();
  const uint32_t now = Now();
  // One request packet is built per partner, carrying every block assigned to it in this tick.
  for (const auto& [id, nodes] : m_results) {
    CPeerPartner* partner = partners->FindPartner(id);
    if (!partner || nodes.empty()) continue;
    int transport = kTransportUdp;
    const CInetAddr address = RequestAddress(*partner, &transport);

    auto* request = new CDataPktReqPacket(TEE_TASK_GAME, m_pTask->GetGameId(), own);
    bool built = true;
    for (const auto& [block, node] : nodes) {
      const CSlot* slot = FindSlot(block);
      // A block whose slot has disappeared since assignment is added with a count of 0.
      const uint16_t count = slot ? slot->GetPacketCount() : 0;
      if (request->AddBlock(block, count) != 0) {
        built = false;
        break;
      }
      for (const PacketRange& range : node.ranges) {
        if (request->AddZone(block, range.begin, range.end) != 0) {
          built = false;
          break;
        }
      }
      if (!built) break;
    }
    // Any failure while adding drops the whole packet for that partner, and none of its blocks are
    // marked or accounted.
    if (!built) {
      request->Release();
      continue;
    }
    for (const auto& [block, node] : nodes) {
      if (!partner->IsDead()) {
        const uint32_t capacity = partner->Capacity();
        // The wait is bytes / capacity in ms: 20,480 bytes at 40,960 B/s gives a 500 ms deadline.
        // With no capacity, the partner's slot time-out is used instead.
        const uint32_t wait = capacity != 0
            ? static_cast<uint32_t>(uint64_t{node.bytes} * 1000 / capacity)
            : node.timeout;
        MarkRequested(block, now + wait, id);
      }
      // Accounted even for a dead partner, which gets no deadline and no extra source count.
      partners->AccountRequest(partner, address, node.bytes);
      m_nRequested += node.bytes;
    }
    if (g_show_sch_game.load() == m_pTask->GetGameNumber()) {
      const std::string text = request->Dump();
      tee_console_printf("OUTPUT:%s:Time:%s SCH_PACK:%s:%u->%s\n", "SCH", tee_time_text(), text.c_str(),
                  m_pTask->GetGameNumber(), address.ToString().c_str());
      SYSLOG(LOG_DEBUG, kTag, "SCH_PACK:%s->%s\n", text.c_str(), address.ToString().c_str());
    }
    // The slots are already marked as requested, even if Send then rejects the address and
    // releases the packet.
    Send(request, address, transport);
  }
}
