#include "tracker_state.h"

#include <algorithm>
#include <utility>

#include "base/inet_addr.h"
#include "tracker_store.h"

namespace tracker {

// A node keeps the last report of at most this many games, so that one
// node cannot grow the tracker's memory without bound.
constexpr size_t kMaxReportsPerNode = 256;
// Likewise for the games a node has joined (a node downloads a few at once).
constexpr size_t kMaxJoinedPerNode = 256;

std::string Endpoint::ToString() const {
  return CInetAddr::FormatIp(ip) + ":" + std::to_string(port);
}

const char* RefusalName(Refusal r) {
  switch (r) {
    case Refusal::kMalformed: return "malformed";
    case Refusal::kUnknownType: return "unknown_type";
    case Refusal::kUnknownNode: return "unknown_node";
    case Refusal::kMismatch: return "address_mismatch";
    case Refusal::kNatTarget: return "nat_target_unknown";
    case Refusal::kNodeLimit: return "node_limit";
    case Refusal::kGameLimit: return "game_limit";
    case Refusal::kFinishedLimit: return "finished_limit";
    case Refusal::kUnregistered: return "unregistered";
    case Refusal::kAnswerRate: return "answer_rate";
  }
  return "?";
}

TrackerState::TrackerState(TrackerConfig config)
    : m_config(std::move(config)), m_nNextClientId(m_config.clientIdBase) {
  if (m_config.keepAliveSeconds == 0) m_config.keepAliveSeconds = 1;
  m_config.joinLimit = std::min(m_config.joinLimit, kMaxJoinLimit);
}

size_t TrackerState::NodesAt(uint32_t ip) const {
  auto it = m_byAddress.find(ip);
  return it == m_byAddress.end() ? 0 : it->second.size();
}

TrackerNode* TrackerState::AddNode(Endpoint key) {
  if (m_nodes.size() >= m_config.maxNodes || NodesAt(key.ip) >= m_config.maxNodesPerAddress) {
    Refuse(Refusal::kNodeLimit);
    return nullptr;
  }
  TrackerNode& node = m_nodes[key];
  node.key = key;
  m_byAddress[key.ip].insert(key.port);
  return &node;
}

const TrackerNode* TrackerState::FindNode(Endpoint key) const {
  auto it = m_nodes.find(key);
  return it == m_nodes.end() ? nullptr : &it->second;
}

uint16_t TrackerState::FreeInstance(uint32_t publicIp, uint32_t privateIp, Endpoint self) const {
  // Every node's identity carries the public address it is kept at.
  std::set<uint16_t> used;
  auto ports = m_byAddress.find(publicIp);
  if (ports != m_byAddress.end()) {
    for (uint16_t port : ports->second) {
      const Endpoint key{publicIp, port};
      const CGuid& id = m_nodes.at(key).record.GetId();
      if (key != self && id.privateIp == privateIp) used.insert(id.instance);
    }
  }
  // Trackers sharing a swarm each assign instances: drawn at random, two
  // nodes of one address registering at two trackers at once (before either
  // has heard of the other) are unlikely to get the same one.
  if (m_config.randomInstances) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      const auto instance = static_cast<uint16_t>(m_random());
      if (instance != CGuid::kServerInstance && !used.count(instance)) return instance;
    }
  }
  // Every instance may be taken: records taken in from keep-alives name
  // their own instances, and over TCP one connection can speak for any port
  // of its address. The search must end then; the node shares instance 0,
  // which nodes refuse as a duplicate member, rather than stall the tracker.
  for (uint32_t instance = 0; instance <= 0xFFFF; ++instance) {
    if (instance != CGuid::kServerInstance && !used.count(static_cast<uint16_t>(instance))) {
      return static_cast<uint16_t>(instance);
    }
  }
  return 0;
}

uint16_t TrackerState::FreeServerCity(uint32_t publicIp, uint32_t privateIp,
                                      Endpoint self) const {
  std::set<uint16_t> used;
  auto ports = m_byAddress.find(publicIp);
  if (ports != m_byAddress.end()) {
    for (uint16_t port : ports->second) {
      const Endpoint key{publicIp, port};
      const CGuid& id = m_nodes.at(key).record.GetId();
      if (key != self && id.privateIp == privateIp && id.IsServer()) used.insert(id.city);
    }
  }
  // At most maxNodesPerAddress cities are taken, so the walk is short.
  uint16_t city = m_config.city;
  while (used.count(city)) ++city;
  return city;
}

