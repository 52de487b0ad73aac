// The block server of a running node: a raw client on 127.0.0.1 sends
// MESSAGE_BLOCK_REQUEST_ALL to the node's TCP port and reads what streams
// back. Requests for whole blocks of a shared game in ascending ranges are
// answered block by block in order; every other request gets no answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "settings/config.h"
#include "api/library_state.h"
#include "mivoro/mivoro.h"
#include "base/ring_buffer.h"
#include "peer/client_peer.h"
#include "peer/host_events.h"
#include "protocol/packet_base.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "protocol/wire_io.h"
#include "runtime/system_log.h"
#include "runtime/tee_socket.h"
#include "runtime/tee_time.h"
#include "share/share_file_mng.h"
#include "sync/fast_sync_thread.h"
#include "sync/net_copy_support.h"

namespace {

namespace fs = std::filesystem;
using net_copy_test::Bytes;
using net_copy_test::Game;
using net_copy_test::MakeGame;
using net_copy_test::WaitFor;
using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// kKey is the param2 stamped on every request and the only key OnEvent records.
constexpr uint32_t kNumber = 515;
constexpr uint32_t kKey = 99;
constexpr uint32_t kBlock = 4096;

// Every access to g_events takes g_events_mutex. The vector is global, so SetUp clears it for each
// test.
std::mutex g_events_mutex;
std::vector<std::pair<int, Bytes>> g_events;

// Events with any other key are ignored. The callback always returns 0.
int OnEvent(int command, const unsigned char* data, int length, int key) {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  if (key == static_cast<int>(kKey)) g_events.emplace_back(command, Bytes(data, data + length));
  return 0;
}

// Gives 40 uppercase digits for the 20-byte id, high nibble first; a byte 0x3A becomes "3A".
std::string Hex(const uint8_t* id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 20; ++i) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 15];
  }
  return out;
}

// What came back on one connection.
struct Stream {
  // Each entry pairs the block index read from header offset 4 with the body after the 52-byte
  // header.
  std::vector<std::pair<uint32_t, Bytes>> blocks;
  bool closed = false;  // the node closed the connection
};

