// CGuid: a node's identity as the tracker assigns it. The addresses are IPv4
// addresses as host-order numbers.
//
// Wire form: 16 bytes, the six fields in declaration order, big-endian.
// Text form: 32 upper-case hexadecimal digits (four 4-digit groups for the
// u16 fields, then two 8-digit groups for the addresses).
//
// Order: isp, postcode, city, publicIp, privateIp, then instance, so that
// nodes close in the network sit next to each other in ordered maps.
// Equality ignores instance: the same node keeps its identity whatever
// instance number a tracker gives it.
//
// A plain value: safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

class WireReader;
class WireWriter;

class CGuid {
 public:
  static constexpr size_t kWireSize = 16;
  static constexpr size_t kTextSize = 32;
  // A member whose instance is this value is a "BC" (server) member.
  static constexpr uint16_t kServerInstance = 3;

  uint16_t instance = 0;
  uint16_t isp = 0;
  uint16_t city = 0;
  uint16_t postcode = 0;
  uint32_t publicIp = 0;
  uint32_t privateIp = 0;

  bool IsZero() const;
  bool IsServer() const { return instance == kServerInstance; }

  void Encode(WireWriter& out) const;
  bool Decode(WireReader& in);  // false when fewer than 16 bytes remain
  void ToWire(uint8_t out[kWireSize]) const;
  void FromWire(const uint8_t in[kWireSize]);

  std::string ToString() const;
  // Needs at least 32 hexadecimal digits at the start of the zero-terminated
  // text; 0, or -1 (guid unchanged).
  int FromString(const char* text);

  friend bool operator==(const CGuid& a, const CGuid& b);
  friend bool operator!=(const CGuid& a, const CGuid& b) { return !(a == b); }
  friend bool operator<(const CGuid& a, const CGuid& b);
};
