// Host events: the codes the library reports to the host through its one
// callback, their printed names, and the payloads that go with them.
//
// Two payload orders exist, and the code that raises an event decides which:
// the replies of another machine (sync, deploy and delete results, speed
// reports, repair requests) carry their numbers in network byte order, most
// significant byte first; the pull's own progress events (hashing, state,
// block error) carry them in host byte order, as the host's C structures lay
// them out. The builders below fix both, so raisers never pack bytes by hand.
//
// Thread safety: plain functions without shared state; any thread. The
// callback itself is the host's: it must be thread-safe (events come from
// the library's threads and, for a pull, from the thread that runs it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mivoro/mivoro.h"
#include "base/game_id.h"

class CModuleLog;

// The codes under the names the library uses; the numbers are the public
// header's (MIVORO_CMD_*), so the two lists cannot drift apart.
constexpr int CMD_GET_GAME_SAVE_DIR = MIVORO_CMD_GET_GAME_SAVE_DIR;
constexpr int CMD_GET_SEED_ERROR = MIVORO_CMD_GET_SEED_ERROR;
constexpr int CMD_SYNC_GAME_FINISH = MIVORO_CMD_SYNC_GAME_FINISH;
constexpr int CMD_GAME_BLOCK_ERROR = MIVORO_CMD_GAME_BLOCK_ERROR;
constexpr int CMD_GAME_SYNC_STATE = MIVORO_CMD_GAME_SYNC_STATE;
constexpr int CMD_GAME_SYNC_HASHING = MIVORO_CMD_GAME_SYNC_HASHING;
constexpr int CMD_GAME_DEPLOY_PROC = MIVORO_CMD_GAME_DEPLOY_PROC;
constexpr int CMD_GAME_DEPLOY_FINISH = MIVORO_CMD_GAME_DEPLOY_FINISH;
constexpr int CMD_SYNC_TO_NORMAL_ERR = MIVORO_CMD_SYNC_TO_NORMAL_ERR;
constexpr int CMD_SYNC_TO_DISK_AVALID_ERR = MIVORO_CMD_SYNC_TO_DISK_AVALID_ERR;
constexpr int CMD_SYNC_TO_OK = MIVORO_CMD_SYNC_TO_OK;
constexpr int CMD_GAME_DEPLOY_ERR = MIVORO_CMD_GAME_DEPLOY_ERR;
constexpr int CMD_GAME_NEED_FIX = MIVORO_CMD_GAME_NEED_FIX;
constexpr int CMD_GAME_DEPLOY_SPEED = MIVORO_CMD_GAME_DEPLOY_SPEED;
constexpr int CMD_GAME_SYNC_SEND_OK = MIVORO_CMD_GAME_SYNC_SEND_OK;
constexpr int CMD_GAME_SYNC_SEND_ERR = MIVORO_CMD_GAME_SYNC_SEND_ERR;
constexpr int CMD_GAME_SYNC_TO_SPEED = MIVORO_CMD_GAME_SYNC_TO_SPEED;
constexpr int CMD_GAME_SYNC_NET_CLOSE = MIVORO_CMD_GAME_SYNC_NET_CLOSE;
constexpr int CMD_GAME_DEPLOY_DISK_ERR = MIVORO_CMD_GAME_DEPLOY_DISK_ERR;
constexpr int CMD_GAME_DEPLOY_SEND_OK = MIVORO_CMD_GAME_DEPLOY_SEND_OK;
constexpr int CMD_GAME_DEPLOY_SEND_ERR = MIVORO_CMD_GAME_DEPLOY_SEND_ERR;
constexpr int CMD_GAME_DELETE_OK = MIVORO_CMD_GAME_DELETE_OK;
constexpr int CMD_GAME_DELETE_ERR = MIVORO_CMD_GAME_DELETE_ERR;

// The result a host returns to stop the operation an event belongs to.
constexpr int kHostEventCancel = -1;

// "CMD_SYNC_TO_OK" and the like; "UNKNOW_CAllBACK_MSG" for any other code.
const char* HostEventName(int command);

// The console line of an event raised through the client peer:
// "RECV CALLBACK :[NAME:CODE]  DATALEN:N KEY:K FUNC:PTR\n".
std::string HostEventLine(int command, int length, int key, const void* callback);

// Calls the callback with the payload: its result, or -1 without a callback.
// Nothing is printed: code that holds the callback itself (the pull, the
// block sender) raises its events this way.
int RaiseHostEvent(MivoroHostCallback callback, int command, const std::vector<uint8_t>& payload,
                   int key);
// The client peer's way: prints the green console line, appends it to `log`
// (the peer's "SYNC.txt") when the "show_syncto_info" switch is on, then
// calls the callback (-1 without one).
int RaiseLoggedHostEvent(MivoroHostCallback callback, CModuleLog* log, int command,
                         const unsigned char* data, int length, int key);

// ---- payloads, network byte order -----------------------------------------------
// The game id alone (4 bytes): deploy replies, delete replies, CMD_GAME_NEED_FIX.
std::vector<uint8_t> GameIdPayload(uint32_t game);
// Game id and a 16-bit value (6 bytes): the sync results.
std::vector<uint8_t> GameIdCodePayload(uint32_t game, uint16_t value);
// CMD_GAME_SYNC_TO_SPEED (20 bytes): game id, total bytes needed, bytes received.
std::vector<uint8_t> SyncToSpeedPayload(uint32_t game, uint64_t total, uint64_t received);
// CMD_GAME_DEPLOY_SPEED (24 bytes): game id, the report's two 64-bit values and
// its 32-bit value, in the report's order.
std::vector<uint8_t> DeploySpeedPayload(uint32_t game, uint64_t first, uint64_t second,
                                        uint32_t third);
// A 32-bit reason or error value alone (4 bytes): the send errors.
std::vector<uint8_t> ReasonPayload(uint32_t reason);

// ---- payloads of the pull, host byte order -----------------------------------------
// CMD_GAME_SYNC_HASHING (32 bytes): game id, the game's 20-byte id, blocks
// hashed so far, blocks to hash in all.
std::vector<uint8_t> SyncHashingPayload(uint32_t game, const CGameId& id, uint32_t hashed,
                                        uint32_t total);
// CMD_GAME_SYNC_STATE (40 bytes): game id, the game's 20-byte id, bytes
// received, total bytes needed.
std::vector<uint8_t> SyncStatePayload(uint32_t game, const CGameId& id, uint64_t received,
                                      uint64_t total);
// CMD_GAME_BLOCK_ERROR (4 bytes): game id.
std::vector<uint8_t> BlockErrorPayload(uint32_t game);

// ---- text payloads --------------------------------------------------------------------
// CMD_SYNC_GAME_FINISH: "MVR://name&size&ID=game,operation", no terminating zero.
std::vector<uint8_t> SyncFinishPayload(const std::string& name, uint64_t size,
                                       const std::string& id_text, uint32_t game,
                                       const std::string& operation);
