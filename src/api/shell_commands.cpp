/*
 * Holds the fixed list of debug-shell commands and registers them. RegisterShellCommands hands
 * each entry of kCommands to ShellAddCommand in array order, and that order is the one "help"
 * lists. Some handlers are reachable under two names ("i" and "show_task", "h" and "help", "v" and
 * "version"). The library-load constructor calls it before it adds "close_p2p", so that command
 * comes after every entry here.
 */
#include "api/shell_commands.h"

#include "api/shell_table.h"

namespace {

// One table entry, passed to ShellAddCommand field by field. Name and description are string
// literals, so the pointers stay valid for the whole life of the process.
struct Registration {
  const char* name;
  MivoroShellHandler handler;
  const char* description;
};

// In the order "help" lists them: built-ins first, then the library's.
constexpr Registration kCommands[] = {
    {"i", &ShellShowTasks, "sync for show_task command"},
    {"h", &ShellHelp, "sync for help command"},
    {"help", &ShellHelp, "show help information"},
    {"exit", &ShellExit, "Will exit Programm!!"},
    {"dump", &ShellDump, "Will exit Programm!!"},
    {"fluslog", &ShellFlushLog, "Flush log messages"},
    {"log_level", &ShellLogLevel, "Set log Filter Level"},
    {"version", &ShellVersion, "Show SVN Version"},
    {"v", &ShellVersion, "Show SVN Version"},
    {"show_task", &ShellShowTasks, "show system task information"},
    {"show_timer", &ShellShowTimers, "show system timer information"},
    {"show_netpack_recv", &ShellShowNetpackRecv, "show recv or sent message packet"},
    {"show_netpack_sent", &ShellShowNetpackSent, "show sent message packet"},
    {"show_syncto_info", &ShellShowSyncToInfo, "show syncto info"},

    {"c", &ShellTaskBitmap, "show downloading task bitmap"},
    {"p", &ShellTaskPartners, "show task partners information"},
    {"m", &ShellTaskMembers, "show task members information"},
    {"pause", &ShellTaskPause, "pause downloading task"},
    {"start", &ShellTaskStart, "start downloading task"},
    {"stop", &ShellTaskStop, "stop downloading task"},
    {"del", &ShellTaskDelete, "stop downloading task"},
    {"del_share", &ShellDeleteShare, "stop downloading task"},
    {"new", &ShellNewTask, "start new downloading task"},
    {"updir", &ShellUpdateDir, "updata dir"},
    {"fast", &ShellFast, "fast downloading task"},
    {"all", &ShellAllTasks, "show all downloading task"},
    {"speed", &ShellTaskSpeed, "fast downloading task"},
    {"slot_timeout", &ShellSlotTimeout, "slot schedule timeout"},
    {"show_sch", &ShellShowSch, "show downloading task"},
    {"open_peer_console", &ShellOpenPeerConsole, "open remote host debug console windows"},
    {"info", &ShellInfo, "show downloading task"},
    {"no_reg", &ShellNoReg, "ret register "},
    {"try_reg", &ShellTryReg, "ret register "},
    {"ping", &ShellPing, "ping host "},
    {"nat_peer", &ShellNatPeer, "nat  host "},
    {"hit_ip", &ShellHitIp, "filter for msg form host "},
    {"seed", &ShellTaskSeed, "seed info print"},
    {"show_push", &ShellShowPush, "show_push piece request"},
    {"show_delay", &ShellShowDelay, "show_delay response control."},
    {"use_bc", &ShellUseBc, "use_bc_fn."},
    {"use_peer", &ShellUsePeer, "use_peer_fn"},
    {"get_peer", &ShellGetPeer, "Get more peer from tracker"},
    {"set_speed", &ShellSetSpeed, "set downlaod and upload speed limiter"},
};

}  // namespace

// Each entry is added once per call. Whatever ShellAddCommand does with a name it already holds
// also applies if this runs twice.
void RegisterShellCommands() {
  for (const Registration& r : kCommands) ShellAddCommand(r.name, r.handler, r.description);
}
