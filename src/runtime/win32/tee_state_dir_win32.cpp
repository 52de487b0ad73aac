// The state and configuration directories on Windows: next to the library,
// where a café host keeps its programs, unless MIVORO_STATE_DIR names another
// place.
#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "runtime/tee_file.h"
#include "runtime/tee_state_dir.h"
#include "runtime/win32/tee_win32_util.h"

namespace {

constexpr const char* kConfigFile = "\\Config.ini";

// Keeps a lone separator and a drive root such as "C:\". For example, "D:\state\\" becomes
// "D:\state", while "C:\" is kept as it is.
std::string StripTrailingSeparators(std::string dir) {
  while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/') &&
         !(dir.size() == 3 && dir[1] == ':')) {
    dir.pop_back();
  }
  return dir;
}

std::string g_state_dir;
std::string g_config_dir;
bool g_state_found = false;
std::once_flag g_once;

// An empty state directory means none was found, and then no configuration directory is chosen. No
// system directory is offered to the search.
void Choose() {
  const char* program = tee_get_module_path();
  g_state_dir = tee_choose_state_dir(program, [](const char* name) { return std::getenv(name); });
  g_state_found = !g_state_dir.empty();
  if (g_state_found) g_config_dir = tee_choose_config_dir(g_state_dir, program, nullptr);
}

}  // namespace

std::string tee_choose_state_dir(const char* program_dir, const TeeEnvLookup& env) {
  // A set but empty variable counts as unset, so the program directory is used.
  const char* explicit_dir = env("MIVORO_STATE_DIR");
  if (explicit_dir != nullptr && explicit_dir[0] != '\0') {
    const std::string dir = StripTrailingSeparators(explicit_dir);
    tee_mkdir(dir.c_str());
    return dir;
  }
  return program_dir != nullptr ? program_dir : "";
}

std::string tee_choose_config_dir(const std::string& state_dir, const char* program_dir,
                                  const char* system_dir) {
  // The first directory holding a regular file named Config.ini wins, in the order state, program,
  // system. Null entries are skipped. If none matches, the state directory is used.
  const char* places[] = {state_dir.c_str(), program_dir, system_dir};
  for (const char* dir : places) {
    if (dir == nullptr) continue;
    const std::string ini = tee_win32_path(dir) + kConfigFile;
    const DWORD attrs = GetFileAttributesA(ini.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return dir;
  }
  return state_dir;
}

// Shares g_once with tee_get_config_dir, so the first call of either chooses both directories.
// Returns null when no state directory was found.
const char* tee_get_state_dir() {
  std::call_once(g_once, Choose);
  return g_state_found ? g_state_dir.c_str() : nullptr;
}

const char* tee_get_config_dir() {
  std::call_once(g_once, Choose);
  return g_state_found ? g_config_dir.c_str() : nullptr;
}
