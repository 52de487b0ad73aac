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
//
// Each game keeps its members and holders in that order, so an answer walks
// from the requester's place and stops when it is full: its cost follows the
// answer's size (plus entries it passes over), not the size of the swarm.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <tuple>

#include "protocol/packet_catalogue.h"
#include "tracker_state.h"

namespace tracker {
namespace {

uint32_t Gap(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Nearness to the reference, level by level; a smaller tuple is nearer.
std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t> Distance(const CGuid& a,
                                                                     const CGuid& ref) {
  return {Gap(a.isp, ref.isp), Gap(a.postcode, ref.postcode), Gap(a.city, ref.city),
          Gap(a.publicIp, ref.publicIp), Gap(a.privateIp, ref.privateIp)};
}

}  // namespace

void TrackerState::SelectPeers(const TrackerGame& game, Endpoint requester, uint16_t type,
                               const CGuid& reference, uint64_t nowMs,
                               std::vector<CPeerBase>* out) const {
  // The record of a node that may be listed, or null.
  auto usable = [&](const Ranked& r, bool member) -> const CPeerBase* {
    if (r.key == requester || (member && game.holders.count(r.key))) return nullptr;
    auto it = m_nodes.find(r.key);
    if (it == m_nodes.end()) return nullptr;
    const TrackerNode& node = it->second;
    if (nowMs > node.lastSeenMs && nowMs - node.lastSeenMs > ExpiryMs()) return nullptr;
    // Only endpoints that registered and spoke again are handed out, so a
    // forged keep-alive cannot send the swarm to a bystander.
    if (!node.confirmed) return nullptr;
    // The reference of a left or right join is a node the requester
    // already has.
    if (r.id == reference && r.id.instance == reference.instance) return nullptr;
    return &node.record;
  };
  // Adds nodes of `order` in the order a join of `type` visits them until
  // `out` holds `cap`.
  auto walk = [&](const std::set<Ranked>& order, bool member, size_t cap) {
    auto take = [&](const Ranked& r) {
      if (const CPeerBase* record = usable(r, member)) out->push_back(*record);
      return out->size() < cap;
    };
    if (out->size() >= cap || order.empty()) return;
    // First node not below the reference.
    const auto pos = order.lower_bound(Ranked{reference, Endpoint{}});
    if (type == TEE_PEER_JOIN_RIGHT_REQ) {
      for (auto it = pos; it != order.end();) {
        if (!take(*it++)) return;
      }
      for (auto it = order.begin(); it != pos;) {
        if (!take(*it++)) return;
      }
    } else if (type == TEE_PEER_JOIN_LEFT_REQ) {
      for (auto it = pos; it != order.begin();) {
        if (!take(*--it)) return;
      }
      for (auto it = order.end(); it != pos;) {
        if (!take(*--it)) return;
      }
    } else {
      // Both sides, the nearer first; `back` is one past the next one below.
      auto fwd = pos;
      auto back = pos;
      while (out->size() < cap) {
        while (fwd != order.end() && usable(*fwd, member) == nullptr) ++fwd;
        while (back != order.begin() && usable(*std::prev(back), member) == nullptr) --back;
        if (fwd == order.end() && back == order.begin()) return;
        const bool forward =
            back == order.begin() ||
            (fwd != order.end() &&
             Distance(fwd->id, reference) <= Distance(std::prev(back)->id, reference));
        out->push_back(*usable(forward ? *fwd++ : *--back, member));
      }
    }
  };

  const size_t limit = m_config.joinLimit;
  // Holders take what members leave of the answer, at least half of it.
  size_t members = 0;
  for (auto it = game.memberOrder.begin(); it != game.memberOrder.end() && members < limit / 2;
       ++it) {
    if (usable(*it, true) != nullptr) ++members;
  }
  walk(game.holderOrder, false, limit - members);
  walk(game.memberOrder, true, limit);
}

}  // namespace tracker
