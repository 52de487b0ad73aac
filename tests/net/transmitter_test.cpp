// The transmitter on real loopback sockets: binding, listen commands, the
// output queue limit, connections on demand, the timeout scan, end-of-
// connection notices, datagrams in both directions, HTTP connections and
// clean destruction.
#include "net/transmitter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/http_socket.h"
#include "base/ring_buffer.h"
#include "net/udp_socket.h"
#include "protocol/http_packet.h"
#include "runtime/tee_time.h"
#include "transport_test_util.h"

using transport_test::CountedPacket;
using transport_test::FakePeer;
using transport_test::RecordingTask;
using transport_test::WaitFor;

namespace {

// Registers the task-library environment at static initialisation, so its set-up runs once before
// any test in the program and its tear-down once after all of them; the pointer is kept only to
// force that registration.
[[maybe_unused]] ::testing::Environment* const kTaskEnv =
    ::testing::AddGlobalTestEnvironment(new transport_test::TaskLibEnvironment);

// Separate task ids for the two transmitters of a pair; the owner task receives end-of-connection
// notices, and the never-started transmitter in the destruction test uses yet another id.
constexpr uint32_t kTaskA = 0x2F01;
constexpr uint32_t kTaskB = 0x2F02;
constexpr uint32_t kOwnerTask = 0x2F10;
const char* const kLoopback = "127.0.0.1";
constexpr uint32_t kLoopbackIp = 0x7F000001;

// A 50 ms first tick and 50 ms period make timeout scans and peer ticks happen well inside the
// tests' waits; every other option keeps its default, including maxOutputQueue and idleTimeoutMs.
TransmitterOptions FastOptions(uint32_t task) {
  TransmitterOptions o;
  o.taskId = task;
  o.firstTickMs = 50;
  o.tickPeriodMs = 50;
  return o;
}

// A socket of the kind bound to 127.0.0.1 on a port the system picks.
tee_socket_t BoundSocket(bool stream, uint16_t* port) {
  // Port 0 lets the system pick a free port; getsockname then reads back which one, and it is
  // written to *port.
  tee_socket_t s = tee_socket(TEE_AF_INET, stream ? TEE_SOCK_STREAM : TEE_SOCK_DGRAM, 0);
  CInetAddr a(kLoopback, 0);
  EXPECT_EQ(tee_bind(s, &a.SockAddr()), 0);
  tee_sockaddr_in got{};
  EXPECT_EQ(tee_getsockname(s, &got), 0);
  *port = CInetAddr(got).GetPort();
  return s;
}

// Probes a port by binding and at once closing; false means something else, such as a
// transmitter's listener, still holds it.
bool CanBind(bool stream, uint16_t port) {
  tee_socket_t s = tee_socket(TEE_AF_INET, stream ? TEE_SOCK_STREAM : TEE_SOCK_DGRAM, 0);
  CInetAddr a(kLoopback, port);
  const bool ok = tee_bind(s, &a.SockAddr()) == 0;
  tee_closesocket(s);
  return ok;
}

// Base fixture whose TearDown fails any test, including those derived from it, that leaves a
// socket object or a counted packet alive.
class TransmitterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(CBaseSocket::LiveCount(), 0) << "a socket object outlived its transmitter";
    EXPECT_EQ(CountedPacket::live.load(), 0) << "a packet was never released";
  }
};

