// Helpers of the LAN order tests: two real nodes on 127.0.0.1 (an orderer
// that shares games and a target), the host events each node's host
// received, games of a chosen size and snapshots of directory trees.
//
// The nodes' share-test helpers are built in from the share tests' sources
// (lan_orders_support.cpp), so every directory uses one copy of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "share/share_test_support.h"

namespace lan_orders_test {

using download_test::TempDir;
using share_test::SharedGame;
using share_test::ShareNode;

// One host event as the callback saw it.
struct Event {
  int command = 0;
  std::vector<uint8_t> data;
  int key = 0;
};

// The events one host received, from whichever library thread raised them.
class EventLog {
 public:
  void Add(int command, const unsigned char* data, int length, int key);
  // The first event of `command` with `key`, waiting up to `seconds`.
  bool Wait(int command, int key, Event* out, int seconds = 60);
  // The first event with `key` of any of `commands`, waiting up to `seconds`.
  bool WaitAny(const std::vector<int>& commands, int key, Event* out, int seconds = 60);
  size_t Count(int command, int key) const;
  std::vector<Event> Events() const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::vector<Event> events_;
};

EventLog& OrdererEvents();
EventLog& TargetEvents();
// The callbacks of the two hosts. The target's answers CMD_GET_GAME_SAVE_DIR
// with the directory set below, or -1 while it is empty.
int OrdererCallback(int command, const unsigned char* data, int length, int key);
int TargetCallback(int command, const unsigned char* data, int length, int key);
void SetTargetSaveDir(const std::string& dir);
// The game number the target's host last saw in CMD_GET_GAME_SAVE_DIR.
uint32_t LastSaveDirGame();

// Big-endian numbers of an event's payload.
uint16_t Be16(const std::vector<uint8_t>& data, size_t at);
uint32_t Be32(const std::vector<uint8_t>& data, size_t at);
uint64_t Be64(const std::vector<uint8_t>& data, size_t at);

// An orderer (running the client-peer task, sharing games, its share task
// started) and a target, each with its host callback, on 127.0.0.1. The
// target trusts 127.0.0.1, the default.
class NodePair {
 public:
  NodePair();
  ~NodePair();
  bool ok() const { return orderer->ok() && target->ok(); }
  // The target's TCP port, where orders go.
  uint16_t TargetPort() const { return target->GetPrivateTcpPort(); }
  std::unique_ptr<ShareNode> orderer;
  std::unique_ptr<ShareNode> target;
};

// A game under `dir`: "data/big.bin" of `size` pseudo-random bytes (seeded
// by `salt`), "data/small.txt" and an empty directory "saves", with its seed
// file (`block_size`-byte blocks) and URL.
SharedGame MakeGame(const std::string& dir, uint32_t number, size_t size, uint8_t salt,
                    uint32_t block_size = 65536);

// Every entry below `root`: files with their bytes, directories as "<dir>",
// links as "-> target". Empty for a missing root.
std::map<std::string, std::string> TreeSnapshot(const std::string& root);
// TreeSnapshot without the game directory's own state files.
std::map<std::string, std::string> GameFiles(const std::string& root);

}  // namespace lan_orders_test
