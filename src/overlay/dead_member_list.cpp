/*
 * Keeps the dead list as a map from identity to its start tick and time-out. Add refreshes or
 * inserts an entry, and when the list is full it first evicts the entry with the least time left.
 * RemoveAddress erases by address and Expire by age. Ages are unsigned tick differences, so they
 * stay right when the tick counter wraps.
 */
#include "overlay/dead_member_list.h"

#include <iterator>

void CDeadMemberList::Add(const CGuid& id, uint32_t now, uint32_t timeout_ms) {
  auto found = entries_.find(id);
  if (found != entries_.end()) {
    // Re-adding an identity restarts its bar with the new tick and time-out.
    found->second = Entry{now, timeout_ms};
    return;
  }
  if (entries_.size() >= kMaxEntries) {
    // The entry with the least time left would be the next to go anyway.
    auto soonest = entries_.begin();
    uint32_t least_left = UINT32_MAX;
    // Take an entry with time-out 60000 that was added 10000 ago: it has 50000 left. An entry
    // already past its time-out has 0 left and goes first. The strict < lets ties keep the
    // earliest entry in CGuid order.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const uint32_t age = now - it->second.added;
      const uint32_t left = age >= it->second.timeout_ms ? 0 : it->second.timeout_ms - age;
      if (left < least_left) {
        least_left = left;
        soonest = it;
      }
    }
    entries_.erase(soonest);
  }
  entries_.emplace(id, Entry{now, timeout_ms});
}

bool CDeadMemberList::RemoveAddress(uint32_t ip) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first.publicIp == ip || it->first.privateIp == ip) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

void CDeadMemberList::Expire(uint32_t now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The comparison is strict, so an entry added at 1000 with time-out 60000 is still kept at
    // 61000 and is erased at 61001.
    it = now - it->second.added > it->second.timeout_ms ? entries_.erase(it) : std::next(it);
  }
}
