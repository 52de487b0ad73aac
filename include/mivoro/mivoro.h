/*
 * Mivoro: moves game installations between computers (swarm download,
 * sharing, LAN sync/deploy/delete, local directory copy).
 *
 * This is the library's only public header. Every function below is exported
 * with C linkage; nothing else is visible from libmivoro.so.
 *
 * Threading: the host does not call P2PInit or P2PClose concurrently with
 * any other export. All other exports may be called from any host thread.
 * Host callbacks arrive on the library's own threads.
 */
#ifndef MIVORO_MIVORO_H
#define MIVORO_MIVORO_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#define MIVORO_CALL __stdcall
#define MIVORO_EXPORT __declspec(dllexport)
#else
/* Linux has one calling convention; the macro keeps a Windows build possible. */
#define MIVORO_CALL
#define MIVORO_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of a download task; only ever compared and passed back. */
typedef struct MivoroTask* MivoroTaskHandle;

/* Host event callback: event code (MIVORO_CMD_* below), event data (valid
 * only during the call), its length, and the key the host gave to the
 * operation (the last argument of P2PSyncGameTo, P2PDeployGameTo,
 * P2PDeleteNodeGame, P2PSyncGameFrom), passed back unchanged.
 *
 * Events arrive on the library's threads, and the events of a pull on the
 * thread that runs P2PSyncGameFrom: the callback must be thread-safe, must
 * not block for long and must not call P2PClose. Returning -1 to an event of
 * a running pull (HASHING, STATE, BLOCK_ERROR) cancels that pull; returning
 * -1 to MIVORO_CMD_GET_GAME_SAVE_DIR refuses the deploy; other results are
 * ignored. */
typedef int (*MivoroHostCallback)(int command, const unsigned char* data, int length, int key);

/* Event codes and their payloads. "BE" numbers are big-endian (network byte
 * order), "host" numbers are in this machine's byte order; "id" is the
 * 32-bit game number, "game id" the 20-byte CGameId (SHA-1 of the seed).
 * Nothing is padded. Texts are not zero-terminated within the length. */
enum MivoroHostEvent {
  /* A deploy order arrived: 256-byte buffer, id (BE u32) first. Write the save
   * directory into it as zero-terminated text, or return -1 to refuse. */
  MIVORO_CMD_GET_GAME_SAVE_DIR = 0x100,
  MIVORO_CMD_GET_SEED_ERROR = 0x101, /* reserved, never raised */
  /* A pushed game is complete here: text "MVR://name&size&GAMEID=id,operation". */
  MIVORO_CMD_SYNC_GAME_FINISH = 0x102,
  /* The pull got a block it did not ask for, or one failing its hash:
   * id (host u32), 4 bytes. */
  MIVORO_CMD_GAME_BLOCK_ERROR = 0x105,
  /* Pull progress, at most once a second while blocks arrive and once when all
   * are written: id (host u32), game id (20), bytes received (host u64),
   * total bytes needed (host u64); 40 bytes. */
  MIVORO_CMD_GAME_SYNC_STATE = 0x106,
  /* The pull hashes local blocks, at most every 3 s: id (host u32), game id
   * (20), blocks hashed (host u32), blocks to hash (host u32); 32 bytes. */
  MIVORO_CMD_GAME_SYNC_HASHING = 0x107,
  MIVORO_CMD_GAME_DEPLOY_PROC = 0x108,   /* id (BE u32) */
  MIVORO_CMD_GAME_DEPLOY_FINISH = 0x109, /* id (BE u32) */
  /* Sync results from the target: id (BE u32), result code (BE u16); 6 bytes. */
  MIVORO_CMD_SYNC_TO_NORMAL_ERR = 0x110,
  MIVORO_CMD_SYNC_TO_DISK_AVALID_ERR = 0x111,
  MIVORO_CMD_SYNC_TO_OK = 0x112,
  MIVORO_CMD_GAME_DEPLOY_ERR = 0x113, /* id (BE u32) */
  /* A game's files must be repaired (found while pushing or serving it): id (BE u32). */
  MIVORO_CMD_GAME_NEED_FIX = 0x114,
  /* Deploy progress from the target: id (BE u32), two BE u64 and one BE u32
   * of the report; 24 bytes. */
  MIVORO_CMD_GAME_DEPLOY_SPEED = 0x115,
  MIVORO_CMD_GAME_SYNC_SEND_OK = 0x116,  /* the push order was sent; no data */
  MIVORO_CMD_GAME_SYNC_SEND_ERR = 0x117, /* sending it failed; error value (BE u32) */
  /* Sync progress from the target: id (BE u32), total bytes needed (BE u64),
   * bytes received (BE u64); 20 bytes. */
  MIVORO_CMD_GAME_SYNC_TO_SPEED = 0x118,
  MIVORO_CMD_GAME_SYNC_NET_CLOSE = 0x121,  /* reserved, never raised */
  MIVORO_CMD_GAME_DEPLOY_DISK_ERR = 0x122, /* id (BE u32) */
  MIVORO_CMD_GAME_DEPLOY_SEND_OK = 0x123,  /* the deploy order was sent */
  MIVORO_CMD_GAME_DEPLOY_SEND_ERR = 0x124, /* reason (BE u32) */
  MIVORO_CMD_GAME_DELETE_OK = 0x125,       /* the target's result, 0 (BE u32) */
  MIVORO_CMD_GAME_DELETE_ERR = 0x126       /* the target's error number (BE u32): a system
                                              error, or 9000-9003 for a refused order */
};

