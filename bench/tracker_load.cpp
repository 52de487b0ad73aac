// Load generator for mivoro-tracker: N simulated nodes on this machine, each
// with an address of its own in 127.0.0.0/8, register, keep alive at the
// tracker's interval, join a few of G games, report speeds and send their
// finished-game lists, as nodes of a site do. It measures what a tracker
// operator needs to size one: answered requests per second, answer latency
// (median, 99th percentile), answers lost, and the tracker's CPU and memory
// (given its process id).
//
//   tracker_load --tracker 127.0.0.1:PORT [--tracker-pid PID] [--nodes N]
//                [--games G] [--joins J] [--finished F] [--reg-rate R]
//                [--duration S] [--saturate] [--window W] [--join-rate R]
//                [--malformed PCT] [--first-address A.B.C.D]
//
// Phases: registration (R per second, retried after 2 s), then --duration
// seconds of steady load (every node: one keep-alive per interval, one join
// per 30 s cycling over its J games, one speed report and one finished-game
// list of F games per 30 s; --join-rate R offers R joins a second instead),
// or with --saturate joins as fast as the tracker answers them (at most W
// unanswered). --malformed PCT adds that
// share of bad datagrams (truncated, lying lengths, unknown types, joins
// from addresses that never registered), counted apart.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "base/game_id.h"
#include "protocol/guid.h"
#include "protocol/packet_catalogue.h"
#include "protocol/peer_base.h"
#include "protocol/storage_packets.h"
#include "protocol/tracker_packets.h"
#include "tracker_load_socket.h"

namespace trackerload {
namespace {

constexpr uint16_t kClientType = 4;
constexpr uint64_t kRetryUs = 2'000'000;     // an unanswered request counts as lost after this
constexpr uint64_t kCycleUs = 30'000'000;    // joins, speed reports, finished lists
constexpr size_t kReceiveBatch = 1024;

struct Options {
  uint32_t tracker_ip = 0x7F000001;
  uint16_t tracker_port = 0;
  int tracker_pid = 0;
  uint32_t nodes = 10000;
  uint32_t games = 1000;
  uint32_t joins = 3;
  uint32_t finished = 2;
  uint32_t reg_rate = 20000;
  uint32_t duration = 30;
  bool saturate = false;
  uint32_t window = 512;
  uint32_t join_rate = 0;  // joins per second offered; 0: one per node per 30 s
  double malformed = 0;
  uint32_t first_address = 0x7F100001;  // 127.16.0.1
};

// Send times and kernel arrival times are on the real-time clock.
uint64_t WallUs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint64_t NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

CGameId GameNumberToId(uint32_t game) {
  uint8_t bytes[CGameId::kSize] = {};
  bytes[0] = 0x6D;  // never zero: a zero game id is refused
  std::memcpy(bytes + 1, &game, sizeof(game));
  return CGameId(bytes);
}

struct Node {
  uint32_t ip = 0;
  bool registered = false;
  CPeerBase record;
  uint64_t pending_since = 0;  // send time of the one unanswered request, 0 none
  uint64_t pending_wall_us = 0;  // the same on the real-time clock
  uint16_t pending_type = 0;
  uint32_t next_game = 0;      // which of its games the next join names
};

struct Counters {
  uint64_t sent = 0;
  uint64_t answered = 0;
  uint64_t lost = 0;
  std::vector<uint32_t> latency_us;
};

struct ProcessSample {
  double cpu_s = 0;
  long rss_kib = 0;
};

bool SampleProcess(int pid, ProcessSample* out) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  out->cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) out->rss_kib = std::atol(line.c_str() + 6);
  }
  return true;
}

class Generator {
 public:
  explicit Generator(const Options& options) : opt_(options) {}

  int Run();

