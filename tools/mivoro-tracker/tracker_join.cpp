// Choosing the peers of a join answer.
//
// Nodes keep their members in CGuid order, where neighbours are close in
// the network (same ISP, postcode, city, then address). The tracker walks
// the same order: a plain join gets the nodes nearest to the requester on
// both sides; a left join (whose reference is the smallest identity the
// requester already knows) gets the nodes below it and a right join the
// nodes above its largest one, wrapping round, so a node that cycles
// through plain, left and right joins keeps reaching new neighbours.
//
// Nodes that hold the game whole (from their finished-game lists) come
// first: they can serve every block. They take at most half of the answer
// while other members can fill the rest, so that a site with many holders
// does not send every newcomer to the same few of them.
#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "protocol/packet_catalogue.h"
#include "tracker_state.h"

namespace tracker {
namespace {

struct Candidate {
  CGuid id;
  Endpoint key;
  const CPeerBase* record;
};

bool ByIdentity(const Candidate& a, const Candidate& b) {
  if (a.id < b.id) return true;
  if (b.id < a.id) return false;
  return a.key < b.key;
}

uint32_t Gap(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Nearness to the reference, level by level; a smaller tuple is nearer.
std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t> Distance(const CGuid& a,
                                                                     const CGuid& ref) {
  return {Gap(a.isp, ref.isp), Gap(a.postcode, ref.postcode), Gap(a.city, ref.city),
          Gap(a.publicIp, ref.publicIp), Gap(a.privateIp, ref.privateIp)};
}

// Indexes of `sorted` in the order a join of `type` visits them.
std::vector<size_t> WalkOrder(const std::vector<Candidate>& sorted, uint16_t type,
                              const CGuid& reference) {
  const size_t n = sorted.size();
  std::vector<size_t> order;
  order.reserve(n);
  // First candidate not below the reference.
  size_t pos = 0;
  while (pos < n && sorted[pos].id < reference) ++pos;
  if (type == TEE_PEER_JOIN_RIGHT_REQ) {
    for (size_t i = 0; i < n; ++i) order.push_back((pos + i) % n);
  } else if (type == TEE_PEER_JOIN_LEFT_REQ) {
    for (size_t i = 1; i <= n; ++i) order.push_back((pos + n - i) % n);
  } else {
    size_t fwd = pos;
    size_t back = pos;  // next backward candidate is back - 1
    while (fwd < n || back > 0) {
      bool takeForward;
      if (fwd >= n) {
        takeForward = false;
      } else if (back == 0) {
        takeForward = true;
      } else {
        takeForward =
            Distance(sorted[fwd].id, reference) <= Distance(sorted[back - 1].id, reference);
      }
      order.push_back(takeForward ? fwd++ : --back);
    }
  }
  return order;
}

}  // namespace

void TrackerState::SelectPeers(const TrackerGame& game, Endpoint requester, uint16_t type,
                               const CGuid& reference, uint64_t nowMs,
                               std::vector<CPeerBase>* out) const {
  std::vector<Candidate> holders;
  std::vector<Candidate> members;
  auto collect = [&](const std::set<Endpoint>& keys, std::vector<Candidate>& into,
                     const std::set<Endpoint>* skip) {
    for (const Endpoint& key : keys) {
      if (key == requester || (skip && skip->count(key))) continue;
      auto it = m_nodes.find(key);
      if (it == m_nodes.end()) continue;
      const TrackerNode& node = it->second;
      if (nowMs > node.lastSeenMs && nowMs - node.lastSeenMs > ExpiryMs()) continue;
      const CGuid& id = node.record.GetId();
      // The reference of a left or right join is a node the requester
      // already has.
      if (id == reference && id.instance == reference.instance) continue;
      into.push_back({id, key, &node.record});
    }
    std::sort(into.begin(), into.end(), ByIdentity);
  };
  collect(game.holders, holders, nullptr);
  collect(game.members, members, &game.holders);

  const size_t limit = m_config.joinLimit;
  const size_t holderQuota = limit - std::min(limit / 2, members.size());
  for (size_t i : WalkOrder(holders, type, reference)) {
    if (out->size() >= holderQuota) break;
    out->push_back(*holders[i].record);
  }
  for (size_t i : WalkOrder(members, type, reference)) {
    if (out->size() >= limit) break;
    out->push_back(*members[i].record);
  }
}

}  // namespace tracker