/* Progress of P2PSyncPath: user data, total bytes to copy, bytes of files
 * already copied, current file size, bytes of the current file copied,
 * current file's relative path, current rate in bytes/s, cancel byte
 * (set it to 1 to cancel). */
typedef void (*MivoroSyncPathProgress)(uint32_t user_data, uint64_t total_bytes,
                                       uint64_t done_bytes, uint64_t file_size,
                                       uint64_t file_done, const char* relative_path,
                                       double rate, unsigned char* cancel);

/* Debug shell command handler: receives the argument text, returns the
 * command's result. */
typedef int32_t (*MivoroShellHandler)(char* args);

/* Life cycle ------------------------------------------------------------ */

/* Starts the library: true when running. port is the UDP port (TCP is
 * port + 10); an odd client_id means "no default servers". reserved1 and
 * reserved2 are ignored. */
MIVORO_EXPORT bool MIVORO_CALL P2PInit(const char* name, uint32_t port, uint64_t client_id,
                                       int32_t host_context, int32_t reserved1,
                                       MivoroHostCallback callback, int32_t reserved2);
/* 0 when shutdown finished, -1 when it did not finish within 5000 ms. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PClose(void);

/* Servers --------------------------------------------------------------- */

/* 0, or -1 (not running or the host cannot be resolved). */
MIVORO_EXPORT int32_t MIVORO_CALL P2PSetNameServer(const char* host, int32_t port);
MIVORO_EXPORT int32_t MIVORO_CALL P2PSetTracker(const char* host, int32_t port);
/* Adds or removes a listening socket; the transmitter's result. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PModifyLisen(uint32_t command, const char* ip, uint32_t port,
                                                 uint8_t is_tcp);

/* Game URLs and download tasks ------------------------------------------ */

/* Reads the name and size of an "MVR://name&size&..." URL: 0, or -1. */
MIVORO_EXPORT int32_t MIVORO_CALL PPParseUrl(const char* url, char* name, int32_t name_size,
                                             uint64_t* size);
/* start_mode 0: created paused; 1: started; 2 and more: started and kept. */
MIVORO_EXPORT MivoroTaskHandle MIVORO_CALL P2PNewTask(const char* url, const char* dir,
                                                      int32_t start_mode);
