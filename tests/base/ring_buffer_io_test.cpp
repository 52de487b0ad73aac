// RingBuffer transfers over a real TCP connection on 127.0.0.1 and real
// files in a fresh temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/ring_buffer.h"
#include "runtime/tee_file.h"
#include "runtime/tee_socket.h"

namespace {

std::string Text(const RingBuffer& b) {
  // Builds the string from Data() and Length(), so embedded zero bytes and already drained bytes
  // are handled correctly.
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // (i * 131 + 7) & 0xFF gives 7, 138, 13, ...; because 131 is odd the bytes only repeat every 256
  // positions, so a lost or duplicated chunk shows up as a mismatch.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// A connected TCP pair on the loopback interface.
class SocketPair : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, tee_net_init());
    tee_socket_t listener = tee_socket(TEE_AF_INET, TEE_SOCK_STREAM, 0);
    ASSERT_NE(TEE_INVALID_SOCKET, listener);
    // Port 0 lets the system pick a free port; tee_getsockname then writes the chosen port back
    // into addr, which the client connects to.
    tee_sockaddr_in addr{TEE_AF_INET, 0, tee_inet_addr("127.0.0.1")};
    ASSERT_EQ(0, tee_bind(listener, &addr));
    ASSERT_EQ(0, tee_listen(listener, 4));
    ASSERT_EQ(0, tee_getsockname(listener, &addr));
    client_ = tee_socket(TEE_AF_INET, TEE_SOCK_STREAM, 0);
    ASSERT_NE(TEE_INVALID_SOCKET, client_);
    // The connect completes before tee_accept because the listener already has a backlog; the
    // listener is closed once the single connection is accepted.
    ASSERT_EQ(0, tee_connect(client_, &addr));
    tee_sockaddr_in peer{};
    server_ = tee_accept(listener, &peer);
    tee_closesocket(listener);
    ASSERT_NE(TEE_INVALID_SOCKET, server_);
  }
  void TearDown() override {
    if (client_ != TEE_INVALID_SOCKET) tee_closesocket(client_);
    if (server_ != TEE_INVALID_SOCKET) tee_closesocket(server_);
  }
  // Reads from server_ until `want` bytes are buffered or the peer closes.
  static void ReadUntil(RingBuffer& in, tee_socket_t s, uint32_t want) {
    while (in.Length() < want) {
      ASSERT_EQ(1, tee_socket_have_data_ex(s, 30000));
      // A single Read may return fewer bytes than are pending, so the loop keeps reading until the
      // total reaches want.
      int r = in.Read(s, -1);
      ASSERT_GT(r, 0);
    }
  }

  tee_socket_t client_ = TEE_INVALID_SOCKET;
  tee_socket_t server_ = TEE_INVALID_SOCKET;
};

TEST_F(SocketPair, WriteDrainsWhatWasSentAndReadAppends) {
  RingBuffer out;
  ASSERT_EQ(0, out.Add("hello world", 11));
  // Write sends from the front and drains what was sent, so "hello" leaves " world" behind.
  EXPECT_EQ(5, out.Write(client_, 5));
  EXPECT_EQ(" world", Text(out));
  EXPECT_EQ(6, out.Write(client_, 100));  // count beyond the length: all
  EXPECT_EQ(0u, out.Length());
  EXPECT_EQ(0, out.Write(client_));  // nothing left to send

  RingBuffer in;
  ASSERT_EQ(0, in.Add(">", 1));
  // Read appends after the existing ">", so 12 bytes means ">" plus the 11 sent.
  ReadUntil(in, server_, 12);
  EXPECT_EQ(">hello world", Text(in));
}

