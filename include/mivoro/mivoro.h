/*
 * Mivoro: moves game installations between computers. A node downloads a
 * game from a swarm of other nodes, shares the games it holds, and inside one
 * local network pushes (syncs), deploys and deletes games on other machines
 * or copies directory trees locally.
 *
 * This is the library's main public header; mivoro_host.h, mivoro_orders.h,
 * mivoro_pull.h and mivoro_version.h add small functions beside it. Every
 * function is exported with C linkage; nothing else is visible from
 * libmivoro.so. Build a host with `pkg-config --cflags --libs mivoro`.
 *
 * Life cycle
 *   P2PInit starts the library (one node per process: a UDP port, a TCP
 *   port, its threads); P2PClose stops it. Between the two the exports below
 *   drive it. Before P2PInit and after P2PClose every export that needs the
 *   running node returns its "not running" value, given on each function
 *   (false, 0, -1, null or 97). The library may be started again after
 *   P2PClose.
 *
 * Units
 *   Sizes and byte counts are bytes unless a name says MiB; rates are bytes
 *   per second, 0 meaning "no limit"; times are milliseconds. Texts are
 *   zero-terminated 8-bit strings (paths as the file system takes them).
 *   "bool" results are 1 (true) or 0 (false).
 *
 * Threads
 *   - P2PInit and P2PClose must not run concurrently with any other export
 *     (the running node is read without a lock).
 *   - Every other export may be called from any host thread, also
 *     concurrently. P2PSyncPath, P2PSyncGameFrom (and mivoro_sync_game_from)
 *     and P2PBeginShell run their whole operation on the calling thread and
 *     return only when it is over.
 *   - Host events (MivoroHostCallback) arrive on the library's own threads:
 *     the network thread or the node's task for answers from other machines,
 *     the share task for shared games, a block sender's thread while serving
 *     a pull, and the calling thread during P2PSyncGameTo, P2PDeployGameTo
 *     and P2PSyncGameFrom (their send results and pull progress are raised
 *     before they return). Two events may arrive at the same time.
 *
 * What a host must not do
 *   - call P2PClose (or P2PInit) from the event callback, a shell handler or
 *     a P2PSyncPath progress callback: P2PClose stops and joins the threads
 *     that run them;
 *   - block in a callback for long: the thread calling it carries the
 *     network or a download meanwhile;
 *   - keep the event payload pointer after the callback returns, or write
 *     to it (except MIVORO_CMD_GET_GAME_SAVE_DIR's buffer);
 *   - use the text of P2PGetFileName after the task is deleted;
 *   - free the texts given to P2PShellAddCommand while the library is
 *     loaded (they are not copied).
 *   A stale task handle is harmless: every export checks a handle against
 *   the live tasks and answers an unknown one with its "unknown task" value.
 *
 * Console
 *   The library writes diagnostic lines to standard output (the debug
 *   console) and to its logs; the files it keeps (logs, the repair record
 *   "repair-id.task", received seeds, Config.ini) are in the directory of the
 *   host program, or where an installed program keeps them (README,
 *   "Installing").
 */
#ifndef MIVORO_MIVORO_H
#define MIVORO_MIVORO_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
/* mivoro.dll: every export and callback is __stdcall (the callee removes
 * the arguments), exported under its decorated name ("_P2PInit@32"). The
 * library's module-definition file names the exports, so building it marks
 * nothing; a host linking against the DLL's import library imports them.
 * Only the P2P* and PPParseUrl functions are exported there; the mivoro_*
 * functions of the other headers exist in the Linux library only. */
#define MIVORO_CALL __stdcall
#if defined(MIVORO_BUILDING)
#define MIVORO_EXPORT
#else
#define MIVORO_EXPORT __declspec(dllimport)
#endif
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

