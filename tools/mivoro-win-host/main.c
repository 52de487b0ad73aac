/* mivoro-win-host: a Windows host program that loads mivoro.dll the way a
 * host does (LoadLibrary, then GetProcAddress by decorated name) and drives
 * it through its exports:
 *
 *   mivoro-win-host DLL PORT GAME_URL GAME_DIR DAMAGED_DIR SRC_TREE DST_TREE
 *
 * 1. every one of the 35 exports is found under its decorated __stdcall
 *    name, and none under its plain name;
 * 2. PPParseUrl reads the game URL's name and size;
 * 3. P2PInit starts a node on PORT (UDP) and PORT + 10 (TCP) with an odd
 *    client ID: no default servers, no registration;
 * 4. a download task on GAME_DIR (a complete game with its seed file)
 *    checks the files against the seed's SHA-1 hashes and ends complete
 *    (state 6); one on DAMAGED_DIR (the same game with one byte changed)
 *    never does and keeps the damaged block missing;
 * 5. P2PSyncPath copies SRC_TREE to DST_TREE (the caller compares them);
 * 6. P2PClose stops the node.
 * Prints one line per step; exit status 0 when every step passed.
 *
 *   mivoro-win-host get DLL PORT GAME_URL DIR TRACKER_PORT NAME_SERVER_PORT SECONDS [HOLD]
 *
 * downloads the game into DIR from the swarm of the tracker and name server
 * on 127.0.0.1 (a node of another system serving it); exit status 0 when
 * the task is complete within SECONDS. With HOLD (a file name) the node then
 * goes on sharing the game until that file exists (SECONDS at most), so
 * another node can download it from this one. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mivoro/mivoro.h"

/* The export table: decorated name, and where its address goes. */
static struct {
  const char* name;
  FARPROC proc;
} g_exports[] = {
    {"_P2PAddShareFile@8", NULL},   {"_P2PBeginShell@0", NULL},
    {"_P2PClose@0", NULL},          {"_P2PCloseDbg@0", NULL},
    {"_P2PDelete@8", NULL},         {"_P2PDeleteNodeGame@24", NULL},
    {"_P2PDeployGameTo@24", NULL},  {"_P2PGetCapability@4", NULL},
    {"_P2PGetClientType@0", NULL},  {"_P2PGetFileName@4", NULL},
    {"_P2PGetFileSize@4", NULL},    {"_P2PGetMemberNum@4", NULL},
    {"_P2PGetPartnerNum@4", NULL},  {"_P2PGetSpeed@4", NULL},
    {"_P2PGetStatus@4", NULL},      {"_P2PGetTaskFromUrl@4", NULL},
    {"_P2PInit@32", NULL},          {"_P2PModifyLisen@16", NULL},
    {"_P2PNewTask@12", NULL},       {"_P2POpenDbg@0", NULL},
    {"_P2PPause@4", NULL},          {"_P2PPeerSetUserId@8", NULL},
    {"_P2PRemoveShareFile@8", NULL}, {"_P2PSetClientType@4", NULL},
    {"_P2PSetNameServer@8", NULL},  {"_P2PSetSpeedLimit@8", NULL},
    {"_P2PSetSyncSpeed@16", NULL},  {"_P2PSetTmpDownload@16", NULL},
    {"_P2PSetTracker@8", NULL},     {"_P2PShellAddCommand@12", NULL},
    {"_P2PStart@4", NULL},          {"_P2PSyncGameFrom@24", NULL},
    {"_P2PSyncGameTo@28", NULL},    {"_P2PSyncPath@40", NULL},
    {"_PPParseUrl@16", NULL},
};
enum { kExportCount = sizeof g_exports / sizeof g_exports[0] };

/* Any function pointer: casts to and from it are what C allows between
 * function types. */
typedef void (*AnyFn)(void);

static AnyFn Export(const char* name) {
  for (int i = 0; i < kExportCount; ++i) {
    if (strcmp(g_exports[i].name, name) == 0) return (AnyFn)g_exports[i].proc;
  }
  fprintf(stderr, "no such export in the table: %s\n", name);
  exit(2);
}

/* The export types, as the header declares them. */
typedef bool(MIVORO_CALL* InitFn)(const char*, uint32_t, uint64_t, int32_t, int32_t,
                                  MivoroHostCallback, int32_t);
typedef int32_t(MIVORO_CALL* CloseFn)(void);
typedef int32_t(MIVORO_CALL* ParseUrlFn)(const char*, char*, int32_t, uint64_t*);
typedef MivoroTaskHandle(MIVORO_CALL* NewTaskFn)(const char*, const char*, int32_t);
typedef uint8_t(MIVORO_CALL* StatusFn)(MivoroTaskHandle);
typedef uint64_t(MIVORO_CALL* SizeFn)(MivoroTaskHandle);
typedef bool(MIVORO_CALL* DeleteFn)(MivoroTaskHandle, uint8_t);
typedef uint32_t(MIVORO_CALL* ClientTypeFn)(void);
typedef int32_t(MIVORO_CALL* SyncPathFn)(const char*, const char*, int32_t, uint32_t, uint32_t,
                                         uint64_t, char*, int32_t, MivoroSyncPathProgress);