const TrackerNode* TrackerState::Register(Endpoint seen, uint16_t clientType, uint32_t privateIp,
                                          uint16_t privateTcpPort, uint16_t privateUdpPort,
                                          uint64_t nowMs) {
  // The same node seen at a new public port (it restarted, or its NAT gave
  // it a new mapping): one socket on one LAN address, so the old entry is
  // gone for good and must not be handed out any more. It keeps its id.
  // Only an old endpoint that has fallen silent for a keep-alive interval
  // can have been left: while it is still heard from, the registration is
  // another sender behind the same address naming that node's private
  // address, which must not take over its entry, memberships and id.
  const uint64_t intervalMs = uint64_t{m_config.keepAliveSeconds} * 1000;
  uint64_t movedClientId = 0;
  std::vector<Endpoint> left;
  auto ports = m_byAddress.find(seen.ip);
  if (ports != m_byAddress.end()) {
    for (uint16_t port : ports->second) {
      const Endpoint key{seen.ip, port};
      const TrackerNode& o = m_nodes.at(key);
      if (key != seen && o.record.GetPrivateIp() == privateIp &&
          o.record.GetPrivateUdpPort() == privateUdpPort && nowMs >= o.lastSeenMs &&
          nowMs - o.lastSeenMs >= intervalMs) {
        left.push_back(key);
      }
    }
  }
  for (const Endpoint& key : left) {
    auto old = m_nodes.find(key);
    movedClientId = old->second.clientId;
    Remove(old);
    if (m_pStore != nullptr) m_pStore->NodeRemoved(key);
  }
  const bool fresh = m_nodes.find(seen) == m_nodes.end();
  TrackerNode* added = fresh ? AddNode(seen) : &m_nodes.find(seen)->second;
  if (added == nullptr) return nullptr;
  TrackerNode& node = *added;
  if (fresh) {
    node.clientId = movedClientId != 0 ? movedClientId : ++m_nNextClientId;
    node.registeredMs = nowMs;
  }
  const bool bc = m_config.bcClientTypes.count(clientType) != 0;
  CGuid id;
  id.isp = m_config.isp;
  id.city = m_config.city;
  id.postcode = m_config.postcode;
  id.publicIp = seen.ip;
  id.privateIp = privateIp;
  const CGuid& old = node.record.GetId();
  const bool keepInstance = !fresh && old.privateIp == privateIp && old.publicIp == seen.ip &&
                            old.IsServer() == bc;
  id.instance = bc ? CGuid::kServerInstance
                   : keepInstance ? old.instance : FreeInstance(seen.ip, privateIp, seen);
  if (bc) id.city = keepInstance ? old.city : FreeServerCity(seen.ip, privateIp, seen);
  // The public TCP port is not visible to a UDP tracker; the private one is
  // the node's best guess of it (a forwarded port keeps its number).
  SetIdentity(node, id);
  node.record = CPeerBase(id, privateTcpPort, seen.port, privateTcpPort, privateUdpPort);
  node.clientType = clientType;
  node.lastSeenMs = nowMs;
  node.registered = true;
  if (m_pStore != nullptr) m_pStore->NodeSaved(node);
  return &node;
}

TrackerNode* TrackerState::Live(Endpoint key, uint64_t nowMs, bool refresh) {
  auto it = m_nodes.find(key);
  if (it == m_nodes.end()) return nullptr;
  if (nowMs > it->second.lastSeenMs && nowMs - it->second.lastSeenMs > ExpiryMs()) {
    Remove(it);
    return nullptr;
  }
  if (refresh) {
    TrackerNode& node = it->second;
    node.lastSeenMs = std::max(node.lastSeenMs, nowMs);
    // Heard from again where it registered.
    const bool confirmedNow = node.registered && !node.confirmed;
    if (node.registered) node.confirmed = true;
    if (m_pStore != nullptr) {
      if (confirmedNow) {
        m_pStore->NodeSaved(node);
      } else {
        m_pStore->NodeHeard(node);
      }
    }
  }
  return &it->second;
}

