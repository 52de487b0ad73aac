// The program directory: where the running executable lives.
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "runtime/tee_file.h"

namespace {

char g_module_path[1024];
bool g_module_path_ok = false;
std::once_flag g_module_path_once;

void FindModulePath() {
  char exe[sizeof(g_module_path)];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(exe) - 1) return;  // too long or unknown
  exe[n] = '\0';
  char* slash = std::strrchr(exe, '/');
  if (slash == nullptr) return;
  *slash = '\0';  // an executable in "/" gives "", so "" + "/x" is still right
  std::memcpy(g_module_path, exe, static_cast<size_t>(slash - exe) + 1);
  g_module_path_ok = true;
}

}  // namespace

const char* tee_get_module_path() {
  std::call_once(g_module_path_once, FindModulePath);
  return g_module_path_ok ? g_module_path : nullptr;
}