static int g_failed = 0;

static void Step(int ok, const char* what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  fflush(stdout);
  if (!ok) g_failed = 1;
}

static int MIVORO_CALL OnEvent(int command, const unsigned char* data, int length, int key) {
  (void)data;
  printf("event 0x%x, %d bytes, key %d\n", command, length, key);
  fflush(stdout);
  return 0;
}

static volatile LONG g_progress_calls = 0;

static void MIVORO_CALL OnCopy(uint32_t user, uint64_t total, uint64_t done, uint64_t file_size,
                               uint64_t file_done, const char* path, double rate,
                               unsigned char* cancel) {
  (void)user; (void)total; (void)done; (void)file_size; (void)file_done; (void)path; (void)rate;
  (void)cancel;
  InterlockedIncrement(&g_progress_calls);
}

/* Waits up to `ms` for the task to reach `state`; the last state seen. */
static uint8_t WaitForState(StatusFn status, MivoroTaskHandle task, uint8_t state, DWORD ms) {
  const DWORD start = GetTickCount();
  uint8_t now = status(task);
  while (now != state && GetTickCount() - start < ms) {
    Sleep(100);
    now = status(task);
  }
  return now;
}

typedef int32_t(MIVORO_CALL* SetServerFn)(const char*, int32_t);

static HMODULE LoadAll(const char* path) {
  HMODULE dll = LoadLibraryA(path);
  if (!dll) {
    fprintf(stderr, "LoadLibrary(%s) failed: %lu\n", path, GetLastError());
    return NULL;
  }
  for (int i = 0; i < kExportCount; ++i) {
    g_exports[i].proc = GetProcAddress(dll, g_exports[i].name);
    if (!g_exports[i].proc) {
      fprintf(stderr, "missing export %s\n", g_exports[i].name);
      return NULL;
    }
  }
  return dll;
}

/* The "get" mode: one download from the swarm. */
static int Get(int argc, char** argv) {
  const char* hold = argc > 9 ? argv[9] : NULL;
  if (!LoadAll(argv[2])) return 1;
  const uint32_t port = (uint32_t)strtoul(argv[3], NULL, 10);
  const char* url = argv[4];
  const int32_t tracker = (int32_t)strtol(argv[6], NULL, 10);
  const int32_t name_server = (int32_t)strtol(argv[7], NULL, 10);
  const DWORD ms = (DWORD)strtoul(argv[8], NULL, 10) * 1000;
  /* An even client ID: the node registers with its trackers. */
  Step(((InitFn)Export("_P2PInit@32"))("mivoro-win-host", port, 2, 0, 0, OnEvent, 0),
       "P2PInit starts the node");
  Step(((SetServerFn)Export("_P2PSetTracker@8"))("127.0.0.1", tracker) == 0, "tracker set");
  Step(((SetServerFn)Export("_P2PSetNameServer@8"))("127.0.0.1", name_server) == 0,
       "name server set");
  MivoroTaskHandle task = ((NewTaskFn)Export("_P2PNewTask@12"))(url, argv[5], 1);
  Step(task != NULL, "a download task");
  if (task) {
    StatusFn status = (StatusFn)Export("_P2PGetStatus@4");
    const uint8_t s = WaitForState(status, task, MIVORO_TASK_DOWNLOAD_ED, ms);
    printf("download: state %u, held %llu of %llu\n", s,
           (unsigned long long)((SizeFn)Export("_P2PGetCapability@4"))(task),
           (unsigned long long)((SizeFn)Export("_P2PGetFileSize@4"))(task));
    Step(s == MIVORO_TASK_DOWNLOAD_ED, "the game downloaded from the swarm");
    if (hold && s == MIVORO_TASK_DOWNLOAD_ED) {
      /* Shared at once, as a host does with a finished game: the node
       * announces it to its trackers. */
      typedef int32_t(MIVORO_CALL * ShareFn)(const char*, const char*);
      Step(((ShareFn)Export("_P2PAddShareFile@8"))(url, argv[5]) >= 0, "the game is shared");
      const DWORD start = GetTickCount();
      while (GetFileAttributesA(hold) == INVALID_FILE_ATTRIBUTES && GetTickCount() - start < ms) {
        Sleep(200);
      }
      printf("sharing ended\n");
    }
  }
  Step(((CloseFn)Export("_P2PClose@0"))() == 0, "P2PClose stops the node");
  printf("%s\n", g_failed ? "FAILED" : "passed");
  return g_failed;
}

