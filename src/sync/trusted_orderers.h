// CTrustedOrderers: the machines whose LAN orders (sync, deploy, delete) a
// node carries out. An order makes the node overwrite or delete directories
// and start downloads, and anyone who reaches its TCP port can send one, so
// a node obeys only the addresses its site names: single IPv4 addresses and
// CIDR ranges ("192.168.1.10", "10.0.0.0/8"). A site lists its server PC.
//
// Threads: Set from a host thread (start-up, the export), Trusts from the
// transmitter's loop thread; both under the object's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CTrustedOrderers {
 public:
  // One entry: the host-order network address and its prefix mask.
  struct Range {
    uint32_t network = 0;
    uint32_t mask = 0;
  };

  // Parses a list of entries separated by commas, semicolons or white space.
  // True with the ranges; false (and *bad names the first entry that is not
  // an address or a range, *out untouched) otherwise. An empty list parses
  // to no ranges: nobody is trusted.
  static bool Parse(const std::string& text, std::vector<Range>* out, std::string* bad);

  // Replaces the list: 0, or -1 when the text does not parse (the list is
  // then unchanged).
  int Set(const std::string& text);
  // Whether `ip` (host order) lies in one of the ranges.
  bool Trusts(uint32_t ip) const;
  // The list as last set, for logs.
  std::string Text() const;

 private:
  mutable std::mutex lock_;
  std::vector<Range> ranges_;
  std::string text_;
};