class BlockServer : public ::testing::Test {
 protected:
  // Four files of 24576, 24676, 24776 and 24876 bytes (6 * 4096 + 100 * i), filled with j * 7 + i
  // so that blocks differ. The seed file is written before P2PInit so that the game directory is
  // complete when it is added.
  void SetUp() override {
    char tmpl[] = "/tmp/mivoro-block-server-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    tee_log_set_base_dir_for_test((base_ + "/logs").c_str());
    dir_ = base_ + "/game";
    for (int i = 0; i < 4; ++i) {
      Bytes bytes(6 * kBlock + 100 * i);
      for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<uint8_t>(j * 7 + i);
      fs::create_directories(dir_ + "/d");
      std::ofstream(dir_ + "/d/f" + std::to_string(i), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    game_ = MakeGame(dir_, kBlock, kNumber);
    std::ofstream(dir_ + "/.mivoro_seed_info", std::ios::binary)
        .write(reinterpret_cast<const char*>(game_.seed.data()),
               static_cast<std::streamsize>(game_.seed.size()));
    {
      std::lock_guard<std::mutex> lock(g_events_mutex);
      g_events.clear();
    }
    // Connect reaches the block server at port_ + 10.
    port_ = net_copy_test::FreeNodePort();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(P2PInit("block-server-test", port_, 1, 0, 0, &OnEvent, 0));
    running_ = true;
    CShareFileMng* share = ClientPeer()->GetShareFileMng();
    // The share manager must be running before P2PAddShareFile. The URL size is the sum of all
    // block sizes.
    ASSERT_TRUE(WaitFor([&] { return share->IsRunning(); }));
    uint64_t size = 0;
    for (const auto& [index, bytes] : game_.blocks) size += bytes.size();
    const std::string url = "MVR://Blocks&" + std::to_string(size) + "&" + Hex(game_.id) + "=" +
                            std::to_string(kNumber);
    ASSERT_EQ(P2PAddShareFile(url.c_str(), dir_.c_str()), 0);
  }
  // After P2PClose no block-server worker may remain. This also holds when a test closed the node
  // itself and cleared running_.
  void TearDown() override {
    if (running_) {
      EXPECT_EQ(P2PClose(), 0);
    }
    EXPECT_EQ(RunningBlockServers(), 0u);
    tee_log_set_base_dir_for_test(nullptr);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  tee_socket_t Connect() {
    tee_socket_t s = tee_socket(TEE_AF_INET, TEE_SOCK_STREAM, 0);
    tee_sockaddr_in to{TEE_AF_INET, tee_htons(static_cast<uint16_t>(port_ + 10)),
                       tee_inet_addr("127.0.0.1")};
    EXPECT_EQ(tee_connect(s, &to), 0);
    return s;
  }
  // A block request as a puller builds it; `extra` bytes are appended to
  // its body (a body that is not 8 x pairs long).
  static Bytes Request(const Ranges& ranges, const CGameId& game, uint32_t extra = 0) {
    // With `extra`, zero bytes are appended and both length fields are rewritten: the total at
    // offset 20 and the body (total minus 52) at 48. The frame stays self-consistent while the
    // body is no longer a whole number of pairs. For example, three ranges give a 24-byte body,
    // and extra 1 makes it 25.
    CRawDataPacket* packet = CRawDataPacket::MakeBlockRequest(game, kNumber, ranges);
    packet->SetParam2(kKey);
    RingBuffer out;
    EXPECT_EQ(packet->ToBuffer(&out), 0);
    packet->Release();
    Bytes bytes(out.Data(), out.Data() + out.Length());
    if (extra) {
      bytes.resize(bytes.size() + extra, 0);
      StoreBe32(&bytes[20], static_cast<uint32_t>(bytes.size()));
      StoreBe32(&bytes[48], static_cast<uint32_t>(bytes.size() - 52));
    }
    return bytes;
  }
  // Reads messages until the node closes or `ms` pass; `stop_after` blocks
  // at most.
  static Stream Read(tee_socket_t s, uint32_t ms, size_t stop_after = SIZE_MAX) {
    Stream stream;
    Bytes in;
    const uint64_t until = tee_get_tick64() + ms;
    while (tee_get_tick64() < until && stream.blocks.size() < stop_after) {
      if (tee_socket_have_data_ex(s, 100) != 1) continue;
      uint8_t piece[65536];
      const int32_t n = tee_recv(s, piece, sizeof piece, 0);
      if (n <= 0) {
        stream.closed = true;
        break;
      }
      in.insert(in.end(), piece, piece + n);
      while (in.size() >= 52) {
        const uint32_t length = LoadBe32(&in[20]);
        if (in.size() < length) break;
        EXPECT_EQ(CPacketBase::PeekType(in.data(), in.size()), MESSAGE_BLOCK_DATA);
        EXPECT_EQ(LoadBe32(&in[48]), length - 52);
        stream.blocks.emplace_back(LoadBe32(&in[4]), Bytes(in.begin() + 52, in.begin() + length));
        in.erase(in.begin(), in.begin() + length);
      }
    }
    return stream;
  }
  // Restarts the node sharing a game of 24 MiB in 1 MiB blocks: more than
  // both socket buffers hold, so a puller that stops reading stops the
  // sender in a send.
  void ShareBigGame() {
    // Six 4 MiB files add 24 MiB. The node is closed before MakeGame re-hashes with 1 MiB blocks.
    // It is then restarted on the same port, and the seed file is truncated and rewritten.
    for (int i = 0; i < 6; ++i) {
      Bytes big(4u << 20, static_cast<uint8_t>(i));
      std::ofstream(dir_ + "/big" + std::to_string(i), std::ios::binary)
          .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
    }
    EXPECT_EQ(P2PClose(), 0);
    running_ = false;
    game_ = MakeGame(dir_, 1u << 20, kNumber);
    std::ofstream(dir_ + "/.mivoro_seed_info", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(game_.seed.data()),
               static_cast<std::streamsize>(game_.seed.size()));
    ASSERT_TRUE(P2PInit("block-server-test", port_, 1, 0, 0, &OnEvent, 0));
    running_ = true;
    ASSERT_TRUE(WaitFor([&] { return ClientPeer()->GetShareFileMng()->IsRunning(); }));
    uint64_t size = 0;
    for (const auto& [index, bytes] : game_.blocks) size += bytes.size();
    const std::string url = "MVR://Big&" + std::to_string(size) + "&" + Hex(game_.id) + "=" +
                            std::to_string(kNumber);
    ASSERT_EQ(P2PAddShareFile(url.c_str(), dir_.c_str()), 0);
  }

  // Copies the matching payloads under the lock, so callers never hold the mutex.
  std::vector<Bytes> EventsOf(int command) {
    std::lock_guard<std::mutex> lock(g_events_mutex);
    std::vector<Bytes> out;
    for (const auto& [code, data] : g_events) {
      if (code == command) out.push_back(data);
    }
    return out;
  }

  std::string base_, dir_;
  Game game_;
  uint16_t port_ = 0;
  bool running_ = false;
};

// Ranges are half-open: {0,3} and {10,12} give blocks 0, 1, 2, 10 and 11, in that order. Serving
// whole blocks must not raise CMD_GAME_NEED_FIX.
TEST_F(BlockServer, StreamsTheBlocksAskedForInOrderThenCloses) {
  ASSERT_GE(game_.blocks.size(), 12u);
  tee_socket_t s = Connect();
  const Bytes request = Request({{0, 3}, {10, 12}}, CGameId(game_.id));
  ASSERT_EQ(tee_send(s, request.data(), static_cast<uint32_t>(request.size()), 0),
            static_cast<int32_t>(request.size()));
  const Stream stream = Read(s, 20000);
  EXPECT_TRUE(stream.closed);
  std::vector<uint32_t> order;
  for (const auto& [index, bytes] : stream.blocks) {
    order.push_back(index);
    EXPECT_EQ(bytes, game_.blocks.at(index)) << index;
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 10, 11}));
  tee_closesocket(s);
  EXPECT_TRUE(WaitFor([] { return RunningBlockServers() == 0; }));
  EXPECT_TRUE(EventsOf(CMD_GAME_NEED_FIX).empty());
}

// Each case gets a new connection. Every case must end with the node closing it and sending no
// block.
TEST_F(BlockServer, RequestsOutsideTheGameOrMalformedGetNoAnswer) {
  const uint32_t blocks = static_cast<uint32_t>(game_.blocks.size());
  uint8_t other[20];
  std::memset(other, 0x42, sizeof other);
  struct Case {
    const char* what;
    Bytes request;
  } cases[] = {
      {"no range at all", Request({}, CGameId(game_.id))},
      {"a body one byte longer than its pairs", Request({{0, 1}, {2, 3}, {4, 5}}, CGameId(game_.id), 1)},
      {"an empty range after good ones", Request({{0, 2}, {5, 5}}, CGameId(game_.id))},
      {"a range past the game's last block", Request({{blocks - 1, blocks + 1}}, CGameId(game_.id))},
      {"overlapping ranges", Request({{0, 3}, {2, 4}}, CGameId(game_.id))},
      {"a version this node does not share", Request({{0, 1}}, CGameId(other))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tee_socket_t s = Connect();
    ASSERT_EQ(tee_send(s, c.request.data(), static_cast<uint32_t>(c.request.size()), 0),
              static_cast<int32_t>(c.request.size()));
    const Stream stream = Read(s, 15000);
    EXPECT_TRUE(stream.closed);
    EXPECT_TRUE(stream.blocks.empty());
    tee_closesocket(s);
  }
  EXPECT_EQ(RunningBlockServers(), 0u);
}

// f3 had 6 * 4096 + 300 bytes and is cut to 12288. Its first three blocks stay readable, so the
// count drops by the rest of its blocks. g_server_io_read_buf is restored right after the read.
TEST_F(BlockServer, UnreadableBlocksAreSkippedAndTheGameNeedsRepair) {
  // The last file lost its second half: its last blocks cannot be read.
  const std::string victim = dir_ + "/d/f3";
  fs::resize_file(victim, 3 * kBlock);
  const uint32_t blocks = static_cast<uint32_t>(game_.blocks.size());
  const int32_t saved = g_server_io_read_buf;
  g_server_io_read_buf = 0;  // a block at a time: the stream still completes
  tee_socket_t s = Connect();
  const Bytes request = Request({{0, blocks}}, CGameId(game_.id));
  ASSERT_EQ(tee_send(s, request.data(), static_cast<uint32_t>(request.size()), 0),
            static_cast<int32_t>(request.size()));
  const Stream stream = Read(s, 20000);
  g_server_io_read_buf = saved;
  EXPECT_TRUE(stream.closed);
  const std::vector<uint32_t>& lost = game_.file_blocks.at("d/f3");
  EXPECT_EQ(stream.blocks.size(), blocks - (lost.size() - 3));
  for (const auto& [index, bytes] : stream.blocks) EXPECT_EQ(bytes, game_.blocks.at(index));
  ASSERT_TRUE(WaitFor([&] { return !EventsOf(CMD_GAME_NEED_FIX).empty(); }));
  EXPECT_EQ(EventsOf(CMD_GAME_NEED_FIX)[0], GameIdPayload(kNumber));
  tee_closesocket(s);
}

// Read returns after one block. Closing then must make the server notice and its worker exit.
TEST_F(BlockServer, APullerLeavingEndsTheTransfer) {
  ShareBigGame();
  tee_socket_t s = Connect();
  const Bytes request = Request({{0, static_cast<uint32_t>(game_.blocks.size())}}, CGameId(game_.id));
  ASSERT_EQ(tee_send(s, request.data(), static_cast<uint32_t>(request.size()), 0),
            static_cast<int32_t>(request.size()));
  const Stream stream = Read(s, 20000, 1);
  EXPECT_FALSE(stream.blocks.empty());
  tee_closesocket(s);
  EXPECT_TRUE(WaitFor([] { return RunningBlockServers() == 0; }));
}

// The puller never reads, so the sender blocks in a send. P2PClose must still finish within 5000
// ms and leave no worker. Clearing running_ keeps TearDown from closing a second time.
TEST_F(BlockServer, StoppingTheNodeEndsATransferStuckOnAPullerThatDoesNotRead) {
  ShareBigGame();
  tee_socket_t s = Connect();
  const Bytes request = Request({{0, static_cast<uint32_t>(game_.blocks.size())}}, CGameId(game_.id));
  ASSERT_EQ(tee_send(s, request.data(), static_cast<uint32_t>(request.size()), 0),
            static_cast<int32_t>(request.size()));
  ASSERT_TRUE(WaitFor([] { return RunningBlockServers() == 1; }));
  const uint64_t start = tee_get_tick64();
  EXPECT_EQ(P2PClose(), 0);
  running_ = false;
  EXPECT_LT(tee_get_tick64() - start, 5000u);
  EXPECT_EQ(RunningBlockServers(), 0u);
  tee_closesocket(s);
}

}  // namespace