 private:
  bool Encode(CPacketBase& packet, uint32_t from) {
    Datagram d;
    d.from = from;
    d.to = opt_.tracker_ip;
    d.to_port = opt_.tracker_port;
    d.bytes.resize(packet.GetLength());
    const int n = packet.Encode(d.bytes.data(), d.bytes.size());
    if (n < 0) return false;
    d.bytes.resize(static_cast<size_t>(n));
    out_.push_back(std::move(d));
    return true;
  }
  void Flush() {
    sent_upto_ = socket_.Send(out_, sent_upto_);
    if (sent_upto_ == out_.size()) {
      out_.clear();
      sent_upto_ = 0;
    }
  }
  void SendRegister(Node& node, uint64_t now);
  void SendJoin(Node& node, uint64_t now);
  void SendKeepAlive(const Node& node);
  void SendSpeed(const Node& node);
  void SendFinished(const Node& node);
  void SendMalformed(uint64_t serial);
  void Drain(int wait_ms);
  void OnAnswer(const Received& r, uint64_t now);
  void ExpirePending(uint64_t now);
  Node* NodeAt(uint32_t ip) {
    if (ip < opt_.first_address || ip - opt_.first_address >= nodes_.size()) return nullptr;
    return &nodes_[ip - opt_.first_address];
  }
  void Report(const char* phase, double seconds, const ProcessSample& before,
              const ProcessSample& after);

  Options opt_;
  MultiSourceSocket socket_;
  std::vector<Node> nodes_;
  std::vector<Datagram> out_;
  size_t sent_upto_ = 0;
  std::vector<Received> in_;
  uint16_t keepalive_s_ = 30;
  uint32_t registered_ = 0;
  uint64_t in_flight_ = 0;
  uint64_t malformed_sent_ = 0;
  uint64_t stray_ = 0;  // answers to no pending request (late or unexpected)
  Counters reg_, join_;
  uint64_t fire_and_forget_ = 0;  // keep-alives, speed reports, finished lists
};

void Generator::SendRegister(Node& node, uint64_t now) {
  CRegPacket reg(kClientType, CGameId(), node.ip, socket_.Port(), socket_.Port());
  if (!Encode(reg, node.ip)) return;
  if (node.pending_since == 0) ++in_flight_;
  node.pending_since = now;
  node.pending_wall_us = WallUs();
  node.pending_type = TEE_PEER_REG_REQ;
  ++reg_.sent;
}

void Generator::SendJoin(Node& node, uint64_t now) {
  static const uint16_t kTypes[] = {TEE_PEER_JOIN_REQ, TEE_PEER_JOIN_LEFT_REQ,
                                    TEE_PEER_JOIN_RIGHT_REQ};
  const uint32_t index = static_cast<uint32_t>(&node - nodes_.data());
  const uint32_t game = (index * 7919u + node.next_game * 104729u) % opt_.games;
  CPeerJoinGamePacket join(kTypes[node.next_game % 3], TEE_CODE_CLIENT, node.record,
                           GameNumberToId(game));
  node.next_game = (node.next_game + 1) % std::max(opt_.joins, 1u);
  if (!Encode(join, node.ip)) return;
  if (node.pending_since == 0) ++in_flight_;
  node.pending_since = now;
  node.pending_wall_us = WallUs();
  node.pending_type = TEE_PEER_JOIN_REQ;
  ++join_.sent;
}

void Generator::SendKeepAlive(const Node& node) {
  CPeerKeepAlivePacket alive(kClientType, node.record);
  if (Encode(alive, node.ip)) ++fire_and_forget_;
}

void Generator::SendSpeed(const Node& node) {
  const uint32_t index = static_cast<uint32_t>(&node - nodes_.data());
  CPeerSpeedPacket speed(TEE_PEER_REPORT_SEEPD, 1, node.record, GameNumberToId(index % opt_.games));
  if (Encode(speed, node.ip)) ++fire_and_forget_;
}

void Generator::SendFinished(const Node& node) {
  if (opt_.finished == 0) return;
  const uint32_t index = static_cast<uint32_t>(&node - nodes_.data());
  CSeedListPacket list(opt_.finished, STORAGE_NETBAR_FINISHEDGAME_LIST);
  for (uint32_t k = 0; k < opt_.finished; ++k) {
    const uint32_t game = (index + k * 131u) % opt_.games;
    if (list.AddEntry(game + 1, GameNumberToId(game)) != 0) return;  // a repeat: skip this list
  }
  list.SetSenderAddress(node.ip, socket_.Port(), socket_.Port());
  if (Encode(list, node.ip)) ++fire_and_forget_;
}

