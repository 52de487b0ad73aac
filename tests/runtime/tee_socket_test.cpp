/*
 * Exercises the portable socket layer over loopback: UDP and TCP traffic with readiness waits,
 * ioctl queries and non-blocking errors, orderly shutdown and writes to a reset peer, option
 * mapping, address text conversion, host lookup, byte order and the local address. Sockets bind to
 * port 0 so the system picks free ports, which tee_getsockname reads back for the peer to use.
 */
#include "runtime/tee_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/tee_time.h"

namespace {

tee_sockaddr_in Loopback(uint16_t port_host_order) {
  tee_sockaddr_in a{};
  a.family = TEE_AF_INET;
  // The port is stored in network order; port 0 asks the system for any free port.
  a.port = tee_htons(port_host_order);
  a.addr = tee_inet_addr("127.0.0.1");
  return a;
}

// A socket bound to 127.0.0.1 on a port the system picks.
tee_socket_t BoundSocket(int type, tee_sockaddr_in* where) {
  // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
  // void.
  tee_socket_t s = tee_socket(TEE_AF_INET, type, 0);
  EXPECT_NE(s, TEE_INVALID_SOCKET);
  tee_sockaddr_in a = Loopback(0);
  EXPECT_EQ(tee_bind(s, &a), 0);
  EXPECT_EQ(tee_getsockname(s, where), 0);
  return s;
}

TEST(TeeSocket, UdpHaveDataTimeoutAndReadable) {
  ASSERT_EQ(tee_net_init(), 0);
  tee_sockaddr_in ra{}, sa{};
  tee_socket_t r = BoundSocket(TEE_SOCK_DGRAM, &ra);
  tee_socket_t s = BoundSocket(TEE_SOCK_DGRAM, &sa);

  // Silent socket: the wait lasts about as long as asked and reports 0.
  const uint64_t t0 = tee_get_tick64();
  // A 300 ms wait on a silent socket; the 250 ms floor allows for tick granularity.
  EXPECT_EQ(tee_socket_have_data_ex(r, 300), 0);
  EXPECT_GE(tee_get_tick64() - t0, 250u);
  EXPECT_EQ(tee_socket_have_data(r), 0);

  EXPECT_EQ(tee_sendto(s, "ping!", 5, 0, &ra), 5);
  EXPECT_EQ(tee_socket_have_data_ex(r, 10000), 1);
  uint32_t pending = 0;
  // FIONREAD reports the bytes waiting, here the 5 of "ping!".
  EXPECT_EQ(tee_ioctl(r, TEE_FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 5u);
  char buf[16] = {};
  tee_sockaddr_in from{};
  EXPECT_EQ(tee_recvfrom(r, buf, sizeof(buf), 0, &from), 5);
  EXPECT_STREQ(buf, "ping!");
  EXPECT_EQ(from.family, TEE_AF_INET);
  // Both ports are in network order, since sa was filled by tee_getsockname.
  EXPECT_EQ(from.port, sa.port);
  EXPECT_EQ(from.addr, sa.addr);

  // Non-blocking receive on an empty socket says "would block".
  uint32_t on = 1;
  EXPECT_EQ(tee_ioctl(r, TEE_FIONBIO, &on), 0);
  EXPECT_EQ(tee_recvfrom(r, buf, sizeof(buf), 0, nullptr), -1);
  // The failure reason is fetched with tee_get_socket_error and classified by
  // tee_socket_would_block rather than compared to a platform code.
  EXPECT_TRUE(tee_socket_would_block(tee_get_socket_error()));

  EXPECT_EQ(tee_closesocket(r), 0);
  EXPECT_EQ(tee_closesocket(s), 0);
  EXPECT_EQ(tee_socket_have_data_ex(TEE_INVALID_SOCKET, 10), -1);
  EXPECT_EQ(tee_closesocket(TEE_INVALID_SOCKET), -1);
}

TEST(TeeSocket, TcpStreamCloseAndBrokenPipe) {
  tee_sockaddr_in la{};
  tee_socket_t l = BoundSocket(TEE_SOCK_STREAM, &la);
  ASSERT_EQ(tee_listen(l, 4), 0);
  tee_socket_t c = tee_socket(TEE_AF_INET, TEE_SOCK_STREAM, 0);
  ASSERT_EQ(tee_connect(c, &la), 0);
  tee_sockaddr_in peer{};
  tee_socket_t a = tee_accept(l, &peer);
  ASSERT_NE(a, TEE_INVALID_SOCKET);
  EXPECT_EQ(peer.addr, tee_inet_addr("127.0.0.1"));

  EXPECT_EQ(tee_send(c, "hello", 5, 0), 5);
  char buf[16] = {};
  EXPECT_EQ(tee_socket_have_data_ex(a, 10000), 1);
  EXPECT_EQ(tee_recv(a, buf, sizeof(buf), 0), 5);
  EXPECT_STREQ(buf, "hello");

  // An orderly close is readable and then reads 0.
  EXPECT_EQ(tee_shutdown(c, TEE_SHUT_WR), 0);
  EXPECT_EQ(tee_socket_have_data_ex(a, 10000), 1);
  // After the peer shuts down its writing side, the socket turns readable and recv returns 0 to
  // mark the end of the stream.
  EXPECT_EQ(tee_recv(a, buf, sizeof(buf), 0), 0);
  // An out-of-range shutdown mode is refused.
  EXPECT_EQ(tee_shutdown(c, 9), -1);

  // Writing to a closed peer fails instead of raising SIGPIPE.
  EXPECT_EQ(tee_closesocket(c), 0);
  int32_t r = 0;
  // Sends after the close can still succeed until the peer's reset arrives, so this retries up to
  // 500 times at 10 ms, about 5 s, until one returns -1.
  for (int i = 0; i < 500 && r >= 0; ++i) {
    r = tee_send(a, "x", 1, 0);
    if (r >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // wait for the reset
  }
  EXPECT_EQ(r, -1);

  tee_closesocket(a);
  tee_closesocket(l);
  // c is already closed here and the address is null, so both calls must fail with -1.
  EXPECT_EQ(tee_connect(c, nullptr), -1);
  EXPECT_EQ(tee_bind(c, nullptr), -1);
}

TEST(TeeSocket, OptionsAreMapped) {
  tee_socket_t s = tee_socket(TEE_AF_INET, TEE_SOCK_STREAM, 0);
  ASSERT_NE(s, TEE_INVALID_SOCKET);
  struct Case {
    int level, option, value;
  };
  const Case cases[] = {
      {TEE_SOL_SOCKET, TEE_SO_REUSEADDR, 1},
      {TEE_SOL_SOCKET, TEE_SO_KEEPALIVE, 1},
      {TEE_IPPROTO_TCP, TEE_TCP_NODELAY, 1},
  };
  for (const auto& c : cases) {
    // Each option goes through its portable level and name and is read back; only a nonzero result
    // is required.
    EXPECT_EQ(tee_setsockopt(s, c.level, c.option, &c.value, sizeof(c.value)), 0) << c.option;
    int got = 0;
    uint32_t len = sizeof(got);
    EXPECT_EQ(tee_getsockopt(s, c.level, c.option, &got, &len), 0) << c.option;
    EXPECT_NE(got, 0) << c.option;
  }
  // Buffer sizes: the system may round up, never below what was asked.
  for (int option : {TEE_SO_SNDBUF, TEE_SO_RCVBUF}) {
    const int want = 64 * 1024;
    EXPECT_EQ(tee_setsockopt(s, TEE_SOL_SOCKET, option, &want, sizeof(want)), 0);
    int got = 0;
    uint32_t len = sizeof(got);
    EXPECT_EQ(tee_getsockopt(s, TEE_SOL_SOCKET, option, &got, &len), 0);
    EXPECT_GE(got, want);
  }
  int got = 0;
  // A null length pointer is refused.
  EXPECT_EQ(tee_getsockopt(s, TEE_SOL_SOCKET, TEE_SO_SNDBUF, &got, nullptr), -1);
  // An unknown ioctl command is refused.
  EXPECT_EQ(tee_ioctl(s, 0x1234, &reinterpret_cast<uint32_t&>(got)), -1);
  tee_closesocket(s);
}

TEST(TeeNames, AddressTexts) {
  struct Case {
    const char* text;
    uint32_t host_order;
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7F000001u},
      {"10.1.2.3", 0x0A010203u},
      {"0.0.0.0", 0u},
      {"192.168.100.254", 0xC0A864FEu},
  };
  for (const auto& c : cases) {
    const uint32_t net = tee_inet_addr(c.text);
    EXPECT_EQ(tee_ntohl(net), c.host_order) << c.text;
    EXPECT_STREQ(tee_inet_ntoa(net), c.text);
  }
  for (const char* bad : {"not an address", "1.2.3.400", ""}) {
    // 400 cannot be an octet; every failure yields all ones, the same value as 255.255.255.255.
    EXPECT_EQ(tee_inet_addr(bad), 0xFFFFFFFFu) << bad;
  }
  EXPECT_EQ(tee_inet_addr(nullptr), 0xFFFFFFFFu);

  // Each thread has its own text buffer.
  const char* mine = tee_inet_ntoa(tee_inet_addr("1.2.3.4"));
  // Another thread's conversion must not overwrite the text that mine points to.
  std::thread([] { tee_inet_ntoa(tee_inet_addr("5.6.7.8")); }).join();
  EXPECT_STREQ(mine, "1.2.3.4");
}

TEST(TeeNames, HostLookup) {
  EXPECT_EQ(tee_hostGetByName("localhost"), tee_inet_addr("127.0.0.1"));
  EXPECT_EQ(tee_hostGetByName("10.9.8.7"), tee_inet_addr("10.9.8.7"));

  // A failed lookup prints a line to stdout, captured here so its text can be checked.
  testing::internal::CaptureStdout();
  EXPECT_EQ(tee_hostGetByName("no-such-host.mivoro.invalid"), 0xFFFFFFFFu);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("gethostbyname return NULL;"), std::string::npos) << out;
  EXPECT_EQ(tee_hostGetByName(nullptr), 0xFFFFFFFFu);

  char name[256];
  EXPECT_EQ(tee_get_host_name(name, sizeof(name)), 0);
  EXPECT_GT(std::strlen(name), 0u);
  EXPECT_EQ(tee_get_host_name(nullptr, 10), -1);
}

TEST(TeeByteOrder, SixtyFourBit) {
  struct Case {
    uint64_t host;
    unsigned char wire[8];
  };
  const Case cases[] = {
      {0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}},
      {0xFFFFFFFF00000001ull, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}},
      {0x80ull, {0, 0, 0, 0, 0, 0, 0, 0x80}},
  };
  for (const auto& c : cases) {
    // tee_hton64 puts the most significant byte first in memory, so 0x80 ends up as the eighth
    // byte.
    const uint64_t net = tee_hton64(c.host);
    EXPECT_EQ(std::memcmp(&net, c.wire, 8), 0) << std::hex << c.host;
    EXPECT_EQ(tee_ntoh64(net), c.host);
  }
  const uint16_t s = tee_htons(0x1234);
  // The 16-bit form does the same: 0x12 comes first.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&s)[0], 0x12);
  EXPECT_EQ(tee_ntohs(s), 0x1234);
  EXPECT_EQ(tee_ntohl(tee_htonl(0xA1B2C3D4u)), 0xA1B2C3D4u);
}

}  // namespace

TEST(TeeLocalIp, IsAnInterfaceAddressNeverZero) {
  uint32_t ip = tee_get_local_ip();
  EXPECT_NE(ip, 0u);
  // Shifting out the low 24 bits of the host-order value leaves the first octet, which must be
  // nonzero, so no 0.x.x.x address passes.
  EXPECT_NE(ip >> 24, 0u);  // a real unicast address, host order
}