/* States of a download task, as P2PGetStatus reports them. */
enum MivoroTaskState {
  MIVORO_TASK_DELETE = 1,          /* never reported; the name exists only */
  MIVORO_TASK_INVALIDATED = 2,     /* never reported */
  MIVORO_TASK_WAIT = 3,            /* restoring what the directory holds */
  MIVORO_TASK_DOWNLOAD_ING = 4,    /* running: fetching the seed or blocks */
  MIVORO_TASK_PAUSE = 5,           /* paused, or stopped before complete */
  MIVORO_TASK_DOWNLOAD_ED = 6,     /* complete and verified */
  MIVORO_TASK_ERROR = 7,           /* never reported */
  MIVORO_TASK_INITIALIZE = 8,      /* created, not started yet */
  MIVORO_TASK_CALC_HASH = 9,       /* checking existing files against the seed */
  MIVORO_TASK_UNKNOWN = 97         /* the handle is not a task of the running library */
};

/* Host event callback, given to P2PInit.
 *   command  the event code, MIVORO_CMD_* below;
 *   data     its payload (null when length is 0), valid only during the call;
 *   length   payload bytes;
 *   key      the key the host gave to the operation (the last argument of
 *            P2PSyncGameTo, P2PDeployGameTo, P2PDeleteNodeGame,
 *            P2PSyncGameFrom), passed back unchanged; for
 *            MIVORO_CMD_GAME_NEED_FIX raised on another node's block-error
 *            report, the key that node's pull carried.
 * Result: -1 answered to an event of a running pull (HASHING, SYNC_STATE,
 * BLOCK_ERROR) cancels that pull; -1 answered to MIVORO_CMD_GET_GAME_SAVE_DIR
 * refuses the deploy; every other result is ignored.
 * Threads: see the head of this file; the callback must be thread-safe. */
typedef int(MIVORO_CALL* MivoroHostCallback)(int command, const unsigned char* data, int length,
                                             int key);

/* Event codes and their payloads. "BE" numbers are big-endian (network byte
 * order), "host" numbers are in this machine's byte order; "id" is the
 * 32-bit game number, "game id" the 20-byte CGameId (SHA-1 of the seed).
 * Nothing is padded. Texts are not zero-terminated within the length. */