TEST_F(SocketPair, ReadHonoursCountAndLargeTransfersArriveWhole) {
  const std::string payload = Pattern(3 * 1024 * 1024);
  // The sender runs in its own thread because 3 MiB exceeds the socket buffers; a single thread
  // would block in Write with nobody reading.
  std::thread sender([&] {
    RingBuffer out;
    ASSERT_EQ(0, out.Add(payload.data(), payload.size()));
    while (out.Length() > 0) ASSERT_GT(out.Write(client_, 64 * 1024), 0);
  });
  std::string received;
  RingBuffer in;
  bool small = true;
  while (received.size() < payload.size()) {
    ASSERT_EQ(1, tee_socket_have_data_ex(server_, 30000));
    // Alternate a bounded read with an unbounded one.
    int r = in.Read(server_, small ? 1000 : -1);
    ASSERT_GT(r, 0);
    if (small) {
      ASSERT_LE(r, 1000);
    }
    small = !small;
    // Each round copies out and drains everything read, so the buffer stays small while received
    // collects the whole stream in order.
    received.append(reinterpret_cast<const char*>(in.Data()), in.Length());
    in.Drain(in.Length());
  }
  sender.join();
  EXPECT_TRUE(received == payload);
}

TEST_F(SocketPair, OrderlyCloseReadsZero) {
  RingBuffer out;
  ASSERT_EQ(0, out.Add("bye", 3));
  ASSERT_EQ(3, out.Write(client_));
  tee_closesocket(client_);
  client_ = TEE_INVALID_SOCKET;
  RingBuffer in;
  ReadUntil(in, server_, 3);
  // After the buffered data is consumed, the closed peer still makes the socket readable, and Read
  // returns 0 for end of stream while keeping the data.
  ASSERT_EQ(1, tee_socket_have_data_ex(server_, 30000));
  EXPECT_EQ(0, in.Read(server_, -1));
  EXPECT_EQ("bye", Text(in));
}

TEST_F(SocketPair, FrozenAndViewBuffersRefuseSocketReads) {
  RingBuffer out;
  ASSERT_EQ(0, out.Add("x", 1));
  ASSERT_EQ(1, out.Write(client_));
  ASSERT_EQ(1, tee_socket_have_data_ex(server_, 30000));
  RingBuffer in;
  ASSERT_EQ(0, in.Add("ab", 2));
  RingBuffer view;
  // The view freezes in, so the socket Read and the draining Write on in are both refused; the
  // view itself is refused too.
  ASSERT_EQ(0, view.assign_part(in, 0, 1));
  EXPECT_EQ(-1, in.Read(server_, -1));
  EXPECT_EQ(-1, view.Read(server_, -1));
  EXPECT_EQ(-1, in.Write(client_));
  EXPECT_EQ("ab", Text(in));
}

TEST(RingBufferSocket, ClosedSocketIsAnError) {
  RingBuffer b;
  ASSERT_EQ(0, b.Add("data", 4));
  tee_socket_t s = tee_socket(TEE_AF_INET, TEE_SOCK_STREAM, 0);
  ASSERT_NE(TEE_INVALID_SOCKET, s);
  // A send on an unconnected socket fails, and the failed bytes must stay in the buffer for a
  // later attempt.
  EXPECT_EQ(-1, b.Write(s));  // never connected
  tee_closesocket(s);
  EXPECT_EQ("data", Text(b)) << "a failed send drains nothing";
}

// ---- files ---------------------------------------------------------------------------

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ring_buffer_io_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  static std::string FileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void WriteText(const std::string& path, const std::string& s) {
    std::ofstream(path, std::ios::binary) << s;
  }
  std::string dir_;
};

TEST_F(TempDir, WriteFileWritesOnlyValidBytesAndDrains) {
  RingBuffer b;
  ASSERT_EQ(0, b.Add("0123456789", 10));
  tee_file_t f = tee_file_open_ex(Path("w.bin").c_str(), TEE_O_RDWR | TEE_O_CREAT, 0);
  ASSERT_NE(TEE_INVALID_FILE, f);
  // WriteFile writes from the front and drains what it wrote; the two calls together put all ten
  // bytes in the file in order.
  EXPECT_EQ(4, b.WriteFile(f, 4));
  EXPECT_EQ("456789", Text(b));
  EXPECT_EQ(6, b.WriteFile(f, 1000));  // more than the length: only the valid bytes
  EXPECT_EQ(0u, b.Length());
  tee_close_file(f);
  EXPECT_EQ("0123456789", FileText(Path("w.bin")));
}

