// Name look-up, address texts and byte order on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/tee_console.h"
#include "runtime/tee_socket.h"

namespace {

// The reasons the resolver's failure is reported with.
const char* FailureReason(int error) {
  switch (error) {
    case WSAHOST_NOT_FOUND: return "HOST_NOT_FOUND";
    case WSATRY_AGAIN: return "TRY_AGAIN";
    case WSANO_RECOVERY: return "NO_RECOVERY";
    case WSANO_DATA: return "NO_ADDRESS";
    default: return nullptr;
  }
}

}  // namespace

uint32_t tee_hostGetByName(const char* host) {
  if (host == nullptr) return 0xFFFFFFFFu;
  if (tee_net_init() != 0) return 0xFFFFFFFFu;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per socket type
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host, nullptr, &hints, &res);
  uint32_t addr = 0xFFFFFFFFu;
  if (rc == 0) {
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
        addr = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        break;
      }
    }
    ::freeaddrinfo(res);
    if (addr != 0xFFFFFFFFu) return addr;
  }
  if (const char* reason = FailureReason(rc != 0 ? rc : WSAHOST_NOT_FOUND)) {
    tee_console_printf("%s\n", reason);
  }
  tee_console_printf("gethostbyname return NULL;\n");
  return 0xFFFFFFFFu;
}

uint32_t tee_inet_addr(const char* dotted) {
  if (dotted == nullptr) return 0xFFFFFFFFu;
  return ::inet_addr(dotted);
}

const char* tee_inet_ntoa(uint32_t addr) {
  // One buffer per thread: a text stays valid until this thread's next call.
  thread_local char text[16];
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

int tee_get_host_name(char* buf, uint32_t size) {
  if (buf == nullptr || size == 0) return -1;
  if (tee_net_init() != 0) return -1;
  if (::gethostname(buf, static_cast<int>(size)) != 0) return -1;
  buf[size - 1] = '\0';
  return 0;
}

// The address other machines of the network reach this one at: the first
// IPv4 address of an adapter that is up and not the loopback. Without such
// an adapter, the loopback address.
uint32_t tee_get_local_ip() {
  ULONG size = 15000;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET,
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                  GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return 0;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
      if ((ip >> 24) != 127) return ip;
    }
  }
  return INADDR_LOOPBACK;
}

uint16_t tee_htons(uint16_t v) { return htons(v); }
uint32_t tee_htonl(uint32_t v) { return htonl(v); }
uint16_t tee_ntohs(uint16_t v) { return ntohs(v); }
uint32_t tee_ntohl(uint32_t v) { return ntohl(v); }

// Windows runs little-endian on every processor it supports.
uint64_t tee_hton64(uint64_t v) {
  const uint32_t hi = htonl(static_cast<uint32_t>(v >> 32));
  const uint32_t lo = htonl(static_cast<uint32_t>(v));
  return (static_cast<uint64_t>(lo) << 32) | hi;
}
uint64_t tee_ntoh64(uint64_t v) { return tee_hton64(v); }
