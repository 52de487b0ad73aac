// The state and configuration directories: see runtime/tee_state_dir.h.
#include "runtime/tee_state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "runtime/tee_file.h"

namespace {

// The last-resort system-wide state directory, and the system configuration directory searched
// after the state and program directories.
constexpr const char* kSystemStateDir = "/var/lib/mivoro";
constexpr const char* kSystemConfigDir = "/etc/mivoro";
constexpr const char* kConfigFile = "/Config.ini";
// The per-user directory holds logs that may name paths and peers: the user's own.
constexpr mode_t kPrivateDirMode = 0700;

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// Requires both write and search permission, since creating files inside needs both.
bool IsWritableDir(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// Makes `dir` and its missing parents; true when it is then a writable directory.
bool MakeWritableDir(const std::string& dir) {
  if (IsWritableDir(dir)) return true;
  // Makes each prefix that ends before a '/', then the full path: "/a/b" makes "/a" and then
  // "/a/b". EEXIST is ignored, so levels that already exist pass.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return false;
  }
  return IsWritableDir(dir);
}

// Programs below /usr are installed ones: /usr is the system's read-only
// tree, even for root.
bool IsInstalledProgramDir(const std::string& dir) {
  // rfind from position 0 is a prefix test, so "/usrx" does not match.
  return dir == "/usr" || dir.rfind("/usr/", 0) == 0;
}

// A lone "/" is kept intact.
std::string StripTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Treats an unset variable and an empty one alike.
const char* EnvOrNull(const TeeEnvLookup& env, const char* name) {
  const char* value = env(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

std::string g_state_dir;
std::string g_config_dir;
bool g_state_found = false;
std::once_flag g_once;

// Runs once through g_once. The config directory is chosen only when a state directory was found,
// since the state directory is its fallback.
void Choose() {
  const char* program = tee_get_module_path();
  g_state_dir = tee_choose_state_dir(program, [](const char* name) { return std::getenv(name); });
  g_state_found = !g_state_dir.empty();
  if (g_state_found) g_config_dir = tee_choose_config_dir(g_state_dir, program, kSystemConfigDir);
}

}  // namespace

// Order of choice: MIVORO_STATE_DIR, returned even if it cannot be made; the program directory
// unless it is under /usr or not writable; the XDG or HOME per-user directory; the first
// STATE_DIRECTORY entry; the system directory; and last the program directory as given, which is
// empty when it is unknown.
std::string tee_choose_state_dir(const char* program_dir, const TeeEnvLookup& env) {
  if (const char* explicit_dir = EnvOrNull(env, "MIVORO_STATE_DIR")) {
    const std::string dir = StripTrailingSlashes(explicit_dir);
    MakeWritableDir(dir);
    return dir;
  }
  const std::string program = program_dir != nullptr ? program_dir : "";
  // An empty program directory means the executable sits in "/".
  if (program_dir != nullptr && !IsInstalledProgramDir(program) &&
      IsWritableDir(program.empty() ? "/" : program)) {
    return program;
  }
  std::string user;
  if (const char* xdg = EnvOrNull(env, "XDG_STATE_HOME"); IsAbsolute(xdg)) {
    user = StripTrailingSlashes(xdg) + "/mivoro";
  } else if (const char* home = EnvOrNull(env, "HOME"); IsAbsolute(home)) {
    // "/" is a service's home, no user's own place.
    if (StripTrailingSlashes(home) != "/") user = StripTrailingSlashes(home) + "/.local/state/mivoro";
  }
  if (!user.empty() && MakeWritableDir(user)) return user;
  if (const char* service = EnvOrNull(env, "STATE_DIRECTORY")) {
    std::string first = service;
    // Only the part before the first ':' is used, so "/a:/b" gives "/a".
    first = StripTrailingSlashes(first.substr(0, first.find(':')));
    if (IsAbsolute(first.c_str()) && IsWritableDir(first)) return first;
  }
  if (MakeWritableDir(kSystemStateDir)) return kSystemStateDir;
  return program;
}

std::string tee_choose_config_dir(const std::string& state_dir, const char* program_dir,
                                  const char* system_dir) {
  // A directory is chosen only if it holds a regular Config.ini. Null entries are skipped, and
  // when none matches the state directory is used.
  const char* places[] = {state_dir.c_str(), program_dir, system_dir};
  for (const char* dir : places) {
    if (dir == nullptr) continue;
    struct stat st;
    const std::string ini = std::string(dir) + kConfigFile;
    if (::stat(ini.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return dir;
  }
  return state_dir;
}

const char* tee_get_state_dir() {
  std::call_once(g_once, Choose);
  // Null when no state directory could be chosen.
  return g_state_found ? g_state_dir.c_str() : nullptr;
}

const char* tee_get_config_dir() {
  std::call_once(g_once, Choose);
  return g_state_found ? g_config_dir.c_str() : nullptr;
}
