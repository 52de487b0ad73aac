// The tracker's tables: registered nodes, the swarm of every game, the
// games each node holds whole, the last speed reports, and the counters of
// refused input. No I/O and no clock: every call takes the time in
// milliseconds, so the rules (expiry after three keep-alive intervals,
// neighbour selection) can be tested with injected time.
//
// Nodes are keyed by the UDP endpoint the tracker sees them at (public IPv4
// address and UDP port): that is where join answers and NAT commands send
// other nodes, so it is also what identifies a node here.
//
// Identities. A node's CGuid is {instance, isp, city, postcode, publicIp,
// privateIp}: isp, city and postcode come from the configuration, publicIp
// is the address the request came from, privateIp what the node reported.
// Nodes sharing both addresses (several nodes on one machine, or behind one
// NAT with the same private address) would have equal identities, which
// nodes refuse as duplicate members; the tracker tells them apart by
// `instance`: 0, 1, 2, 4, 5, ... in order of registration, never 3. Instance
// 3 marks a "BC" member, a server-class node that holds games for the
// whole site and that nodes treat apart (never expire it, never ask it for
// members or gossip to it): the tracker gives it to nodes whose client type
// (the registration header's code) is in `bcClientTypes` (default {5}, the
// client type of a site's server machine).
//
// Server-class nodes sharing both addresses (two on one machine, or behind
// one NAT with one private address) cannot be told apart by `instance`,
// which must stay 3. They are told apart by `city` instead: the first gets
// the configured city, each further one the next free value (city + 1,
// + 2, ...), kept across its re-registrations. The city only places a node
// in the identity order, one step from its site; without it the two would
// carry one identity, and each would be left out of the other's join
// answers and refused as a duplicate by every node that knows the other.
//
// Thread safety: none. The daemon touches a TrackerState only from its one
// event-loop thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/game_id.h"
#include "protocol/guid.h"
#include "protocol/peer_base.h"

namespace tracker {

class SwarmStore;

// An IPv4 endpoint, address and port in host order.
struct Endpoint {
  uint32_t ip = 0;
  uint16_t port = 0;
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
  std::string ToString() const;  // "a.b.c.d:port"
};

struct TrackerConfig {
  uint16_t keepAliveSeconds = 30;  // sent as the ack's major version
  uint16_t minorVersion = 0;
  uint16_t buildVersion = 1;
  uint16_t isp = 0;
  uint16_t city = 0;
  uint16_t postcode = 0;
  size_t joinLimit = 20;  // peer records in one join answer
  std::set<uint16_t> bcClientTypes = {5};
  uint64_t clientIdBase = 0;  // first client id is clientIdBase + 1
  // Limits on what senders can make the tracker keep. A registration over
  // TCP names its UDP port itself, and a UDP source address can be forged,
  // so without them one sender could claim any number of nodes, each with
  // any number of finished games. Beyond a limit the input is refused and
  // counted; what is already kept stays.
  size_t maxNodes = 20000;           // nodes in total
  size_t maxNodesPerAddress = 512;   // nodes behind one public address (a site's NAT)
  size_t maxFinishedPerNode = 1024;  // games kept from one finished-game list
  size_t maxGames = 100000;          // games in total (joined or held)
  size_t maxHoldings = 1000000;      // finished-game entries of all nodes together
  // Answers sent over UDP to one source address in one second. A UDP
  // source can be forged, so each answer larger than its request could be
  // aimed at a third party; a site behind one NAT (up to the per-address
  // node limit) joining at its usual pace stays below it.
  size_t answersPerAddress = 200;
  // Draw instances at random among the free ones instead of in order (set
  // when several trackers share the swarm).
  bool randomInstances = false;
};

// Largest join answer the tracker ever builds: 50 + 24 x 1000 bytes stays
// well inside one UDP datagram.
constexpr size_t kMaxJoinLimit = 1000;

struct SpeedReport {
  CGameId game;
  uint16_t taskState = 0;
  uint32_t rate1 = 0;
  uint32_t rate2 = 0;
  uint64_t totalSize = 0;
  uint64_t doneSize = 0;
  uint64_t receivedMs = 0;
};

struct TrackerNode {
  Endpoint key;            // public address and UDP port as seen
  CPeerBase record;        // as listed in join answers
  uint64_t clientId = 0;
  uint16_t clientType = 0;
  uint64_t registeredMs = 0;
  uint64_t lastSeenMs = 0;
  // It registered from this endpoint (taken in from a keep-alive it did
  // not), and was heard from it again after that. Only such a node has its
  // joins answered (registered) and is listed to others (both): a forged
  // keep-alive or join cannot make the tracker answer to, or send a swarm
  // to, an address that never registered.
  bool registered = false;
  bool confirmed = false;
  std::set<CGameId> joined;                // games it asked to join
  std::map<uint32_t, CGameId> finished;    // its last finished-game list
  std::map<CGameId, SpeedReport> reports;  // last report per game
};

// A node of a game in the order join answers walk: identity, then endpoint.
struct Ranked {
  CGuid id;
  Endpoint key;
  friend bool operator<(const Ranked& a, const Ranked& b) {
    if (a.id < b.id) return true;
    if (b.id < a.id) return false;
    return a.key < b.key;
  }
};

struct TrackerGame {
  uint32_t gameNumber = 0;  // from finished-game lists; 0 while unknown
  std::set<Endpoint> members;  // nodes that joined it
  std::set<Endpoint> holders;  // nodes that hold it whole
  // The same nodes kept in identity order, so that a join answer walks
  // from the requester's place instead of sorting the whole swarm.
  std::set<Ranked> memberOrder;
  std::set<Ranked> holderOrder;
};

// Why an input was refused; each reason has a counter shown in the status.
enum class Refusal {
  kMalformed,    // undecodable, truncated, bad length
  kUnknownType,  // a type code the tracker does not take
  kUnknownNode,  // from an endpoint that never registered
  kMismatch,     // a record that claims another address than its source
  kNatTarget,    // NAT request naming no live node
  kNodeLimit,    // a new node beyond the node limits
  kGameLimit,    // a new game beyond the game limit
  kFinishedLimit,  // finished games beyond the per-node or total limit
  kUnregistered,   // a join from an endpoint that never registered
  kAnswerRate,     // an answer beyond the per-address rate, not sent
};
constexpr size_t kRefusalCount = 10;
const char* RefusalName(Refusal r);

// A node as another tracker sharing the swarm describes it.
struct NodeImage {
  Endpoint key;
  CPeerBase record;
  uint64_t clientId = 0;
  uint16_t clientType = 0;
  bool registered = false;
  bool confirmed = false;
};

class TrackerState {
 public:
  explicit TrackerState(TrackerConfig config);

