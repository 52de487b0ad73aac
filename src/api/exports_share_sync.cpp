// Exports of sharing, LAN sync, deploy, delete and the local tree copy.
#include <cstdio>

#include "api/library_state.h"
#include "mivoro/mivoro.h"
#include "peer/client_peer.h"

// Sharing and the LAN orders are carried out by the share manager and the
// client peer's sync handlers; until those are part of the build, every
// order reports failure rather than pretending to have been sent.

int32_t MIVORO_CALL P2PAddShareFile(const char* url, const char* dir) {
  std::printf("P2PAddShareFile Url:%s,Dir:%s\n", url ? url : "", dir ? dir : "");
  return -1;
}

int32_t MIVORO_CALL P2PRemoveShareFile(const char* url, const char* dir) {
  std::printf("P2PRemoveShareFile Url:%s,Dir:%s\n", url ? url : "", dir ? dir : "");
  return -1;
}

int32_t MIVORO_CALL P2PSyncGameTo(const char*, int32_t, uint32_t, const unsigned char*,
                                  const char*, int32_t, int32_t) {
  return -1;
}

int32_t MIVORO_CALL P2PSyncGameFrom(const char*, int32_t, uint32_t, const unsigned char*,
                                    const char*, int32_t) {
  return -4;  // the pull engine cannot be created
}

int32_t MIVORO_CALL P2PDeployGameTo(const char*, int32_t, uint32_t, const unsigned char*,
                                    const char*, int32_t) {
  return -1;
}

int32_t MIVORO_CALL P2PDeleteNodeGame(const char*, int32_t, uint32_t, const unsigned char*,
                                      const char*, int32_t) {
  return -1;
}
