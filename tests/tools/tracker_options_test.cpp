// mivoro-tracker's options and configuration file.
#include "tracker_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace tracker {
namespace {

// Takes args by value and puts a program name in front, so callers pass only the options, as argv
// would hold them after argv[0]. The tests rely on three results: 0 when accepted, -1 with error
// filled when refused, and 1 for --help.
int Parse(std::vector<const char*> args, TrackerOptions* o, std::string* error) {
  args.insert(args.begin(), "mivoro-tracker");
  return ParseTrackerOptions(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(TrackerOptions, DefaultsMatchWhatNodesExpect) {
  TrackerOptions o;
  std::string error;
  ASSERT_EQ(Parse({}, &o, &error), 0);
  EXPECT_EQ(o.port, 7000);
  EXPECT_EQ(o.bind, "0.0.0.0");
  EXPECT_EQ(o.httpPort, 8080);
  EXPECT_EQ(o.tracker.keepAliveSeconds, 30);
  EXPECT_EQ(o.tracker.bcClientTypes, (std::set<uint16_t>{5}));
  // 8u * 1024 * 1024 is 8388608 bytes.
  EXPECT_EQ(o.udpReceiveBuffer, 8u * 1024 * 1024);
}

TEST(TrackerOptions, CommandLineSetsEveryValue) {
  TrackerOptions o;
  std::string error;
  // Mixes the "--name value" and "--name=value" forms, and gives the client-type list with a space
  // after its comma.
  ASSERT_EQ(Parse({"--port", "0", "--bind", "127.0.0.1", "--http-port=0", "--seed-dir", "/s",
                   "--keepalive", "5", "--isp", "1", "--city", "2", "--postcode", "3",
                   "--join-limit", "50", "--bc-client-types", "4, 5", "--verbose",
                   "--udp-receive-buffer", "1048576"},
                  &o, &error),
            0)
      << error;
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.bind, "127.0.0.1");
  EXPECT_EQ(o.httpPort, 0);
  EXPECT_EQ(o.seedDir, "/s");
  EXPECT_EQ(o.tracker.keepAliveSeconds, 5);
  EXPECT_EQ(o.tracker.isp, 1);
  EXPECT_EQ(o.tracker.city, 2);
  EXPECT_EQ(o.tracker.postcode, 3);
  EXPECT_EQ(o.tracker.joinLimit, 50u);
  EXPECT_EQ(o.tracker.bcClientTypes, (std::set<uint16_t>{4, 5}));
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.udpReceiveBuffer, 1048576u);
  // The same options object is parsed again, so "none" must clear a set that already held {4, 5}.
  ASSERT_EQ(Parse({"--bc-client-types", "none"}, &o, &error), 0);
  EXPECT_TRUE(o.tracker.bcClientTypes.empty());
}

TEST(TrackerOptions, StoreIsMemoryOrARedisAddress) {
  TrackerOptions o;
  std::string error;
  ASSERT_EQ(Parse({}, &o, &error), 0);
  // An empty storeHost stands for the in-memory store.
  EXPECT_TRUE(o.storeHost.empty());
  ASSERT_EQ(Parse({"--store", "redis://127.0.0.1:6379"}, &o, &error), 0) << error;
  EXPECT_EQ(o.storeHost, "127.0.0.1");
  EXPECT_EQ(o.storePort, 6379);
  // A host name is accepted here, unlike --bind, which refuses "localhost".
  ASSERT_EQ(Parse({"--store=redis://store-1.site.example:7001"}, &o, &error), 0) << error;
  EXPECT_EQ(o.storeHost, "store-1.site.example");
  EXPECT_EQ(o.storePort, 7001);
  // "memory" empties storeHost again after the redis address set by the previous parse.
  ASSERT_EQ(Parse({"--store", "memory"}, &o, &error), 0);
  EXPECT_TRUE(o.storeHost.empty());
}

TEST(TrackerOptions, BadValuesAreRefusedWithAMessage) {
  const std::vector<std::vector<const char*>> bad = {
      {"--port", "65536"}, {"--port", "-1"},         {"--port"},
      {"--keepalive", "0"}, {"--join-limit", "1001"}, {"--join-limit", "0"},
      {"--bind", "localhost"}, {"--bind", "1.2.3"},   {"--bc-client-types", "5,x"},
      {"--frobnicate", "1"}, {"stray"},               {"--seed-dir", ""},
      {"--max-nodes", "0"},  {"--max-games", "x"},     {"--status-allow", "10.0.0.0/33"},
      {"--status-allow", ""}, {"--status-allow", "10.0.0.1,"}, {"--status-allow", "10.0.0/8"},
      {"--store", "redis://"}, {"--store", "redis://host"}, {"--store", "redis://:6379"},
      {"--store", "redis://h:0"}, {"--store", "redis://h:70000"}, {"--store", "http://h:1"},
      {"--store", "redis://h;rm -rf:1"}, {"--store", "redis://h:1x"}, {"--store", ""},
      {"--udp-receive-buffer", "100"}, {"--udp-receive-buffer", "8m"},
      {"--udp-receive-buffer", "2147483648"},
  };
  for (const auto& args : bad) {
    TrackerOptions o;
    std::string error;
    // args[0] names the failing case in the message.
    EXPECT_EQ(Parse(args, &o, &error), -1) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
  TrackerOptions o;
  std::string error;
  // --help gives 1, not -1, so a caller can tell "stop without error" from a refusal.
  EXPECT_EQ(Parse({"--help"}, &o, &error), 1);
}

TEST(TrackerOptions, ConfigurationTextAndCommandLineOverride) {
  TrackerOptions o;
  std::string error;
  // The text exercises a "#" comment line, a blank line, leading spaces, no spaces around "=", a
  // trailing "#" comment, and a bare key acting as a flag.
  ASSERT_EQ(ApplyTrackerConfigText("# site tracker\nport = 7100\n\n  keepalive=12 # seconds\n"
                                   "seed-dir = /srv/seeds\nverbose\n",
                                   &o, &error),
            0)
      << error;
  EXPECT_EQ(o.port, 7100);
  EXPECT_EQ(o.tracker.keepAliveSeconds, 12);
  EXPECT_EQ(o.seedDir, "/srv/seeds");
  EXPECT_TRUE(o.verbose);

  // "port 7200" has no "=", so it is refused, and the message must carry the line number counted
  // from 1.
  EXPECT_EQ(ApplyTrackerConfigText("port = 7100\nport 7200\n", &o, &error), -1);
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  EXPECT_EQ(ApplyTrackerConfigText("isp = big\n", &o, &error), -1);
  // A config file may not name another config file.
  EXPECT_EQ(ApplyTrackerConfigText("config = other.conf\n", &o, &error), -1);
}

// Who may read the status: loopback by default, else the listed ranges.
TEST(TrackerOptions, StatusAllowTakesAddressesAndRanges) {
  struct Case {
    uint32_t ip;
    bool byDefault;
    bool listed;  // with --status-allow 10.1.0.0/16,192.168.5.9
  } cases[] = {{0x7F000001, true, false},  {0x7F0000FE, true, false}, {0x0A010203, false, true},
               {0x0A020203, false, false}, {0xC0A80509, false, true}, {0xC0A80508, false, false}};
  // Never parsed, so statusAllowed holds only what the constructor puts there: loopback, as the
  // byDefault column expects.
  TrackerOptions defaults;
  TrackerOptions listed;
  std::string error;
  ASSERT_EQ(Parse({"--status-allow", "10.1.0.0/16, 192.168.5.9"}, &listed, &error), 0) << error;
  auto allows = [](const TrackerOptions& o, uint32_t ip) {
    for (const AddressRange& r : o.statusAllowed) {
      if (r.Contains(ip)) return true;
    }
    return false;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allows(defaults, c.ip), c.byDefault) << std::hex << c.ip;
    EXPECT_EQ(allows(listed, c.ip), c.listed) << std::hex << c.ip;
  }
  AddressRange everyone;
  // A /0 prefix matches every address, up to 255.255.255.255.
  ASSERT_TRUE(ParseAddressRange("0.0.0.0/0", &everyone));
  EXPECT_TRUE(everyone.Contains(0xFFFFFFFF));
}

}  // namespace
}  // namespace tracker