TEST_F(TransmitterTest, ListenBindsTheNextFreePortAndRefusesASecondListen) {
  FakePeer peer;
  CTransmitter t(&peer, FastOptions(kTaskA));
  ASSERT_TRUE(t.Ok());
  uint16_t taken = 0;
  const tee_socket_t holder = BoundSocket(false, &taken);

  // The transmitter reports both the failed and the successful bind on stdout, so both lines are
  // captured and searched for.
  testing::internal::CaptureStdout();
  // holder keeps taken bound, so the first bind fails and Listen tries later ports; the checks
  // bound the chosen port to at most 999 above taken.
  const uint16_t got = t.Listen(taken, kLoopback, kSocketUdp);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GT(got, taken);
  EXPECT_LE(got, taken + 999);
  EXPECT_NE(out.find("CTransmitter::Bind at " + std::to_string(taken) + " error:"), std::string::npos) << out;
  EXPECT_NE(out.find("CTransmitter:[UDP]Bind at port:" + std::to_string(got)), std::string::npos) << out;
  // The chosen port is really held, and the default UDP socket is the listener just bound.
  EXPECT_FALSE(CanBind(false, got));
  EXPECT_EQ(t.DefaultUdpSocket()->LocalAddr(), CInetAddr(kLoopback, got));

  // The same address and kind again: refused.
  EXPECT_EQ(t.Listen(got, kLoopback, kSocketUdp), 0);
  // TCP on a system-chosen port, then the same again.
  const uint16_t tcp = t.Listen(0, kLoopback, kSocketTcp);
  // The TCP listener also lands on a system-chosen port, reported back as non-zero.
  EXPECT_NE(tcp, 0);
  EXPECT_FALSE(CanBind(true, tcp));
  EXPECT_EQ(t.Listen(tcp, kLoopback, kSocketTcp), 0);
  // Bad addresses and kinds.
  EXPECT_EQ(t.Listen(0, "1.2.3", kSocketUdp), 0);
  EXPECT_EQ(t.Listen(0, "256.1.1.1", kSocketTcp), 0);
  EXPECT_EQ(t.Listen(0, kLoopback, 7), 0);
  EXPECT_EQ(t.Listen(0, kLoopback, kSocketFile), 0);  // no file socket support set
  // Only the UDP and TCP listeners opened above are counted.
  EXPECT_EQ(t.ListenerCount(), 2u);
  // holder is closed only now, so its port stays taken for the whole of Listen.
  tee_closesocket(holder);
}

TEST_F(TransmitterTest, ModifyListenOpensAndClosesListenersAndRefusesOtherCommands) {
  FakePeer peer;
  CTransmitter t(&peer, FastOptions(kTaskA));
  // TransUdpTask starts the transmitter's loop; ModifyListen only queues commands for it, which is
  // why every effect below is awaited.
  ASSERT_EQ(t.TransUdpTask(), 0);

  // Only commands 1 (close) and 2 (open) are accepted, as the loop shows; 3 and 0 return -1 and
  // queue nothing.
  EXPECT_EQ(t.ModifyListen(3, kLoopbackIp, 0, 1), -1);
  EXPECT_EQ(t.ModifyListen(0, kLoopbackIp, 0, 0), -1);
  EXPECT_EQ(t.CommandQueueLength(), 0u);

  struct Case {
    const char* name;
    uint8_t udp;
  };
  for (const Case& c : {Case{"udp", 1}, Case{"tcp", 0}}) {
    uint16_t port = 0;
    // Binding and closing at once yields a port that was just free, so the listener can take it.
    tee_closesocket(BoundSocket(c.udp == 0, &port));  // a port that was free a moment ago
    ASSERT_EQ(t.ModifyListen(2, kLoopbackIp, port, c.udp), 0) << c.name;
    // The open command runs on the loop's thread, so the listener appears some time after
    // ModifyListen returns.
    EXPECT_TRUE(WaitFor([&] { return t.ListenerCount() == 1; })) << c.name;
    EXPECT_TRUE(WaitFor([&] { return !CanBind(c.udp == 0, port); })) << c.name;
    ASSERT_EQ(t.ModifyListen(1, kLoopbackIp, port, c.udp), 0) << c.name;
    EXPECT_TRUE(WaitFor([&] { return t.ListenerCount() == 0; })) << c.name;
    // After the close command the port must be bindable again, proving the listener's socket
    // itself was closed and not just forgotten.
    EXPECT_TRUE(WaitFor([&] { return CanBind(c.udp == 0, port); })) << c.name << ": port still bound";
  }
  // Closing a listener that does not exist changes nothing.
  ASSERT_EQ(t.ModifyListen(1, kLoopbackIp, 1, 1), 0);
  EXPECT_TRUE(WaitFor([&] { return t.CommandQueueLength() == 0; }));
  EXPECT_EQ(t.ListenerCount(), 0u);
}

