// Reading the configuration files. All file access goes through the runtime
// wrappers; paths are built from the configuration directory (the program
// directory, or where an installed program keeps its files).
#include "settings/config.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/tee_console.h"
#include "runtime/tee_debug_console.h"
#include "runtime/tee_file.h"
#include "runtime/tee_profile.h"
#include "runtime/tee_state_dir.h"

// These start at their defaults, so a read before init_socket_io_cache sees the same values as a
// run without Config.ini.
int32_t g_server_so_send_buf = kDefaultServerSoSendBuf;
int32_t g_server_io_read_buf = kDefaultServerIoReadBuf;
int32_t g_server_so_send_per = kDefaultServerSoSendPer;
int32_t g_client_so_recv_buf = kDefaultClientSoRecvBuf;
int32_t g_client_io_list_size = kDefaultClientIoListSize;
int32_t g_min_sync_disk_size = kDefaultMinSyncDiskSize;

namespace {

constexpr const char* kDefaultTrackers[2] = {"tracker1.mivoro.invalid",
                                             "tracker2.mivoro.invalid"};
constexpr const char* kDefaultNameServers[2] = {"ns1.mivoro.invalid", "ns2.mivoro.invalid"};
// The marker's first line is read up to this many characters.
constexpr size_t kLockAddressMax = 15;

std::string ConfigIniIn(const char* dir) { return std::string(dir) + "/Config.ini"; }

// An empty value in the file counts as missing and gives `fallback`.
std::string ServerOrDefault(const std::string& ini, const char* key, const char* fallback) {
  std::string v = tee_profile_get_string(ini.c_str(), "Servers", key, "");
  return v.empty() ? fallback : v;
}

}  // namespace

void init_socket_io_cache_in(const char* dir) {
  // Reset first, so a second call with another directory, or with a file that is gone, does not
  // keep values from the earlier call.
  g_server_so_send_buf = kDefaultServerSoSendBuf;
  g_server_io_read_buf = kDefaultServerIoReadBuf;
  g_server_so_send_per = kDefaultServerSoSendPer;
  g_client_so_recv_buf = kDefaultClientSoRecvBuf;
  g_client_io_list_size = kDefaultClientIoListSize;
  g_min_sync_disk_size = kDefaultMinSyncDiskSize;
  if (dir != nullptr) {
    const std::string ini = ConfigIniIn(dir);
    // Only a result of 1 counts as an existing file; any other result keeps the defaults.
    if (tee_file_exists(ini.c_str()) == 1) {
      const char* f = ini.c_str();
      g_server_so_send_buf = tee_profile_get_int(f, "Server", "SendBuf", kDefaultServerSoSendBuf);
      g_server_io_read_buf = tee_profile_get_int(f, "Server", "IoCache", kDefaultServerIoReadBuf);
      g_server_so_send_per =
          tee_profile_get_int(f, "Server", "SendPerOnce", kDefaultServerSoSendPer);
      g_client_so_recv_buf = tee_profile_get_int(f, "Client", "RecvBuf", kDefaultClientSoRecvBuf);
      g_client_io_list_size =
          tee_profile_get_int(f, "Client", "IoCache", kDefaultClientIoListSize);
      g_min_sync_disk_size =
          tee_profile_get_int(f, "Server", "nSynMinDisk", kDefaultMinSyncDiskSize);
    }
  }
  // The banner is printed on every call, whether the values are defaults or read from the file.
  tee_console_printf("*************init_socket_io_cache*******************\n");
  tee_console_printf("g_server_so_send_buf = %d\n", g_server_so_send_buf);
  tee_console_printf("g_server_io_read_buf = %d\n", g_server_io_read_buf);
  tee_console_printf("g_server_so_send_per = %d\n", g_server_so_send_per);
  tee_console_printf("g_client_so_recv_buf = %d\n", g_client_so_recv_buf);
  tee_console_printf("g_client_io_list_size = %d\n", g_client_io_list_size);
  tee_console_printf("g_min_sync_disk_size = %d\n", g_min_sync_disk_size);
  tee_console_printf("****************************************************\n");
  std::fflush(stdout);
}

void init_socket_io_cache() { init_socket_io_cache_in(tee_get_config_dir()); }

bool node_sync_mode_enabled_in(const char* dir) {
  // Only an explicit 0 turns the mode off. No directory, no file, a missing key or any other
  // number, such as 2, gives true.
  if (dir == nullptr) return true;
  const std::string ini = std::string(dir) + "/serverdata/server.ini";
  if (tee_file_exists(ini.c_str()) != 1) return true;
  return tee_profile_get_int(ini.c_str(), "NodeSyncMode", "Mode", 1) != 0;
}

bool node_sync_mode_enabled() { return node_sync_mode_enabled_in(tee_get_config_dir()); }

std::string mivoro_sync_orderers_in(const char* dir) {
  if (dir == nullptr) return kDefaultSyncOrderers;
  const std::string ini = ConfigIniIn(dir);
  if (tee_file_exists(ini.c_str()) != 1) return kDefaultSyncOrderers;
  return tee_profile_get_string(ini.c_str(), "Sync", "Orderers", kDefaultSyncOrderers);
}

std::string mivoro_sync_orderers() { return mivoro_sync_orderers_in(tee_get_config_dir()); }

const char* mivoro_debug_marker_path() {
  const char* env = std::getenv("MIVORO_DEBUG_MARKER");
  // An empty variable is treated as unset.
  return (env != nullptr && env[0] != '\0') ? env : tee_debug_marker_default_path();
}

MivoroDebugMarker mivoro_read_debug_marker_at(const char* path) {
  MivoroDebugMarker marker;
  // `present` is set before the open, so an existing file that cannot be opened still opens the
  // console, with no lock address.
  if (path == nullptr || tee_is_file(path) != 1) return marker;
  marker.present = true;
  const tee_file_t fd = tee_file_open(path);
  if (fd == TEE_INVALID_FILE) return marker;  // present but unreadable: console only
  char buf[kLockAddressMax + 1] = {};
  const uint32_t n = tee_read(fd, buf, kLockAddressMax);
  tee_close_file(fd);
  std::string line(buf, n);
  line = line.substr(0, line.find_first_of("\r\n"));
  if (!line.empty() && line[0] >= '1' && line[0] <= '9') marker.lock_address = line;
  return marker;
}

MivoroDebugMarker mivoro_read_debug_marker() {
  return mivoro_read_debug_marker_at(mivoro_debug_marker_path());
}

MivoroDefaultServers mivoro_default_servers_in(const char* dir) {
  MivoroDefaultServers s;
  const std::string ini = dir != nullptr ? ConfigIniIn(dir) : std::string();
  // i runs 0 and 1, for keys Tracker1/NameServer1 and Tracker2/NameServer2. With no directory the
  // built-in names are used and no file is read.
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i + 1);
    s.tracker[i] = dir ? ServerOrDefault(ini, ("Tracker" + n).c_str(), kDefaultTrackers[i])
                       : kDefaultTrackers[i];
    s.name_server[i] = dir ? ServerOrDefault(ini, ("NameServer" + n).c_str(),
                                             kDefaultNameServers[i])
                           : kDefaultNameServers[i];
  }
  return s;
}

MivoroDefaultServers mivoro_default_servers() {
  return mivoro_default_servers_in(tee_get_config_dir());
}
