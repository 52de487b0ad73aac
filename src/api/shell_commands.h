// The commands the library registers in the debug shell when it is loaded:
// the built-in commands, then the library commands, each with the
// description text that "help" shows. "close_p2p" follows them
// (library_state.cpp). Handlers receive the argument text and run on the
// thread that read the line (console reader or a host thread inside
// P2PBeginShell), concurrently with the library's tasks.
#pragma once

#include <cstdint>

#include "mivoro/mivoro.h"

// Appends the built-in and library commands to the table, in table order.
void RegisterShellCommands();

// Built-in commands (shell_builtin_commands.cpp).
int32_t MIVORO_CALL ShellShowTasks(char* args);
int32_t MIVORO_CALL ShellHelp(char* args);
int32_t MIVORO_CALL ShellExit(char* args);
int32_t MIVORO_CALL ShellDump(char* args);
int32_t MIVORO_CALL ShellFlushLog(char* args);
int32_t MIVORO_CALL ShellLogLevel(char* args);
int32_t MIVORO_CALL ShellVersion(char* args);
int32_t MIVORO_CALL ShellShowTimers(char* args);
int32_t MIVORO_CALL ShellShowNetpackRecv(char* args);
int32_t MIVORO_CALL ShellShowNetpackSent(char* args);
int32_t MIVORO_CALL ShellShowSyncToInfo(char* args);

// Commands on download tasks and the scheduler (shell_task_commands.cpp).
int32_t MIVORO_CALL ShellTaskBitmap(char* args);
int32_t MIVORO_CALL ShellTaskPartners(char* args);
int32_t MIVORO_CALL ShellTaskMembers(char* args);
int32_t MIVORO_CALL ShellTaskPause(char* args);
int32_t MIVORO_CALL ShellTaskStart(char* args);
int32_t MIVORO_CALL ShellTaskStop(char* args);
int32_t MIVORO_CALL ShellTaskDelete(char* args);
int32_t MIVORO_CALL ShellDeleteShare(char* args);
int32_t MIVORO_CALL ShellNewTask(char* args);
int32_t MIVORO_CALL ShellUpdateDir(char* args);
int32_t MIVORO_CALL ShellFast(char* args);
int32_t MIVORO_CALL ShellAllTasks(char* args);
int32_t MIVORO_CALL ShellTaskSpeed(char* args);
int32_t MIVORO_CALL ShellSlotTimeout(char* args);
int32_t MIVORO_CALL ShellShowSch(char* args);
int32_t MIVORO_CALL ShellTaskSeed(char* args);
int32_t MIVORO_CALL ShellGetPeer(char* args);

// Commands on the client peer and its switches (shell_peer_commands.cpp).
int32_t MIVORO_CALL ShellOpenPeerConsole(char* args);
int32_t MIVORO_CALL ShellInfo(char* args);
int32_t MIVORO_CALL ShellNoReg(char* args);
int32_t MIVORO_CALL ShellTryReg(char* args);
int32_t MIVORO_CALL ShellPing(char* args);
int32_t MIVORO_CALL ShellNatPeer(char* args);
int32_t MIVORO_CALL ShellHitIp(char* args);
int32_t MIVORO_CALL ShellShowPush(char* args);
int32_t MIVORO_CALL ShellShowDelay(char* args);
int32_t MIVORO_CALL ShellUseBc(char* args);
int32_t MIVORO_CALL ShellUsePeer(char* args);
int32_t MIVORO_CALL ShellSetSpeed(char* args);

// The last log level set through the shell or by P2PInit (LOG_ERR).
int ShellLogLevelValue();
