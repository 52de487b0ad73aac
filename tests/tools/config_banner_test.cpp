// A host program placed in a directory of its own reads Config.ini from that
// directory when the library starts, and prints the values in force.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/process_support.h"

namespace fs = std::filesystem;
using test_support::Quote;
using test_support::RunCapture;
using test_support::TempDir;

namespace {

const std::vector<std::string> kDefaultBanner = {
    "*************init_socket_io_cache*******************",
    "g_server_so_send_buf = 2097152",
    "g_server_io_read_buf = 10485760",
    "g_server_so_send_per = 32768",
    "g_client_so_recv_buf = 262144",
    "g_client_io_list_size = 100",
    "g_min_sync_disk_size = 20480",
    "****************************************************",
};

// Whether the banner's lines appear in order. Other threads of the library
// print at the same time: their whole lines may come between the banner's,
// and a text of theirs without a newline may stand before a banner line.
bool HasBanner(const std::string& out, const std::vector<std::string>& banner) {
  std::istringstream lines(out);
  std::string line;
  size_t next = 0;
  while (next < banner.size() && std::getline(lines, line)) {
    const std::string& want = banner[next];
    if (line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0) {
      ++next;
    }
  }
  return next == banner.size();
}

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
  EXPECT_TRUE(HasBanner(out, kDefaultBanner)) << out;

  std::ofstream(dir.path() + "/Config.ini") << "[Client]\r\nIoCache=300\r\n";
  out = RunHostIn(dir.path());
  std::vector<std::string> changed = kDefaultBanner;
  changed[5] = "g_client_io_list_size = 300";
  EXPECT_TRUE(HasBanner(out, changed)) << out;
  EXPECT_FALSE(HasBanner(out, kDefaultBanner)) << out;
}

}  // namespace
