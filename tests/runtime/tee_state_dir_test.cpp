// Where the library keeps its files: the program directory, else the user's
// or the system's state directory, and where it reads Config.ini from.
#include "runtime/tee_state_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "runtime/os_test_tmpdir.h"
#include "runtime/tee_file.h"

namespace {

using Env = std::map<std::string, std::string>;

// Wraps a test's variables as the library's environment lookup: an unset name gives nullptr, a set
// one a pointer into the map. The lambda holds env by reference, so the lookup must not outlive
// the map it was made from.
TeeEnvLookup LookupIn(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

// Each chosen state directory must exist once it is returned, so every case checks this.
bool IsDir(const std::string& path) { return std::filesystem::is_directory(path); }

#ifndef _WIN32
TEST(TeeStateDir, TheFirstUsablePlaceInOrder) {
  OsTempDir tmp;
  // Writing the file also creates the program directory, so `program` exists and is writable,
  // while `missing` is never made.
  tmp.Write("program/mivoro", "");
  const std::string program = tmp / "program";
  const std::string missing = tmp / "no-such-program-dir";
  struct Case {
    const char* name;
    std::string program_dir;  // "" : unknown
    Env env;
    std::string want;
  };
  // Cases in order of precedence: a non-empty MIVORO_STATE_DIR with its trailing slash dropped; a
  // writable program directory outside /usr; for a program under /usr (both /usr/bin and
  // /usr/local/bin count), an absolute XDG_STATE_HOME plus "/mivoro", else HOME plus
  // "/.local/state/mivoro", which is also the answer for a gone or unknown program directory; with
  // HOME only "/", the first colon-separated entry of STATE_DIRECTORY. Each home-based case has
  // its own HOME, so its IsDir check proves that case made the directory.
  const Case cases[] = {
      {"an explicit directory wins and is made", program,
       {{"MIVORO_STATE_DIR", tmp / "explicit/state/"}, {"HOME", tmp / "home"}},
       tmp / "explicit/state"},
      {"a writable program directory", program, {{"HOME", tmp / "home"}}, program},
      {"an empty explicit setting counts as unset", program, {{"MIVORO_STATE_DIR", ""}}, program},
      {"an installed program: the XDG state home", "/usr/local/bin",
       {{"XDG_STATE_HOME", tmp / "xdg/"}, {"HOME", tmp / "home"}}, tmp / "xdg/mivoro"},
      {"a program below /usr itself", "/usr/bin", {{"HOME", tmp / "home1"}},
       tmp / "home1/.local/state/mivoro"},
      {"a relative XDG state home is ignored", "/usr/bin",
       {{"XDG_STATE_HOME", "relative"}, {"HOME", tmp / "home2"}},
       tmp / "home2/.local/state/mivoro"},
      {"a program directory that is gone", missing, {{"HOME", tmp / "home3"}},
       tmp / "home3/.local/state/mivoro"},
      {"an unknown program directory", "", {{"HOME", tmp / "home4"}},
       tmp / "home4/.local/state/mivoro"},
      {"a service without a home: its state directory", "/usr/bin",
       {{"HOME", "/"}, {"STATE_DIRECTORY", tmp.path() + ":/var/lib/other"}}, tmp.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty program_dir stands for an unknown one and is passed as nullptr.
    const std::string got =
        tee_choose_state_dir(c.program_dir.empty() ? nullptr : c.program_dir.c_str(),
                             LookupIn(c.env));
    EXPECT_EQ(got, c.want);
    // Choosing creates the directory, missing parents included, such as explicit/ above
    // explicit/state.
    EXPECT_TRUE(IsDir(got)) << got;
  }
  // Nothing was made where the program lives, nor under /usr.
  EXPECT_FALSE(IsDir(program + "/.local"));
  EXPECT_FALSE(IsDir(missing));
}

// With no HOME at all, an absolute XDG_STATE_HOME is enough; the nested path is created and the
// final directory is made owner-only.
TEST(TeeStateDir, TheUsersDirectoryIsPrivate) {
  OsTempDir tmp;
  const std::string got =
      tee_choose_state_dir("/usr/bin", LookupIn(Env{{"XDG_STATE_HOME", tmp / "deep/state"}}));
  ASSERT_EQ(got, tmp / "deep/state/mivoro");
  struct stat st {};
  ASSERT_EQ(::stat(got.c_str(), &st), 0);
  // Only the permission bits are compared: 0700 lets the owner read, write and enter it, and
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

#else
// On Windows the library's files sit beside it, as on a café machine,
// unless MIVORO_STATE_DIR names another place.
TEST(TeeStateDir, BesideTheProgramUnlessNamedElsewhere) {
  OsTempDir tmp;
  tmp.Write("program/mivoro.dll", "");
  const std::string program = tmp / "program";
  const Env named{{"MIVORO_STATE_DIR", tmp / "explicit/state/"}};
  // The explicit setting is used with its trailing slash dropped and is created, as on other
  // systems.
  EXPECT_EQ(tee_choose_state_dir(program.c_str(), LookupIn(named)), tmp / "explicit/state");
  EXPECT_TRUE(IsDir(tmp / "explicit/state"));
  const Env empty{{"MIVORO_STATE_DIR", ""}, {"HOME", tmp / "home"}};
  // An empty setting is ignored, and HOME plays no part: the program directory is used.
  EXPECT_EQ(tee_choose_state_dir(program.c_str(), LookupIn(empty)), program);
  // With neither a program directory nor a setting, the result is an empty string, not a fallback.
  EXPECT_EQ(tee_choose_state_dir(nullptr, LookupIn(Env{})), "");
}
#endif

// Config.ini is looked for in the state directory, then the program directory, then the system
// directory; the first holding it as a file wins, and with none the state directory is returned.
TEST(TeeStateDir, ConfigurationComesFromTheFirstPlaceHoldingConfigIni) {
  OsTempDir tmp;
  const std::string state = tmp / "state", program = tmp / "program", system = tmp / "etc";
  std::filesystem::create_directories(state);
  std::filesystem::create_directories(program);
  std::filesystem::create_directories(system);
  EXPECT_EQ(tee_choose_config_dir(state, program.c_str(), system.c_str()), state)
      << "none holds one: the state directory";
  tmp.Write("etc/Config.ini", "[Sync]\n");
  // Only the system directory holds one yet.
  EXPECT_EQ(tee_choose_config_dir(state, program.c_str(), system.c_str()), system);
  tmp.Write("program/Config.ini", "[Sync]\n");
  EXPECT_EQ(tee_choose_config_dir(state, program.c_str(), system.c_str()), program);
  EXPECT_EQ(tee_choose_config_dir(state, nullptr, system.c_str()), system)
      << "an unknown program directory is passed over";
  tmp.Write("state/Config.ini", "[Sync]\n");
  EXPECT_EQ(tee_choose_config_dir(state, program.c_str(), system.c_str()), state);
  // A directory named Config.ini is no configuration.
  std::filesystem::remove(state + "/Config.ini");
  // The file is removed first, since create_directories fails on a path that already names a file.
  std::filesystem::create_directories(state + "/Config.ini");
  EXPECT_EQ(tee_choose_config_dir(state, program.c_str(), system.c_str()), program);
}

TEST(TeeStateDir, ThisProgramKeepsItsFilesBesideItself) {
  // The tests run from the build tree, which is writable and not below /usr
  // (unless MIVORO_STATE_DIR says otherwise).
  if (std::getenv("MIVORO_STATE_DIR") != nullptr) GTEST_SKIP() << "MIVORO_STATE_DIR is set";
  // The test binary's directory is writable and outside /usr, so the choice falls on the module's
  // own directory.
  ASSERT_NE(tee_get_state_dir(), nullptr);
  EXPECT_STREQ(tee_get_state_dir(), tee_get_module_path());
  // Comparing the pointers, not the text, shows that the first call's result is kept and handed
  // out again.
  EXPECT_EQ(tee_get_state_dir(), tee_get_state_dir());  // chosen once
}

}  // namespace