TrackerNode* TrackerState::Adopt(Endpoint seen, const CPeerBase& record, uint64_t nowMs) {
  // Only a record that names the very endpoint it came from is believed:
  // join answers send other nodes to that address.
  if (record.GetId().IsZero() || record.GetId().publicIp != seen.ip ||
      record.GetPublicUdpPort() != seen.port) {
    Refuse(Refusal::kMismatch);
    return nullptr;
  }
  TrackerNode* added = AddNode(seen);
  if (added == nullptr) return nullptr;
  TrackerNode& node = *added;
  node.record = record;
  node.clientId = ++m_nNextClientId;
  node.registeredMs = nowMs;
  node.lastSeenMs = nowMs;
  if (m_pStore != nullptr) m_pStore->NodeSaved(node);
  return &node;
}

bool TrackerState::KeepAlive(Endpoint seen, const CPeerBase& record, uint64_t nowMs) {
  TrackerNode* node = Live(seen, nowMs);
  if (node == nullptr) return Adopt(seen, record, nowMs) != nullptr;
  // The node may have moved its listening ports; its identity stays the
  // one the tracker gave it.
  const bool moved = node->record.GetPublicTcpPort() != record.GetPublicTcpPort() ||
                     node->record.GetPrivateTcpPort() != record.GetPrivateTcpPort() ||
                     node->record.GetPrivateUdpPort() != record.GetPrivateUdpPort();
  node->record.SetPublicTcpPort(record.GetPublicTcpPort());
  node->record.SetPrivateTcpPort(record.GetPrivateTcpPort());
  node->record.SetPrivateUdpPort(record.GetPrivateUdpPort());
  if (moved && m_pStore != nullptr) m_pStore->NodeSaved(*node);
  return true;
}

bool TrackerState::Join(Endpoint seen, uint16_t type, const CPeerBase& record,
                        const CGameId& game, uint64_t nowMs, std::vector<CPeerBase>* out) {
  out->clear();
  if (game.IsZero()) {
    Refuse(Refusal::kMalformed);
    return false;
  }
  // A join names its own endpoint, which a forged datagram can name as
  // well: only a node that registered there is answered.
  TrackerNode* node = Live(seen, nowMs);
  if (node == nullptr || !node->registered) {
    Refuse(Refusal::kUnregistered);
    return false;
  }
  if (m_games.size() >= m_config.maxGames && !m_games.count(game)) {
    Refuse(Refusal::kGameLimit);
    return false;
  }
  CGameId left;
  if (AddJoined(*node, game, &left) && m_pStore != nullptr) {
    if (!left.IsZero()) m_pStore->Left(*node, left);
    m_pStore->Joined(*node, game);
  }
  SelectPeers(m_games[game], seen, type, record.GetId(), nowMs, out);
  return true;
}

bool TrackerState::AddJoined(TrackerNode& node, const CGameId& game, CGameId* left) {
  if (node.joined.count(game)) return false;
  if (node.joined.size() >= kMaxJoinedPerNode) {
    // Full: the node leaves the swarm of one of its other games.
    const CGameId oldest = *node.joined.begin();
    node.joined.erase(node.joined.begin());
    auto it = m_games.find(oldest);
    if (it != m_games.end()) SetMember(it->second, node, false);
    DropGameIfEmpty(oldest);
    if (left != nullptr) *left = oldest;
  }
  node.joined.insert(game);
  SetMember(m_games[game], node, true);
  return true;
}

bool TrackerState::NatRelay(Endpoint seen, Endpoint target, uint64_t nowMs,
                            Endpoint* commandTarget, Endpoint* requester) {
  const TrackerNode* from = Live(seen, nowMs);
  if (from == nullptr || !from->confirmed) {
    Refuse(Refusal::kUnknownNode);
    return false;
  }
  // Looking the target up must not refresh it: only its own packets do.
  const TrackerNode* to = target == seen ? nullptr : Live(target, nowMs, false);
  if (to == nullptr || !to->confirmed) {
    Refuse(Refusal::kNatTarget);
    return false;
  }
  *commandTarget = target;
  *requester = seen;
  return true;
}

bool TrackerState::ReportSpeed(Endpoint seen, const SpeedReport& report, uint64_t nowMs) {
  TrackerNode* node = Live(seen, nowMs);
  if (node == nullptr) {
    Refuse(Refusal::kUnknownNode);
    return false;
  }
  if (report.game.IsZero()) {
    Refuse(Refusal::kMalformed);
    return false;
  }
  if (node->reports.size() >= kMaxReportsPerNode && !node->reports.count(report.game)) {
    auto oldest = std::min_element(node->reports.begin(), node->reports.end(),
                                   [](const auto& a, const auto& b) {
                                     return a.second.receivedMs < b.second.receivedMs;
                                   });
    node->reports.erase(oldest);
  }
  SpeedReport& kept = node->reports[report.game];
  kept = report;
  kept.receivedMs = nowMs;
  if (m_pStore != nullptr) m_pStore->Reported(*node, kept);
  return true;
}

