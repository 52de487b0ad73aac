/*
 * Keeps the shell's command table in a function-local vector guarded by a function-local mutex,
 * both built on first use. Adding appends, listing copies under the lock, and lookup scans in
 * insertion order.
 */
#include "api/shell_table.h"

#include <cstring>
#include <mutex>

namespace {
std::mutex& TableLock() {
  static std::mutex m;
  return m;
}
std::vector<ShellCommand>& Table() {
  static std::vector<ShellCommand> t;
  return t;
}
}  // namespace

void ShellAddCommand(const char* name, MivoroShellHandler handler, const char* description) {
  // A null name is ignored, since lookups compare names with strcmp.
  if (!name) return;
  std::lock_guard<std::mutex> guard(TableLock());
  Table().push_back({name, handler, description});
}

std::vector<ShellCommand> ShellCommands() {
  std::lock_guard<std::mutex> guard(TableLock());
  // Returns a copy, so callers can iterate without holding the lock.
  return Table();
}

bool ShellFindCommand(const char* name, ShellCommand* out) {
  if (!name) return false;
  std::lock_guard<std::mutex> guard(TableLock());
  // With duplicate names, the earliest added entry is the one found.
  for (const auto& c : Table()) {
    if (std::strcmp(c.name, name) == 0) {
      if (out) *out = c;
      return true;
    }
  }
  return false;
}
