// The installed Mivoro as a host developer and a site meet it: "cmake
// --install" into a temporary prefix puts the library, headers, mivoro.pc,
// both programs and the tracker's systemd unit in their places; a host
// program built outside the source tree with pkg-config runs a node, shares
// a game, pushes it and hears the events; the installed programs work for a
// user who cannot write where they are installed, keeping the library's
// files in that user's state directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/process_support.h"
#include "tools/swarm_support.h"

namespace {

using test_support::ChildProcess;
using test_support::ProcessResult;
using test_support::Quote;
using test_support::RunCapture;
using test_support::TempDir;

namespace fs = std::filesystem;

constexpr uint32_t kGame = 4242;
constexpr uint32_t kBlockSize = 64 * 1024;
constexpr int kKey = 77;
// The user without rights the installed programs are tried as.
constexpr const char* kNobody = "--reuid=65534 --regid=65534 --clear-groups";

std::string BuildDir() { return fs::path(MIVORO_BIN_DIR).parent_path().string(); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives every user access to `dir` and the directories above it up to /tmp.
void OpenForAll(const std::string& dir) {
  ::chmod(dir.c_str(), 0755);
}

// The sanitizers the library was built with must come first in a host
// linked against it.
std::string SanitizerFlags() {
#if defined(__SANITIZE_ADDRESS__)
  return " -fsanitize=address,undefined";
#else
  return "";
#endif
}

class InstalledMivoro : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir("mivoro-install");
    OpenForAll(root_->path());
    prefix_ = root_->path() + "/prefix";
    // Through the tree's build lock when it comes within a minute: a
    // build beside the test must not replace the library while it is copied.
    const std::string install =
        "cmake --install " + Quote(BuildDir()) + " --prefix " + Quote(prefix_);
    install_ = RunCapture("{ flock -w 60 /tmp/mivoro-build.lock " + install + " || " + install +
                          "; } 2>&1");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(install_.status, 0) << install_.out;
  }

  static std::string PkgConfig(const std::string& args) {
    return "PKG_CONFIG_PATH=" + Quote(prefix_ + "/lib/pkgconfig") + " pkg-config " + args;
  }

  // Builds the host program of install_host_program.c in `dir`, a directory
  // of its own; its path, or "" with the compiler's output in *why.
  static std::string BuildHost(const std::string& dir, std::string* why) {
    fs::create_directories(dir);
    OpenForAll(dir);
    fs::copy_file(std::string(MIVORO_SOURCE_DIR) + "/tests/tools/install_host_program.c",
                  dir + "/host.c", fs::copy_options::overwrite_existing);
    const std::string cc = "cd " + Quote(dir) + " && cc -std=c11 -Wall -Wextra -Wpedantic -Werror" +
                           SanitizerFlags() + " -o host host.c $(" +
                           PkgConfig("--cflags --libs mivoro") + ") -Wl,-rpath,$(" +
                           PkgConfig("--variable=libdir mivoro") + ") -pthread 2>&1";
    ProcessResult r = RunCapture(cc);
    *why = cc + "\n" + r.out;
    return r.status == 0 ? dir + "/host" : "";
  }

  static TempDir* root_;
  static std::string prefix_;
  static ProcessResult install_;
};

TempDir* InstalledMivoro::root_ = nullptr;
std::string InstalledMivoro::prefix_;
ProcessResult InstalledMivoro::install_;

