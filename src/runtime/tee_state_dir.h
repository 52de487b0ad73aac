// Where the library keeps its own files: the system log ("log/"), module logs
// ("DownCoreLog/"), the repair record, received seeds ("seed/"), and where it
// looks for Config.ini and "serverdata/server.ini".
//
// These live next to the program, as on a café machine where the host
// program sits in a folder of its own. An installed program cannot write
// there (/usr/local/bin belongs to root, and no package wants logs in
// /usr/bin even when root runs it), so the first of these is taken:
//   1. $MIVORO_STATE_DIR, when set (made if missing);
//   2. the program directory, when it is not below /usr and this process
//      may write it;
//   3. $XDG_STATE_HOME/mivoro (an absolute XDG_STATE_HOME), else
//      $HOME/.local/state/mivoro, made with mode 0700 when missing;
//   4. the first directory of $STATE_DIRECTORY (a systemd service's
//      StateDirectory=), then /var/lib/mivoro, when writable;
//   5. otherwise the program directory, whose writes then fail as before.
// The configuration directory is the first of the state directory, the
// program directory and /etc/mivoro that holds a Config.ini, else the state
// directory.
//
// Both are chosen once per process; any thread may ask.
#pragma once

#include <functional>
#include <string>

// The state directory (no trailing separator); null only when neither it nor
// the program directory can be found.
const char* tee_get_state_dir();
// The directory of Config.ini and serverdata/server.ini; null as above.
const char* tee_get_config_dir();

// The choice itself, for tests: `program_dir` (null: unknown) and the
// environment as `env(name)` gives it (null: unset).
using TeeEnvLookup = std::function<const char*(const char*)>;
std::string tee_choose_state_dir(const char* program_dir, const TeeEnvLookup& env);
std::string tee_choose_config_dir(const std::string& state_dir, const char* program_dir,
                                  const char* system_dir);
