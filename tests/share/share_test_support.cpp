#include "share_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>

#include "net/transmitter.h"
#include "protocol/packet_factory.h"

namespace share_test {

namespace {

// Port 0 lets bind pick a free port. Both fields are stored in network byte order.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// The buffer is sized by GetLength and then trimmed to what Encode reports. A negative result
// leaves it empty, which TcpClient::Send treats as failure.
std::vector<uint8_t> Encoded(CPacketBase& packet) {
  std::vector<uint8_t> bytes(packet.GetLength());
  const int n = packet.Encode(bytes.data(), bytes.size());
  bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return bytes;
}

// The type is peeked from the raw bytes first, and that type then chooses the decoder.
void Decode(Received* out) {
  out->type = CPacketBase::PeekType(out->bytes.data(), out->bytes.size());
  out->packet = DecodeAnyPacket(out->type, out->bytes.data(), out->bytes.size());
}

}  // namespace

// Both timer delays are 600000 ms (ten minutes). ok_ holds only when initialization and
// StartTransmitter both return 0.
ShareNode::ShareNode(uint32_t transmitter_task, uint16_t city, bool client_task) {
  SetFeatureType(1);  // never registers on its own
  TransmitterOptions o;
  o.taskId = transmitter_task;
  o.firstTickMs = 600000;
  o.tickPeriodMs = 600000;
  SetTransmitterOptions(o);
  AddPort(0, kPortUdp);
  AddPort(0, kPortTcp);
  // With client_task the node's own Initialize runs the client-peer task; otherwise only
  // CSysPeer's initialization runs.
  const int rc = client_task ? Initialize() : CSysPeer::Initialize();
  ok_ = rc == 0 && StartTransmitter() == 0;
  // Public ports are set equal to the private ones, since every party in these tests is on
  // loopback.
  SetId(download_test::LoopbackId(city));
  SetPublicUdpPort(GetPrivateUdpPort());
  SetPublicTcpPort(GetPrivateTcpPort());
  // A name server of our own, so no task ever looks up a default name.
  GetDownLoadManager()->AddNameServer(CInetAddr(kLoopback, 9, true));
}

// Stop runs on destruction, so each test's node shuts down even when an assertion ended the test
// early.
ShareNode::~ShareNode() { Stop(); }

// Binding to port 0 and reading the result back with getsockname gives the port the system
// assigned; port() and Address() report it.
UdpEndpoint::UdpEndpoint() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpEndpoint::~UdpEndpoint() { close(fd_); }

// Only the port of `to` is used; the datagram always goes to 127.0.0.1.
void UdpEndpoint::SendTo(CPacketBase& packet, const CInetAddr& to) {
  std::vector<uint8_t> bytes = Encoded(packet);
  sockaddr_in a = Loopback(to.GetPort());
  sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// A datagram of another type is read and thrown away, so a later Receive cannot see it. Type 0
// takes the first datagram. The 65536-byte buffer holds any UDP datagram.
bool UdpEndpoint::Receive(uint16_t type, int timeout_ms, Received* out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    std::vector<uint8_t> bytes(65536);
    const ssize_t n = recv(fd_, bytes.data(), bytes.size(), 0);
    if (n <= 0) continue;
    bytes.resize(static_cast<size_t>(n));
    if (type != 0 && CPacketBase::PeekType(bytes.data(), bytes.size()) != type) continue;
    out->bytes = std::move(bytes);
    Decode(out);
    return true;
  }
  return false;
}

// On a failed connect fd_ becomes -1, so connected() is false and the destructor skips close.
TcpClient::TcpClient(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) close(fd_);
}

// A partial send counts as failure. MSG_NOSIGNAL turns a write to a closed peer into an error
// instead of a signal.
bool TcpClient::Send(CPacketBase& packet) {
  std::vector<uint8_t> bytes = Encoded(packet);
  return !bytes.empty() && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(bytes.size());
}

// pending_ carries bytes across calls. A frame is cut out only once 48 header bytes are present,
// its length field is at least 48, and the whole frame has arrived. For example, with 100 bytes
// pending and length 60, it returns 60 bytes and keeps 40. Buffered frames are checked before the
// deadline, so they are still returned after it has passed.
bool TcpClient::Receive(int timeout_ms, Received* out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const uint32_t length = CPacketBase::PeekLength(pending_.data(), pending_.size());
    if (pending_.size() >= 48 && length >= 48 && pending_.size() >= length) {
      out->bytes.assign(pending_.begin(), pending_.begin() + length);
      pending_.erase(pending_.begin(), pending_.begin() + length);
      Decode(out);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.insert(pending_.end(), chunk, chunk + n);
  }
}

// Frames that arrive are discarded. A recv result of zero or an error counts as closed.
bool TcpClient::ClosedWithin(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
  return false;
}

// The fill is written after MakeSeed but before GenerateSeed, so the seed describes the filled
// bytes. That seed is then written as .mivoro_seed_info.
SharedGame MakeSharedGame(const std::string& dir, uint32_t number, uint8_t fill,
                          const std::string& name) {
  SharedGame game;
  game.dir = dir;
  download_test::MakeSeed(dir, number);
  if (fill != 0) {
    std::vector<uint8_t> bytes = download_test::ReadBytes(dir + "/data/file0.pak");
    std::fill(bytes.begin(), bytes.end(), fill);
    download_test::WriteBytes(dir + "/data/file0.pak", bytes);
  }
  game.seed = download_test::GenerateSeed(dir, number);
  download_test::WriteBytes(dir + "/.mivoro_seed_info", game.seed.bytes);
  game.url = download_test::TaskUrl(name, game.seed.total, game.seed.game, number);
  return game;
}

// Only city varies with n. The uint16_t cast wraps, so 65537 gives city 1.
CGuid PeerId(uint32_t n) {
  CGuid id;
  id.isp = 2;
  id.postcode = 200;
  id.city = static_cast<uint16_t>(n);
  id.publicIp = kLoopback;
  id.privateIp = kLoopback;
  return id;
}

}  // namespace share_test
