// The command lines of "mivoro get", "mivoro share" and "mivoro seed
// --publish": usage errors end with status 2 and the usage text, failures
// that need no swarm with status 1 and a clear reason, and a download that
// gets no seed says why (name server unreachable, no seed for that game).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/process_support.h"
#include "tools/swarm_support.h"

namespace {

using test_support::ChildProcess;
using test_support::MivoroCommand;
using test_support::Quote;
using test_support::RunCapture;
using test_support::TempDir;

namespace fs = std::filesystem;

constexpr const char* kHash = "0123456789ABCDEF0123456789abcdef01234567";
const std::string kUrl = std::string("MVR://Demo&1000&") + kHash + "=7";
// A download waits this long for a seed before asking the name servers why,
// then a probe may take a few seconds: generous for a loaded machine.
constexpr int kDiagnosisMs = 90000;
constexpr int kStartMs = 30000;

std::string Mivoro(const TempDir& dir, const std::string& args) {
  return Quote(test_support::MivoroPath()) + " --log " + Quote(dir.path() + "/library.log") + " " +
         args + " 2>&1";
}

TEST(GetShareCommand, EachCommandShowsItsUsageOnRequest) {
  TempDir dir;
  for (const char* command : {"get", "share"}) {
    SCOPED_TRACE(command);
    for (const std::string& args : {std::string(command) + " --help", std::string("help ") + command}) {
      auto r = RunCapture(Mivoro(dir, args));
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.rfind(std::string("usage: mivoro ") + command, 0), 0u) << r.out;
    }
  }
  auto r = RunCapture(Mivoro(dir, "seed --help"));
  EXPECT_NE(r.out.find("--publish SEED_DIR"), std::string::npos) << r.out;
}