  const TrackerConfig& Config() const { return m_config; }

  // Where changes made through the calls below are told (null: nowhere,
  // the tables live in this process only). Expiry is not told: a shared
  // store expires silent nodes by itself.
  void SetStore(SwarmStore* store) { m_pStore = store; }
  const SwarmStore* Store() const { return m_pStore; }

  // A registration seen from `seen` (its UDP endpoint). A node already
  // known at that endpoint keeps its client id and instance. A node known
  // at another port of the same public address with the same private
  // address and private UDP port, and silent there for at least one
  // keep-alive interval, has moved (restart, new NAT mapping): its old
  // entry is removed and its client id carried over. While the old entry is
  // still heard from, the registration is a node of its own. Returns the node,
  // or null when a new node would exceed the node limits (counted).
  const TrackerNode* Register(Endpoint seen, uint16_t clientType, uint32_t privateIp,
                              uint16_t privateTcpPort, uint16_t privateUdpPort, uint64_t nowMs);

  // A keep-alive: refreshes the node at `seen` and its ports. A node the
  // tracker does not know (it restarted, or the node expired) is taken in
  // from its record when the record names `seen` as its public address and
  // UDP port; it is neither answered nor listed until it registers again
  // (nodes do every 30 minutes). False (and counted) when neither applies.
  bool KeepAlive(Endpoint seen, const CPeerBase& record, uint64_t nowMs);

  // A join request of `type` (TEE_PEER_JOIN_REQ, _LEFT_REQ or _RIGHT_REQ)
  // from a node that registered at `seen`: it is refreshed and made a
  // member of the game. From any other endpoint it is refused (counted). `out` receives up to joinLimit other live nodes:
  // holders of the whole game first, then neighbours of the record's
  // identity in CGuid order: nearest on both sides for a plain join, the
  // ones below it for a left join and above it for a right join (wrapping
  // round the ring), so that successive joins reach different nodes.
  // False (out empty) when the requester is refused.
  bool Join(Endpoint seen, uint16_t type, const CPeerBase& record, const CGameId& game,
            uint64_t nowMs, std::vector<CPeerBase>* out);

  // A NAT traversal request from `seen` naming the endpoint it cannot
  // reach. The command goes to the live node at the target endpoint and
  // carries the requester's address as the tracker sees it (never the one
  // it claims, so nobody can aim other nodes' pings at a third party).
  // False when the requester or the target is not a live node that
  // registered and was heard from again.
  bool NatRelay(Endpoint seen, Endpoint target, uint64_t nowMs, Endpoint* commandTarget,
                Endpoint* requester);

  // A speed report about one game. False when the sender is unknown.
  bool ReportSpeed(Endpoint seen, const SpeedReport& report, uint64_t nowMs);

