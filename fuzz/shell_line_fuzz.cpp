// Feeds arbitrary console lines to the debug shell's line handling: the
// bytes up to the first zero (at most 255, as the console reader keeps) are
// run as a shell line against a table holding only this target's own
// commands, which check the split they are handed (no blank around the
// argument text, the text inside the line) and parse it as the library's
// commands do: a game number and a target address. The same text also goes
// to the target parser whole, to PPParseUrl with name buffers of several
// sizes, and to the parsers of game ids and node identities in text form
// (which typed commands and URLs carry): what parses prints back as the
// same digits in upper case.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "api/shell_line.h"
#include "api/shell_table.h"
#include "mivoro/mivoro.h"
#include "base/game_id.h"
#include "protocol/guid.h"
#include "base/inet_addr.h"

namespace {

char g_line[kShellLineSize];

void CheckTarget(const char* text) {
  uint32_t ip = 0;
  uint16_t port = 0;
  const int rc = ParseShellTarget(text, 7000, &ip, &port);
  if (rc == kShellTargetOk) {
    if (port == 0) __builtin_trap();
    uint32_t again = 0;
    if (!CInetAddr::ParseDotted(CInetAddr::FormatIp(ip).c_str(), again) || again != ip) {
      __builtin_trap();
    }
  } else if (rc != kShellTargetBad && rc != kShellTargetEmpty) {
    __builtin_trap();
  }
}

int32_t FuzzCommand(char* args) {
  if (args < g_line || args >= g_line + sizeof g_line) __builtin_trap();
  const size_t len = std::strlen(args);
  if (len > 0 && (IsShellSpace(args[0]) || IsShellSpace(args[len - 1]))) __builtin_trap();
  (void)ShellGameNumber(args);
  CheckTarget(args);
  return 0;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameDigits(const std::string& printed, const char* text, size_t n) {
  if (printed.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (printed[i] != Upper(text[i])) return false;
  }
  return true;
}

void CheckIds(const std::string& text) {
  CGameId id;
  if (id.FromString(text) == 0 && !SameDigits(id.ToString(), text.c_str(), CGameId::kTextSize)) {
    __builtin_trap();
  }
  if (id.FromHexPrefix(text.c_str()) == 0 &&
      !SameDigits(id.ToString(), text.c_str(), CGameId::kTextSize)) {
    __builtin_trap();
  }
  CGuid guid;
  if (guid.FromString(text.c_str()) == 0 &&
      !SameDigits(guid.ToString(), text.c_str(), CGuid::kTextSize)) {
    __builtin_trap();
  }
}

void RegisterOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  ShellAddCommand("go", &FuzzCommand, "fuzz");
  ShellAddCommand("sync", &FuzzCommand, "fuzz");
  ShellAddCommand("n", nullptr, "fuzz: no handler");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegisterOnce();
  size_t len = 0;
  while (len < size && len < kShellLineSize - 1 && data[len] != 0) ++len;
  const std::string text(reinterpret_cast<const char*>(data), len);

  std::memset(g_line, 0, sizeof g_line);
  std::memcpy(g_line, text.data(), len);
  (void)ExecuteShellLine(g_line);

  CheckTarget(text.c_str());
  (void)ShellGameNumber(text.c_str());
  CheckIds(text);

  // The URL parser takes any length of text.
  const std::string url(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  for (int32_t capacity : {0, 1, 8, 64, 300}) {
    std::string name(static_cast<size_t>(capacity), '\x7f');
    uint64_t bytes = 0;
    if (PPParseUrl(url.c_str(), capacity ? name.data() : nullptr, capacity, &bytes) == 0 && capacity) {
      if (std::memchr(name.data(), 0, name.size()) == nullptr) __builtin_trap();
    }
  }
  (void)PPParseUrl(url.c_str(), nullptr, 0, nullptr);
  return 0;
}
