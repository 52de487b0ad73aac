/*
 * Wraps an IPv4 socket address that stores address and port in network byte order, while the
 * accessors take and give host-order numbers. Conversions go byte by byte through memcpy, so they
 * give the same result on any host byte order. Text hosts are parsed as strict dotted quads first
 * and looked up by name otherwise. Equality compares address, port and transport flag; ordering
 * sorts by address, then port, then transport.
 */
#include "base/inet_addr.h"

#include <cstdio>
#include <cstring>
#include <tuple>

namespace {

// Socket addresses keep their fields in network order: the bytes in memory
// are the big-endian bytes of the number.
uint32_t NetFromHost32(uint32_t v) {
  // 0xC0A80001 is stored as the bytes C0 A8 00 01 whatever the host's byte order.
  uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  uint32_t out;
  std::memcpy(&out, b, 4);
  return out;
}
uint32_t HostFromNet32(uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}
uint16_t NetFromHost16(uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  uint16_t out;
  std::memcpy(&out, b, 2);
  return out;
}
uint16_t HostFromNet16(uint16_t v) {
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace

CInetAddr::CInetAddr(const char* host, uint16_t port, bool tcp) : m_tcp(tcp ? 1 : 0) {
  uint32_t ip = 0;
  if (host != nullptr && !ParseDotted(host, ip)) {
    uint32_t net = tee_hostGetByName(host);
    // The lookup answers in network order, with all ones for failure, which becomes 0. A null host
    // also gives 0.
    ip = net == 0xFFFFFFFFu ? 0 : HostFromNet32(net);
  }
  SetIp(ip);
  SetPort(port);
}

CInetAddr::CInetAddr(uint32_t ip, uint16_t port, bool tcp) : m_tcp(tcp ? 1 : 0) {
  SetIp(ip);
  SetPort(port);
}

CInetAddr::CInetAddr(const tee_sockaddr_in& addr, bool tcp) : m_addr(addr), m_tcp(tcp ? 1 : 0) {
  // The family is forced to IPv4 whatever the copied address held.
  m_addr.family = static_cast<uint16_t>(TEE_AF_INET);
}

uint32_t CInetAddr::GetIp() const { return HostFromNet32(m_addr.addr); }
uint16_t CInetAddr::GetPort() const { return HostFromNet16(m_addr.port); }
void CInetAddr::SetIp(uint32_t ip) { m_addr.addr = NetFromHost32(ip); }
void CInetAddr::SetPort(uint16_t port) { m_addr.port = NetFromHost16(port); }

std::string CInetAddr::FormatIp(uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
                ip & 0xFF);
  return text;
}

std::string CInetAddr::IpText() const { return FormatIp(GetIp()); }

std::string CInetAddr::ToString() const { return IpText() + ":" + std::to_string(GetPort()); }

bool CInetAddr::ParseDotted(const char* text, uint32_t& ip) {
  if (text == nullptr) return false;
  uint32_t value = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return false;
      ++p;
    }
    int digits = 0;
    uint32_t n = 0;
    while (*p >= '0' && *p <= '9') {
      n = n * 10 + static_cast<uint32_t>(*p - '0');
      if (++digits > 3 || n > 255) return false;
      ++p;
    }
    if (digits == 0) return false;
    value = (value << 8) | n;
  }
  if (*p != '\0') return false;
  ip = value;
  return true;
}

bool operator==(const CInetAddr& a, const CInetAddr& b) {
  return a.m_addr.addr == b.m_addr.addr && a.m_addr.port == b.m_addr.port && a.m_tcp == b.m_tcp;
}

bool operator<(const CInetAddr& a, const CInetAddr& b) {
  // TCP (flag 1) sorts before UDP (flag 0).
  return std::make_tuple(a.GetIp(), a.GetPort(), b.m_tcp) <
         std::make_tuple(b.GetIp(), b.GetPort(), a.m_tcp);
}
