/*
 * Keeps the time of each peer address's latest TCP failure and answers whether a packet may go
 * there, pruning old entries on every report under one mutex.
 */
#include "download/dead_address_table.h"

void DeadAddressTable::Report(const CInetAddr& address, uint32_t now_ms) {
  CInetAddr tcp(address.GetIp(), address.GetPort(), true);
  std::lock_guard<std::mutex> guard(lock_);
  // Keyed by the TCP-marked form, so one ip:port has a single entry whatever transport flag the
  // caller's address had.
  reported_[tcp] = now_ms;
  for (auto it = reported_.begin(); it != reported_.end();) {
    // Unsigned subtraction survives the tick wrapping: a report at 4294960000 seen at 5000 gives
    // 12296 ms.
    if (now_ms - it->second >= kForgetMs) {
      it = reported_.erase(it);
    } else {
      ++it;
    }
  }
}

bool DeadAddressTable::IsUsable(const CInetAddr& address, int transport, uint32_t now_ms) const {
  if (address.GetIp() == 0 || address.GetPort() == 0 || transport != 0) return true;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = reported_.find(CInetAddr(address.GetIp(), address.GetPort(), true));
  if (it == reported_.end()) return true;
  // Still refused at exactly 30000 ms; usable from 30001.
  return now_ms - it->second > kRefuseMs;
}

size_t DeadAddressTable::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reported_.size();
}