enum MivoroHostEvent {
  /* A trusted machine orders this node to deploy a game (download it from
   * the swarm). Payload: a writable 256-byte buffer, id (BE u32) in its first
   * 4 bytes. Write the save directory into it from byte 0 as zero-terminated
   * text (at most 255 bytes), or return -1 (or leave it empty) to refuse. */
  MIVORO_CMD_GET_GAME_SAVE_DIR = 0x100,
  MIVORO_CMD_GET_SEED_ERROR = 0x101, /* reserved, never raised */
  /* A game pushed to this node is complete here: text
   * "MVR://name&size&GAMEID=id,operation" (the game's task URL, "," and the
   * text of the operation). */
  MIVORO_CMD_SYNC_GAME_FINISH = 0x102,
  /* The pull got a block it did not ask for, or one failing its hash:
   * id (host u32), 4 bytes. The pull then ends. */
  MIVORO_CMD_GAME_BLOCK_ERROR = 0x105,
  /* Pull progress, at most once a second while blocks arrive and once when all
   * are written: id (host u32), game id (20), bytes received (host u64),
   * total bytes needed (host u64); 40 bytes. */
  MIVORO_CMD_GAME_SYNC_STATE = 0x106,
  /* The pull hashes local blocks, at most every 3 s: id (host u32), game id
   * (20), blocks hashed (host u32), blocks to hash (host u32); 32 bytes. */
  MIVORO_CMD_GAME_SYNC_HASHING = 0x107,
  MIVORO_CMD_GAME_DEPLOY_PROC = 0x108,   /* the target deploys: id (BE u32) */
  MIVORO_CMD_GAME_DEPLOY_FINISH = 0x109, /* the target completed the game: id (BE u32) */
  /* Results of a push from the target: id (BE u32), result code (BE u16);
   * 6 bytes. NORMAL_ERR's code: 0xFF97 its order queue is full, 0xFF96 its
   * worker cannot start, 0xFF9B/0xFF9A/0xFF99 the order has no seed, no path
   * or an empty path, 0xFF98 the finish could not be reported, otherwise
   * the low 16 bits of the pull's error code (mivoro_pull.h). */
  MIVORO_CMD_SYNC_TO_NORMAL_ERR = 0x110,
  MIVORO_CMD_SYNC_TO_DISK_AVALID_ERR = 0x111, /* too little free space on the target */
  MIVORO_CMD_SYNC_TO_OK = 0x112,
  MIVORO_CMD_GAME_DEPLOY_ERR = 0x113, /* the target refused or failed: id (BE u32) */
  /* A game's files must be repaired (found while pushing or serving it); the
   * game number is also appended to "repair-id.task": id (BE u32). */
  MIVORO_CMD_GAME_NEED_FIX = 0x114,
  /* Deploy progress from the target: id (BE u32), two BE u64 and one BE u32
   * of the report (total bytes, bytes done, download rate in bytes/s);
   * 24 bytes. */
  MIVORO_CMD_GAME_DEPLOY_SPEED = 0x115,
  MIVORO_CMD_GAME_SYNC_SEND_OK = 0x116,  /* the push order was sent; no payload */
  /* Sending the push order failed: reason (BE u32): -1 bad arguments, -2 no
   * own address, -3 cannot connect, -4 send failed, -5 the game is not
   * shared here or its seed is unreadable (as u32). */
  MIVORO_CMD_GAME_SYNC_SEND_ERR = 0x117,
  /* Push progress from the target: id (BE u32), total bytes needed (BE u64),
   * bytes received (BE u64); 20 bytes. */
  MIVORO_CMD_GAME_SYNC_TO_SPEED = 0x118,
  MIVORO_CMD_GAME_SYNC_NET_CLOSE = 0x121,  /* reserved, never raised */
  MIVORO_CMD_GAME_DEPLOY_DISK_ERR = 0x122, /* too little space on the target: id (BE u32) */
  MIVORO_CMD_GAME_DEPLOY_SEND_OK = 0x123,  /* the deploy order was sent; no payload */
  MIVORO_CMD_GAME_DEPLOY_SEND_ERR = 0x124, /* reason (BE u32), as SYNC_SEND_ERR */
  MIVORO_CMD_GAME_DELETE_OK = 0x125,       /* the target's result, 0 (BE u32) */
  MIVORO_CMD_GAME_DELETE_ERR = 0x126       /* the target's error number (BE u32): a system
                                              error, or 9000-9003 for a refused order */
};

/* Progress of P2PSyncPath, called on the thread running it: user data given
 * to P2PSyncPath, total bytes to copy, bytes of files already copied,
 * current file size, bytes of the current file copied, current file's
 * relative path (code page 936 text), current rate in bytes/s, cancel byte
 * (set it to 1 to cancel the copy). */
typedef void(MIVORO_CALL* MivoroSyncPathProgress)(uint32_t user_data, uint64_t total_bytes,
                                                  uint64_t done_bytes, uint64_t file_size,
                                                  uint64_t file_done, const char* relative_path,
                                                  double rate, unsigned char* cancel);

/* Debug shell command handler: receives the rest of the command line,
 * returns the command's result (printed by the shell). */
typedef int32_t(MIVORO_CALL* MivoroShellHandler)(char* args);

/* Life cycle ------------------------------------------------------------ */

/* Starts the library: true when running, false when the node could not start
 * (a port taken, no memory); the library then stays stopped.
 *   name         shown on the console only;
 *   port         UDP port of the node (low 16 bits); its TCP port is port + 10,
 *                and both must be free;
 *   client_id    this client's 64-bit identity; an odd value means "no default
 *                trackers or name servers" and, unless the client type is 5,
 *                no registration with trackers;
 *   host_context kept and shown by the shell's "info" only;
 *   callback     host events (null: none; P2PSyncGameFrom then refuses);
 *   reserved1, reserved2  ignored.
 * Reads Config.ini, opens the debug console when the debug marker file
 * exists. Call it once; again only after P2PClose. */
MIVORO_EXPORT bool MIVORO_CALL P2PInit(const char* name, uint32_t port, uint64_t client_id,
                                       int32_t host_context, int32_t reserved1,
                                       MivoroHostCallback callback, int32_t reserved2);
