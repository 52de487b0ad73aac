/*
 * Turns a text list of IPv4 addresses and CIDR ranges into network/mask pairs and answers whether
 * an address lies in any of them. Set parses before taking the lock, so a list that fails leaves
 * the old ranges and text in place.
 */
#include "sync/trusted_orderers.h"

#include <cstdlib>

#include "base/inet_addr.h"

namespace {

bool IsSeparator(char c) {
  return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// "a.b.c.d" or "a.b.c.d/bits" with bits 0..32.
bool ParseEntry(const std::string& entry, CTrustedOrderers::Range* out) {
  const size_t slash = entry.find('/');
  const std::string address = entry.substr(0, slash);
  uint32_t ip = 0;
  if (!CInetAddr::ParseDotted(address.c_str(), ip)) return false;
  uint32_t bits = 32;
  if (slash != std::string::npos) {
    const std::string digits = entry.substr(slash + 1);
    // At most two digits, so "/032" is refused while "/08" reads as 8.
    if (digits.empty() || digits.size() > 2) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
    }
    bits = static_cast<uint32_t>(std::atoi(digits.c_str()));
    if (bits > 32) return false;
  }
  // Zero bits gets mask 0 directly, because shifting a 32-bit value by 32 is undefined; "/8" gives
  // ~0u << 24 = 0xFF000000, and mask 0 matches every address.
  out->mask = bits == 0 ? 0 : ~0u << (32 - bits);
  out->network = ip & out->mask;
  return true;
}

}  // namespace

bool CTrustedOrderers::Parse(const std::string& text, std::vector<Range>* out, std::string* bad) {
  std::vector<Range> ranges;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    // Only separators were left, so the list has ended.
    if (end == i) break;
    const std::string entry = text.substr(i, end - i);
    Range range;
    if (!ParseEntry(entry, &range)) {
      if (bad) *bad = entry;
      return false;
    }
    ranges.push_back(range);
    i = end;
  }
  *out = std::move(ranges);
  return true;
}

int CTrustedOrderers::Set(const std::string& text) {
  std::vector<Range> ranges;
  std::string bad;
  if (!Parse(text, &ranges, &bad)) return -1;
  std::lock_guard<std::mutex> guard(lock_);
  ranges_ = std::move(ranges);
  text_ = text;
  return 0;
}

// Linear scan that stops at the first match; with no ranges every address is refused.
bool CTrustedOrderers::Trusts(uint32_t ip) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const Range& r : ranges_) {
    if ((ip & r.mask) == r.network) return true;
  }
  return false;
}

std::string CTrustedOrderers::Text() const {
  std::lock_guard<std::mutex> guard(lock_);
  return text_;
}
