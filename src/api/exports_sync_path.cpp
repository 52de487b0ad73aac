// P2PSyncPath: the local directory compare and copy, run on the caller's
// thread.
#include <cstdio>

#include "mivoro/mivoro.h"
#include "runtime/tee_console.h"
#include "sync/sync_path.h"

int32_t MIVORO_CALL P2PSyncPath(const char* src, const char* dst, int32_t mode, uint32_t rate,
                                uint32_t user_data, uint64_t min_free, char* error_text,
                                int32_t error_size, MivoroSyncPathProgress progress) {
  tee_console_printf("%s---->\n", "P2PSyncPath");
  return SyncPath(src, dst, mode, rate, user_data, min_free, error_text, error_size, progress);
}
