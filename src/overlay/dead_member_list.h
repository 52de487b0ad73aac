// CDeadMemberList: identities a member manager dropped, each barred from
// coming back as a member from peer lists until its time-out has passed.
// Ordered like the member table (CGuid order).
//
// Threads: owned by one CMemberManager, used under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "protocol/guid.h"

class CDeadMemberList {
 public:
  // Entries come from identities the network named; a flood of invented
  // nodes must not grow the list without end.
  static constexpr size_t kMaxEntries = 4096;

  struct Entry {
    uint32_t added;       // tick
    uint32_t timeout_ms;
  };

  // Bars `id` from `now` for `timeout_ms` (replacing an older entry). When
  // the list is full, the entry nearest to its end makes room.
  void Add(const CGuid& id, uint32_t now, uint32_t timeout_ms);
  bool Contains(const CGuid& id) const { return entries_.count(id) != 0; }
  void Remove(const CGuid& id) { entries_.erase(id); }
  // Erases the first entry, in list order, whose public or private IPv4
  // (host order) is `ip`: true when one was erased.
  bool RemoveAddress(uint32_t ip);
  // Drops the entries whose time-out has passed (now - added > time-out).
  void Expire(uint32_t now);
  size_t Size() const { return entries_.size(); }
  const std::map<CGuid, Entry>& Entries() const { return entries_; }

 private:
  std::map<CGuid, Entry> entries_;
};
