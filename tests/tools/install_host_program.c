/*
 * A small host program, built by install_host_test against an installed
 * Mivoro (pkg-config --cflags --libs mivoro), the way a host developer
 * would: outside the source tree, with nothing but the public headers.
 *
 * It starts a node on 127.0.0.1, registers it with a tracker, shares a
 * game, pushes that game to its own node (a LAN sync order to itself) and
 * prints every host event it receives. Each line it writes starts with
 * "host: ", so whatever else reaches its standard output is the library's.
 *
 * usage: host UDP_PORT TRACKER_PORT NAME_SERVER_PORT URL GAME_DIR DEST_DIR KEY
 * exit: 0 the push ended with MIVORO_CMD_SYNC_TO_OK, 1 otherwise, 2 usage.
 */
#include <mivoro/mivoro.h>
#include <mivoro/mivoro_version.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_result = 0; /* the event that ended the push, 0 while it runs */

static uint32_t Be32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint64_t Be64(const unsigned char* p) { return (uint64_t)Be32(p) << 32 | Be32(p + 4); }

/* One whole line per call: the callback may run on several threads. */
static int OnEvent(int command, const unsigned char* data, int length, int key) {
  char line[512];
  switch (command) {
    case MIVORO_CMD_GAME_SYNC_SEND_OK:
      snprintf(line, sizeof line, "host: event SYNC_SEND_OK key %d\n", key);
      break;
    case MIVORO_CMD_GAME_SYNC_SEND_ERR:
      snprintf(line, sizeof line, "host: event SYNC_SEND_ERR key %d reason %d\n", key,
               length >= 4 ? (int)Be32(data) : 0);
      break;
    case MIVORO_CMD_GAME_SYNC_TO_SPEED:
      if (length != 20) return 0;
      snprintf(line, sizeof line, "host: event SYNC_TO_SPEED key %d game %u total %llu received %llu\n",
               key, Be32(data), (unsigned long long)Be64(data + 4),
               (unsigned long long)Be64(data + 12));
      break;
    case MIVORO_CMD_SYNC_GAME_FINISH:
      snprintf(line, sizeof line, "host: event SYNC_GAME_FINISH key %d %.*s\n", key,
               length < 300 ? length : 300, (const char*)data);
      break;
    case MIVORO_CMD_SYNC_TO_OK:
    case MIVORO_CMD_SYNC_TO_NORMAL_ERR:
    case MIVORO_CMD_SYNC_TO_DISK_AVALID_ERR:
      if (length != 6) return 0;
      snprintf(line, sizeof line, "host: event %s key %d game %u code %u\n",
               command == MIVORO_CMD_SYNC_TO_OK ? "SYNC_TO_OK"
               : command == MIVORO_CMD_SYNC_TO_NORMAL_ERR ? "SYNC_TO_NORMAL_ERR"
                                                          : "SYNC_TO_DISK_AVALID_ERR",
               key, Be32(data), (unsigned)(data[4] << 8 | data[5]));
      break;
    default:
      snprintf(line, sizeof line, "host: event 0x%x key %d length %d\n", (unsigned)command, key,
               length);
      break;
  }
  pthread_mutex_lock(&g_lock);
  fputs(line, stdout);
  fflush(stdout);
  if (command == MIVORO_CMD_SYNC_TO_OK || command == MIVORO_CMD_SYNC_TO_NORMAL_ERR ||
      command == MIVORO_CMD_SYNC_TO_DISK_AVALID_ERR || command == MIVORO_CMD_GAME_SYNC_SEND_ERR) {
    g_result = command;
    pthread_cond_broadcast(&g_changed);
  }
  pthread_mutex_unlock(&g_lock);
  return 0;
}

static void Say(const char* text) {
  pthread_mutex_lock(&g_lock);
  printf("host: %s\n", text);
  fflush(stdout);
  pthread_mutex_unlock(&g_lock);
}

/* The game number and the 20-byte CGameId of "MVR://name&size&HEX=number". */
static int GameOfUrl(const char* url, uint32_t* game, unsigned char id[20]) {
  const char* amp = strchr(url, '&');
  if (!amp || !(amp = strchr(amp + 1, '&'))) return -1;
  const char* hex = amp + 1;
  const char* eq = strchr(hex, '=');
  if (!eq || eq - hex < 40) return -1;
  for (int i = 0; i < 20; ++i) {
    unsigned byte;
    if (sscanf(hex + 2 * i, "%2x", &byte) != 1) return -1;
    id[i] = (unsigned char)byte;
  }
  *game = (uint32_t)strtoul(eq + 1, NULL, 10);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: host UDP_PORT TRACKER_PORT NAME_SERVER_PORT URL GAME_DIR DEST_DIR KEY\n");
    return 2;
  }
  const uint32_t port = (uint32_t)atoi(argv[1]);
  const int tracker_port = atoi(argv[2]);
  const int name_server_port = atoi(argv[3]);
  const char* url = argv[4];
  const char* game_dir = argv[5];
  const char* dest_dir = argv[6];
  const int key = atoi(argv[7]);
  uint32_t game = 0;
  unsigned char game_id[20];
  char line[256];
  if (GameOfUrl(url, &game, game_id) != 0) {
    fprintf(stderr, "host: bad URL %s\n", url);
    return 2;
  }

  snprintf(line, sizeof line, "built against %s (%d), running %s (%u)", MIVORO_VERSION,
           MIVORO_VERSION_NUMBER, mivoro_version(), mivoro_version_number());
  Say(line);
  if (mivoro_version_number() < MIVORO_VERSION_NUMBER) return 1;

  /* An odd client id: no default servers, only the tracker named below;
   * client type 5 (a site's server) registers with it all the same. */
  if (!P2PInit("install-host", port, 1001, 0, 0, OnEvent, 0)) {
    Say("P2PInit failed");
    return 1;
  }
  P2PSetClientType(5);
  snprintf(line, sizeof line, "node on udp %u tcp %u, tracker %d, name server %d", port, port + 10,
           P2PSetTracker("127.0.0.1", tracker_port), P2PSetNameServer("127.0.0.1", name_server_port));
  Say(line);

  snprintf(line, sizeof line, "share %d", P2PAddShareFile(url, game_dir));
  Say(line);
  /* The push's own events (SEND_OK or SEND_ERR) arrive before it returns. */
  snprintf(line, sizeof line, "push %d",
           P2PSyncGameTo("127.0.0.1", (int32_t)port + 10, game, game_id, dest_dir, 0, key));
  Say(line);

  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 120;
  pthread_mutex_lock(&g_lock);
  while (g_result == 0) {
    if (pthread_cond_timedwait(&g_changed, &g_lock, &until) != 0) break;
  }
  const int result = g_result;
  pthread_mutex_unlock(&g_lock);

  snprintf(line, sizeof line, "status of an unknown task %u", P2PGetStatus(NULL));
  Say(line);
  snprintf(line, sizeof line, "close %d", P2PClose());
  Say(line);
  snprintf(line, sizeof line, "done %s", result == MIVORO_CMD_SYNC_TO_OK ? "ok" : "failed");
  Say(line);
  return result == MIVORO_CMD_SYNC_TO_OK ? 0 : 1;
}