TEST_F(TransmitterTest, OutputQueueHoldsAtMostItsLimit) {
  FakePeer peer;
  {
    const auto options = FastOptions(kTaskA);
    // The limit is read from the default options, so the test holds whatever value maxOutputQueue
    // has.
    const int limit = static_cast<int>(options.maxOutputQueue);
    // TransUdpTask is never called, so nothing drains and every accepted packet stays queued.
    CTransmitter t(&peer, options);  // loop not started: nothing drains
    // Port 9 on loopback is never connected to, because the loop never runs.
    const CInetAddr dest(kLoopback, 9, true);
    for (int i = 0; i < limit; ++i) ASSERT_EQ(t.SendPacket(new CountedPacket(0x1401), dest, kSocketTcp, 0), 0) << i;
    testing::internal::CaptureStdout();
    // The packet past the limit is refused with -1 and the warning is printed.
    EXPECT_EQ(t.SendPacket(new CountedPacket(0x1401), dest, kSocketTcp, 0), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[WARNNING TCP OUT PUT QUEUE IS FULL!!]\n"), std::string::npos) << out;
    EXPECT_EQ(t.OutputQueueLength(), static_cast<uint32_t>(limit));
    // The refused packet is released at once, so only the queued ones are live; leaving the scope
    // destroys t, which must release those too.
    EXPECT_EQ(CountedPacket::live.load(), limit);  // the refused one was released
  }
  EXPECT_EQ(CountedPacket::live.load(), 0);
}

// Two transmitters on loopback: A sends, B listens.
class TransmitterPairTest : public TransmitterTest {
 protected:
  // Builds both transmitters, gives B a TCP listener and each side a UDP listener on system-chosen
  // ports, then starts both loops; an ASSERT here returns only from Start, though the test is
  // still marked failed.
  void Start(TransmitterOptions a = FastOptions(kTaskA), TransmitterOptions b = FastOptions(kTaskB)) {
    A = std::make_unique<CTransmitter>(&peerA, a);
    B = std::make_unique<CTransmitter>(&peerB, b);
    portB = B->Listen(0, kLoopback, kSocketTcp);
    udpA = A->Listen(0, kLoopback, kSocketUdp);
    udpB = B->Listen(0, kLoopback, kSocketUdp);
    ASSERT_NE(portB, 0);
    ASSERT_NE(udpA, 0);
    ASSERT_NE(udpB, 0);
    ASSERT_EQ(A->TransUdpTask(), 0);
    ASSERT_EQ(B->TransUdpTask(), 0);
  }
  // A and B are destroyed before the base checks run, since the sockets and packets they own would
  // otherwise still count as live.
  void TearDown() override {
    A.reset();
    B.reset();
    TransmitterTest::TearDown();
  }
  // The true flag marks the destination as TCP; a destination built without it still reaches the
  // same connection, as the first pair test shows.
  CInetAddr TcpB() const { return CInetAddr(kLoopback, portB, true); }

  FakePeer peerA, peerB;
  std::unique_ptr<CTransmitter> A, B;
  uint16_t portB = 0, udpA = 0, udpB = 0;
};

TEST_F(TransmitterPairTest, NewDestinationOpensOneConnectionThatLaterPacketsReuse) {
  Start();
  // The first packet makes A open a connection to B; the second goes out on that same connection.
  ASSERT_EQ(A->SendPacket(new CountedPacket(0x1401), TcpB(), kSocketTcp, 0), 0);
  ASSERT_EQ(A->SendPacket(new CountedPacket(0x1402), TcpB(), kSocketTcp, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return peerB.Count() == 2; }));
  // The same address without the TCP flag is matched to the existing connection, so each side
  // still counts one.
  ASSERT_EQ(A->SendPacket(new CountedPacket(0x1403), CInetAddr(kLoopback, portB), kSocketTcp, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return peerB.Count() == 3; }));
  EXPECT_EQ(A->ConnectionCount(), 1u);
  EXPECT_EQ(B->ConnectionCount(), 1u);
  const auto got = peerB.Snapshot();
  EXPECT_EQ(got[0].type, 0x1401);
  EXPECT_EQ(got[1].type, 0x1402);
  EXPECT_EQ(got[2].type, 0x1403);
  EXPECT_EQ(got[0].kind, kSocketTcp);
  EXPECT_TRUE(got[0].source.IsTcp());
  // 48 bytes is the encoded size of a header-only CountedPacket.
  EXPECT_EQ(got[0].length, 48u);
  EXPECT_EQ(CountedPacket::live.load(), 0);  // sent packets are released

  // SendNow writes at once on a given connection; the caller keeps the packet.
  CBaseSocket* conn = A->AcquireSocket(TcpB());
  ASSERT_NE(conn, nullptr);
  auto* now = new CountedPacket(0x1404);
  // SendNow writes at once and returns the byte count, 48 here; it does not take the packet, hence
  // the Release just after.
  EXPECT_EQ(A->SendNow(conn, now), 48);
  now->Release();
  conn->Release();
  ASSERT_TRUE(WaitFor([&] { return peerB.Count() == 4; }));
  EXPECT_EQ(peerB.Snapshot()[3].type, 0x1404);

  // Closing by address, from this thread.
  EXPECT_EQ(A->CloseConnection(TcpB()), 0);
  EXPECT_EQ(A->CloseConnection(TcpB()), -1);
  EXPECT_EQ(A->ConnectionCount(), 0u);
}