  // A finished-game list (game number -> game): replaces the node's
  // previous list. Entries beyond the per-node or total limit, and new
  // games beyond the game limit, are left out (counted once per list).
  // False when the sender is unknown.
  bool FinishedGames(Endpoint seen, const std::map<uint32_t, CGameId>& games, uint64_t nowMs);

  // Drops nodes silent for more than three keep-alive intervals; returns
  // how many.
  size_t Expire(uint64_t nowMs);
  // The same for at most `visits` nodes, going on where the last call
  // stopped (and round again), so that a large table is swept a slice at a
  // time instead of in one pause of the event loop. Answers never list an
  // expired node meanwhile: only memory waits for the sweep.
  size_t ExpireSome(uint64_t nowMs, size_t visits);

  // Changes another tracker made, as the shared store hands them on. They
  // were checked where they were made; the limits on what this process
  // keeps still apply. Nothing is told back to the store. Times are in this
  // process's clock; a node whose time is past expiry is left out.
  void ApplyNode(const NodeImage& image, uint64_t seenMs, uint64_t nowMs);
  void ApplyHeard(Endpoint key, uint64_t seenMs);
  void ApplyJoined(Endpoint key, const CGameId& game);
  void ApplyLeft(Endpoint key, const CGameId& game);
  void ApplyFinished(Endpoint key, const std::map<uint32_t, CGameId>& games);
  void ApplyReport(Endpoint key, const SpeedReport& report);
  void ApplyRemoved(Endpoint key);

  void Refuse(Refusal r) { ++m_refusals[static_cast<size_t>(r)]; }
  uint64_t RefusalCount(Refusal r) const { return m_refusals[static_cast<size_t>(r)]; }
  uint64_t PacketsHandled() const { return m_nHandled; }
  void CountHandled() { ++m_nHandled; }

  const TrackerNode* FindNode(Endpoint key) const;
  const std::map<Endpoint, TrackerNode>& Nodes() const { return m_nodes; }
  const std::map<CGameId, TrackerGame>& Games() const { return m_games; }
  uint64_t ExpiryMs() const { return 3ull * m_config.keepAliveSeconds * 1000; }
  // Nodes at one public address, and finished-game entries of all nodes.
  size_t NodesAt(uint32_t ip) const;
  size_t Holdings() const { return m_nHoldings; }

 private:
  // The node at key unless it has expired (an expired one is removed);
  // `refresh` marks it as heard from now.
  TrackerNode* Live(Endpoint key, uint64_t nowMs, bool refresh = true);
  TrackerNode* Adopt(Endpoint seen, const CPeerBase& record, uint64_t nowMs);
  // A new entry at `key`, or null (counted) beyond the node limits.
  TrackerNode* AddNode(Endpoint key);
  uint16_t FreeInstance(uint32_t publicIp, uint32_t privateIp, Endpoint self) const;
  // The city for a server-class node at these addresses that no other
  // server-class node there uses (the configured one when free).
  uint16_t FreeServerCity(uint32_t publicIp, uint32_t privateIp, Endpoint self) const;
  void Remove(std::map<Endpoint, TrackerNode>::iterator it);
  void DropGameIfEmpty(const CGameId& game);
  // Makes the node a member of `game`, leaving its oldest other game when
  // it has joined too many (*left, when given). False when it already was.
  bool AddJoined(TrackerNode& node, const CGameId& game, CGameId* left);
  // Replaces the node's finished-game list; true when it changed.
  bool SetFinished(TrackerNode& node, const std::map<uint32_t, CGameId>& games);
  // Adds or removes `node` as a member or holder of `game`, in both of its
  // forms; false when nothing changed.
  bool SetMember(TrackerGame& game, const TrackerNode& node, bool in);
  bool SetHolder(TrackerGame& game, const TrackerNode& node, bool in);
  // Gives `node` a new identity, keeping the games' orders right.
  void SetIdentity(TrackerNode& node, const CGuid& id);
  void SelectPeers(const TrackerGame& game, Endpoint requester, uint16_t type,
                   const CGuid& reference, uint64_t nowMs, std::vector<CPeerBase>* out) const;

  TrackerConfig m_config;
  SwarmStore* m_pStore = nullptr;
  std::map<Endpoint, TrackerNode> m_nodes;
  std::map<CGameId, TrackerGame> m_games;
  // The UDP ports of the nodes at each public address: a registration
  // looks only at the nodes of its own address (instances, moved nodes),
  // never at the whole table.
  std::map<uint32_t, std::set<uint16_t>> m_byAddress;
  Endpoint m_expiryCursor;  // where ExpireSome goes on
  size_t m_nHoldings = 0;
  uint64_t m_nNextClientId;
  uint64_t m_refusals[kRefusalCount] = {};
  uint64_t m_nHandled = 0;
  mutable std::mt19937 m_random{std::random_device{}()};
};

}  // namespace tracker