// Four kinds in turn, each from a real node's address except the last.
void Generator::SendMalformed(uint64_t serial) {
  Node& node = nodes_[serial % nodes_.size()];
  CPeerJoinGamePacket join(TEE_PEER_JOIN_REQ, TEE_CODE_CLIENT, node.record, GameNumberToId(1));
  if (!Encode(join, node.ip)) return;
  std::vector<uint8_t>& bytes = out_.back().bytes;
  switch (serial % 4) {
    case 0:  // cut short
      bytes.resize(60);
      break;
    case 1:  // the header claims more than was sent (length: bytes 20..23)
      bytes[21] = 0x01;
      break;
    case 2:  // a type nobody knows (type: bytes 26..27)
      bytes[26] = 0x7F;
      bytes[27] = 0xFE;
      break;
    default:  // a well-formed join from an address that never registered
      out_.back().from = 0x7F1F0000u | static_cast<uint32_t>(serial & 0xFFFF);
      break;
  }
  ++malformed_sent_;
}

void Generator::OnAnswer(const Received& r, uint64_t now) {
  Node* node = NodeAt(r.node_ip);
  const uint16_t type = CPacketBase::PeekType(r.data, r.length);
  if (node == nullptr || node->pending_since == 0) {
    ++stray_;
    return;
  }
  Counters* counters = nullptr;
  if (type == TEE_PEER_REG_ACK && node->pending_type == TEE_PEER_REG_REQ) {
    CRegAckPacket ack;
    if (ack.Decode(r.data, r.length) != 0) {
      ++stray_;
      return;
    }
    if (!node->registered) {
      node->registered = true;
      ++registered_;
    }
    keepalive_s_ = std::max<uint16_t>(ack.GetMajorVersion(), 1);
    node->record = CPeerBase(ack.GetId(), socket_.Port(), ack.GetPublicUdpPort(), socket_.Port(),
                             socket_.Port());
    counters = &reg_;
  } else if (type == TEE_PEER_JOIN_ACK && node->pending_type == TEE_PEER_JOIN_REQ) {
    counters = &join_;
  } else {
    ++stray_;
    return;
  }
  counters->answered++;
  // From the send to the kernel taking the answer in, when it says.
  const uint64_t took = r.arrival_us > node->pending_wall_us ? r.arrival_us - node->pending_wall_us
                                                             : now - node->pending_since;
  counters->latency_us.push_back(static_cast<uint32_t>(std::min<uint64_t>(took, UINT32_MAX)));
  node->pending_since = 0;
  --in_flight_;
}

void Generator::Drain(int wait_ms) {
  const size_t n = socket_.Receive(&in_, kReceiveBatch, wait_ms);
  const uint64_t now = NowUs();
  for (size_t i = 0; i < n; ++i) OnAnswer(in_[i], now);
}

void Generator::ExpirePending(uint64_t now) {
  for (Node& node : nodes_) {
    if (node.pending_since == 0 || now - node.pending_since < kRetryUs) continue;
    (node.pending_type == TEE_PEER_REG_REQ ? reg_ : join_).lost++;
    node.pending_since = 0;
    --in_flight_;
  }
}

double Percentile(std::vector<uint32_t>* v, double p) {
  if (v->empty()) return 0;
  const size_t k = std::min(v->size() - 1, static_cast<size_t>(p * static_cast<double>(v->size())));
  std::nth_element(v->begin(), v->begin() + static_cast<long>(k), v->end());
  return (*v)[k] / 1000.0;
}

void Generator::Report(const char* phase, double seconds, const ProcessSample& before,
                       const ProcessSample& after) {
  std::printf("%s: %.1f s, %u of %u nodes registered\n", phase, seconds, registered_,
              static_cast<unsigned>(nodes_.size()));
  for (auto [name, c] : {std::pair<const char*, Counters*>{"registrations", &reg_},
                         std::pair<const char*, Counters*>{"joins", &join_}}) {
    if (c->sent == 0) continue;
    const double median = Percentile(&c->latency_us, 0.5);
    const double p99 = Percentile(&c->latency_us, 0.99);
    std::printf("  %-13s sent %8llu  answered %8llu (%.0f/s)  lost %llu  latency median %.2f ms, "
                "99th %.2f ms\n",
                name, static_cast<unsigned long long>(c->sent),
                static_cast<unsigned long long>(c->answered),
                static_cast<double>(c->answered) / seconds, static_cast<unsigned long long>(c->lost),
                median, p99);
  }
  std::printf("  keep-alives, speed reports, finished lists sent: %llu (%.0f/s); malformed sent: %llu; "
              "stray answers: %llu\n",
              static_cast<unsigned long long>(fire_and_forget_),
              static_cast<double>(fire_and_forget_) / seconds,
              static_cast<unsigned long long>(malformed_sent_),
              static_cast<unsigned long long>(stray_));
  if (after.rss_kib > 0) {
    const double cpu = after.cpu_s - before.cpu_s;
    std::printf("  tracker: CPU %.2f s (%.0f%% of one core), RSS %ld KiB (%.0f bytes per node)\n",
                cpu, 100.0 * cpu / seconds, after.rss_kib,
                1024.0 * static_cast<double>(after.rss_kib) / static_cast<double>(nodes_.size()));
  }
  std::fflush(stdout);
}

