/*
 * Parses the tracker's options into a TrackerOptions, both from a "key = value" configuration text
 * and from the command line. ParseTrackerOptions makes two passes over argv. The first applies
 * every --config file through ApplyTrackerConfigText. The second applies each command-line option,
 * so values given there override the files' values. Both paths end in ApplyTrackerOption, which
 * checks one key and value and writes one field. On failure it fills *error and returns -1, and
 * that field keeps its old value, while fields set by earlier options keep their new ones.
 */
#include "tracker_options.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "base/inet_addr.h"

namespace tracker {
namespace {

// Accepts 1 to 10 decimal digits and nothing else, with no sign, spaces or empty text. Ten digits
// reach at most 9,999,999,999, so v cannot overflow uint64_t. For example, "007" gives 7, while
// "70000" with max 65535 is refused.
bool ParseNumber(const std::string& text, uint64_t min, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// Carriage returns are stripped as well, so lines of a file with CRLF endings parse like the
// others. Text that is all blanks gives "".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Options that take no value.
bool IsFlag(const std::string& key) { return key == "verbose" || key == "help"; }

}  // namespace

const char* TrackerUsage() {
  return "usage: mivoro-tracker [options]\n"
         "  --config FILE          read \"key = value\" options from FILE first\n"
         "  --bind IP              address of the tracker's UDP and TCP port (0.0.0.0)\n"
         "  --port N               tracker port, UDP and TCP; 0 picks a free one (7000)\n"
         "  --http-bind IP         address of the name server (same as --bind)\n"
         "  --http-port N          name server port; 0 picks a free one (8080)\n"
         "  --seed-dir DIR         directory of seed files \"<game>-<40 HEX>\" (seeds)\n"
         "  --keepalive SECONDS    keep-alive interval asked of nodes; silent nodes\n"
         "                         expire after three intervals (30)\n"
         "  --store redis://HOST:PORT   keep the swarm in that Redis server, shared\n"
         "                         with the other trackers using it (memory: this\n"
         "                         process only, the default)\n"
         "  --isp N, --city N, --postcode N   identity fields given to nodes (0)\n"
         "  --join-limit N         peers in one join answer, 1..1000 (20)\n"
         "  --bc-client-types LIST client types registered as BC members (instance 3),\n"
         "                         comma-separated, or \"none\" (5)\n"
         "  --max-nodes N          nodes kept in total (20000)\n"
         "  --max-nodes-per-address N  nodes kept behind one public address (512)\n"
         "  --max-finished-games N games kept from one node's finished-game list (1024)\n"
         "  --max-games N          games kept in total (100000)\n"
         "  --max-holdings N       finished-game entries of all nodes together (1000000)\n"
         "  --answers-per-address N  registrations and joins answered over UDP to one\n"
         "                         source address in one second (200)\n"
         "  --status-allow LIST    addresses or ranges IP/BITS that may read /status,\n"
         "                         comma-separated (127.0.0.0/8)\n"
         "  --udp-receive-buffer BYTES  UDP receive buffer asked of the system; it\n"
         "                         may grant less (Linux: net.core.rmem_max),\n"
         "                         which the start says (8388608)\n"
         "  --verbose              print every packet received and every expiry\n"
         "  --help                 this text\n";
}

// Keys are tried in turn, and one matching none reaches the "unknown option" error at the end.
// Both lambdas share n and *error. For example, key "port" with value "70000" gives "--port:
// expected a number from 0 to 65535, got \"70000\"".
int ApplyTrackerOption(const std::string& key, const std::string& value, TrackerOptions* o,
                       std::string* error) {
  uint64_t n = 0;
  auto number = [&](uint64_t min, uint64_t max) {
    if (ParseNumber(value, min, max, &n)) return true;
    *error = "--" + key + ": expected a number from " + std::to_string(min) + " to " +
             std::to_string(max) + ", got \"" + value + "\"";
    return false;
  };
  // ParseDotted only validates, and the text as given is stored, not the parsed ip.
  auto address = [&](std::string* into) {
    uint32_t ip = 0;
    if (CInetAddr::ParseDotted(value.c_str(), ip)) {
      *into = value;
      return true;
    }
    *error = "--" + key + ": expected a dotted IPv4 address, got \"" + value + "\"";
    return false;
  };
  if (key == "bind") return address(&o->bind) ? 0 : -1;
  if (key == "http-bind") return address(&o->httpBind) ? 0 : -1;
  // Port 0 is accepted; the server then picks a free port.
  if (key == "port") return number(0, 65535) ? (o->port = static_cast<uint16_t>(n), 0) : -1;
  if (key == "http-port") {
    return number(0, 65535) ? (o->httpPort = static_cast<uint16_t>(n), 0) : -1;
  }
  if (key == "keepalive") {
    // Zero is refused here, so the interval is at least 1 second.
    return number(1, 65535) ? (o->tracker.keepAliveSeconds = static_cast<uint16_t>(n), 0) : -1;
  }
  if (key == "isp") return number(0, 65535) ? (o->tracker.isp = static_cast<uint16_t>(n), 0) : -1;
  if (key == "city") return number(0, 65535) ? (o->tracker.city = static_cast<uint16_t>(n), 0) : -1;
  if (key == "postcode") {
    return number(0, 65535) ? (o->tracker.postcode = static_cast<uint16_t>(n), 0) : -1;
  }
  if (key == "join-limit") {
    return number(1, kMaxJoinLimit) ? (o->tracker.joinLimit = static_cast<size_t>(n), 0) : -1;
  }
  // These six limits share one range, 1 to 100,000,000. The table pairs each name with the field
  // it writes, so they are all parsed alike.
  struct Limit {
    const char* name;
    size_t* into;
  } limits[] = {{"max-nodes", &o->tracker.maxNodes},
                {"max-nodes-per-address", &o->tracker.maxNodesPerAddress},
                {"max-finished-games", &o->tracker.maxFinishedPerNode},
                {"max-games", &o->tracker.maxGames},
                {"max-holdings", &o->tracker.maxHoldings},
                {"answers-per-address", &o->tracker.answersPerAddress}};
  for (const Limit& limit : limits) {
    if (key != limit.name) continue;
    return number(1, 100000000) ? (*limit.into = static_cast<size_t>(n), 0) : -1;
  }
  if (key == "udp-receive-buffer") {
    // The range runs from 4096 bytes to 1 GiB (1,073,741,824). The system may still grant less.
    return number(4096, 1024 * 1024 * 1024) ? (o->udpReceiveBuffer = static_cast<size_t>(n), 0)
                                             : -1;
  }
  if (key == "seed-dir") {
    if (value.empty()) {
      *error = "--seed-dir: empty directory name";
      return -1;
    }
    o->seedDir = value;
    return 0;
  }
  // The whole set is replaced, not added to. Duplicates collapse, and an empty value yields an
  // empty set, just as "none" does.
  if (key == "bc-client-types") {
    std::set<uint16_t> types;
    if (value != "none") {
      std::stringstream list(value);
      std::string item;
      while (std::getline(list, item, ',')) {
        // Trim allows "5, 7", while an empty item such as the middle of "5,,7" fails ParseNumber.
        item = Trim(item);
        if (!ParseNumber(item, 0, 65535, &n)) {
          *error = "--bc-client-types: expected numbers separated by commas, or \"none\"";
          return -1;
        }
        types.insert(static_cast<uint16_t>(n));
      }
    }
    o->tracker.bcClientTypes = std::move(types);
    return 0;
  }
  if (key == "status-allow") {
    std::vector<AddressRange> ranges;
    std::stringstream list(value);
    std::string item;
    while (std::getline(list, item, ',')) {
      AddressRange range;
      if (!ParseAddressRange(Trim(item), &range)) {
        *error = "--status-allow: expected addresses or ranges IP/BITS separated by commas, got \"" +
                 value + "\"";
        return -1;
      }
      ranges.push_back(range);
    }
    if (ranges.empty() || value.back() == ',') {
      *error = "--status-allow: empty list or entry";
      return -1;
    }
    o->statusAllowed = std::move(ranges);
    return 0;
  }
  if (key == "store") {
    if (value == "memory") {
      o->storeHost.clear();
      o->storePort = 0;
      return 0;
    }
    // redis://HOST:PORT, HOST a name or a dotted address.
    const std::string scheme = "redis://";
    const size_t colon = value.rfind(':');
    const bool shaped = value.rfind(scheme, 0) == 0 && colon != std::string::npos &&
                        colon > scheme.size();
    const std::string host = shaped ? value.substr(scheme.size(), colon - scheme.size()) : "";
    uint64_t p = 0;
    const bool hostOk = !host.empty() && host.find_first_not_of(
                                             "abcdefghijklmnopqrstuvwxyz"
                                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
                                             std::string::npos;
    // If the value is not shaped like this, host is empty and hostOk is false, so the port text is
    // never parsed.
    if (!hostOk || !ParseNumber(value.substr(colon + 1), 1, 65535, &p)) {
      *error = "--store: expected \"memory\" or redis://HOST:PORT, got \"" + value + "\"";
      return -1;
    }
    o->storeHost = host;
    o->storePort = static_cast<uint16_t>(p);
    return 0;
  }
  if (key == "verbose") {
    // A bare --verbose has an empty value and so turns it on. Any other value, such as "0" or
    // "no", turns it off.
    o->verbose = value.empty() || value == "1" || value == "true" || value == "yes";
    return 0;
  }
  *error = "unknown option --" + key;
  return -1;
}

// A '#' cuts the line wherever it appears, even inside a value. The count includes blank and
// comment lines, so the numbers in messages match the file.
int ApplyTrackerConfigText(const std::string& text, TrackerOptions* o, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = Trim(line);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
    // A file may not name another file or ask for help. A key without '=' is allowed only for
    // flags, so a lone "verbose" line sets it true.
    if (key == "config" || key == "help" || (eq == std::string::npos && !IsFlag(key))) {
      *error = "line " + std::to_string(number) + ": expected \"key = value\"";
      return -1;
    }
    std::string why;
    if (ApplyTrackerOption(key, value, o, &why) != 0) {
      *error = "line " + std::to_string(number) + ": " + why;
      return -1;
    }
  }
  return 0;
}

int ParseTrackerOptions(int argc, const char* const* argv, TrackerOptions* o,
                        std::string* error) {
  // The file first, so that the command line overrides it.
  for (int i = 1; i < argc; ++i) {
    // Each "--config FILE" is applied in the order given, so a later file overrides an earlier
    // one.
    if (std::string(argv[i]) != "--config") continue;
    if (i + 1 >= argc) {
      *error = "--config needs a file name";
      return -1;
    }
    std::ifstream file(argv[i + 1]);
    if (!file) {
      *error = std::string("cannot read ") + argv[i + 1];
      return -1;
    }
    std::stringstream text;
    // The whole file is read into memory before any line is applied.
    text << file.rdbuf();
    std::string why;
    if (ApplyTrackerConfigText(text.str(), o, &why) != 0) {
      *error = std::string(argv[i + 1]) + ": " + why;
      return -1;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Every argument must be an option. A value given separately is consumed at the ++i below, so
    // it never reaches this check.
    if (arg.rfind("--", 0) != 0) {
      *error = "unexpected argument \"" + arg + "\"";
      return -1;
    }
    std::string key = arg.substr(2);
    std::string value;
    // "--port=7000" splits at the first '=', so the value may itself contain '='.
    const size_t eq = key.find('=');
    if (eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.resize(eq);
    } else if (!IsFlag(key)) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return -1;
      }
      value = argv[++i];
    }
    // Returns as soon as help is reached. Options before it are already applied, and those after
    // it are not checked.
    if (key == "help") return 1;
    // The file was applied in the first pass; its name was consumed above, so nothing more is done
    // here.
    if (key == "config") continue;
    if (ApplyTrackerOption(key, value, o, error) != 0) return -1;
  }
  return 0;
}

}  // namespace tracker
