/*
 * Tests the settings readers: an init that reads Config.ini from a given directory, fills the
 * socket and cache globals and prints them as a banner; a node-sync switch read from
 * serverdata/server.ini; a debug marker file with an optional lock address; and the default
 * tracker and name server names. Each test builds its files in an OsTempDir and points the reader
 * at that directory, so a real install's files are never read. The init's globals are shared by
 * all tests, and each run starts them from the defaults again.
 */
#include "settings/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "runtime/os_test_tmpdir.h"

namespace {

// Reproduces the init's output byte for byte, with the values in the order the banner prints them,
// so a test compares the whole capture in one check.
std::string Banner(int send_buf, int io_read, int send_per, int recv_buf, int io_list,
                   int min_disk) {
  return "*************init_socket_io_cache*******************\n"
         "g_server_so_send_buf = " + std::to_string(send_buf) + "\n" +
         "g_server_io_read_buf = " + std::to_string(io_read) + "\n" +
         "g_server_so_send_per = " + std::to_string(send_per) + "\n" +
         "g_client_so_recv_buf = " + std::to_string(recv_buf) + "\n" +
         "g_client_io_list_size = " + std::to_string(io_list) + "\n" +
         "g_min_sync_disk_size = " + std::to_string(min_disk) + "\n" +
         "****************************************************\n";
}

std::string RunInit(const char* dir) {
  // Capture must begin before the init so that the whole banner lands in the returned string
  // instead of on the console.
  testing::internal::CaptureStdout();
  init_socket_io_cache_in(dir);
  return testing::internal::GetCapturedStdout();
}

TEST(Config, BannerWithoutConfigFile) {
  OsTempDir tmp;
  EXPECT_EQ(RunInit(tmp.path().c_str()), Banner(2097152, 10485760, 32768, 262144, 100, 20480));
}

TEST(Config, OnlyClientIoCacheChangesOneValue) {
  OsTempDir tmp;
  tmp.Write("Config.ini", "[Client]\r\nIoCache=300\r\n");
  EXPECT_EQ(RunInit(tmp.path().c_str()), Banner(2097152, 10485760, 32768, 262144, 300, 20480));
  EXPECT_EQ(g_client_io_list_size, 300);
  // Only the [Client] section's IoCache is read here; the [Server] IoCache sets a different
  // global.
  EXPECT_EQ(g_server_io_read_buf, 10485760);  // the other IoCache is untouched
  // A later start without the file is back on the defaults.
  tmp.Write("Config.ini", "");
  // This directory does not exist, so the run is a start without any file, and the value 300 must
  // not carry over.
  RunInit((tmp / "elsewhere").c_str());
  EXPECT_EQ(g_client_io_list_size, 100);
}

TEST(Config, EveryKeyCaseInsensitively) {
  OsTempDir tmp;
  tmp.Write("Config.ini",
            "[SERVER]\nsendbuf=1\nIOCACHE = 2\nSendPerOnce=3\nNSYNMINDISK=6\n"
            "[client]\nRECVBUF=4\niocache=5\n");
  // Section and key names match in any case, and spaces around '=' are accepted.
  EXPECT_EQ(RunInit(tmp.path().c_str()), Banner(1, 2, 3, 4, 5, 6));
  // Nothing validates: zero and negative values pass unchanged.
  tmp.Write("Config.ini", "[Server]\nSendBuf=0\nSendPerOnce=-8\nIoCache=junk\n");
  // A value that is not a number reads as 0, and keys that are absent (RecvBuf, IoCache in
  // [Client], NSynMinDisk) keep their defaults.
  EXPECT_EQ(RunInit(tmp.path().c_str()), Banner(0, 0, -8, 262144, 100, 20480));
  // A null directory must be accepted; only the absence of a crash is checked.
  RunInit(nullptr);
}

TEST(Config, NodeSyncMode) {
  OsTempDir tmp;
  const char* dir = tmp.path().c_str();
  struct Case {
    const char* content;  // null: no file
    bool enabled;
  };
  // Only Mode=0 inside [NodeSyncMode] disables the mode; no file, any other value, a missing key
  // or a missing section leaves it enabled.
  const Case cases[] = {
      {nullptr, true},
      {"[NodeSyncMode]\nMode=0\n", false},
      {"[nodesyncmode]\r\nmode = 5\r\n", true},
      {"[NodeSyncMode]\n", true},
      {"[Other]\nMode=0\n", true},
  };
  for (const auto& c : cases) {
    if (c.content != nullptr) {
      tmp.Write("serverdata/server.ini", c.content);
    } else {
      std::filesystem::remove(tmp / "serverdata/server.ini");
    }
    EXPECT_EQ(node_sync_mode_enabled_in(dir), c.enabled) << (c.content ? c.content : "none");
  }
  EXPECT_TRUE(node_sync_mode_enabled_in(nullptr));
}

TEST(Config, DebugMarkerLockAddress) {
  OsTempDir tmp;
  struct Case {
    const char* content;
    const char* lock;
  };
  const Case cases[] = {
      {"192.168.1.20\r\nmore\r\n", "192.168.1.20"},
      {"10.0.0.5", "10.0.0.5"},
      {"0.1.2.3\n", ""},           // begins with 0: no lock address
      {"console only\n", ""},
      {"", ""},
      {"\n10.0.0.5\n", ""},        // only the first line counts
      {"123.123.123.123456", "123.123.123.123"},  // at most 15 characters
  };
  // The lock address comes from the first line only, is cut to 15 characters, and is empty when
  // that line starts with 0 or is not an address.
  const std::string marker = tmp / "debug.txt";
  for (const auto& c : cases) {
    tmp.Write("debug.txt", c.content);
    const MivoroDebugMarker m = mivoro_read_debug_marker_at(marker.c_str());
    // The marker counts as present whenever the file exists, even when its content gives no
    // address.
    EXPECT_TRUE(m.present) << c.content;
    EXPECT_EQ(m.lock_address, c.lock) << c.content;
  }
  EXPECT_FALSE(mivoro_read_debug_marker_at((tmp / "none").c_str()).present);
  EXPECT_FALSE(mivoro_read_debug_marker_at(tmp.path().c_str()).present);  // a directory

  // The environment variable moves the marker.
  ASSERT_EQ(::setenv("MIVORO_DEBUG_MARKER", marker.c_str(), 1), 0);
  // The environment variable replaces the default path, which comes back once the variable is
  // removed.
  EXPECT_EQ(std::string(mivoro_debug_marker_path()), marker);
  tmp.Write("debug.txt", "172.16.0.9\n");
  EXPECT_EQ(mivoro_read_debug_marker().lock_address, "172.16.0.9");
  ASSERT_EQ(::unsetenv("MIVORO_DEBUG_MARKER"), 0);
  EXPECT_STREQ(mivoro_debug_marker_path(), "/etc/mivoro/debug.txt");
}

TEST(Config, DefaultServers) {
  OsTempDir tmp;
  MivoroDefaultServers s = mivoro_default_servers_in(tmp.path().c_str());
  EXPECT_EQ(s.tracker[0], "tracker1.mivoro.invalid");
  EXPECT_EQ(s.tracker[1], "tracker2.mivoro.invalid");
  EXPECT_EQ(s.name_server[0], "ns1.mivoro.invalid");
  EXPECT_EQ(s.name_server[1], "ns2.mivoro.invalid");
  // Keys match in any case, and an empty value keeps the default rather than clearing it.
  tmp.Write("Config.ini", "[servers]\ntracker1 = t1.example.lan\nNameServer2=ns.lan\nTracker2=\n");
  s = mivoro_default_servers_in(tmp.path().c_str());
  EXPECT_EQ(s.tracker[0], "t1.example.lan");
  EXPECT_EQ(s.tracker[1], "tracker2.mivoro.invalid");  // empty value keeps the default
  EXPECT_EQ(s.name_server[0], "ns1.mivoro.invalid");
  EXPECT_EQ(s.name_server[1], "ns.lan");
}

}  // namespace
