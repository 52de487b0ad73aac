// Peer addresses whose TCP connections failed lately. A failed address is
// refused for TCP for 30 s (UDP is unaffected) and forgotten after 90 s.
//
// Threads: reports come on the owning download task's thread; the question
// may be asked from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "base/inet_addr.h"

class DeadAddressTable {
 public:
  static constexpr uint32_t kRefuseMs = 30000;
  static constexpr uint32_t kForgetMs = 90000;

  // Records a failure of `address` at `now_ms` and drops old entries.
  void Report(const CInetAddr& address, uint32_t now_ms);
  // Whether a packet may go to `address` over `transport` (0 is TCP).
  bool IsUsable(const CInetAddr& address, int transport, uint32_t now_ms) const;
  size_t Size() const;

 private:
  mutable std::mutex lock_;
  std::map<CInetAddr, uint32_t> reported_;
};