MIVORO_EXPORT MivoroTaskHandle MIVORO_CALL P2PGetTaskFromUrl(const char* url);
MIVORO_EXPORT bool MIVORO_CALL P2PStart(MivoroTaskHandle task);
MIVORO_EXPORT bool MIVORO_CALL P2PPause(MivoroTaskHandle task);
MIVORO_EXPORT bool MIVORO_CALL P2PDelete(MivoroTaskHandle task, uint8_t delete_files);
/* Target directory of the task, valid while the task exists; null if unknown. */
MIVORO_EXPORT const char* MIVORO_CALL P2PGetFileName(MivoroTaskHandle task);
MIVORO_EXPORT uint64_t MIVORO_CALL P2PGetFileSize(MivoroTaskHandle task);
MIVORO_EXPORT uint32_t MIVORO_CALL P2PGetSpeed(MivoroTaskHandle task);
MIVORO_EXPORT uint64_t MIVORO_CALL P2PGetCapability(MivoroTaskHandle task);
/* Task state; 97 for an unknown handle. */
MIVORO_EXPORT uint8_t MIVORO_CALL P2PGetStatus(MivoroTaskHandle task);
MIVORO_EXPORT int32_t MIVORO_CALL P2PGetMemberNum(MivoroTaskHandle task);
MIVORO_EXPORT int32_t MIVORO_CALL P2PGetPartnerNum(MivoroTaskHandle task);

/* Sharing --------------------------------------------------------------- */

MIVORO_EXPORT int32_t MIVORO_CALL P2PAddShareFile(const char* url, const char* dir);
MIVORO_EXPORT int32_t MIVORO_CALL P2PRemoveShareFile(const char* url, const char* dir);

/* Settings -------------------------------------------------------------- */

/* Bytes per second, 0 = unlimited. Always 0. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PSetSpeedLimit(uint32_t download, uint32_t upload);
/* Accepted and ignored. Always 0. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PSetSyncSpeed(int32_t a, int32_t b, int32_t c, int32_t d);
MIVORO_EXPORT void MIVORO_CALL P2PSetClientType(uint32_t client_type);
MIVORO_EXPORT uint32_t MIVORO_CALL P2PGetClientType(void);
/* 0, or -1 (not running, null bytes or length >= 20). */
MIVORO_EXPORT int32_t MIVORO_CALL P2PPeerSetUserId(const unsigned char* bytes, int32_t length);
/* 0, or -1 (not running). min_free_mib: free-space threshold in MiB. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PSetTmpDownload(const char* path, uint8_t enable,
                                                    uint64_t min_free_mib);

/* LAN sync, deploy, delete and local copy ------------------------------- */

/* Copies the tree src onto dst on the calling thread: 0 on success, 1 on
 * failure (reason in error_text). */
MIVORO_EXPORT int32_t MIVORO_CALL P2PSyncPath(const char* src, const char* dst, int32_t mode,
                                              uint32_t rate, uint32_t user_data,
                                              uint64_t min_free, char* error_text,
                                              int32_t error_size,
                                              MivoroSyncPathProgress progress);
MIVORO_EXPORT int32_t MIVORO_CALL P2PSyncGameTo(const char* ip, int32_t port, uint32_t game,
                                                const unsigned char* game_id, const char* path,
                                                int32_t speed, int32_t key);
MIVORO_EXPORT int32_t MIVORO_CALL P2PSyncGameFrom(const char* host, int32_t port, uint32_t game,
                                                  const unsigned char* game_id, const char* dir,
                                                  int32_t key);
MIVORO_EXPORT int32_t MIVORO_CALL P2PDeployGameTo(const char* ip, int32_t port, uint32_t game,
                                                  const unsigned char* game_id, const char* url,
                                                  int32_t key);
MIVORO_EXPORT int32_t MIVORO_CALL P2PDeleteNodeGame(const char* ip, int32_t port, uint32_t game,
                                                    const unsigned char* game_id,
                                                    const char* path, int32_t key);

/* Debug console and shell ----------------------------------------------- */

MIVORO_EXPORT int32_t MIVORO_CALL P2POpenDbg(void);
MIVORO_EXPORT int32_t MIVORO_CALL P2PCloseDbg(void);
MIVORO_EXPORT int32_t MIVORO_CALL P2PBeginShell(void);
/* The texts are not copied: the host keeps them alive. Always 0. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PShellAddCommand(const char* name, MivoroShellHandler handler,
                                                     const char* description);

#ifdef __cplusplus
}
#endif

#endif /* MIVORO_MIVORO_H */