TEST_F(TransmitterPairTest, IdleConnectionsCloseAtTheScanAndTheTickReachesThePeer) {
  TransmitterOptions a = FastOptions(kTaskA), b = FastOptions(kTaskB);
  // With a 300 ms idle timeout and 50 ms ticks, the scan closes the idle connection on both sides
  // well inside the wait.
  a.idleTimeoutMs = b.idleTimeoutMs = 300;
  Start(a, b);
  ASSERT_EQ(A->SendPacket(new CountedPacket(0x1401), TcpB(), kSocketTcp, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return peerB.Count() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return A->ConnectionCount() == 0 && B->ConnectionCount() == 0; }));
  // The tick that runs the scan also reaches the peer's OnTick, and it has run at least three
  // times by the time both sides closed.
  EXPECT_GT(peerA.ticks.load(), 0);
  EXPECT_GE(A->TickCount(), 3u);
  // A later packet opens a fresh connection.
  ASSERT_EQ(A->SendPacket(new CountedPacket(0x1402), TcpB(), kSocketTcp, 0), 0);
  EXPECT_TRUE(WaitFor([&] { return peerB.Count() == 2; }));
}

TEST_F(TransmitterPairTest, EndOfConnectionIsToldToTheOwnerTaskOnce) {
  // The owner task must exist before the sends, since the notices are posted to kOwnerTask as
  // messages.
  RecordingTask owner(kOwnerTask);
  ASSERT_TRUE(owner.ok);
  Start();
  // Counts only TEE_NET_EVENT_MSG messages, ignoring anything else the task receives.
  auto endNotices = [&] {
    int n = 0;
    for (const auto& m : owner.Messages()) n += m.type == TEE_NET_EVENT_MSG ? 1 : 0;
    return n;
  };

  // A refused connect.
  uint16_t closed = 0;
  // Binding and closing leaves a port with no listener, so the connect is refused.
  tee_closesocket(BoundSocket(true, &closed));
  // For TCP the last argument names the task told when the connection ends; for UDP the same slot
  // holds a deadline tick, as the UDP test shows.
  ASSERT_EQ(A->SendPacket(new CountedPacket(0x1401), CInetAddr(kLoopback, closed, true), kSocketTcp, kOwnerTask), 0);
  ASSERT_TRUE(WaitFor([&] { return endNotices() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return A->ConnectionCount() == 0; }));
  for (const auto& m : owner.Messages()) {
    if (m.type != TEE_NET_EVENT_MSG) continue;
    // A notice carries code 1, the far IP in kind and the far port in extra.
    EXPECT_EQ(m.code, 1u);
    EXPECT_EQ(m.kind, kLoopbackIp);
    EXPECT_EQ(m.extra, closed);
  }

  // The far side goes away.
  ASSERT_EQ(A->SendPacket(new CountedPacket(0x1401), TcpB(), kSocketTcp, kOwnerTask), 0);
  ASSERT_TRUE(WaitFor([&] { return peerB.Count() == 1; }));
  // Destroying B closes its end of the connection, which A sees as the far side going away.
  B.reset();
  ASSERT_TRUE(WaitFor([&] { return endNotices() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return A->ConnectionCount() == 0; }));
  // The pause gives a second notice for the same end time to arrive before the count is checked
  // once more.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(endNotices(), 2) << "one end, one notice";
}

