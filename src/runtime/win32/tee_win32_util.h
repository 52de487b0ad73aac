// Helpers shared by the Win32 wrapper files. Internal to src/runtime/win32.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "runtime/tee_file.h"

// The library is a 32-bit DLL: a HANDLE or SOCKET fits the int that the
// wrappers hand out, and INVALID_HANDLE_VALUE becomes -1 (TEE_INVALID_FILE).
static_assert(sizeof(HANDLE) == sizeof(int), "handles must fit the wrapper's int");

inline HANDLE tee_win32_handle(tee_file_t fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}
inline tee_file_t tee_win32_fd(HANDLE h) {
  return static_cast<tee_file_t>(reinterpret_cast<intptr_t>(h));
}

inline uint64_t tee_win32_u64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME tee_win32_filetime(uint64_t v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

// Paths reach the system with '\' separators: every Win32 call accepts
// them, while a few (the shell's and long "\\?\" paths) refuse '/'.
inline std::string tee_win32_path(const char* path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

// Directory part of a Win32 path: "." when there is none.
inline std::string tee_win32_parent(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  if (sep == 0) return path.substr(0, 1);
  if (sep == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, sep);
}

// The path of an open file, as the system names it (for the file observer).
std::string tee_win32_handle_path(HANDLE h);
