// Where a tracker keeps its swarm beyond the tables of its own process.
//
// Every tracker answers from its own TrackerState, so an answer never waits
// for anything outside the process. A store is told each change the
// tracker makes (through TrackerState::SetStore) and hands the changes of
// other trackers back through TrackerState's Apply calls:
//   MemoryStore  the default: nothing is shared, nothing to set up;
//   RedisStore   (redis_store.h) the swarm kept in a Redis server that
//                several trackers share, so that each answers joins with
//                the nodes every other one has heard from.
//
// Thread safety: called on the thread that owns the TrackerState.
#pragma once

#include <cstdint>
#include <string>

#include "tracker_state.h"

namespace tracker {

class SwarmStore {
 public:
  virtual ~SwarmStore() = default;

  // The node's record, identity, client id or flags changed (it
  // registered, was taken in from a keep-alive, was confirmed, moved its
  // ports). Counts as heard from as well.
  virtual void NodeSaved(const TrackerNode& node) = 0;
  // The node was heard from: its expiry starts again.
  virtual void NodeHeard(const TrackerNode& node) = 0;
  // The node at `key` is gone before its expiry (it moved to another port).
  virtual void NodeRemoved(Endpoint key) = 0;
  virtual void Joined(const TrackerNode& node, const CGameId& game) = 0;
  virtual void Left(const TrackerNode& node, const CGameId& game) = 0;
  // The node's finished-game list changed.
  virtual void FinishedChanged(const TrackerNode& node) = 0;
  virtual void Reported(const TrackerNode& node, const SpeedReport& report) = 0;

  // The status's "store" object: {"kind":...} and what the store says of
  // itself (a JSON object).
  virtual std::string StatusJson(uint64_t nowMs) const = 0;
};

// The swarm in this process only.
class MemoryStore : public SwarmStore {
 public:
  void NodeSaved(const TrackerNode&) override {}
  void NodeHeard(const TrackerNode&) override {}
  void NodeRemoved(Endpoint) override {}
  void Joined(const TrackerNode&, const CGameId&) override {}
  void Left(const TrackerNode&, const CGameId&) override {}
  void FinishedChanged(const TrackerNode&) override {}
  void Reported(const TrackerNode&, const SpeedReport&) override {}
  std::string StatusJson(uint64_t) const override { return "{\"kind\":\"memory\"}"; }
};

}  // namespace tracker