TEST_F(InstalledMivoro, EverythingIsInItsPlace) {
  const std::string& p = prefix_;
  for (const char* file :
       {"bin/mivoro", "bin/mivoro-tracker", "lib/libmivoro.so", "lib/libmivoro.so.0",
        "include/mivoro/mivoro.h", "include/mivoro/mivoro_host.h", "include/mivoro/mivoro_orders.h",
        "include/mivoro/mivoro_pull.h", "include/mivoro/mivoro_version.h",
        "lib/pkgconfig/mivoro.pc", "lib/systemd/system/mivoro-tracker.service"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::exists(p + "/" + file));
  }
  EXPECT_FALSE(fs::exists(p + "/include/mivoro/mivoro_version.h.in"));

  // The library carries its major version as SONAME; the programs find it
  // from wherever the prefix is.
  ProcessResult so = RunCapture("readelf -d " + Quote(p + "/lib/libmivoro.so") + " 2>&1");
  EXPECT_NE(so.out.find("Library soname: [libmivoro.so.0]"), std::string::npos) << so.out;
  EXPECT_EQ(fs::read_symlink(p + "/lib/libmivoro.so.0").string().rfind("libmivoro.so.0.", 0), 0u);
  ProcessResult help = RunCapture("env -u LD_LIBRARY_PATH " + Quote(p + "/bin/mivoro") + " --help 2>&1");
  EXPECT_EQ(help.status, 0) << help.out;
  EXPECT_NE(help.out.find("usage: mivoro"), std::string::npos) << help.out;
  ProcessResult ldd = RunCapture("ldd " + Quote(p + "/bin/mivoro") + " 2>&1");
  EXPECT_NE(ldd.out.find(p + "/bin/../lib/libmivoro.so.0"), std::string::npos) << ldd.out;

  // pkg-config names this prefix and the version the header states.
  ProcessResult version = RunCapture(PkgConfig("--modversion mivoro") + " 2>&1");
  ASSERT_EQ(version.status, 0) << version.out;
  EXPECT_NE(Slurp(p + "/include/mivoro/mivoro_version.h")
                .find("#define MIVORO_VERSION \"" + Lines(version.out).at(0) + "\""),
            std::string::npos);
  ProcessResult flags = RunCapture(PkgConfig("--cflags --libs mivoro") + " 2>&1");
  EXPECT_NE(flags.out.find("-I" + p + "/include"), std::string::npos) << flags.out;
  EXPECT_NE(flags.out.find("-L" + p + "/lib -lmivoro"), std::string::npos) << flags.out;

  // The unit starts this prefix's tracker as a dynamic user.
  const std::string unit = Slurp(p + "/lib/systemd/system/mivoro-tracker.service");
  EXPECT_NE(unit.find("ExecStart=" + p + "/bin/mivoro-tracker --seed-dir ${STATE_DIRECTORY}"),
            std::string::npos) << unit;
  for (const char* line : {"DynamicUser=yes", "StateDirectory=mivoro-tracker", "NoNewPrivileges=yes",
                           "ProtectSystem=strict", "CapabilityBoundingSet=\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(unit.find(line), std::string::npos);
  }
  EXPECT_EQ(unit.find("@MIVORO_"), std::string::npos) << "a placeholder was left";
  EXPECT_EQ(Slurp(p + "/lib/pkgconfig/mivoro.pc").find('@'), std::string::npos);
}

// The Debian package of this tree, checked by the packaging script with
// dpkg-deb -I and -c (installing it is left to a person: it changes the
// machine).
TEST_F(InstalledMivoro, TheDebianPackageHoldsTheInstallationUnderUsr) {
  if (RunCapture("command -v dpkg-deb && command -v cpack").status != 0) {
    GTEST_SKIP() << "no dpkg-deb or cpack here";
  }
  const std::string out = root_->path() + "/deb";
  const std::string pack = "bash " + Quote(std::string(MIVORO_SOURCE_DIR) + "/packaging/build_deb.sh") +
                           " --no-build --build-dir " + Quote(BuildDir()) + " --out " + Quote(out);
  ProcessResult r =
      RunCapture("{ flock -w 60 /tmp/mivoro-build.lock " + pack + " || " + pack + "; } 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("package checks passed"), std::string::npos) << r.out;
  // The package holds the library's SONAME link and the unit names /usr.
  EXPECT_NE(r.out.find("./usr/lib/libmivoro.so.0 -> libmivoro.so.0."), std::string::npos) << r.out;
}

TEST_F(InstalledMivoro, TheHeadersCompileAloneInCAndCxx) {
  const std::string dir = root_->path() + "/headers";
  fs::create_directories(dir);
  for (const char* header : {"mivoro.h", "mivoro_host.h", "mivoro_orders.h", "mivoro_pull.h",
                             "mivoro_version.h"}) {
    SCOPED_TRACE(header);
    std::ofstream(dir + "/one.c") << "#include <mivoro/" << header << ">\nint main(void) { return 0; }\n";
    for (const char* compiler : {"cc -std=c99 -x c", "c++ -std=c++11 -x c++"}) {
      SCOPED_TRACE(compiler);
      ProcessResult r = RunCapture(std::string(compiler) + " -Wall -Wextra -Wpedantic -Werror -fsyntax-only " +
                                   Quote(dir + "/one.c") + " $(" + PkgConfig("--cflags mivoro") + ") 2>&1");
      EXPECT_EQ(r.status, 0) << r.out;
    }
  }
}

// A tracker, a published game and the host program, as root or as a user
// who can write nothing of the installation.
class InstalledHost : public InstalledMivoro, public testing::WithParamInterface<bool> {};

TEST_P(InstalledHost, BuiltWithPkgConfigItRunsANodeAndHearsTheEventsOfAPush) {
  const bool as_nobody = GetParam();
  if (as_nobody && ::geteuid() != 0) GTEST_SKIP() << "only root can run a program as another user";
  const std::string run = root_->path() + (as_nobody ? "/nobody" : "/root");
  fs::create_directories(run);
  OpenForAll(run);
  std::string why;
  const std::string host = BuildHost(run + "/host-build", &why);
  ASSERT_FALSE(host.empty()) << why;

  // The game, its seed published by the installed "mivoro seed".
  const std::string game = run + "/game", seeds = run + "/seeds", dest = run + "/dest";
  test_support::WriteRandomFile(game + "/bin/game.exe", 3 * kBlockSize + 123, 1);
  test_support::WriteRandomFile(game + "/data/level1.pak", 700 * 1024, 2);
  test_support::WriteRandomFile(game + "/readme.txt", 1000, 3);
  ProcessResult seeded = RunCapture(
      "cd " + Quote(run) + " && " + Quote(prefix_ + "/bin/mivoro") + " seed " + Quote(game) +
      " --game " + std::to_string(kGame) + " --block-size " + std::to_string(kBlockSize) +
      " --publish " + Quote(seeds) + " 2>&1");
  ASSERT_EQ(seeded.status, 0) << seeded.out;
  std::string url;
  for (const std::string& line : Lines(seeded.out)) {
    const size_t at = line.find("MVR://");
    if (at != std::string::npos) url = line.substr(at);
  }
  ASSERT_FALSE(url.empty()) << seeded.out;

  ChildProcess tracker({prefix_ + "/bin/mivoro-tracker", "--bind", "127.0.0.1", "--port", "0",
                        "--http-port", "0", "--seed-dir", seeds, "--keepalive", "5"});
  const std::string ready = tracker.WaitForLine("mivoro-tracker: ready", 60000);
  ASSERT_FALSE(ready.empty()) << tracker.Output();
  const int64_t tracker_port = test_support::NumberAfterLast(ready, "udp/tcp=127.0.0.1:");
  const int64_t http_port = test_support::NumberAfterLast(ready, "http=127.0.0.1:");
  ASSERT_GT(tracker_port, 0) << ready;
  ASSERT_GT(http_port, 0) << ready;

  // Where the library keeps its files: beside the host program for root; in
  // the user's state directory for a user who cannot write there, which is
  // also where that user's Config.ini is read. Twenty GiB of free space are
  // asked of a push target by default: more than a test machine may have.
  const std::string home = run + "/home";
  fs::create_directories(home);
  const std::string state = as_nobody ? home + "/.local/state/mivoro" : run + "/host-build";
  fs::create_directories(state);
  std::ofstream(state + "/Config.ini") << "[Server]\nnSynMinDisk=1\n";
  fs::create_directories(dest);
  if (as_nobody) {
    ASSERT_EQ(RunCapture("chown -R 65534:65534 " + Quote(home) + " " + Quote(dest)).status, 0);
    ASSERT_EQ(RunCapture("chmod -R a+rX " + Quote(game)).status, 0);
  }

  const uint16_t port = test_support::FreeNodePort(as_nobody ? 61 : 62);
  ASSERT_NE(port, 0);
  const std::string command =
      std::string(as_nobody ? std::string("setpriv ") + kNobody + " " : "") + "env -u XDG_STATE_HOME -u MIVORO_STATE_DIR -u MIVORO_LOG_DIR -u MIVORO_CONSOLE HOME=" + Quote(home) + " " +
      Quote(host) + " " +
      std::to_string(port) + " " + std::to_string(tracker_port) + " " + std::to_string(http_port) +
      " " + Quote(url) + " " + Quote(game) + " " + Quote(dest + "/copy") + " " + std::to_string(kKey) +
      " 2>" + Quote(run + "/host.stderr");
  ProcessResult r = RunCapture("cd " + Quote(run) + " && " + command);
  const std::string err = Slurp(run + "/host.stderr");
  ASSERT_EQ(r.status, 0) << command << "\n--- stdout\n" << r.out << "\n--- stderr\n" << err;

  // The host heard the push leave, its progress, the arrival and the result,
  // each with the key it gave.
  const std::string k = " key " + std::to_string(kKey);
  for (const std::string& want :
       {std::string("host: built against "), std::string("host: share 0"), std::string("host: push 1"),
        "host: event SYNC_SEND_OK" + k, "host: event SYNC_GAME_FINISH" + k + " MVR://",
        "host: event SYNC_TO_OK" + k + " game " + std::to_string(kGame) + " code 0",
        std::string("host: close 0"), std::string("host: done ok")}) {
    SCOPED_TRACE(want);
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  }
  EXPECT_EQ(test_support::TreeDifference(game, dest + "/copy"), "");

  // The library's files went to the state directory, none next to the
  // installed programs.
  EXPECT_TRUE(fs::exists(state + "/log") || fs::exists(state + "/DownCoreLog"))
      << state << " holds no log";
  EXPECT_FALSE(fs::exists(prefix_ + "/bin/log"));
  EXPECT_FALSE(fs::exists(prefix_ + "/bin/DownCoreLog"));

  // The host's standard output holds only its own lines: with its console
  // closed the library writes nothing there.
  std::vector<std::string> foreign;
  for (const std::string& line : Lines(r.out)) {
    if (line.rfind("host: ", 0) != 0) foreign.push_back(line);
  }
  std::string shown;
  for (size_t i = 0; i < foreign.size() && i < 15; ++i) shown += "  " + foreign[i] + "\n";
  EXPECT_TRUE(foreign.empty()) << "the library wrote " << foreign.size()
                               << " lines to the host's standard output, first:\n"
                               << shown;
  tracker.Stop(SIGTERM, 10000);
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsAnotherUser, InstalledHost, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AsNobody" : "AsRoot");
                         });

TEST_F(InstalledMivoro, EveryCommandRunsForAUserWhoCannotWriteTheInstallation) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a program as another user";
  const std::string run = root_->path() + "/user";
  const std::string home = run + "/home", work = run + "/work";
  fs::create_directories(home);
  fs::create_directories(work);
  OpenForAll(run);
  ASSERT_EQ(RunCapture("chown -R 65534:65534 " + Quote(home) + " " + Quote(work)).status, 0);
  const std::string as_user = std::string("cd ") + Quote(work) + " && setpriv " + kNobody +
                              " env -u MIVORO_STATE_DIR -u MIVORO_LOG_DIR HOME=" + Quote(home) + " ";
  const std::string bin = prefix_ + "/bin/";
  const uint16_t port = test_support::FreeNodePort(63);
  ASSERT_NE(port, 0);
  struct Case {
    std::string command;
    std::string says;
  };
  const Case cases[] = {
      {Quote(bin + "mivoro") + " --help", "usage: mivoro"},
      {Quote(bin + "mivoro-tracker") + " --help", "usage: mivoro-tracker"},
      {Quote(bin + "mivoro") + " demo " + std::to_string(port), "P2PClose returned 0"},
      {"XDG_STATE_HOME=" + Quote(home + "/xdg") + " " + Quote(bin + "mivoro") + " demo " +
           std::to_string(port),
       "P2PClose returned 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ProcessResult r = RunCapture(as_user + c.command + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  // The node's files: in ~/.local/state/mivoro, then in $XDG_STATE_HOME/mivoro.
  for (const std::string& state : {home + "/.local/state/mivoro", home + "/xdg/mivoro"}) {
    SCOPED_TRACE(state);
    EXPECT_TRUE(fs::is_directory(state + "/DownCoreLog") || fs::is_directory(state + "/log"));
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists(bin + "log"));
  EXPECT_FALSE(fs::exists(bin + "DownCoreLog"));
}

}  // namespace
