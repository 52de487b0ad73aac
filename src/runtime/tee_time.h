// Clock, texts, process memory and atomic counters.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t tee_get_tick();            // ms since system start; wraps after ~49.7 days
uint64_t tee_get_tick64();          // ms since system start, never wraps
const char* tee_time_text();        // "hh:mm:ss.mmm", local time, per-thread buffer
const char* tee_date_text();        // "yyyy-mm-dd", local time, per-thread buffer
const char* tee_datetime_text();    // "yyyy-mm-dd hh:mm:ss", per-thread buffer
// Working set and committed memory in bytes; outputs untouched on failure.
int tee_process_memory(uint64_t* working_set, uint64_t* committed);
const void* tee_memmem(const void* data, size_t len, const void* pattern, size_t pattern_len);
int32_t tee_atomic_inc(volatile int32_t* counter);
int32_t tee_atomic_dec(volatile int32_t* counter);
int tee_atomic_dec_and_test(volatile int32_t* counter);  // nonzero when it reached 0
// The "debugger output": standard error when MIVORO_DEBUG_OUTPUT is set,
// otherwise nowhere.
void tee_debug_output(const char* text);
