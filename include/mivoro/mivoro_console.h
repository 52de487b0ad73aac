/*
 * Mivoro console output: where the library's diagnostic console lines go.
 *
 * The library has a text console for diagnosis (the debug shell's answers and
 * the trace lines of its subsystems). Its lines are shown only while
 *
 *   - the debug console is open (P2POpenDbg, the debug marker file, or a
 *     remote toggle from the network), or P2PBeginShell runs;
 *   - the host asks for them with mivoro_console_show(1);
 *   - the process was started with MIVORO_CONSOLE=1 in its environment
 *     (any other value, or none, leaves them hidden).
 *
 * While none of these holds, the library writes nothing to the host's
 * standard output or standard error and does not even format its console
 * lines. Shown lines go to standard output (the shell's complaints about a
 * typed line to standard error), or to the host's sink when one is set.
 *
 * The system log and the module logs (files, see the README) are written
 * whether or not the console lines are shown.
 *
 * Threading: every function may be called from any thread at any time,
 * before P2PInit and after P2PClose too.
 */
#ifndef MIVORO_MIVORO_CONSOLE_H
#define MIVORO_MIVORO_CONSOLE_H

#include <stddef.h>
#include <stdint.h>

#include "mivoro/mivoro.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receives shown console text instead of the standard streams. `text` holds
 * `length` bytes (not terminated; usually one or more whole lines, but a
 * line may come in pieces); `to_error` is 1 for what would have gone to
 * standard error. Called on whichever library thread prints, possibly on
 * several at once: the sink must be thread-safe and must not call back into
 * the library. */
typedef void(MIVORO_CALL* MivoroConsoleSink)(void* context, const char* text, size_t length,
                                             int32_t to_error);

/* shown 1: the host holds the console lines shown; 0: it lets go of its hold
 * (the lines stay shown while the debug console is open or MIVORO_CONSOLE=1).
 * Calling it twice with the same value changes nothing.
 * Returns the host's previous setting, 0 or 1. */
MIVORO_EXPORT int32_t MIVORO_CALL mivoro_console_show(int32_t shown);

/* 1 when console lines are shown now, for any of the reasons above; 0 when
 * they are dropped unformatted. */
MIVORO_EXPORT int32_t MIVORO_CALL mivoro_console_shown(void);

/* Sends shown console lines to `sink` (with `context`) instead of standard
 * output and standard error; a null sink sends them back to the streams.
 * Setting a sink does not show the lines: that stays with the reasons
 * above. Set it before P2PInit and keep `context` valid until it is
 * replaced: a line printed while it changes may still reach the old sink. */
MIVORO_EXPORT void MIVORO_CALL mivoro_set_console_sink(MivoroConsoleSink sink, void* context);

#ifdef __cplusplus
}
#endif

#endif /* MIVORO_MIVORO_CONSOLE_H */
