/*
 * Supports the swarm tests, which start real processes. StartTracker launches the tracker with
 * OS-chosen ports and reads them back from its ready line. WriteRandomFile builds repeatable file
 * trees, and PublishGame seeds one and returns the URL it prints. TreeDifference compares two
 * trees after dropping a node's bitmap and .part files, and NumberAfterLast pulls counters out of
 * process output.
 */
#include "tools/swarm_support.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace fs = std::filesystem;

namespace test_support {

namespace {
constexpr int kTrackerStartMs = 30000;
}  // namespace

std::string MivoroPath() { return std::string(MIVORO_BIN_DIR) + "/mivoro"; }
std::string TrackerPath() { return std::string(MIVORO_BIN_DIR) + "/mivoro-tracker"; }

TrackerProcess StartTracker(const std::string& seed_dir, int keepalive_s) {
  TrackerProcess t;
  // Port 0 lets the system choose both ports, and the ready line then reports the ones it took.
  t.process = std::make_unique<ChildProcess>(std::vector<std::string>{
      TrackerPath(), "--bind", "127.0.0.1", "--port", "0", "--http-port", "0", "--seed-dir",
      seed_dir, "--keepalive", std::to_string(keepalive_s)});
  const std::string ready = t.process->WaitForLine("ready udp/tcp=127.0.0.1:", kTrackerStartMs);
  const size_t at = ready.find("udp/tcp=");
  // A ready line without "udp/tcp=", or one where sscanf cannot fill both ports, zeroes both;
  // callers treat a port of 0 as a tracker that did not start.
  if (at == std::string::npos ||
      std::sscanf(ready.c_str() + at, "udp/tcp=127.0.0.1:%hu http=127.0.0.1:%hu", &t.port,
                  &t.http_port) != 2) {
    t.port = t.http_port = 0;
  }
  return t;
}

void WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // xorshift64: fast enough for tens of MiB, and no block repeats another.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (uint64_t{seed} << 32 | seed);
  std::vector<char> chunk(1 << 16);
  for (uint64_t done = 0; done < size;) {
    // Chunks are 65536 bytes, a multiple of 8, so the byte stream runs on without a break across
    // chunks. For 24 MiB + 1021 the last chunk is 1021 bytes, and its final step fills only bytes
    // 1016 to 1020.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    for (size_t i = 0; i < n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      for (size_t k = 0; k < 8 && i + k < n; ++k) chunk[i + k] = static_cast<char>(x >> (8 * k));
    }
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

std::string PublishGame(const std::string& dir, uint32_t game, uint32_t block_size,
                        const std::string& seed_dir, std::string* output) {
  // Library lines are discarded, and stderr joins stdout so that both the URL and any error reach
  // r.out.
  const ProcessResult r = RunCapture(
      Quote(MivoroPath()) + " --log /dev/null seed " + Quote(dir) + " --game " +
      std::to_string(game) + " --block-size " + std::to_string(block_size) + " --publish " +
      Quote(seed_dir) + " 2>&1");
  if (output) *output = r.out;
  const size_t at = r.out.rfind("MVR://");
  if (r.status != 0 || at == std::string::npos) return "";
  return r.out.substr(at, r.out.find('\n', at) - at);
}

namespace {

// Relative name -> "d" for a directory, else the file's bytes.
std::map<std::string, std::string> TreeOf(const std::string& root) {
  // Each value starts with "d" or "f", so an empty file never compares equal to a directory. Any
  // iteration error ends the walk quietly, and a missing root gives an empty map.
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = fs::relative(it->path(), root).string();
    const std::string leaf = it->path().filename().string();
    // Only names longer than ".part" itself are skipped, so a file named exactly ".part" is still
    // compared.
    if (leaf == ".mivoro_bitmap_info" || (leaf.size() > 5 && leaf.ends_with(".part"))) continue;
    if (it->is_directory()) {
      tree[name] = "d";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      tree[name] = "f" + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

}  // namespace

std::string TreeDifference(const std::string& a, const std::string& b) {
  const auto ta = TreeOf(a);
  const auto tb = TreeOf(b);
  std::string diff;
  for (const auto& [name, content] : ta) {
    auto it = tb.find(name);
    if (it == tb.end()) {
      diff += "only in " + a + ": " + name + "\n";
    } else if (it->second != content) {
      // The 1 subtracted removes the "f" prefix, so the counts are file sizes.
      diff += "differs: " + name + " (" + std::to_string(content.size() - 1) + " and " +
              std::to_string(it->second.size() - 1) + " bytes)\n";
    }
  }
  // Names that both trees share were handled in the first pass, so this one reports only what b
  // has in addition.
  for (const auto& [name, content] : tb) {
    if (!ta.count(name)) diff += "only in " + b + ": " + name + "\n";
  }
  return diff;
}

std::vector<std::string> MivoroCommand(const std::string& log,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> argv{MivoroPath(), "--log", log};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

int64_t NumberAfterLast(const std::string& text, const std::string& key) {
  const size_t at = text.rfind(key);
  if (at == std::string::npos) return -1;
  size_t i = at + key.size();
  // Only the last occurrence counts. If a non-digit follows it, the result is -1 even when an
  // earlier occurrence was followed by a number; "held 10 … held 25" gives 25.
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
  int64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

}  // namespace test_support
