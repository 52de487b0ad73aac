// The plain directory-to-directory copy behind the P2PSyncPath export.
#pragma once

#include <cstdint>

#include "mivoro/mivoro.h"

// Makes dst agree with src per `mode` (see TCompare) on the calling thread.
// 0 on success, 1 on failure. On failure, when error_text is given with
// error_size > 0, it receives the reason in code page 936 (GBK), cut to fit
// (never inside a double-byte character) and zero-terminated. `progress`,
// when given, is called on this thread with paths in code page 936.
int32_t SyncPath(const char* src, const char* dst, int32_t mode, uint32_t rate,
                 uint32_t user_data, uint64_t min_free, char* error_text, int32_t error_size,
                 MivoroSyncPathProgress progress);