bool TrackerState::FinishedGames(Endpoint seen, const std::map<uint32_t, CGameId>& games,
                                 uint64_t nowMs) {
  TrackerNode* node = Live(seen, nowMs);
  if (node == nullptr) {
    Refuse(Refusal::kUnknownNode);
    return false;
  }
  if (SetFinished(*node, games) && m_pStore != nullptr) m_pStore->FinishedChanged(*node);
  return true;
}

bool TrackerState::SetFinished(TrackerNode& tracked, const std::map<uint32_t, CGameId>& games) {
  TrackerNode* node = &tracked;
  for (const auto& [number, game] : node->finished) {
    auto it = m_games.find(game);
    if (it != m_games.end()) SetHolder(it->second, *node, false);
  }
  m_nHoldings -= node->finished.size();
  std::map<uint32_t, CGameId> previous;
  previous.swap(node->finished);
  bool overFinished = false;
  bool overGames = false;
  for (const auto& [number, game] : games) {
    if (game.IsZero()) continue;
    if (node->finished.size() >= m_config.maxFinishedPerNode ||
        m_nHoldings >= m_config.maxHoldings) {
      overFinished = true;
      break;
    }
    auto it = m_games.find(game);
    if (it == m_games.end()) {
      if (m_games.size() >= m_config.maxGames) {
        overGames = true;
        continue;
      }
      it = m_games.emplace(game, TrackerGame{}).first;
    }
    // Two numbers naming one game in one list hold it once.
    if (!SetHolder(it->second, *node, true)) continue;
    it->second.gameNumber = number;
    node->finished.emplace(number, game);
    ++m_nHoldings;
  }
  if (overFinished) Refuse(Refusal::kFinishedLimit);
  if (overGames) Refuse(Refusal::kGameLimit);
  for (const auto& [number, game] : previous) DropGameIfEmpty(game);
  return previous != node->finished;
}

void TrackerState::ApplyNode(const NodeImage& image, uint64_t seenMs, uint64_t nowMs) {
  if (nowMs > seenMs && nowMs - seenMs > ExpiryMs()) return;
  auto it = m_nodes.find(image.key);
  TrackerNode* node = it != m_nodes.end() ? &it->second : AddNode(image.key);
  if (node == nullptr) return;
  if (it == m_nodes.end()) node->registeredMs = seenMs;
  node->lastSeenMs = std::max(node->lastSeenMs, seenMs);
  // What another tracker took in from a keep-alive never overrides what a
  // registration gave.
  if (node->registered && !image.registered) return;
  SetIdentity(*node, image.record.GetId());
  node->record = image.record;
  node->clientId = image.clientId;
  node->clientType = image.clientType;
  node->registered = node->registered || image.registered;
  node->confirmed = node->confirmed || image.confirmed;
}

void TrackerState::ApplyHeard(Endpoint key, uint64_t seenMs) {
  auto it = m_nodes.find(key);
  if (it != m_nodes.end()) it->second.lastSeenMs = std::max(it->second.lastSeenMs, seenMs);
}

void TrackerState::ApplyJoined(Endpoint key, const CGameId& game) {
  auto it = m_nodes.find(key);
  if (it == m_nodes.end() || game.IsZero()) return;
  if (m_games.size() >= m_config.maxGames && !m_games.count(game)) {
    Refuse(Refusal::kGameLimit);
    return;
  }
  AddJoined(it->second, game, nullptr);
}

void TrackerState::ApplyLeft(Endpoint key, const CGameId& game) {
  auto it = m_nodes.find(key);
  if (it == m_nodes.end() || it->second.joined.erase(game) == 0) return;
  auto g = m_games.find(game);
  if (g != m_games.end()) SetMember(g->second, it->second, false);
  DropGameIfEmpty(game);
}

void TrackerState::ApplyFinished(Endpoint key, const std::map<uint32_t, CGameId>& games) {
  auto it = m_nodes.find(key);
  if (it != m_nodes.end()) SetFinished(it->second, games);
}