/* Stops every download, share and order, closes the ports and flushes the
 * logs. 0 when the shutdown finished, -1 when it did not within 5000 ms (it
 * then goes on in the background). 0 when the library was not running. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PClose(void);

/* Servers --------------------------------------------------------------- */

/* Adds a name server (serves seed files over HTTP, usually port 8080) unless
 * the same address is listed. host: dotted IPv4 text or a name to resolve;
 * port: low 16 bits. 0, or -1 (not running, or the host cannot be resolved). */
MIVORO_EXPORT int32_t MIVORO_CALL P2PSetNameServer(const char* host, int32_t port);
/* Adds a tracker (usually port 7000), without a duplicate check. 0, or -1
 * (not running, or the host cannot be resolved). */
MIVORO_EXPORT int32_t MIVORO_CALL P2PSetTracker(const char* host, int32_t port);
/* Opens (command 2) or closes (command 1) a listening socket on ip (dotted
 * IPv4 text; null or unparsable: any address) and port (low 16 bits), TCP
 * when is_tcp is nonzero, else UDP. The change is made on the network thread
 * after the call. 0 queued, -1 (not running, or another command). */
MIVORO_EXPORT int32_t MIVORO_CALL P2PModifyLisen(uint32_t command, const char* ip, uint32_t port,
                                                 uint8_t is_tcp);

/* Game URLs and download tasks ------------------------------------------ */

/* A game's task URL is "MVR://name&size&HASH=number": name, total size in
 * bytes, the game's 40-hex-digit CGameId, its game number; trailing text
 * after the number is ignored. */

/* Reads the name and size of an "MVR://name&size&..." URL (prefix in any
 * letter case). name: buffer of name_size bytes for the zero-terminated name
 * (may be null); size: the total size in bytes (may be null). 0, or -1 (null
 * URL, another prefix, fewer than two "&", a name of 256 bytes or more, or
 * one that does not fit the buffer). Needs no running library. */
MIVORO_EXPORT int32_t MIVORO_CALL PPParseUrl(const char* url, char* name, int32_t name_size,
                                             uint64_t* size);
/* Creates a download task for the game of url into the directory dir (made
 * when missing; what it already holds is checked and kept).
 * start_mode 0: created paused; 1: started; 2 and more: started, and the
 * value kept for the task. A shared copy of the game stops being shared.
 * Returns the task handle, or null (not running, null arguments, a URL that
 * does not parse or lacks the exact "MVR://" prefix, a task for that URL or
 * game number exists, or dir cannot be made). */
MIVORO_EXPORT MivoroTaskHandle MIVORO_CALL P2PNewTask(const char* url, const char* dir,
                                                      int32_t start_mode);
/* The task whose URL equals url, or null (none, or not running). */
MIVORO_EXPORT MivoroTaskHandle MIVORO_CALL P2PGetTaskFromUrl(const char* url);
/* Starts or resumes the task: true, or false (unknown task, or it could not
 * start). */
MIVORO_EXPORT bool MIVORO_CALL P2PStart(MivoroTaskHandle task);
/* Pauses the task (it keeps its partners and answers them, fetches nothing):
 * true, or false (unknown task, or it could not pause). */
MIVORO_EXPORT bool MIVORO_CALL P2PPause(MivoroTaskHandle task);
/* Ends the task. delete_files 0: the files stay and the directory is handed
 * to P2PAddShareFile (served once complete); nonzero: the game's files are
 * deleted as well.
 * true, or false (unknown task, or it could not be ended). The handle is
 * invalid afterwards. */
MIVORO_EXPORT bool MIVORO_CALL P2PDelete(MivoroTaskHandle task, uint8_t delete_files);
/* The task's directory, valid while the task exists; null if unknown. */
MIVORO_EXPORT const char* MIVORO_CALL P2PGetFileName(MivoroTaskHandle task);
/* The game's total size in bytes (0 until the seed is known); 0 if unknown. */
MIVORO_EXPORT uint64_t MIVORO_CALL P2PGetFileSize(MivoroTaskHandle task);
/* Download rate in bytes per second (average of the last non-zero one-second
 * samples); 0 while paused, 0 if unknown. */
