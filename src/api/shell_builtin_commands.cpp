// The shell's built-in commands: help, exit, the task and timer lists, the
// log, the version and the print switches.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/library_state.h"
#include "api/shell_commands.h"
#include "api/shell_line.h"
#include "settings/debug_switches.h"
#include "api/shell_table.h"
#include "mivoro/mivoro.h"
#include "net/packet_trace.h"
#include "base/inet_addr.h"
#include "runtime/system_log.h"
#include "runtime/tee_console.h"
#include "runtime/tee_task.h"
#include "runtime/tee_timer.h"

namespace {

// The level P2PInit gives the system log; the log keeps no way to read it
// back, so the shell remembers the last level it set.
std::atomic<int> g_log_level{LOG_ERR};

void PrintHelpEntry(const ShellCommand& c) {
  tee_console_printf("%-18s\t\t%s.\n", c.name, c.description ? c.description : "");
}

// "show_netpack_recv" and "show_netpack_sent": an address filters on it,
// anything else switches the print of every packet on or off.
int32_t PacketFilterCommand(std::atomic<uint32_t>& filter, const char* args) {
  uint32_t ip = 0;
  if (args && *args && CInetAddr::ParseDotted(args, ip)) {
    filter.store(ip);
    tee_console_printf("Netfilter to :[%s]\n", args);
    return 0;
  }
  uint32_t now = filter.load() == 0 ? 1 : 0;
  filter.store(now);
  tee_console_printf(">%u<\n", now);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int ShellLogLevelValue() { return g_log_level.load(); }

int32_t ShellShowTasks(char*) {
  tee_task_list_dump();
  return 0;
}

int32_t ShellHelp(char* args) {
  if (args && *args) {
    ShellCommand c{};
    if (ShellFindCommand(args, &c)) {
      PrintHelpEntry(c);
    } else {
      tee_console_printf("No such command! :%s\n", args);
    }
    return 0;
  }
  for (const ShellCommand& c : ShellCommands()) PrintHelpEntry(c);
  return 0;
}

int32_t ShellExit(char* args) {
  if (args && std::strcmp(args, "yes") == 0) RequestShellExit();
  return 0;
}

int32_t ShellDump(char*) {
  // Ends the process, but through the orderly shutdown first, so the
  // bitmaps, logs and sync records are on disk before it goes.
  tee_console_printf("dump: closing the library and ending the process\n");
  std::fflush(stdout);
  P2PClose();
  std::fflush(nullptr);
  std::_Exit(0);
}

int32_t ShellFlushLog(char*) {
  CSystemLog::Flush();
  return 0;
}

int32_t ShellLogLevel(char* args) {
  if (args == nullptr || *args == '\0') {
    tee_console_printf("Pls input LOG level Curr Leve:%d\n", g_log_level.load());
    return 0;
  }
  if (args[0] < '0' || args[0] > '7' || args[1] != '\0') {
    tee_console_eprintf("log_level: %s is not a level from 0 (LOG_EMERG) to 7 (LOG_DEBUG)\n",
                 args);
    return -1;
  }
  int level = args[0] - '0';
  CSystemLog::Init(0, level, 0);
  g_log_level.store(level);
  return 0;
}

int32_t ShellVersion(char*) {
  char version[32];
  std::snprintf(version, sizeof version, "%d.%d.%d", 2, 96, 109);
  tee_console_printf("%s Build:%s:%s\n", version, "Jul 17 2012", "09:59:12");
  return 0;
}

int32_t ShellShowTimers(char*) {
  tee_show_timers();
  return 0;
}

int32_t ShellShowNetpackRecv(char* args) { return PacketFilterCommand(g_nRecvPacketFilter, args); }

int32_t ShellShowNetpackSent(char* args) { return PacketFilterCommand(g_nSentPacketFilter, args); }

int32_t ShellShowSyncToInfo(char*) {
  bool now = !g_show_syncto_info.load();
  g_show_syncto_info.store(now);
  tee_console_printf(now ? "show syncto enable!!\n" : "show syncto disabled!!\n");
  return 0;
}
