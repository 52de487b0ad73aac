// The debug shell's line handling: one typed line is trimmed, split into a
// command word and its argument text and run through the command table; the
// argument conventions the library commands share; the shell loop that
// P2PBeginShell runs.
//
// Thread safety: any thread may execute lines (the console reader and host
// threads inside P2PBeginShell do so at the same time). The exit flag is an
// atomic.
#pragma once

#include <cstddef>
#include <cstdint>

// A console line holds at most 255 characters.
constexpr size_t kShellLineSize = 256;

// Trims, splits and runs one line (modified in place): the handler's result,
// -1 for an unknown word (reported on standard error) or a null handler, 0
// for a line of only white space.
int32_t ExecuteShellLine(char* line);

// White space of the shell: blank, tab, line feed, carriage return.
bool IsShellSpace(char c);

// A game number argument: its leading decimal digits (empty gives 0; more
// than 32 bits give 0xFFFFFFFF, which names no game).
uint32_t ShellGameNumber(const char* args);

// Result of ParseShellTarget.
enum ShellTargetParse : int { kShellTargetBad = -1, kShellTargetEmpty = 0, kShellTargetOk = 1 };

// A target argument: a dotted IPv4 address, then optionally blanks and a
// decimal port. A missing port, or one that is 0 in 16 bits (0, 65536, ...),
// gives `default_port`. ip is in host byte order.
int ParseShellTarget(const char* args, uint16_t default_port, uint32_t* ip, uint16_t* port);

// Reads one console line into buf (kShellLineSize bytes): 1 with a line, 0
// when the line was too long (reported, not run), -1 at the end of input or
// on a read error.
int ReadShellLine(char* buf);

// Prints the prompt "->" and makes it visible.
void PrintShellPrompt();

// The loop of P2PBeginShell: prompt, read, execute, until "exit yes" was
// entered (also earlier) or the input ends. 0.
int RunShellLoop();

bool ShellExitRequested();
// Set by "exit yes"; never cleared.
void RequestShellExit();