TEST_F(TempDir, ReadFileCountsAreCutToTheFile) {
  const std::string content = Pattern(10000);
  WriteText(Path("r.bin"), content);
  struct Case {
    int64_t seek;
    int64_t count;
    int expect;
  };
  // Each case reopens the file, seeks and reads after a "#" already in the buffer; for seek 9990
  // and count -1 only 10 bytes remain, so the buffer becomes "#" plus content.substr(9990, 10).
  const Case cases[] = {
      {0, -1, 10000},      // negative: the whole rest
      {0, 50000, 10000},   // beyond the end: cut
      {0, 100, 100},       // exact
      {9990, -1, 10},      // from the middle
      {10000, -1, 0},      // at the end
      {10000, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seek " << c.seek << " count " << c.count);
    tee_file_t f = tee_file_open(Path("r.bin").c_str());
    ASSERT_NE(TEE_INVALID_FILE, f);
    ASSERT_EQ(static_cast<uint64_t>(c.seek), tee_seek(f, c.seek, TEE_SEEK_SET));
    RingBuffer b;
    ASSERT_EQ(0, b.Add("#", 1));
    EXPECT_EQ(c.expect, b.ReadFile(f, c.count));
    EXPECT_EQ("#" + content.substr(c.seek, c.expect), Text(b));
    tee_close_file(f);
  }
}

TEST_F(TempDir, ReadFileRefusals) {
  WriteText(Path("r.bin"), "abc");
  tee_file_t f = tee_file_open(Path("r.bin").c_str());
  ASSERT_NE(TEE_INVALID_FILE, f);
  RingBuffer b;
  ASSERT_EQ(0, b.Add("z", 1));
  RingBuffer view;
  // The view freezes b, so both file transfers on b are refused, and the view refuses reading into
  // itself.
  ASSERT_EQ(0, view.assign_part(b, 0, 1));
  EXPECT_EQ(-1, b.ReadFile(f, -1)) << "frozen";
  EXPECT_EQ(-1, view.ReadFile(f, -1)) << "view";
  EXPECT_EQ(-1, b.WriteFile(f, -1)) << "frozen";
  tee_close_file(f);
  RingBuffer plain;
  EXPECT_EQ(-1, plain.ReadFile(TEE_INVALID_FILE, -1));
  EXPECT_EQ(-1, plain.WriteFile(TEE_INVALID_FILE, -1));
}

TEST_F(TempDir, SaveAndLoadRoundTrip) {
  const std::string content = Pattern(300000);
  RingBuffer b;
  ASSERT_EQ(0, b.Add(content.data(), content.size()));
  const std::string path = Path("save.bin");
  // The existing file is longer than the data, so SaveFile must truncate it; otherwise the reload
  // would return 500000 bytes.
  WriteText(path, std::string(500000, 'o'));  // longer: must be truncated
  // SaveFile returns the bytes written and drains the buffer, as WriteFile does.
  EXPECT_EQ(300000, b.SaveFile(path.c_str()));
  EXPECT_EQ(0u, b.Length());
  RingBuffer loaded;
  EXPECT_EQ(300000, loaded.LoadFile(path.c_str()));
  EXPECT_TRUE(Text(loaded) == content);
  // The digest of the loaded bytes must equal the digest of a buffer filled straight from the
  // pattern.
  EXPECT_EQ(loaded.Sha1Hex(), [&] {
    RingBuffer c;
    c.Add(content.data(), content.size());
    return c.Sha1Hex();
  }());

  RingBuffer missing;
  EXPECT_EQ(-1, missing.LoadFile(Path("none").c_str()));
  EXPECT_EQ(-1, missing.LoadFile(nullptr));
  WriteText(Path("empty"), "");
  // An empty file loads as 0 bytes, while a missing file or a null path gives -1.
  EXPECT_EQ(0, missing.LoadFile(Path("empty").c_str()));
  EXPECT_EQ(-1, b.SaveFile(Path("no/such/dir/f").c_str()));
}

}  // namespace
