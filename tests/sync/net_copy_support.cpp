#include "sync/net_copy_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "content/seed_info.h"
#include "protocol/packet_base.h"
#include "protocol/packet_catalogue.h"
#include "protocol/wire_io.h"
#include "runtime/tee_sha1.h"
#include "runtime/tee_time.h"
#include "support/wait_for.h"

namespace net_copy_test {

namespace {

// Reads the whole file into a byte vector; a file that cannot be opened yields an empty vector.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Turns a seed file name into a path relative to the game directory: it drops the first character
// and turns backslashes into slashes, so "\dir\b.bin" becomes "dir/b.bin".
std::string Relative(const std::string& seed_name) {
  std::string out = seed_name.substr(1);
  for (char& c : out) c = c == '\\' ? '/' : c;
  return out;
}

// Loops because one send may take only part of the buffer; a zero or negative result returns false
// and leaves the rest unsent.
bool SendAll(tee_socket_t s, const uint8_t* data, size_t length) {
  while (length > 0) {
    const int32_t n = tee_send(s, data, static_cast<uint32_t>(length), 0);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `length` bytes; false when the peer closed or the server stops.
bool RecvAll(tee_socket_t s, uint8_t* out, size_t length, const std::atomic<bool>& stop) {
  while (length > 0) {
    if (stop.load()) return false;
    // Waits in 100 ms steps so that a set stop flag is seen even while the peer stays silent; a
    // readiness of zero just polls again.
    const int ready = tee_socket_have_data_ex(s, 100);
    if (ready < 0) return false;
    if (ready == 0) continue;
    const int32_t n = tee_recv(s, out, static_cast<uint32_t>(length), 0);
    if (n <= 0) return false;
    out += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Builds a zeroed header with param0 and param1 big-endian at bytes 0 and 4, the total message
// length at byte 20 and the type big-endian at bytes 26 and 27. The other fixed bytes are written
// as they stand. Callers append the body themselves and pass a length that already counts it.
Bytes Header(uint16_t type, uint32_t length, uint32_t param0, uint32_t param1) {
  Bytes h(TEE_PACKET_HEADER_LEN, 0);
  StoreBe32(&h[0], param0);
  StoreBe32(&h[4], param1);
  h[16] = 0x12;
  h[17] = 0x34;
  h[19] = 1;
  StoreBe32(&h[20], length);
  h[24] = 0x11;
  h[25] = 0x32;
  h[26] = static_cast<uint8_t>(type >> 8);
  h[27] = static_cast<uint8_t>(type);
  StoreBe32(&h[28], 0x100);
  return h;
}

}  // namespace

// Parses the generated seed back, so the id, file map and block lengths all come from the seed as
// a reader sees it. The checks are EXPECTs, so a failing step is reported and the function still
// runs on.
Game MakeGame(const std::string& dir, uint32_t block_size, uint32_t number) {
  Game game;
  game.number = number;
  game.block_size = block_size;
  CSeedInfo* seed = new CSeedInfo;
  EXPECT_EQ(seed->GenerateFromDir(dir, block_size, "game.exe", "", "Test Game"), 0);
  seed->SetGameNumber(number);
  EXPECT_EQ(seed->GenSeed(&game.seed, true), 0);
  CSeedInfo* parsed = new CSeedInfo;
  EXPECT_EQ(parsed->ParseSeed(game.seed.data(), game.seed.size(), true), 0);
  // The id is the parsed seed's 20-byte hash, which the pull is handed as the game id.
  std::memcpy(game.id, parsed->GetSeedHash(), 20);
  // The file map is keyed by each file's first block number, and a file's blocks follow it
  // consecutively.
  for (const auto& [begin, file] : parsed->GetFileMap()) {
    const Bytes content = ReadAll(dir + "/" + Relative(file->m_strName));
    std::vector<uint32_t>& list = game.file_blocks[Relative(file->m_strName)];
    for (uint32_t k = 0; k < file->m_nBlockCount; ++k) {
      // Block k starts k whole block sizes in, but its length comes from the seed, so a last block
      // that holds a joined tail runs longer than block_size. With 1024-byte blocks, block 3
      // starts at byte 3072.
      const uint64_t offset = uint64_t{k} * block_size;
      const uint32_t length = parsed->GetBlockLen(begin + k);
      game.blocks[begin + k] = Bytes(content.begin() + static_cast<ptrdiff_t>(offset),
                                     content.begin() + static_cast<ptrdiff_t>(offset + length));
      list.push_back(begin + k);
    }
  }
  // Both seeds are released only after the loop, because the file entries read above belong to
  // parsed.
  seed->Release();
  parsed->Release();
  return game;
}

FakeBlockServer::FakeBlockServer(ServerScript script) : script_(std::move(script)) {
  // The UDP port is the TCP port - 10: take a free UDP port, then its TCP pair.
  for (int attempt = 0; attempt < 50 && tcp_port_ == 0; ++attempt) {
    tee_socket_t udp = tee_socket(TEE_AF_INET, TEE_SOCK_DGRAM, 0);
    tee_sockaddr_in any{TEE_AF_INET, 0, tee_inet_addr("127.0.0.1")};
    tee_sockaddr_in got{};
    // A UDP port above 65000 is dropped so that adding 10 still fits in 16 bits. Any failure
    // closes what was opened and tries again, up to 50 times.
    if (tee_bind(udp, &any) != 0 || tee_getsockname(udp, &got) != 0 ||
        tee_ntohs(got.port) > 65000) {
      tee_closesocket(udp);
      continue;
    }
    const uint16_t tcp_port = static_cast<uint16_t>(tee_ntohs(got.port) + 10);
    tee_socket_t tcp = tee_socket(TEE_AF_INET, TEE_SOCK_STREAM, 0);
    int on = 1;
    // Tests create one server per case, so the TCP port may need to bind again soon after a
    // previous listener on it closed.
    tee_setsockopt(tcp, TEE_SOL_SOCKET, TEE_SO_REUSEADDR, &on, sizeof on);
    tee_sockaddr_in at{TEE_AF_INET, tee_htons(tcp_port), tee_inet_addr("127.0.0.1")};
    if (tee_bind(tcp, &at) != 0 || tee_listen(tcp, 16) != 0) {
      tee_closesocket(tcp);
      tee_closesocket(udp);
      continue;
    }
    // Setting tcp_port_ ends the loop; both sockets stay open for the threads that use them.
    udp_ = udp;
    listener_ = tcp;
    tcp_port_ = tcp_port;
  }
  // The threads start even when no port pair was found, so a failed setup still tears down through
  // the destructor.
  EXPECT_NE(tcp_port_, 0);
  accept_thread_ = std::thread(&FakeBlockServer::Accept, this);
  udp_thread_ = std::thread(&FakeBlockServer::ListenUdp, this);
}

FakeBlockServer::~FakeBlockServer() {
  // stop_ must be set before the joins; every loop polls it at most 100 ms apart.
  stop_ = true;
  accept_thread_.join();
  udp_thread_.join();
  // Workers are swapped out under the lock and joined outside it. Accept is already joined, so no
  // worker can be added meanwhile, and a running Serve never waits on a lock held by this thread.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  // The sockets close only after every thread that reads them has ended.
  tee_closesocket(listener_);
  tee_closesocket(udp_);
}

std::vector<std::pair<uint32_t, uint32_t>> FakeBlockServer::ranges() const {
  // mutex_ is not mutable, hence the const_cast; the caller gets a copy taken under the lock.
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex_));
  return ranges_;
}

std::pair<uint32_t, uint32_t> FakeBlockServer::error_params() const {
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex_));
  return error_params_;
}

void FakeBlockServer::Accept() {
  while (!stop_) {
    // A 50 ms poll keeps stop_ checked, and accept runs only when a connection is ready.
    if (tee_socket_have_data_ex(listener_, 50) != 1) continue;
    tee_socket_t s = tee_accept(listener_, nullptr);
    if (s == TEE_INVALID_SOCKET) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Each connection gets its own Serve thread, stored under the lock because the destructor
    // swaps this list out.
    workers_.emplace_back(&FakeBlockServer::Serve, this, s);
  }
}

void FakeBlockServer::ListenUdp() {
  while (!stop_) {
    if (tee_socket_have_data_ex(udp_, 50) != 1) continue;
    uint8_t datagram[256];
    const int32_t n = tee_recvfrom(udp_, datagram, sizeof datagram, 0, nullptr);
    // Only a datagram exactly one header long with the block-error type counts. Its two params are
    // kept as the last game and key seen.
    if (n == TEE_PACKET_HEADER_LEN && CPacketBase::PeekType(datagram, n) == MESSAGE_BLOCK_ERROR) {
      std::lock_guard<std::mutex> lock(mutex_);
      error_params_ = {LoadBe32(datagram), LoadBe32(datagram + 4)};
      ++block_errors_;
    }
  }
}

bool FakeBlockServer::SendBlocks(tee_socket_t s,
                                 const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  // The block is taken by value, so the faults below change only the bytes sent, never
  // script_.blocks.
  auto send_block = [&](uint32_t index, Bytes data) {
    if (index == script_.corrupt_block) data[data.size() / 2] ^= 0x5A;
    if (index == script_.short_block) data.pop_back();
    if (index == script_.empty_block) data.clear();
    // The message is the header, a 4-byte big-endian data length, then the data. Its length field
    // is 52 plus the data, so a 1024-byte block states 1076.
    Bytes message = Header(MESSAGE_BLOCK_DATA, static_cast<uint32_t>(52 + data.size()), 0, index);
    uint8_t length[4];
    StoreBe32(length, static_cast<uint32_t>(data.size()));
    message.insert(message.end(), length, length + 4);
    message.insert(message.end(), data.begin(), data.end());
    // Sending half the message and returning false makes Serve close the socket in the middle of
    // the block, which is not counted as sent.
    if (index == script_.close_in_block) {
      SendAll(s, message.data(), message.size() / 2);
      return false;
    }
    ++blocks_sent_;
    return SendAll(s, message.data(), message.size());
  };
  // The unasked block goes out before any block that was requested.
  if (script_.unasked_block != UINT32_MAX &&
      !send_block(script_.unasked_block, script_.blocks[script_.unasked_block])) {
    return false;
  }
  for (const auto& [begin, end] : ranges) {
    for (uint32_t index = begin; index < end; ++index) {
      if (stop_) return false;
      // At skip_block, neither that block nor any later one is sent, and the false return closes
      // the connection.
      if (index == script_.skip_block) return false;
      if (!send_block(index, script_.blocks[index])) return false;
    }
  }
  return true;
}

void FakeBlockServer::Serve(tee_socket_t s) {
  for (;;) {
    Bytes header(TEE_PACKET_HEADER_LEN);
    if (!RecvAll(s, header.data(), header.size(), stop_)) break;
    // The stated length counts the header. A length below the header size or above 1 MiB ends the
    // connection before any body is allocated.
    const uint32_t length = CPacketBase::PeekLength(header.data(), header.size());
    const uint16_t type = CPacketBase::PeekType(header.data(), header.size());
    if (length < TEE_PACKET_HEADER_LEN || length > (1u << 20)) break;
    Bytes body(length - TEE_PACKET_HEADER_LEN);
    if (!RecvAll(s, body.data(), body.size(), stop_)) break;
    if (type == STORAGE_REQUEST_SEED) {
      ++seed_requests_;
      // The body starts with the game number, followed by the 20 bytes echoed back at fixed + 12.
      const uint32_t game = LoadBe32(body.data());
      const Bytes& seed = script_.no_seed ? Bytes() : script_.seed;
      Bytes answer = Header(STORAGE_SEED_FILE, static_cast<uint32_t>(80 + seed.size()), 0, 0);
      uint8_t fixed[32] = {};
      // The status word is all ones for "no seed", and the seed length then is 0; otherwise it is
      // 0.
      StoreBe32(fixed, script_.no_seed ? 0xFFFFFFFFu : 0);
      StoreBe32(fixed + 4, game);
      StoreBe32(fixed + 8, static_cast<uint32_t>(seed.size()));
      std::memcpy(fixed + 12, body.data() + 4, 20);
      answer.insert(answer.end(), fixed, fixed + 32);
      answer.insert(answer.end(), seed.begin(), seed.end());
      if (!SendAll(s, answer.data(), answer.size())) break;
    } else if (type == MESSAGE_SYNC_TO_SPEED) {
      ++speed_reports_;
    } else if (type == MESSAGE_BLOCK_REQUEST_ALL) {
      ++block_requests_;
      // The key comes from header offset 8 and the pair count from param1. The body's first 4
      // bytes are skipped, and each pair is 8 bytes of begin and end. Reading stops early when the
      // body is shorter than announced, so two pairs need at least 20 body bytes.
      request_key_ = LoadBe32(header.data() + 8);
      const uint32_t pairs = LoadBe32(header.data() + 4);
      std::vector<std::pair<uint32_t, uint32_t>> ranges;
      for (uint32_t i = 0; i < pairs && 4 + 8 * i + 8 <= body.size(); ++i) {
        ranges.emplace_back(LoadBe32(body.data() + 4 + 8 * i), LoadBe32(body.data() + 8 + 8 * i));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ranges_ = ranges;
      }
      // Any fault from the script, or stop_, leaves the loop, and the socket closes below.
      if (!SendBlocks(s, ranges)) break;
    }
  }
  tee_closesocket(s);
}

uint16_t FreeNodePort() {
  // Binds a socket of the given type on port at any address, then closes it. A port found free
  // here can be taken again before the test uses it.
  auto free_port = [](int type, uint16_t port) {
    const tee_socket_t s = tee_socket(TEE_AF_INET, type, 0);
    const tee_sockaddr_in at{TEE_AF_INET, tee_htons(port), 0};
    const bool ok = s != TEE_INVALID_SOCKET && tee_bind(s, &at) == 0;
    if (s != TEE_INVALID_SOCKET) tee_closesocket(s);
    return ok;
  };
  // The start point spreads parallel test processes apart. For pid 12345: 12345 % 1900 = 945,
  // times 20 gives 18900, so the first candidate is UDP 39900 with TCP 39910.
  const uint32_t start = 21000 + static_cast<uint32_t>(getpid() % 1900) * 20;
  for (uint32_t i = 0; i < 400; ++i) {
    // Steps of 20 wrap within 21000..58999, so the TCP port ten above always stays below 65536.
    const uint32_t port = 21000 + (start - 21000 + i * 20) % 38000;
    if (free_port(TEE_SOCK_DGRAM, static_cast<uint16_t>(port)) &&
        free_port(TEE_SOCK_STREAM, static_cast<uint16_t>(port + 10))) {
      return static_cast<uint16_t>(port);
    }
  }
  return 0;
}

// Forwards to the shared helper with a fixed 10 ms poll interval.
bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  return test_support::WaitFor(done, std::chrono::milliseconds(timeout_ms),
                               std::chrono::milliseconds(10));
}

}  // namespace net_copy_test