void TrackerState::ApplyReport(Endpoint key, const SpeedReport& report) {
  auto it = m_nodes.find(key);
  if (it == m_nodes.end() || report.game.IsZero()) return;
  auto& reports = it->second.reports;
  if (reports.size() >= kMaxReportsPerNode && !reports.count(report.game)) return;
  reports[report.game] = report;
}

void TrackerState::ApplyRemoved(Endpoint key) {
  auto it = m_nodes.find(key);
  if (it != m_nodes.end()) Remove(it);
}

size_t TrackerState::Expire(uint64_t nowMs) {
  size_t removed = 0;
  for (auto it = m_nodes.begin(); it != m_nodes.end();) {
    auto next = std::next(it);
    if (nowMs > it->second.lastSeenMs && nowMs - it->second.lastSeenMs > ExpiryMs()) {
      Remove(it);
      ++removed;
    }
    it = next;
  }
  return removed;
}

size_t TrackerState::ExpireSome(uint64_t nowMs, size_t visits) {
  size_t removed = 0;
  auto it = m_nodes.lower_bound(m_expiryCursor);
  // Each node once at the most, however many of them go.
  const size_t look = std::min(visits, m_nodes.size());
  for (size_t seen = 0; seen < look; ++seen) {
    if (it == m_nodes.end()) it = m_nodes.begin();
    auto next = std::next(it);
    if (nowMs > it->second.lastSeenMs && nowMs - it->second.lastSeenMs > ExpiryMs()) {
      Remove(it);
      ++removed;
    }
    it = next;
  }
  m_expiryCursor = it == m_nodes.end() ? Endpoint{} : it->first;
  return removed;
}

void TrackerState::Remove(std::map<Endpoint, TrackerNode>::iterator it) {
  const Endpoint key = it->first;
  const Ranked ranked{it->second.record.GetId(), key};
  std::set<CGameId> touched = it->second.joined;
  for (const auto& [number, game] : it->second.finished) touched.insert(game);
  m_nHoldings -= it->second.finished.size();
  auto ports = m_byAddress.find(key.ip);
  if (ports != m_byAddress.end()) {
    ports->second.erase(key.port);
    if (ports->second.empty()) m_byAddress.erase(ports);
  }
  m_nodes.erase(it);
  for (const CGameId& game : touched) {
    auto g = m_games.find(game);
    if (g == m_games.end()) continue;
    g->second.members.erase(key);
    g->second.holders.erase(key);
    g->second.memberOrder.erase(ranked);
    g->second.holderOrder.erase(ranked);
    DropGameIfEmpty(game);
  }
}

bool TrackerState::SetMember(TrackerGame& game, const TrackerNode& node, bool in) {
  const Ranked ranked{node.record.GetId(), node.key};
  if (!in) {
    game.memberOrder.erase(ranked);
    return game.members.erase(node.key) != 0;
  }
  game.memberOrder.insert(ranked);
  return game.members.insert(node.key).second;
}

bool TrackerState::SetHolder(TrackerGame& game, const TrackerNode& node, bool in) {
  const Ranked ranked{node.record.GetId(), node.key};
  if (!in) {
    game.holderOrder.erase(ranked);
    return game.holders.erase(node.key) != 0;
  }
  game.holderOrder.insert(ranked);
  return game.holders.insert(node.key).second;
}

void TrackerState::SetIdentity(TrackerNode& node, const CGuid& id) {
  const CGuid old = node.record.GetId();
  const bool same = old == id && old.instance == id.instance;
  node.record.SetId(id);
  if (same) return;
  for (const CGameId& game : node.joined) {
    auto it = m_games.find(game);
    if (it == m_games.end()) continue;
    it->second.memberOrder.erase(Ranked{old, node.key});
    it->second.memberOrder.insert(Ranked{id, node.key});
  }
  for (const auto& [number, game] : node.finished) {
    auto it = m_games.find(game);
    if (it == m_games.end()) continue;
    it->second.holderOrder.erase(Ranked{old, node.key});
    it->second.holderOrder.insert(Ranked{id, node.key});
  }
}

void TrackerState::DropGameIfEmpty(const CGameId& game) {
  auto it = m_games.find(game);
  if (it != m_games.end() && it->second.members.empty() && it->second.holders.empty()) {
    m_games.erase(it);
  }
}

}  // namespace tracker
