// Feeds arbitrary datagrams to the tracker's packet handler as its server
// would, without sockets. The input is a run of records: one control byte
// (bits 0-1: which of four fake sources sent it, on two addresses; bit 2:
// over TCP; bits 3-7: how many 5-second steps the clock advances first),
// a big-endian u16 length, then that many bytes (fewer at the end of the
// input) handed to the handler as one datagram or TCP frame. Expiry runs
// after every record. Every answer must be one whole packet whose header
// length is its size. At the end the status JSON is built from the state the
// input produced.
//
// The whole input is also given, as text, to the seed-name check (a name that
// passes maps to itself again), to the configuration-file reader and, split
// at zero bytes, to the command-line parser ("--config" is dropped: it would
// read a file named by the input).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "seed_name.h"
#include "status_json.h"
#include "tracker_handler.h"
#include "tracker_options.h"
#include "tracker_state.h"

namespace {

using namespace tracker;

constexpr Endpoint kSources[4] = {
    {0x0A000001, 7000}, {0x0A000001, 7001}, {0x0A000002, 7000}, {0xC0A80005, 40000}};

uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void FeedPackets(const uint8_t* data, size_t size) {
  TrackerConfig config;
  config.joinLimit = 8;
  TrackerState state(config);
  TrackerHandler handler(state);
  uint64_t now = 1000;
  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t control = data[at];
    size_t len = (size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    now += static_cast<uint64_t>(control >> 3) * 5000;
    std::vector<Outgoing> out;
    handler.HandlePacket(data + at, len, kSources[control & 3], (control & 4) != 0, now, &out);
    at += len;
    for (const Outgoing& o : out) {
      if (o.bytes.size() < 48 || LoadBe32(o.bytes.data() + 20) != o.bytes.size()) __builtin_trap();
      if (!o.toSender && state.FindNode(o.to) == nullptr) __builtin_trap();
    }
    state.Expire(now);
  }
  SeedCounters counters;
  const std::string json = StatusJson(state, counters, now);
  if (json.empty() || json.front() != '{') __builtin_trap();
}

void CheckSeedName(const std::string& text) {
  std::string name;
  if (!SeedFileName(text, &name)) return;
  std::string again;
  if (!SeedFileName(name, &again) || again != name) __builtin_trap();
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-')) __builtin_trap();
  }
}

void ParseOptions(const std::string& text) {
  TrackerOptions fromFile;
  std::string error;
  (void)ApplyTrackerConfigText(text, &fromFile, &error);

  std::vector<std::string> args{"mivoro-tracker"};
  size_t start = 0;
  while (start <= text.size() && args.size() < 64) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    std::string arg = text.substr(start, end - start);
    if (arg.rfind("--config", 0) != 0) args.push_back(std::move(arg));
    start = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  TrackerOptions options;
  (void)ParseTrackerOptions(static_cast<int>(argv.size()), argv.data(), &options, &error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FeedPackets(data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckSeedName(text);
  (void)JsonEscape(text);
  ParseOptions(text);
  return 0;
}
