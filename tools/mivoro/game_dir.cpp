/*
 * Checks a download's target directory before the library writes into it, and reports the free
 * space of the file system under a path. PrepareGameDir creates the directory tree and then proves
 * it is writable by creating and removing a trial file, turning each failure into a readable
 * reason. FreeBytes climbs from a path that may not exist yet to its nearest existing ancestor and
 * asks statvfs how many bytes an unprivileged user may still write there.
 */
#include "game_dir.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace mivoro_cli {

bool PrepareGameDir(const std::string& dir, std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // is_directory catches the case where create_directories succeeds silently because a file
  // already has that name.
  if (ec || !std::filesystem::is_directory(dir, ec)) {
    *why = dir + " is not writable: cannot create the directory (" +
           (ec ? ec.message() : std::string("a file is in the way")) + ")";
    return false;
  }
  // A trial file tells more than the permission bits: a read-only mount, a
  // full disk and access rules all show as they will to the download.
  const std::string probe = dir + "/.mivoro_write_probe." + std::to_string(getpid());
  // O_EXCL refuses to reuse an existing file, and the process id in the name keeps concurrent runs
  // from colliding.
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    *why = error == ENOSPC || error == EDQUOT
               ? "disk full: no room for a file in " + dir
               : dir + " is not writable (" + std::strerror(error) + ")";
    return false;
  }
  // The trial file is closed and removed, so a successful check leaves the directory as it found
  // it.
  close(fd);
  unlink(probe.c_str());
  return true;
}

uint64_t FreeBytes(const std::string& path) {
  std::filesystem::path probe(path.empty() ? std::string(".") : path);
  std::error_code ec;
  // Walks up to the nearest ancestor that exists: for "/data/new/game" when only "/data" exists,
  // statvfs is asked about "/data".
  while (!std::filesystem::exists(probe, ec) && probe.has_parent_path() &&
         probe.parent_path() != probe) {
    probe = probe.parent_path();
  }
  struct statvfs fs {};
  if (statvfs(probe.c_str(), &fs) != 0) return UINT64_MAX;
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize bytes.
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace mivoro_cli