MIVORO_EXPORT uint32_t MIVORO_CALL P2PGetSpeed(MivoroTaskHandle task);
/* Bytes of the game held and verified, at most the total size; 0 if unknown. */
MIVORO_EXPORT uint64_t MIVORO_CALL P2PGetCapability(MivoroTaskHandle task);
/* The task's state, enum MivoroTaskState; MIVORO_TASK_UNKNOWN (97) for a
 * handle that is not a task of the running library. */
MIVORO_EXPORT uint8_t MIVORO_CALL P2PGetStatus(MivoroTaskHandle task);
/* Nodes the task knows of for its game (overlay members); 0 if unknown. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PGetMemberNum(MivoroTaskHandle task);
/* Nodes the task exchanges blocks with now (partners); 0 if unknown. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PGetPartnerNum(MivoroTaskHandle task);

/* Sharing --------------------------------------------------------------- */

/* Serves the complete game of url from dir and announces it to the
 * trackers. A newer version of the same game number replaces the older
 * share. 0 shared (also when it is shared already), -1 (not running, null
 * arguments, a URL that does not parse, dir missing), -2 the game is being
 * downloaded by a task. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PAddShareFile(const char* url, const char* dir);
/* Stops serving whatever version of url's game number is shared; the files
 * stay. dir is not used. 0, or -1 (not running, a URL that does not parse,
 * not shared). */
MIVORO_EXPORT int32_t MIVORO_CALL P2PRemoveShareFile(const char* url, const char* dir);

/* Settings -------------------------------------------------------------- */

/* Limits every download together and every upload together, in bytes per
 * second (0: unlimited); with two or more running downloads each limit grows
 * by a tenth per further download (at most five counted). Always 0. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PSetSpeedLimit(uint32_t download, uint32_t upload);
/* Accepted and ignored. Always 0. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PSetSyncSpeed(int32_t a, int32_t b, int32_t c, int32_t d);
/* Client type (low 16 bits), default 1 (a desktop: 4 MiB block cache,
 * polite pace). 4 and 5 (site servers) get a 800 MiB block cache; 5 also
 * registers with trackers when the client id is odd. Ignored when not
 * running. */
MIVORO_EXPORT void MIVORO_CALL P2PSetClientType(uint32_t client_type);
/* The client type; 1 when not running. */
MIVORO_EXPORT uint32_t MIVORO_CALL P2PGetClientType(void);
/* Stores up to 19 bytes of a host user id. 0, or -1 (not running, null
 * bytes, length negative or 20 or more). */
MIVORO_EXPORT int32_t MIVORO_CALL P2PPeerSetUserId(const unsigned char* bytes, int32_t length);
/* Temporary download for tasks created afterwards: when enable is nonzero,
 * blocks are first written below path (one directory per game) and moved
 * into the game directory when it is complete; min_free_mib is the free
 * space in MiB to keep there. 0, or -1 (not running). */
MIVORO_EXPORT int32_t MIVORO_CALL P2PSetTmpDownload(const char* path, uint8_t enable,
                                                    uint64_t min_free_mib);

/* LAN sync, deploy, delete and local copy ------------------------------- */

/* Makes the tree dst agree with src on the calling thread, needing no running
 * library. mode: 0 copy missing files, 1 files whose size or time differs,
 * 2 newer files, 3 every file, 4 and 5 as 1 and delete what src lacks and
 * copy times and attributes (a mirror), 6 as 4 and always copy ".EXE" files,
 * 7 delete dst; any other value acts as 4. rate: bytes per second, 0 no
 * limit. user_data: handed to progress. min_free: bytes that must stay free
 * on dst's volume, 0 no check. error_text/error_size: buffer for the reason
 * of a failure (code page 936 text, zero-terminated, cut to fit; may be
 * null). progress: may be null. 0 on success, 1 on failure or cancel. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PSyncPath(const char* src, const char* dst, int32_t mode,
                                              uint32_t rate, uint32_t user_data,
                                              uint64_t min_free, char* error_text,
                                              int32_t error_size,
                                              MivoroSyncPathProgress progress);
/* Pushes a game this node shares to the node at ip:port (its TCP port, the
 * UDP port + 10), which makes the absolute directory path on its machine
 * equal to the game, fetching at most speed bytes per second from this node
 * (0: no limit) and only the blocks that differ. game / game_id: the game
 * number and its 20-byte CGameId. The target obeys only trusted orderers
 * (mivoro_orders.h). Raises MIVORO_CMD_GAME_SYNC_SEND_OK or _SEND_ERR before
 * returning, then SYNC_TO_SPEED and one of SYNC_TO_OK / _NORMAL_ERR /
 * _DISK_AVALID_ERR as the target reports, all with key. 1 sent, -1 (not
 * running, or the order could not be sent). */
