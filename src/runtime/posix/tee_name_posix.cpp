// Name look-up, address texts and byte order on POSIX.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/tee_console.h"
#include "runtime/tee_socket.h"

namespace {

// The reasons the resolver's failure is reported with, in the words of the
// classic resolver interface.
const char* FailureReason(int eai) {
  switch (eai) {
    case EAI_NONAME: return "HOST_NOT_FOUND";
    case EAI_AGAIN: return "TRY_AGAIN";
    case EAI_FAIL: return "NO_RECOVERY";
#ifdef EAI_NODATA
    case EAI_NODATA: return "NO_ADDRESS";
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return "NO_ADDRESS";
#endif
    default: return nullptr;
  }
}

// First IPv4 address of `host` in network order; 0 with *eai set on failure.
bool Resolve(const char* host, uint32_t* addr, int* eai) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per socket type
  addrinfo* res = nullptr;
  *eai = ::getaddrinfo(host, nullptr, &hints, &res);
  if (*eai != 0 || res == nullptr) {
    if (*eai == 0) *eai = EAI_NONAME;
    return false;
  }
  bool found = false;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
      *addr = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      found = true;
      break;
    }
  }
  ::freeaddrinfo(res);
  if (!found) *eai = EAI_NONAME;
  return found;
}

bool HostIsNetworkOrder() {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 0;
}

}  // namespace

uint32_t tee_hostGetByName(const char* host) {
  if (host == nullptr) return 0xFFFFFFFFu;
  uint32_t addr = 0;
  int eai = 0;
  if (Resolve(host, &addr, &eai)) return addr;
  if (const char* reason = FailureReason(eai)) tee_console_printf("%s\n", reason);
  tee_console_printf("gethostbyname return NULL;\n");
  return 0xFFFFFFFFu;
}

uint32_t tee_inet_addr(const char* dotted) {
  if (dotted == nullptr) return 0xFFFFFFFFu;
  return ::inet_addr(dotted);
}

const char* tee_inet_ntoa(uint32_t addr) {
  // One buffer per thread: a text stays valid until this thread's next call.
  thread_local char text[INET_ADDRSTRLEN];
  in_addr in;
  in.s_addr = addr;
  if (::inet_ntop(AF_INET, &in, text, sizeof(text)) == nullptr) text[0] = '\0';
  return text;
}

int tee_get_host_name(char* buf, uint32_t size) {
  if (buf == nullptr || size == 0) return -1;
  if (::gethostname(buf, size) != 0) return -1;
  buf[size - 1] = '\0';
  return 0;
}

// The address other machines of the network reach this one at: the first
// IPv4 address of an interface that is up and not the loopback, read from
// the interface list rather than by resolving the host name (which on many
// systems maps to 127.0.1.1, and may otherwise ask a name server). Without
// such an interface, the loopback address.
uint32_t tee_get_local_ip() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint32_t found = 0;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    found = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  return found ? found : INADDR_LOOPBACK;
}

uint16_t tee_htons(uint16_t v) { return htons(v); }
uint32_t tee_htonl(uint32_t v) { return htonl(v); }
uint16_t tee_ntohs(uint16_t v) { return ntohs(v); }
uint32_t tee_ntohl(uint32_t v) { return ntohl(v); }

uint64_t tee_hton64(uint64_t v) {
  static const bool network_order = HostIsNetworkOrder();
  if (network_order) return v;
  const uint32_t hi = htonl(static_cast<uint32_t>(v >> 32));
  const uint32_t lo = htonl(static_cast<uint32_t>(v));
  return (static_cast<uint64_t>(lo) << 32) | hi;
}

uint64_t tee_ntoh64(uint64_t v) { return tee_hton64(v); }
