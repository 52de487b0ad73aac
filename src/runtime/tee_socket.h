// Sockets and names. IPv4 only; addresses in network byte order unless a
// name says otherwise. 0 is success and -1 failure unless stated.
// Safe from any thread; tee_inet_ntoa's buffer is per thread.
#pragma once

#include <cstddef>
#include <cstdint>

using tee_socket_t = int;  // -1: no socket
constexpr tee_socket_t TEE_INVALID_SOCKET = -1;

struct tee_sockaddr_in {  // an IPv4 endpoint
  uint16_t family;        // TEE_AF_INET
  uint16_t port;          // network order
  uint32_t addr;          // network order
};

constexpr int TEE_AF_INET = 2;
constexpr int TEE_SOCK_STREAM = 1;
constexpr int TEE_SOCK_DGRAM = 2;
constexpr int TEE_SOL_SOCKET = 0xFFFF;
constexpr int TEE_SO_SNDBUF = 0x1001;
constexpr int TEE_SO_RCVBUF = 0x1002;
constexpr int TEE_SO_REUSEADDR = 0x0004;
constexpr int TEE_SO_KEEPALIVE = 0x0008;
constexpr int TEE_SO_BROADCAST = 0x0020;
constexpr int TEE_SO_ERROR = 0x1007;  // pending error, cleared by the query
constexpr int TEE_IPPROTO_TCP = 6;
constexpr int TEE_TCP_NODELAY = 0x0001;
constexpr int TEE_SHUT_RD = 0;
constexpr int TEE_SHUT_WR = 1;
constexpr int TEE_SHUT_RDWR = 2;
constexpr long TEE_FIONREAD = 0x4004667F;
constexpr long TEE_FIONBIO = 0x8004667E;

int tee_net_init();
tee_socket_t tee_socket(int family, int type, int protocol);
int tee_bind(tee_socket_t s, const tee_sockaddr_in* addr);
int tee_connect(tee_socket_t s, const tee_sockaddr_in* addr);
int tee_listen(tee_socket_t s, int backlog);
int tee_shutdown(tee_socket_t s, int how);
int tee_closesocket(tee_socket_t s);
tee_socket_t tee_accept(tee_socket_t s, tee_sockaddr_in* addr);
int tee_getsockname(tee_socket_t s, tee_sockaddr_in* addr);
int32_t tee_send(tee_socket_t s, const void* buf, uint32_t len, int flags);
int32_t tee_sendto(tee_socket_t s, const void* buf, uint32_t len, int flags,
                   const tee_sockaddr_in* to);
int32_t tee_recv(tee_socket_t s, void* buf, uint32_t len, int flags);
int32_t tee_recvfrom(tee_socket_t s, void* buf, uint32_t len, int flags, tee_sockaddr_in* from);
int tee_setsockopt(tee_socket_t s, int level, int option, const void* value, uint32_t len);
int tee_getsockopt(tee_socket_t s, int level, int option, void* value, uint32_t* len);
int tee_ioctl(tee_socket_t s, long command, uint32_t* arg);
int tee_socket_have_data_ex(tee_socket_t s, uint32_t timeout_ms);  // 1 readable, 0 timeout, -1 error
int tee_socket_have_data(tee_socket_t s);
int tee_get_socket_error();
// True when the last socket call failed only because it would block.
bool tee_socket_would_block(int error);
// True when a call failed because the process or system ran out of
// descriptors (an accept that would fail again until one is freed).
bool tee_socket_out_of_descriptors(int error);

uint32_t tee_hostGetByName(const char* host);  // network order, or 0xFFFFFFFF
uint32_t tee_inet_addr(const char* dotted);    // network order, or 0xFFFFFFFF
const char* tee_inet_ntoa(uint32_t addr);      // per-thread buffer
int tee_get_host_name(char* buf, uint32_t size);
// The first IPv4 address of an interface that is up and not the loopback
// (host order); the loopback address when there is none; 0 on failure.
uint32_t tee_get_local_ip();

uint16_t tee_htons(uint16_t v);
uint32_t tee_htonl(uint32_t v);
uint16_t tee_ntohs(uint16_t v);
uint32_t tee_ntohl(uint32_t v);
uint64_t tee_hton64(uint64_t v);
uint64_t tee_ntoh64(uint64_t v);
