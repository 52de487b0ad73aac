// A host program placed in a directory of its own reads Config.ini from that
// directory when the library starts, and prints the values in force.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tools/process_support.h"

namespace fs = std::filesystem;
using test_support::Quote;
using test_support::RunCapture;
using test_support::TempDir;

namespace {

const char* const kDefaultBanner =
    "*************init_socket_io_cache*******************\n"
    "g_server_so_send_buf = 2097152\n"
    "g_server_io_read_buf = 10485760\n"
    "g_server_so_send_per = 32768\n"
    "g_client_so_recv_buf = 262144\n"
    "g_client_io_list_size = 100\n"
    "g_min_sync_disk_size = 20480\n"
    "****************************************************\n";

std::string RunHostIn(const std::string& dir) {
  // --verbose: the library's own lines on standard output, where the banner is.
  auto r = RunCapture(Quote(dir + "/mivoro") + " --verbose demo " +
                      std::to_string(20000 + getpid() % 20000) + " 2>/dev/null");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

TEST(ConfigBanner, BuiltInValuesWithoutAFileAndOneChangedKeyWithOne) {
  TempDir dir("mivoro-config");
  fs::copy_file(std::string(MIVORO_BIN_DIR) + "/mivoro", dir.path() + "/mivoro");

  std::string out = RunHostIn(dir.path());
  EXPECT_NE(out.find(kDefaultBanner), std::string::npos) << out;

  std::ofstream(dir.path() + "/Config.ini") << "[Client]\r\nIoCache=300\r\n";
  out = RunHostIn(dir.path());
  std::string changed = kDefaultBanner;
  changed.replace(changed.find("g_client_io_list_size = 100"), 27, "g_client_io_list_size = 300");
  EXPECT_NE(out.find(changed), std::string::npos) << out;
}

}  // namespace
