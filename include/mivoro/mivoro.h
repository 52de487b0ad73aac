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

/* Host event callback: event code, event data, its length, the key the
 * operation was started with. The result is ignored. */
typedef int (*MivoroHostCallback)(int command, const unsigned char* data, int length, int key);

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
