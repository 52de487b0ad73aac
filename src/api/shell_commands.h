// The commands the library registers in the debug shell when it is loaded:
// the built-in commands, then the library commands, each with the
// description text that "help" shows. "close_p2p" follows them
// (library_state.cpp). Handlers receive the argument text and run on the
// thread that read the line (console reader or a host thread inside
// P2PBeginShell), concurrently with the library's tasks.
#pragma once

#include <cstdint>

// Appends the built-in and library commands to the table, in table order.
void RegisterShellCommands();

// Built-in commands (shell_builtin_commands.cpp).
int32_t ShellShowTasks(char* args);
int32_t ShellHelp(char* args);
int32_t ShellExit(char* args);
int32_t ShellDump(char* args);
int32_t ShellFlushLog(char* args);
int32_t ShellLogLevel(char* args);
int32_t ShellVersion(char* args);
int32_t ShellShowTimers(char* args);
int32_t ShellShowNetpackRecv(char* args);
int32_t ShellShowNetpackSent(char* args);
int32_t ShellShowSyncToInfo(char* args);

// Commands on download tasks and the scheduler (shell_task_commands.cpp).
int32_t ShellTaskBitmap(char* args);
int32_t ShellTaskPartners(char* args);
int32_t ShellTaskMembers(char* args);
int32_t ShellTaskPause(char* args);
int32_t ShellTaskStart(char* args);
int32_t ShellTaskStop(char* args);
int32_t ShellTaskDelete(char* args);
int32_t ShellDeleteShare(char* args);
int32_t ShellNewTask(char* args);
int32_t ShellUpdateDir(char* args);
int32_t ShellFast(char* args);
int32_t ShellAllTasks(char* args);
int32_t ShellTaskSpeed(char* args);
int32_t ShellSlotTimeout(char* args);
int32_t ShellShowSch(char* args);
int32_t ShellTaskSeed(char* args);
int32_t ShellGetPeer(char* args);

// Commands on the client peer and its switches (shell_peer_commands.cpp).
int32_t ShellOpenPeerConsole(char* args);
int32_t ShellInfo(char* args);
int32_t ShellNoReg(char* args);
int32_t ShellTryReg(char* args);
int32_t ShellPing(char* args);
int32_t ShellNatPeer(char* args);
int32_t ShellHitIp(char* args);
int32_t ShellShowPush(char* args);
int32_t ShellShowDelay(char* args);
int32_t ShellUseBc(char* args);
int32_t ShellUsePeer(char* args);
int32_t ShellSetSpeed(char* args);

// The last log level set through the shell or by P2PInit (LOG_ERR).
int ShellLogLevelValue();