int Generator::Run() {
  std::string error;
  if (!socket_.Open(0, 64 << 20, &error)) {
    std::fprintf(stderr, "tracker_load: %s\n", error.c_str());
    return 1;
  }
  nodes_.resize(opt_.nodes);
  for (uint32_t i = 0; i < opt_.nodes; ++i) nodes_[i].ip = opt_.first_address + i;

  ProcessSample start{}, mid{}, end{};
  SampleProcess(opt_.tracker_pid, &start);

  // Registration at reg_rate per second; every node is asked again after
  // kRetryUs without an answer.
  const uint64_t reg_start = NowUs();
  uint32_t next = 0;
  uint64_t last_expire = reg_start;
  while (registered_ < opt_.nodes) {
    const uint64_t now = NowUs();
    const uint64_t due = std::min<uint64_t>(
        opt_.nodes, (now - reg_start) * opt_.reg_rate / 1'000'000 + 1);
    while (next < due) SendRegister(nodes_[next++], now);
    if (now - last_expire > 500'000) {
      ExpirePending(now);
      last_expire = now;
      if (next >= opt_.nodes) {
        for (Node& node : nodes_) {
          if (!node.registered && node.pending_since == 0) SendRegister(node, now);
        }
      }
    }
    Flush();
    Drain(1);
    if (now - reg_start > 600'000'000) break;  // ten minutes: report what registered
  }
  // Every node says it is alive once before the measured phase.
  for (Node& node : nodes_) {
    if (node.registered) SendKeepAlive(node);
    if (out_.size() >= 4096) {
      Flush();
      Drain(0);
    }
  }
  while (!out_.empty()) {
    Flush();
    Drain(1);
  }
  const double reg_seconds = static_cast<double>(NowUs() - reg_start) / 1e6;
  SampleProcess(opt_.tracker_pid, &mid);
  Report("registration", reg_seconds, start, mid);

  reg_ = Counters{};
  fire_and_forget_ = 0;
  stray_ = 0;
  const uint64_t t0 = NowUs();
  const uint64_t keepalive_us = uint64_t{keepalive_s_} * 1'000'000;
  const uint64_t n = nodes_.size();
  uint64_t alive_done = 0, join_done = 0, report_done = 0, malformed_done = 0;
  uint64_t saturate_cursor = 0;
  last_expire = t0;
  for (;;) {
    const uint64_t now = NowUs();
    const uint64_t elapsed = now - t0;
    if (elapsed >= uint64_t{opt_.duration} * 1'000'000) break;
    // Each kind walks the nodes at its own period, spread evenly.
    const uint64_t alive_due = elapsed * n / keepalive_us;
    for (; alive_done < alive_due; ++alive_done) SendKeepAlive(nodes_[alive_done % n]);
    const uint64_t report_due = elapsed * n / kCycleUs;
    for (; report_done < report_due; ++report_done) {
      SendSpeed(nodes_[report_done % n]);
      SendFinished(nodes_[report_done % n]);
    }
    uint64_t good_sent = 0;
    if (opt_.saturate) {
      while (in_flight_ < opt_.window) {
        Node& node = nodes_[saturate_cursor++ % n];
        if (node.registered && node.pending_since == 0) SendJoin(node, now);
        ++good_sent;
        if (good_sent > opt_.window) break;
      }
    } else {
      const uint64_t join_due =
          opt_.join_rate ? elapsed * opt_.join_rate / 1'000'000 : elapsed * n / kCycleUs;
      for (; join_done < join_due; ++join_done) {
        Node& node = nodes_[join_done % n];
        if (node.registered && node.pending_since == 0) SendJoin(node, now);
      }
    }
    if (opt_.malformed > 0) {
      const uint64_t good = reg_.sent + join_.sent + fire_and_forget_;
      const auto malformed_due = static_cast<uint64_t>(static_cast<double>(good) * opt_.malformed / 100.0);
      for (; malformed_done < malformed_due; ++malformed_done) SendMalformed(malformed_done);
    }
    if (now - last_expire > 250'000) {
      ExpirePending(now);
      last_expire = now;
    }
    Flush();
    Drain(out_.empty() ? 1 : 0);
  }
  // The answers still on their way, then what never came is lost.
  const uint64_t stop = NowUs();
  while (in_flight_ > 0 && NowUs() - stop < kRetryUs) Drain(10);
  ExpirePending(NowUs() + kRetryUs);
  SampleProcess(opt_.tracker_pid, &end);
  Report(opt_.saturate ? "saturation" : "steady load", static_cast<double>(stop - t0) / 1e6, mid, end);
  return 0;
}