TEST_F(TransmitterPairTest, RefusedPacketClosesTheConnection) {
  Start();
  // peerB's DispatchPacket returns -1 for this type; the refusal makes B close the connection, and
  // A then loses its end too.
  peerB.refuseType = 0x1377;
  ASSERT_EQ(A->SendPacket(new CountedPacket(0x1401), TcpB(), kSocketTcp, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return B->ConnectionCount() == 1; }));
  ASSERT_EQ(A->SendPacket(new CountedPacket(0x1377), TcpB(), kSocketTcp, 0), 0);
  EXPECT_TRUE(WaitFor([&] { return B->ConnectionCount() == 0 && A->ConnectionCount() == 0; }));
}

TEST_F(TransmitterPairTest, UdpRoundTripAndDeadlines) {
  Start();
  const CInetAddr toB(kLoopback, udpB);
  // Past its deadline: dropped; then one without a deadline and one with a
  // deadline still ahead.
  ASSERT_EQ(A->SendPacket(new CountedPacket(0x1301), toB, kSocketUdp, tee_get_tick() - 1000), 0);
  ASSERT_EQ(A->SendPacket(new CountedPacket(0x1401), toB, kSocketUdp, 0), 0);
  ASSERT_EQ(A->SendPacket(new CountedPacket(0x1402), toB, kSocketUdp, tee_get_tick() + 60000), 0);
  ASSERT_TRUE(WaitFor([&] { return peerB.Count() == 2; }));
  const auto got = peerB.Snapshot();
  EXPECT_EQ(got[0].type, 0x1401);
  EXPECT_EQ(got[1].type, 0x1402);
  EXPECT_EQ(got[0].kind, kSocketUdp);
  EXPECT_EQ(got[0].length, 48u);
  // A sends from its default UDP socket, so the source is A's UDP listener and the local address
  // is B's.
  EXPECT_EQ(got[0].source, CInetAddr(kLoopback, udpA));
  EXPECT_EQ(got[0].local, CInetAddr(kLoopback, udpB));

  // Sending from a named local socket; an unknown one refuses.
  const CInetAddr localA(kLoopback, udpA);
  // The optional local address picks which of A's UDP sockets sends; an address A never bound
  // makes SendPacket refuse with -1, and TearDown's count shows that packet is still released.
  EXPECT_EQ(A->SendPacket(new CountedPacket(0x1403), toB, kSocketUdp, 0, &localA), 0);
  const CInetAddr unknown(kLoopback, 1);
  EXPECT_EQ(A->SendPacket(new CountedPacket(0x1404), toB, kSocketUdp, 0, &unknown), -1);
  EXPECT_TRUE(WaitFor([&] { return peerB.Count() == 3; }));

  // Delayed sends go out at the next writable moment, in order.
  A->DefaultUdpSocket()->AddDelayed(new CountedPacket(0x1405), 0, toB);
  A->DefaultUdpSocket()->AddDelayed(new CountedPacket(0x1406), 0, toB);
  ASSERT_TRUE(WaitFor([&] { return peerB.Count() == 5; }));
  EXPECT_EQ(peerB.Snapshot()[4].type, 0x1406);
  EXPECT_EQ(A->DefaultUdpSocket()->QueueLength(), 0u);
}