MIVORO_EXPORT int32_t MIVORO_CALL P2PSyncGameTo(const char* ip, int32_t port, uint32_t game,
                                                const unsigned char* game_id, const char* path,
                                                int32_t speed, int32_t key);
/* Brings dir up to date with the game the node at host:port (its TCP port)
 * shares, on the calling thread, fetching only the blocks that differ; the
 * seed comes from that node. Needs a callback given to P2PInit, which hears
 * the pull's HASHING, SYNC_STATE and BLOCK_ERROR events with key. 0 when dir
 * equals the game, else the pull's error code (mivoro_pull.h), -4 when not
 * running, without a callback, or with a null argument. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PSyncGameFrom(const char* host, int32_t port, uint32_t game,
                                                  const unsigned char* game_id, const char* dir,
                                                  int32_t key);
/* Orders the node at ip:port (its TCP port) to download the game of url (a
 * game this node shares) from the swarm into the directory its host names
 * (MIVORO_CMD_GET_GAME_SAVE_DIR there). Raises _DEPLOY_SEND_OK or
 * _DEPLOY_SEND_ERR before returning, then DEPLOY_PROC, DEPLOY_SPEED and
 * DEPLOY_FINISH or DEPLOY_ERR / DEPLOY_DISK_ERR as the target reports, all
 * with key. 0 sent, -1 (not running, or the order could not be sent). */
MIVORO_EXPORT int32_t MIVORO_CALL P2PDeployGameTo(const char* ip, int32_t port, uint32_t game,
                                                  const unsigned char* game_id, const char* url,
                                                  int32_t key);
/* Orders the node at ip:port (its TCP port) to delete the directory path,
 * which it does only for a directory holding that game's seed file. The
 * result arrives as MIVORO_CMD_GAME_DELETE_OK or _DELETE_ERR with key.
 * 0 sent; -1 not running, bad arguments or no memory, -2 own address not
 * found, -3 cannot connect, -4 send failed. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PDeleteNodeGame(const char* ip, int32_t port, uint32_t game,
                                                    const unsigned char* game_id,
                                                    const char* path, int32_t key);

/* Debug console and shell ----------------------------------------------- */

/* The library's console lines (its diagnostic prints and the shell's
 * answers) reach standard output only while the debug console is open or
 * P2PBeginShell runs, or when the host shows them (MIVORO_CONSOLE=1 in the
 * environment, or mivoro_console_show of mivoro/mivoro_console.h); otherwise
 * the library writes nothing on the host's streams. */

/* Opens the debug console unless it is open: a thread runs every line typed
 * on standard input as a shell command. Nonzero. */
MIVORO_EXPORT int32_t MIVORO_CALL P2POpenDbg(void);
/* Closes the debug console: 0 when it was not open. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PCloseDbg(void);
/* Runs the interactive debug shell on the calling thread, reading standard
 * input, until "exit yes". 0. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PBeginShell(void);
/* Adds a shell command. The texts are not copied: the host keeps them
 * alive. Needs no running library. Always 0. */
MIVORO_EXPORT int32_t MIVORO_CALL P2PShellAddCommand(const char* name, MivoroShellHandler handler,
                                                     const char* description);

#ifdef __cplusplus
}
#endif

#endif /* MIVORO_MIVORO_H */