bool ParseAddress(const std::string& text, uint32_t* ip) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 ||
      b > 255 || c > 255 || d > 255) {
    return false;
  }
  *ip = (a << 24) | (b << 16) | (c << 8) | d;
  return true;
}

int Usage(const char* why) {
  std::fprintf(stderr, "tracker_load: %s\n", why);
  std::fprintf(stderr,
               "usage: tracker_load --tracker 127.0.0.1:PORT [--tracker-pid PID] [--nodes N] "
               "[--games G]\n  [--joins J] [--finished F] [--reg-rate R] [--duration S] "
               "[--saturate] [--window W]\n  [--join-rate R] [--malformed PCT] [--first-address A.B.C.D]\n");
  return 2;
}

int Main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](uint64_t max) -> long long {
      if (i + 1 >= argc) return -1;
      char* end = nullptr;
      const long long v = std::strtoll(argv[++i], &end, 10);
      return (*end != '\0' || v < 0 || static_cast<uint64_t>(v) > max) ? -1 : v;
    };
    long long v = 0;
    if (arg == "--tracker" && i + 1 < argc) {
      const std::string text = argv[++i];
      const size_t colon = text.rfind(':');
      if (colon == std::string::npos || !ParseAddress(text.substr(0, colon), &opt.tracker_ip)) {
        return Usage("--tracker: expected A.B.C.D:PORT");
      }
      opt.tracker_port = static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
      if ((opt.tracker_ip >> 24) != 127) return Usage("--tracker: only 127.0.0.0/8 is allowed");
    } else if (arg == "--tracker-pid" && (v = value(1u << 22)) >= 0) {
      opt.tracker_pid = static_cast<int>(v);
    } else if (arg == "--nodes" && (v = value(1'000'000)) > 0) {
      opt.nodes = static_cast<uint32_t>(v);
    } else if (arg == "--games" && (v = value(1'000'000)) > 0) {
      opt.games = static_cast<uint32_t>(v);
    } else if (arg == "--joins" && (v = value(100)) > 0) {
      opt.joins = static_cast<uint32_t>(v);
    } else if (arg == "--finished" && (v = value(1000)) >= 0) {
      opt.finished = static_cast<uint32_t>(v);
    } else if (arg == "--reg-rate" && (v = value(10'000'000)) > 0) {
      opt.reg_rate = static_cast<uint32_t>(v);
    } else if (arg == "--duration" && (v = value(86400)) > 0) {
      opt.duration = static_cast<uint32_t>(v);
    } else if (arg == "--join-rate" && (v = value(10'000'000)) > 0) {
      opt.join_rate = static_cast<uint32_t>(v);
    } else if (arg == "--window" && (v = value(1'000'000)) > 0) {
      opt.window = static_cast<uint32_t>(v);
    } else if (arg == "--malformed" && (v = value(100)) >= 0) {
      opt.malformed = static_cast<double>(v);
    } else if (arg == "--saturate") {
      opt.saturate = true;
    } else if (arg == "--first-address" && i + 1 < argc) {
      if (!ParseAddress(argv[++i], &opt.first_address) || (opt.first_address >> 24) != 127) {
        return Usage("--first-address: expected an address in 127.0.0.0/8");
      }
    } else {
      return Usage(("bad or unknown argument " + arg).c_str());
    }
  }
  if (opt.tracker_port == 0) return Usage("--tracker is required");
  if (((opt.first_address + opt.nodes - 1) >> 24) != 127) {
    return Usage("--first-address: the nodes' addresses leave 127.0.0.0/8");
  }
  return Generator(opt).Run();
}

}  // namespace
}  // namespace trackerload

int main(int argc, char** argv) { return trackerload::Main(argc, argv); }