TEST_F(TransmitterPairTest, LargeAndOversizedDatagrams) {
  Start();
  uint16_t rawPort = 0;
  const tee_socket_t raw = BoundSocket(false, &rawPort);
  const CInetAddr toB(kLoopback, udpB);
  // Frames whose length field equals their full size: 1600 is received whole, while 3000 makes
  // OnRead log a recvfrom error and is dropped; the small frame after it still arrives.
  const auto big = transport_test::Frame(0x130F, 1600);
  const auto huge = transport_test::Frame(0x130F, 3000);
  const auto small = transport_test::Frame(0x1401, 48);
  testing::internal::CaptureStdout();
  // Sent from a plain socket, not a transmitter, so the datagram sizes are exactly those given.
  ASSERT_EQ(tee_sendto(raw, big.data(), 1600, 0, &toB.SockAddr()), 1600);
  ASSERT_EQ(tee_sendto(raw, huge.data(), 3000, 0, &toB.SockAddr()), 3000);
  ASSERT_EQ(tee_sendto(raw, small.data(), 48, 0, &toB.SockAddr()), 48);
  const bool arrived = WaitFor([&] { return peerB.Count() == 2; });
  // The short sleep lets the log lines for the dropped datagram reach the capture before it ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(arrived);
  const auto got = peerB.Snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].length, 1600u);
  EXPECT_EQ(got[0].bytes, big);
  EXPECT_EQ(got[1].length, 48u);
  EXPECT_NE(out.find("Udp Recv:1600\n"), std::string::npos) << out;
  EXPECT_NE(out.find("UdpSocket::OnRead() recvfrom error:"), std::string::npos) << out;
  tee_closesocket(raw);
}