int main(int argc, char** argv) {
  if ((argc == 9 || argc == 10) && strcmp(argv[1], "get") == 0) return Get(argc, argv);
  if (argc != 8) {
    fprintf(stderr,
            "usage: mivoro-win-host DLL PORT GAME_URL GAME_DIR DAMAGED_DIR SRC_TREE DST_TREE\n");
    return 2;
  }
  const char* url = argv[3];
  HMODULE dll = LoadLibraryA(argv[1]);
  if (!dll) {
    fprintf(stderr, "LoadLibrary(%s) failed: %lu\n", argv[1], GetLastError());
    return 1;
  }
  int found = 0;
  for (int i = 0; i < kExportCount; ++i) {
    g_exports[i].proc = GetProcAddress(dll, g_exports[i].name);
    if (g_exports[i].proc) {
      ++found;
    } else {
      printf("missing export %s\n", g_exports[i].name);
    }
  }
  printf("%d of %d exports found by decorated name\n", found, (int)kExportCount);
  Step(found == kExportCount, "every export under its decorated name");
  if (found != kExportCount) return 1;
  Step(GetProcAddress(dll, "P2PInit") == NULL && GetProcAddress(dll, "P2PInit@32") == NULL,
       "no export under a plain name");

  /* Before P2PInit: the values for a library that is not running. */
  CloseFn close_fn = (CloseFn)Export("_P2PClose@0");
  StatusFn status = (StatusFn)Export("_P2PGetStatus@4");
  Step(status((MivoroTaskHandle)0x1234) == MIVORO_TASK_UNKNOWN, "unknown handle before start: 97");

  char name[64];
  uint64_t size = 0;
  ParseUrlFn parse = (ParseUrlFn)Export("_PPParseUrl@16");
  Step(parse(url, name, sizeof name, &size) == 0, "PPParseUrl reads the game URL");
  printf("game name %s, size %llu\n", name, (unsigned long long)size);

  InitFn init = (InitFn)Export("_P2PInit@32");
  const uint32_t port = (uint32_t)strtoul(argv[2], NULL, 10);
  Step(init("mivoro-win-host", port, 1, 0, 0, OnEvent, 0), "P2PInit starts the node");
  Step(((ClientTypeFn)Export("_P2PGetClientType@0"))() == 1, "client type 1 by default");

  NewTaskFn new_task = (NewTaskFn)Export("_P2PNewTask@12");
  SizeFn file_size = (SizeFn)Export("_P2PGetFileSize@4");
  SizeFn capability = (SizeFn)Export("_P2PGetCapability@4");
  DeleteFn delete_task = (DeleteFn)Export("_P2PDelete@8");
  MivoroTaskHandle whole = new_task(url, argv[4], 1);
  Step(whole != NULL, "a download task on the complete game");
  if (whole) {
    const uint8_t s = WaitForState(status, whole, MIVORO_TASK_DOWNLOAD_ED, 60000);
    printf("complete game: state %u, size %llu, held %llu\n", s,
           (unsigned long long)file_size(whole), (unsigned long long)capability(whole));
    Step(s == MIVORO_TASK_DOWNLOAD_ED && file_size(whole) == size && capability(whole) == size,
         "the complete game checks whole against its seed");
    Step(delete_task(whole, 0), "the task is deleted, its files kept");
  }
  MivoroTaskHandle damaged = new_task(url, argv[5], 1);
  Step(damaged != NULL, "a download task on the damaged copy");
  if (damaged) {
    const uint8_t s = WaitForState(status, damaged, MIVORO_TASK_DOWNLOAD_ED, 5000);
    printf("damaged copy: state %u, held %llu of %llu\n", s,
           (unsigned long long)capability(damaged), (unsigned long long)file_size(damaged));
    Step(s != MIVORO_TASK_DOWNLOAD_ED && capability(damaged) < size,
         "the damaged copy misses the damaged block");
    Step(delete_task(damaged, 0), "the damaged task is deleted");
  }

  char error[256] = "";
  SyncPathFn sync_path = (SyncPathFn)Export("_P2PSyncPath@40");
  const int32_t copied = sync_path(argv[6], argv[7], 4, 0, 7, 0, error, sizeof error, OnCopy);
  printf("P2PSyncPath: %d (%s), %ld progress calls\n", copied, error, (long)g_progress_calls);
  Step(copied == 0 && g_progress_calls > 0, "P2PSyncPath copies the tree");

  Step(close_fn() == 0, "P2PClose stops the node");
  Step(status(whole) == MIVORO_TASK_UNKNOWN, "after P2PClose the handle is unknown");
  FreeLibrary(dll);
  printf("%s\n", g_failed ? "FAILED" : "passed");
  return g_failed;
}