TEST(GetShareCommand, BadArgumentsEndWithStatusTwoAndTheUsage) {
  TempDir dir;
  const std::string d = Quote(dir.path() + "/game");
  const std::string url = Quote(kUrl);
  struct Case {
    std::string args;
    const char* says;
  } cases[] = {
      {"get", "URL and DIR are needed"},
      {"get " + url, "URL and DIR are needed"},
      {"get " + url + " " + d + " extra", "URL and DIR are needed"},
      {"get " + Quote(std::string("mvr://Demo&1000&") + kHash + "=7") + " " + d, "begins with MVR://"},
      {"get " + Quote(std::string("MVR://&1000&") + kHash + "=7") + " " + d, "game name"},
      {"get " + Quote(std::string("MVR://Demo&1k&") + kHash + "=7") + " " + d, "size in the URL"},
      {"get 'MVR://Demo&1000&0123=7' " + d, "40 hexadecimal digits"},
      {"get " + Quote(std::string("MVR://Demo&1000&") + std::string(kHash).substr(1) + "Z=7") + " " + d,
       "40 hexadecimal digits"},
      {"get " + Quote(std::string("MVR://Demo&1000&") + kHash + "=0") + " " + d, "game number"},
      {"get " + Quote(std::string("MVR://Demo&1000&") + kHash + "=4294967296") + " " + d,
       "game number"},
      {"get " + Quote(std::string("MVR://Demo&1000&") + kHash) + " " + d, "no '='"},
      {"get " + url + " " + d + " --port 0", "--port needs"},
      {"get " + url + " " + d + " --port 65526", "--port needs"},
      {"get " + url + " " + d + " --port", "--port needs a value"},
      {"get " + url + " " + d + " --tracker nohost", "--tracker needs HOST:PORT"},
      {"get " + url + " " + d + " --name-server 127.0.0.1:0", "--name-server needs HOST:PORT"},
      {"get " + url + " " + d + " --client-type 65536", "--client-type needs"},
      {"get " + url + " " + d + " --shared", "unknown option --shared"},
      {"get " + url + " " + d + " --give-up", "--give-up needs a number of seconds"},
      {"get " + url + " " + d + " --give-up -1", "--give-up needs a number of seconds"},
      {"get " + url + " " + d + " --give-up 4294967296", "--give-up needs a number of seconds"},
      {"share", "at least one DIR"},
      {"share " + d + " --name-server 127.0.0.1:8080", "unknown option --name-server"},
      {"share " + d + " --port x", "--port needs"},
      {"share " + d + " --tracker :7000", "--tracker needs HOST:PORT"},
      {"seed " + d + " --game 1 --publish", "--publish needs a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = RunCapture(Mivoro(dir, c.args));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("usage: mivoro "), std::string::npos) << r.out;
  }
}

// Failures found before any node starts: status 1, a reason, nothing left.
TEST(GetShareCommand, UnusableDirectoriesFailWithStatusOneAndAReason) {
  TempDir dir;
  const std::string file = dir.path() + "/a-file";
  std::ofstream(file) << "not a directory";
  const std::string other_game = dir.path() + "/Other";
  test_support::WriteRandomFile(other_game + "/x.bin", 5000, 1);
  ASSERT_NE(test_support::PublishGame(other_game, 5, 4096, dir.path() + "/seeds"), "");
  const std::string no_seed = dir.path() + "/NoSeed";
  fs::create_directories(no_seed);

  struct Case {
    std::string args;
    const char* says;
  } cases[] = {
      {"get " + Quote(kUrl) + " " + Quote(file + "/sub"), "is not writable"},
      {"get " + Quote(kUrl) + " " + Quote(other_game), "holds another game (Other, number 5)"},
      {"share " + Quote(no_seed), "missing or not a valid seed"},
      {"share " + Quote(other_game) + " " + Quote(dir.path() + "/missing"),
       "missing or not a valid seed"},
      {"seed " + Quote(other_game) + " --game 5 --publish " + Quote(file), "cannot publish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = RunCapture(Mivoro(dir, c.args));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  // The other game was left as it was.
  EXPECT_EQ(fs::file_size(other_game + "/x.bin"), 5000u);
}

TEST(GetShareCommand, PublishWritesTheSeedWholeUnderTheNameServersName) {
  TempDir dir;
  const std::string game = dir.path() + "/Game";
  test_support::WriteRandomFile(game + "/x.bin", 70000, 2);
  test_support::WriteRandomFile(game + "/sub/empty.cfg", 0, 3);
  const std::string seeds = dir.path() + "/new/seed/dir";  // made on the way
  std::string out;
  const std::string url = test_support::PublishGame(game, 4000000000u, 8192, seeds, &out);
  ASSERT_NE(url, "") << out;
  const std::string hash = url.substr(url.rfind('&') + 1, 40);
  const std::string published = seeds + "/4000000000-" + hash;
  EXPECT_NE(out.find("published: " + published), std::string::npos) << out;
  // Both files are part of the game, the empty one without blocks.
  EXPECT_NE(out.find("2 files, 1 directories"), std::string::npos) << out;
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(bytes(published), bytes(game + "/.mivoro_seed_info"));
  // Nothing but the seed: no partial file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(seeds)) ++entries;
  EXPECT_EQ(entries, 1);
}

// A download whose seed cannot come: the name server is unreachable (a
// closed port), or answers that it has no seed for that game. Both wait for
// the seed first, so they run side by side; a third is stopped by SIGINT.
TEST(GetShareCommand, ADownloadWithoutASeedSaysWhyAndSigintStopsOneCleanly) {
  TempDir dir;
  TempDir seeds("mivoro-empty-seeds");
  test_support::TrackerProcess tracker = test_support::StartTracker(seeds.path());
  ASSERT_NE(tracker.port, 0) << tracker.process->Output();
  // A port nothing listens on: taken from a listener that is then closed.
  test_support::TrackerProcess gone = test_support::StartTracker(seeds.path());
  ASSERT_NE(gone.port, 0);
  const std::string gone_http = gone.HttpAddress();
  EXPECT_EQ(gone.process->Stop(SIGTERM, kStartMs), 0);

  auto get = [&](const std::string& name, const std::string& name_server) {
    return std::make_unique<ChildProcess>(MivoroCommand(
        dir.path() + "/" + name + ".log",
        {"get", kUrl, dir.path() + "/" + name, "--tracker", tracker.Address(), "--name-server",
         name_server, "--port", std::to_string(test_support::FreeNodePort(41))}));
  };
  auto unreachable = get("Unreachable", gone_http);
  auto no_seed = get("NoSeed", tracker.HttpAddress());
  auto interrupted = get("Interrupted", tracker.HttpAddress());

  ASSERT_NE(interrupted->WaitForLine("get: downloading", kStartMs), "") << interrupted->Output();
  EXPECT_EQ(interrupted->Stop(SIGINT, kStartMs), 130) << interrupted->Output();
  EXPECT_NE(interrupted->Output().find("get: interrupted; held 0 of 0 bytes; received 0 bytes"),
            std::string::npos)
      << interrupted->Output();
  EXPECT_EQ(interrupted->Output().find("timed out"), std::string::npos) << interrupted->Output();

  ASSERT_EQ(unreachable->WaitExit(kDiagnosisMs), 1) << unreachable->Output();
  EXPECT_NE(unreachable->Output().find("mivoro get: name server unreachable: " + gone_http),
            std::string::npos)
      << unreachable->Output();
  ASSERT_EQ(no_seed->WaitExit(kDiagnosisMs), 1) << no_seed->Output();
  EXPECT_NE(no_seed->Output().find("mivoro get: no seed for that game: the name server (" +
                                   tracker.HttpAddress() + ") answers GET /seed/7-" +
                                   "0123456789ABCDEF0123456789ABCDEF01234567 with 404"),
            std::string::npos)
      << no_seed->Output();
  // A failed first attempt leaves no empty directory behind.
  EXPECT_FALSE(fs::exists(dir.path() + "/Unreachable"));
  EXPECT_FALSE(fs::exists(dir.path() + "/NoSeed"));
}

}  // namespace
