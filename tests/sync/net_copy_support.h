// Helpers for the pull tests: games made from real directories, and a small
// block server on 127.0.0.1 that speaks the pull's messages (the seed
// request, the block request with its stream of blocks, speed reports on TCP
// and block errors on UDP at its TCP port - 10) and can be told to misbehave.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/tee_socket.h"

namespace net_copy_test {

using Bytes = std::vector<uint8_t>;

// A seed of the directory `dir` (block size, game number) and the bytes of
// every block it describes, read from the directory as it is now.
struct Game {
  Bytes seed;
  uint8_t id[20] = {};  // the seed's hash
  uint32_t number = 0;
  uint32_t block_size = 0;
  std::map<uint32_t, Bytes> blocks;
  // Block numbers of a seed file ("a/b.bin"), in order.
  std::map<std::string, std::vector<uint32_t>> file_blocks;
};
Game MakeGame(const std::string& dir, uint32_t block_size, uint32_t number);

// What the fake server does; set before it starts.
struct ServerScript {
  Bytes seed;                   // the answer to a seed request
  bool no_seed = false;         // answer "no such seed" instead
  std::map<uint32_t, Bytes> blocks;
  uint32_t corrupt_block = UINT32_MAX;   // one byte changed
  uint32_t short_block = UINT32_MAX;     // one byte short
  uint32_t empty_block = UINT32_MAX;     // sent with no data (the server could not read it)
  uint32_t close_in_block = UINT32_MAX;  // the connection closes halfway through it
  uint32_t unasked_block = UINT32_MAX;   // sent first although nobody asked for it
  uint32_t skip_block = UINT32_MAX;      // never sent; the connection then closes
};

class FakeBlockServer {
 public:
  explicit FakeBlockServer(ServerScript script);
  ~FakeBlockServer();
  FakeBlockServer(const FakeBlockServer&) = delete;
  FakeBlockServer& operator=(const FakeBlockServer&) = delete;

  uint16_t tcp_port() const { return tcp_port_; }

  int seed_requests() const { return seed_requests_.load(); }
  int block_requests() const { return block_requests_.load(); }
  int speed_reports() const { return speed_reports_.load(); }
  int block_errors() const { return block_errors_.load(); }
  int blocks_sent() const { return blocks_sent_.load(); }
  // The ranges of the last block request.
  std::vector<std::pair<uint32_t, uint32_t>> ranges() const;
  // param0 (game) and param1 (key) of the last block error and block request.
  std::pair<uint32_t, uint32_t> error_params() const;
  uint32_t request_key() const { return request_key_.load(); }

 private:
  void Accept();
  void Serve(tee_socket_t s);
  void ListenUdp();
  bool SendBlocks(tee_socket_t s, const std::vector<std::pair<uint32_t, uint32_t>>& ranges);

  ServerScript script_;
  tee_socket_t listener_ = TEE_INVALID_SOCKET;
  tee_socket_t udp_ = TEE_INVALID_SOCKET;
  uint16_t tcp_port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_, udp_thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;
  std::pair<uint32_t, uint32_t> error_params_{0, 0};
  std::atomic<int> seed_requests_{0}, block_requests_{0}, speed_reports_{0}, block_errors_{0},
      blocks_sent_{0};
  std::atomic<uint32_t> request_key_{0};
};

// A UDP port p of 127.0.0.1 free with TCP port p + 10 (a node's pair),
// searched from a point derived from the process id; 0 when none is.
uint16_t FreeNodePort();

// Polls `done` every 10 ms until it holds or timeout_ms passes.
bool WaitFor(const std::function<bool()>& done, int timeout_ms = 20000);

}  // namespace net_copy_test
