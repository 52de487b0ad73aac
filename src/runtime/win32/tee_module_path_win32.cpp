// The program directory: the folder of the module this code is linked into
// (the DLL when the library is loaded by a host, the program otherwise), so
// configuration and logs sit next to the library.
#include <windows.h>

#include <cstring>
#include <mutex>

#include "runtime/tee_file.h"

namespace {
char g_module_path[MAX_PATH * 2];
bool g_module_path_ok = false;
std::once_flag g_module_path_once;

void FindModulePath() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&FindModulePath), &self)) {
    return;
  }
  char file[sizeof(g_module_path)];
  const DWORD n = GetModuleFileNameA(self, file, sizeof(file));
  if (n == 0 || n >= sizeof(file) - 1) return;  // too long or unknown
  file[n] = '\0';
  char* sep = std::strrchr(file, '\\');
  char* slash = std::strrchr(file, '/');
  if (slash > sep) sep = slash;
  if (sep == nullptr) return;
  *sep = '\0';
  std::memcpy(g_module_path, file, static_cast<size_t>(sep - file) + 1);
  g_module_path_ok = true;
}
}  // namespace

const char* tee_get_module_path() {
  std::call_once(g_module_path_once, FindModulePath);
  return g_module_path_ok ? g_module_path : nullptr;
}
