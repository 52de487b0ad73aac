// CInetAddr: an IPv4 endpoint (address and port, kept in network byte order
// as in a socket address) and a flag that marks the endpoint of a TCP
// connection.
//
// Order: address (compared as a host-order number), then port, then TCP
// before UDP. Equality compares address, port and the TCP flag.
//
// A plain value: safe to copy between threads. Building one from a host name
// blocks for the name look-up.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/tee_socket.h"

class CInetAddr {
 public:
  CInetAddr() = default;
  // A dotted IPv4 text; any other text is resolved as a host name, and a
  // failed look-up gives address 0. A null text means 0.0.0.0.
  CInetAddr(const char* host, uint16_t port, bool tcp = false);
  // ip and port in host byte order.
  CInetAddr(uint32_t ip, uint16_t port, bool tcp = false);
  explicit CInetAddr(const tee_sockaddr_in& addr, bool tcp = false);

  uint32_t GetIp() const;                     // host order
  uint32_t GetIpNet() const { return m_addr.addr; }  // network order
  uint16_t GetPort() const;                   // host order
  uint16_t GetPortNet() const { return m_addr.port; }
  bool IsTcp() const { return m_tcp != 0; }
  void SetTcp(bool tcp) { m_tcp = tcp ? 1 : 0; }
  void SetIp(uint32_t ip);  // host order
  void SetPort(uint16_t port);  // host order
  const tee_sockaddr_in& SockAddr() const { return m_addr; }
  bool IsZero() const { return m_addr.addr == 0 && m_addr.port == 0; }

  std::string IpText() const;    // "a.b.c.d"
  std::string ToString() const;  // "a.b.c.d:port"

  // Parses exactly four decimal parts of 0..255 separated by dots; true and
  // the host-order address, or false for anything else.
  static bool ParseDotted(const char* text, uint32_t& ip);
  // "a.b.c.d" of a host-order address.
  static std::string FormatIp(uint32_t ip);

  friend bool operator==(const CInetAddr& a, const CInetAddr& b);
  friend bool operator!=(const CInetAddr& a, const CInetAddr& b) { return !(a == b); }
  friend bool operator<(const CInetAddr& a, const CInetAddr& b);

 private:
  tee_sockaddr_in m_addr{static_cast<uint16_t>(TEE_AF_INET), 0, 0};
  uint8_t m_tcp = 0;
};
