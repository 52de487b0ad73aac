/*
 * Shared helpers for the download tests: temporary directories that delete themselves, a small
 * generated game with its seed, task URLs, game ids filled with one byte, a directory check and a
 * wait with a timeout. A global test environment calls tee_task_lib_deinit once after the last
 * test, so task threads that tests stopped are joined before the program ends.
 */
#include "download_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "content/seed_info.h"
#include "runtime/tee_task.h"
#include "support/wait_for.h"

namespace download_test {

namespace {

// Joins the task threads the tests stopped before the program ends: a
// halted task's thread may still be on its way out when the last test
// returns, and what it holds would be reported as leaked.
class TaskThreadsJoined : public ::testing::Environment {
 public:
  void TearDown() override { tee_task_lib_deinit(); }
};

// The bool exists only so the registration runs during static initialization. GoogleTest then owns
// the environment object.
const bool kTaskThreadsJoined =
    (::testing::AddGlobalTestEnvironment(new TaskThreadsJoined), true);

}  // namespace

TempDir::TempDir() {
  char pattern[] = "/tmp/mivoro-download-XXXXXX";
  // mkdtemp replaces the XXXXXX in place. If it fails, the path is empty and the destructor
  // removes nothing.
  const char* made = mkdtemp(pattern);
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

GeneratedSeed MakeSeed(const std::string& dir, uint32_t game_number) {
  std::filesystem::create_directories(dir + "/data");
  for (int i = 0; i < 3; ++i) {
    std::ofstream out(dir + "/data/file" + std::to_string(i) + ".pak", std::ios::binary);
    // The three files are 5000, 8000 and 11000 bytes. With blocks of 4096, their tails of 904,
    // 3904 and 2808 bytes give 1, 2 and 3 blocks under the seed tests' third-of-a-block rule.
    std::string bytes(5000 + i * 3000, static_cast<char>('a' + i));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  GeneratedSeed result;
  CSeedInfo seed;
  // On any failure the result is returned partly filled, with its bytes possibly empty, so callers
  // must check it.
  if (seed.GenerateFromDir(dir, 4096, "run.exe", "", "Demo") != 0) return result;
  seed.SetGameNumber(game_number);
  if (seed.GenSeed(&result.bytes, true) != 0) return result;
  // The game id is built from the seed's digest.
  if (const uint8_t* hash = seed.GetSeedHash()) result.game = CGameId(hash);
  result.blocks = seed.GetBlockCount();
  return result;
}

std::string TaskUrl(const std::string& name, uint64_t length, const CGameId& game,
                    uint32_t number) {
  return "MVR://" + name + "&" + std::to_string(length) + "&" + game.ToString() + "=" +
         std::to_string(number);
}

CGameId FilledGameId(uint8_t fill) {
  uint8_t bytes[CGameId::kSize];
  for (uint8_t& b : bytes) b = fill;
  return CGameId(bytes);
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a directory also counts.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WaitFor(const std::function<bool()>& condition, int seconds) {
  return test_support::WaitFor(condition, std::chrono::seconds(seconds));
}

}  // namespace download_test