// Reads from a plain socket until the peer closes or nothing comes for a while.
std::string ReadUntilClose(tee_socket_t s, bool* closed, uint32_t quietMs) {
  std::string got;
  *closed = false;
  // Each wait lasts up to quietMs; a quiet spell ends the loop with *closed false, and a read of 0
  // or less ends it with *closed true.
  while (tee_socket_have_data_ex(s, quietMs) == 1) {
    char buf[512];
    const int32_t n = tee_recv(s, buf, sizeof(buf), 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(TransmitterPairTest, HttpConnectionHalfClosesAfterTheResponseWhenAsked) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Runs on B for each read of an HTTP connection: reads what arrived and parses the head; once a
  // full head is parsed (1) it queues the fixed response and resets the head for the next request,
  // and a negative read or parse result makes it return -1.
  peerB.httpHandler = [&](CHttpSocket* s) {
    const int read = s->RecvToBuffer();
    std::string first;
    const int rc = s->ParseHead(&first);
    if (rc == 1) {
      auto* out = new RingBuffer();
      out->Add(response.data(), response.size());
      s->QueueBuffers(out, nullptr, true);
      s->Head().Reset();
    }
    return (rc < 0 || read < 0) ? -1 : 0;
  };
  Start();
  const uint16_t httpPort = B->Listen(0, kLoopback, kSocketHttp);
  ASSERT_NE(httpPort, 0);
  struct Case {
    const char* request;
    bool expectClose;
  };
  // With Connection: close B closes after the response, so the read ends on close within a 10 s
  // budget; with keep-alive the connection stays open and the read ends after 300 ms of quiet.
  const Case cases[] = {{"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", true},
                        {"GET /b HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false}};
  for (const Case& c : cases) {
    tee_socket_t s = tee_socket(TEE_AF_INET, TEE_SOCK_STREAM, 0);
    const CInetAddr to(kLoopback, httpPort);
    ASSERT_EQ(tee_connect(s, &to.SockAddr()), 0);
    const std::string req = c.request;
    ASSERT_EQ(tee_send(s, req.data(), static_cast<uint32_t>(req.size()), 0), static_cast<int32_t>(req.size()));
    bool closed = false;
    const std::string got = ReadUntilClose(s, &closed, c.expectClose ? 10000 : 300);
    EXPECT_EQ(got, response) << c.request;
    EXPECT_EQ(closed, c.expectClose) << c.request;
    tee_closesocket(s);
  }
  // Closing the client sockets lets B drop both connections.
  EXPECT_TRUE(WaitFor([&] { return B->ConnectionCount() == 0; }));
}

TEST_F(TransmitterPairTest, HttpRequestIsWrittenAndItsPathRecorded) {
  Start();
  uint16_t port = 0;
  const tee_socket_t server = BoundSocket(true, &port);
  ASSERT_EQ(tee_listen(server, 5), 0);
  const CInetAddr dest(kLoopback, port, true);
  // Sending an HTTP packet to a plain listening socket makes A open an HTTP connection and write
  // the request line for the given path.
  ASSERT_EQ(A->SendPacket(new CBaseHttpPacket(kLoopback, port, "/seed/17-ABC", false, "mivorohub"), dest,
                          kSocketHttp, 0),
            0);
  // Waits up to 10 s for the incoming connection, so the accept after it does not block.
  ASSERT_EQ(tee_socket_have_data_ex(server, 10000), 1);
  const tee_socket_t conn = tee_accept(server, nullptr);
  ASSERT_NE(conn, TEE_INVALID_SOCKET);
  std::string got;
  // Reads in 10 ms polls until the blank line that ends the request head.
  ASSERT_TRUE(WaitFor([&] {
    char buf[512];
    if (tee_socket_have_data_ex(conn, 10) == 1) {
      const int32_t n = tee_recv(conn, buf, sizeof(buf), 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got.find("\r\n\r\n") != std::string::npos;
  }));
  // rfind from position 0 checks that the text starts with the request line.
  EXPECT_EQ(got.rfind("GET /seed/17-ABC HTTP/1.1\r\n", 0), 0u) << got;
  CBaseSocket* s = A->AcquireSocket(dest);
  ASSERT_NE(s, nullptr);
  // The kind check makes the static_cast to CHttpSocket below valid; the socket records each path
  // it requested.
  ASSERT_EQ(s->Kind(), kSocketHttp);
  auto* http = static_cast<CHttpSocket*>(s);
  ASSERT_EQ(http->Requests().size(), 1u);
  EXPECT_EQ(http->Requests().front(), "/seed/17-ABC");
  s->Release();
  tee_closesocket(conn);
  tee_closesocket(server);
}

TEST_F(TransmitterPairTest, AttentionRequestsReachThePeersReadyHandler) {
  Start();
  CBaseSocket* s = B->AcquireSocket(CInetAddr(kLoopback, portB, true));
  ASSERT_NE(s, nullptr);
  // peerB stores each OnReady call as code * 1000 + value, so the expected pair shows one call per
  // request, in request order.
  B->RequestAttention(s, 'b');
  B->RequestAttention(s, 'c');
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(peerB.lock);
    return peerB.ready.size() == 2;
  }));
  EXPECT_EQ(peerB.ready, (std::vector<int>{100500, 101500}));
  s->Release();
}

TEST_F(TransmitterTest, DestructionReleasesSocketsQueuesAndCommands) {
  FakePeer peerA, peerB;
  {
    auto b = std::make_unique<CTransmitter>(&peerB, FastOptions(kTaskB));
    const uint16_t port = b->Listen(0, kLoopback, kSocketTcp);
    ASSERT_NE(b->Listen(0, kLoopback, kSocketUdp), 0);
    ASSERT_EQ(b->TransUdpTask(), 0);
    CTransmitter a(&peerA, FastOptions(kTaskA));
    ASSERT_NE(a.Listen(0, kLoopback, kSocketUdp), 0);
    ASSERT_NE(a.Listen(0, kLoopback, kSocketHttp), 0);
    ASSERT_EQ(a.TransUdpTask(), 0);
    // Established connections in both directions' maps.
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(a.SendPacket(new CountedPacket(0x1401), CInetAddr(kLoopback, port, true), kSocketTcp, 0), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return peerB.Count() == 20; }));
    // A transmitter that never ran, holding queued packets, commands and
    // an attention request.
    CTransmitter idle(&peerA, FastOptions(0x2F03));
    ASSERT_NE(idle.Listen(0, kLoopback, kSocketUdp), 0);
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(idle.SendPacket(new CountedPacket(0x1401), CInetAddr(kLoopback, port, true), kSocketTcp, 0), 0);
    }
    ASSERT_EQ(idle.ModifyListen(2, kLoopbackIp, 0, 1), 0);
    idle.RequestAttention(idle.DefaultUdpSocket(), 'b');
    // Sockets are live just before the scope ends, so the zero counts after it show that
    // destruction alone released them.
    EXPECT_GT(CBaseSocket::LiveCount(), 0);
  }
  EXPECT_EQ(CBaseSocket::LiveCount(), 0);
  EXPECT_EQ(CountedPacket::live.load(), 0);
}

TEST_F(TransmitterTest, StartWithoutPeerFails) {
  CTransmitter t(nullptr, FastOptions(kTaskA));
  // Without a peer the loop refuses to start and returns -1.
  EXPECT_EQ(t.TransUdpTask(), -1);
}

}  // namespace
