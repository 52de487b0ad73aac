/*
 * Records what each test node's host is told, answers the target's save-directory query, reads
 * big-endian payload fields, and builds seeded games and tree snapshots. Each node's callback
 * appends to its own static EventLog under that log's mutex, and tests poll the log with Wait or
 * WaitAny. The save directory and the last game number seen are globals behind one lock: set them
 * with SetTargetSaveDir before an order and read them back with LastSaveDirGame. NodePair clears
 * both logs and the save directory, so each pair starts empty.
 */
#include "lan_orders_support.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "settings/config.h"
#include "content/seed_info.h"
#include "peer/host_events.h"

// The share tests' node and game helpers, and the download helpers they
// build on, compiled into the sync tests as they are.
#include "download/download_support.cpp"
#include "download/game_dir_support.cpp"
#include "download/loopback_node_support.cpp"
#include "share/share_test_support.cpp"

namespace lan_orders_test {

namespace {

// Written from the test thread and read from the library's callback thread, so every access to
// these three values takes this lock.
std::mutex g_save_dir_lock;
std::string g_save_dir;
uint32_t g_save_dir_game = 0;

}  // namespace

void EventLog::Add(int command, const unsigned char* data, int length, int key) {
  Event e;
  e.command = command;
  if (data && length > 0) e.data.assign(data, data + length);
  e.key = key;
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back(std::move(e));
}

// Checks the log in insertion order through download_test::WaitFor and copies the first match.
// Events are never removed, so a later Wait for the same command and key returns the same event
// again.
bool EventLog::WaitAny(const std::vector<int>& commands, int key, Event* out, int seconds) {
  return download_test::WaitFor(
      [&] {
        std::lock_guard<std::mutex> guard(lock_);
        for (const Event& e : events_) {
          if (e.key != key) continue;
          if (std::find(commands.begin(), commands.end(), e.command) == commands.end()) continue;
          if (out) *out = e;
          return true;
        }
        return false;
      },
      seconds);
}

bool EventLog::Wait(int command, int key, Event* out, int seconds) {
  return WaitAny({command}, key, out, seconds);
}

size_t EventLog::Count(int command, int key) const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const Event& e) {
    return e.command == command && e.key == key;
  }));
}

std::vector<Event> EventLog::Events() const {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

void EventLog::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  events_.clear();
}

EventLog& OrdererEvents() {
  static EventLog log;
  return log;
}

EventLog& TargetEvents() {
  static EventLog log;
  return log;
}

int OrdererCallback(int command, const unsigned char* data, int length, int key) {
  OrdererEvents().Add(command, data, length, key);
  return 0;
}

int TargetCallback(int command, const unsigned char* data, int length, int key) {
  TargetEvents().Add(command, data, length, key);
  if (command != CMD_GET_GAME_SAVE_DIR) return 0;
  std::lock_guard<std::mutex> guard(g_save_dir_lock);
  // The game number is the first 4 payload bytes, read big-endian. A shorter payload records 0,
  // and the number is stored even when the call then answers -1.
  g_save_dir_game = length >= 4 ? Be32(std::vector<uint8_t>(data, data + 4), 0) : 0;
  // With no directory set, or no room for even the terminator, the host gives no answer.
  if (g_save_dir.empty() || length < 1) return -1;
  // The library's buffer is the host's to write.
  auto* buffer = const_cast<unsigned char*>(data);
  // Writes at most length-1 bytes and then a NUL. For example, length 8 and a 20-character
  // directory leave 7 characters and a 0, which overwrites the game number the payload carried.
  const size_t n = std::min(g_save_dir.size(), static_cast<size_t>(length) - 1);
  std::copy(g_save_dir.begin(), g_save_dir.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  buffer[n] = 0;
  return 0;
}

void SetTargetSaveDir(const std::string& dir) {
  std::lock_guard<std::mutex> guard(g_save_dir_lock);
  g_save_dir = dir;
}

uint32_t LastSaveDirGame() {
  std::lock_guard<std::mutex> guard(g_save_dir_lock);
  return g_save_dir_game;
}

// Returns 0 when fewer than 2 bytes remain at `at`. Be32 and Be64 join two halves the same way, so
// the bytes 00 00 01 02 read as 258.
uint16_t Be16(const std::vector<uint8_t>& data, size_t at) {
  return data.size() < at + 2 ? 0 : static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
}

uint32_t Be32(const std::vector<uint8_t>& data, size_t at) {
  return data.size() < at + 4 ? 0 : static_cast<uint32_t>(Be16(data, at)) << 16 | Be16(data, at + 2);
}

uint64_t Be64(const std::vector<uint8_t>& data, size_t at) {
  return data.size() < at + 8 ? 0 : static_cast<uint64_t>(Be32(data, at)) << 32 | Be32(data, at + 4);
}

NodePair::NodePair()
    : orderer(std::make_unique<ShareNode>(0x2F71, 1, true)),
      target(std::make_unique<ShareNode>(0x2F72, 2)) {
  OrdererEvents().Clear();
  TargetEvents().Clear();
  SetTargetSaveDir("");
  // Both host callbacks are in place before the orderer's share task starts.
  orderer->SetHostValues(1, 0, &OrdererCallback);
  target->SetHostValues(2, 0, &TargetCallback);
  orderer->Share().Start();
}

NodePair::~NodePair() {
  target.reset();
  orderer.reset();
}

SharedGame MakeGame(const std::string& dir, uint32_t number, size_t size, uint8_t salt,
                    uint32_t block_size) {
  std::filesystem::create_directories(dir + "/data");
  std::filesystem::create_directories(dir + "/saves");
  std::vector<uint8_t> bytes(size);
  // This is a xorshift32 generator with shifts 13, 17 and 5. Mixing in the salt gives each salt
  // its own byte stream, and the same salt reproduces the same bytes.
  uint32_t x = 2463534242u ^ salt;
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  download_test::WriteBytes(dir + "/data/big.bin", bytes);
  const std::string text = "small file " + std::to_string(salt) + "\n";
  download_test::WriteBytes(dir + "/data/small.txt", std::vector<uint8_t>(text.begin(), text.end()));
  SharedGame game;
  game.dir = dir;
  game.seed = download_test::GenerateSeed(dir, number, block_size);
  // The seed file's ".mivoro_" name is what GameFiles strips when comparing trees.
  download_test::WriteBytes(dir + "/.mivoro_seed_info", game.seed.bytes);
  game.url = download_test::TaskUrl("Game", game.seed.total, game.seed.game, number);
  return game;
}

std::map<std::string, std::string> TreeSnapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code error;
  // An error during the walk ends it and keeps what was gathered so far. Links are listed with
  // their targets and not followed, and keys are paths relative to `root`.
  if (!std::filesystem::exists(std::filesystem::symlink_status(root, error))) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      const std::vector<uint8_t> bytes = download_test::ReadBytes(it->path().string());
      out[rel] = std::string(bytes.begin(), bytes.end());
    }
  }
  return out;
}

std::map<std::string, std::string> GameFiles(const std::string& root) {
  std::map<std::string, std::string> out = TreeSnapshot(root);
  for (auto it = out.begin(); it != out.end();) {
    // This is a prefix test on the relative path, so it drops only top-level entries that begin
    // with ".mivoro_".
    if (it->first.rfind(".mivoro_", 0) == 0) {
      it = out.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace lan_orders_test
