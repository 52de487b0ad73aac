// Feeds arbitrary bytes to the readers of configuration files on disk. The
// bytes are written, as the file would lie next to the library, to
// "Config.ini" in a temporary directory made once per process (removed at
// exit), where "serverdata/server.ini" and the debug marker file are links
// to it, so one write gives all three files the input. The first byte picks
// the reader (each run reads the file only a few times, which keeps the
// target fast): the socket and cache values read at start-up, the default
// servers, the node sync mode with the marker's lock address, or the
// profile reader asked directly for keys of odd shapes; the rest of the
// input is the file. A value read never holds a line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_file.h"
#include "settings/config.h"
#include "runtime/tee_profile.h"

namespace {

namespace fs = std::filesystem;

struct Files {
  std::string dir;
  std::string ini;
  std::string serverIni;
  std::string marker;
  Files() {
    dir = fuzz_file::MakeTempDir("mivoro-profile-fuzz");
    ini = dir + "/Config.ini";
    serverIni = dir + "/serverdata/server.ini";
    marker = dir + "/debug.txt";
    fs::create_directories(dir + "/serverdata");
    fs::create_symlink(ini, serverIni);
    fs::create_symlink(ini, marker);
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

using fuzz_file::Write;

void CheckValue(const std::string& v) {
  if (v.find_first_of("\r\n") != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Files files;
  if (size < 1) return 0;
  Write(files.ini, data + 1, size - 1);
  const char* f = files.ini.c_str();
  switch (data[0] % 4) {
    case 0:
      init_socket_io_cache_in(files.dir.c_str());
      break;
    case 1: {
      const MivoroDefaultServers servers = mivoro_default_servers_in(files.dir.c_str());
      for (const std::string& s : {servers.tracker[0], servers.tracker[1],
                                   servers.name_server[0], servers.name_server[1]}) {
        if (s.empty()) __builtin_trap();
        CheckValue(s);
      }
      break;
    }
    case 2: {
      (void)node_sync_mode_enabled_in(files.dir.c_str());
      const MivoroDebugMarker marker = mivoro_read_debug_marker_at(files.marker.c_str());
      if (!marker.present || marker.lock_address.size() > 15) __builtin_trap();
      CheckValue(marker.lock_address);
      break;
    }
    default: {
      const char* const lookups[][2] = {{"Server", " IoCache"}, {"", ""}, {" Client ", "="}, {"a]b", "k"}};
      const auto& [section, key] = lookups[data[0] / 4 % 4];
      (void)tee_profile_get_int(f, section, key, -7);
      CheckValue(tee_profile_get_string(f, section, key, "dflt"));
      break;
    }
  }
  return 0;
}
