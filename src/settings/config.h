// Configuration read at start-up from files next to the program: Config.ini
// (socket and cache sizes of the LAN sync engine, default servers),
// serverdata/server.ini (node sync mode) and the debug marker file (opens the
// console and pins the lock address).
//
// Threads: init_socket_io_cache runs on the host thread inside P2PInit,
// before any worker exists; afterwards the g_ values are only read, from any
// thread. The other functions read their files afresh and may be called from
// any thread.
#pragma once

#include <cstdint>
#include <string>

// ---- Config.ini: process-wide values, defaults until init_socket_io_cache ----
extern int32_t g_server_so_send_buf;   // [Server] SendBuf: block sender's socket send buffer, bytes
extern int32_t g_server_io_read_buf;   // [Server] IoCache: block sender's read-ahead bound, bytes
extern int32_t g_server_so_send_per;   // [Server] SendPerOnce: most bytes per send call
extern int32_t g_client_so_recv_buf;   // [Client] RecvBuf: socket receive buffer, bytes (banner only)
extern int32_t g_client_io_list_size;  // [Client] IoCache: pull writer queue threshold, blocks
extern int32_t g_min_sync_disk_size;   // [Server] nSynMinDisk: free space to accept a push, MiB

constexpr int32_t kDefaultServerSoSendBuf = 0x200000;
constexpr int32_t kDefaultServerIoReadBuf = 0xa00000;
constexpr int32_t kDefaultServerSoSendPer = 0x8000;
constexpr int32_t kDefaultClientSoRecvBuf = 0x40000;
constexpr int32_t kDefaultClientIoListSize = 100;
constexpr int32_t kDefaultMinSyncDiskSize = 20480;

// Puts the six values back to their defaults, reads program dir +
// "/Config.ini" when it exists and prints the banner with the values in force.
void init_socket_io_cache();
// The same with Config.ini taken from `dir` (null: defaults only).
void init_socket_io_cache_in(const char* dir);

// Node sync mode from program dir + "/serverdata/server.ini", section
// NodeSyncMode, key Mode (default 1): true unless the file sets 0.
bool node_sync_mode_enabled();
bool node_sync_mode_enabled_in(const char* dir);

// ---- trusted orderers ---------------------------------------------------------
// Config.ini [Sync] Orderers: the machines whose sync, deploy and delete
// orders this node carries out, as IPv4 addresses and CIDR ranges separated
// by commas or spaces ("192.168.1.10, 10.0.0.0/8"). Read afresh; a missing
// file or key gives kDefaultSyncOrderers.
constexpr const char* kDefaultSyncOrderers = "127.0.0.1";
std::string mivoro_sync_orderers();
std::string mivoro_sync_orderers_in(const char* dir);

// ---- debug marker file -------------------------------------------------------
// "/etc/mivoro/debug.txt", or the path in the environment variable
// MIVORO_DEBUG_MARKER when it is set and not empty.
const char* mivoro_debug_marker_path();

struct MivoroDebugMarker {
  bool present = false;      // the file exists: open the debug console
  std::string lock_address;  // first line when it begins with 1-9, else empty
};
// Reads the marker file at mivoro_debug_marker_path().
MivoroDebugMarker mivoro_read_debug_marker();
MivoroDebugMarker mivoro_read_debug_marker_at(const char* path);

// ---- default servers (deployment values) --------------------------------------
// Config.ini [Servers] Tracker1, Tracker2, NameServer1, NameServer2; a missing
// or empty value gives the built-in name.
struct MivoroDefaultServers {
  std::string tracker[2];
  std::string name_server[2];
};
MivoroDefaultServers mivoro_default_servers();
MivoroDefaultServers mivoro_default_servers_in(const char* dir);
