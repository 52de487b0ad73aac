// P2PSyncGameFrom and mivoro_sync_game_from: a LAN pull on the caller's
// thread, with the seed fetched from the serving node over the pull's own
// connection.
#include <algorithm>
#include <cstring>
#include <string>

#include "api/library_state.h"
#include "mivoro/mivoro.h"
#include "mivoro/mivoro_pull.h"
#include "peer/client_peer.h"
#include "sync/net_copy.h"

namespace {

int32_t Pull(const char* host, int32_t port, uint32_t game, const unsigned char* game_id,
             const char* dir, uint32_t rate, int32_t key, MivoroHostCallback callback,
             std::string* text) {
  TNetCopy pull(host, static_cast<uint16_t>(port & 0xFFFF), game, CGameId(game_id), dir,
                static_cast<uint32_t>(key), callback, true);
  pull.SetSyncSpeed(rate);
  int32_t code = kNetCopyEngine;
  pull.StartUpdate(&code, text, true);
  return code;
}

}  // namespace

int32_t MIVORO_CALL P2PSyncGameFrom(const char* host, int32_t port, uint32_t game,
                                    const unsigned char* game_id, const char* dir, int32_t key) {
  CClientPeer* peer = ClientPeer();
  // The pull reports only through the host's callback: without one there is
  // nobody to tell, and the engine is not made.
  if (!peer || !peer->HostCallback() || !host || !game_id || !dir) return kNetCopyEngine;
  std::string text;
  return Pull(host, port, game, game_id, dir, 0, key, peer->HostCallback(), &text);
}

int32_t MIVORO_CALL mivoro_sync_game_from(const char* host, int32_t port, uint32_t game,
                                          const unsigned char* game_id, const char* dir,
                                          uint32_t rate, int32_t key, char* error_text,
                                          int32_t error_size) {
  if (error_text && error_size > 0) error_text[0] = '\0';
  CClientPeer* peer = ClientPeer();
  std::string text;
  int32_t code = kNetCopyEngine;
  if (peer && host && game_id && dir) {
    code = Pull(host, port, game, game_id, dir, rate, key, peer->HostCallback(), &text);
  } else {
    text = "the library is not running, or an argument is missing";
  }
  if (error_text && error_size > 0 && code != 0) {
    const size_t n = std::min(text.size(), static_cast<size_t>(error_size - 1));
    std::memcpy(error_text, text.data(), n);
    error_text[n] = '\0';
  }
  return code;
}
