/*
 * Turns path text that arrives in an order into a normalised absolute path and checks it against
 * the directories that must survive any order, touching the disk only through the runtime's tee_*
 * calls. NormaliseOrderPath produces the form that IsSameOrBelow and ProtectedDirectoryReason
 * compare, and ResolveExistingPart and ProgramDirectoryResolved supply the resolved paths the
 * protection check expects. FreeMiBAtPath climbs to the nearest existing directory before asking
 * for free space. OpenDirWithoutLinks and RemoveTreeAt work on directory handles, so each entry is
 * named relative to its opened parent rather than by a full path.
 */
#include "sync/order_paths.h"

#include "runtime/tee_file.h"
#include "runtime/tee_tree_write.h"

namespace {

constexpr uint64_t kBytesPerMiB = 1048576;

// "/a/b" -> "/a"; "/a" -> "/".
std::string ParentOf(const std::string& path) {
  // A text without any '/' (npos) and a child of the root (slash at 0) both give "/", and
  // ParentOf("/") is "/" again, so every climbing loop must stop on "/" by itself.
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

}  // namespace

bool NormaliseOrderPath(const std::string& text, std::string* out) {
  if (text.empty()) return false;
  std::vector<std::string> parts;
  bool first = true;
  size_t i = 0;
  for (char c : text) {
    // A control character anywhere, DEL included, refuses the whole text before any splitting.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  const char lead = text[0];
  if (lead != '/' && lead != '\\') return false;
  // Example: "\a/./b//../c" splits into "", "a", ".", "b", "", "..", "c"; the first empty piece is
  // skipped, "." and "" are dropped and ".." pops "b", giving "/a/c".
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && text[end] != '/' && text[end] != '\\') ++end;
    const std::string part = text.substr(i, end - i);
    i = end + 1;
    if (first) {  // the empty text before the leading separator
      first = false;
      continue;
    }
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." at the root is refused rather than clamped, so "/../x" fails instead of becoming
      // "/x".
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  *out = path.empty() ? "/" : path;
  return true;
}

bool IsSameOrBelow(const std::string& path, const std::string& dir) {
  // The root holds every absolute path, and the general test below would demand a second '/' after
  // it.
  if (dir == "/") return !path.empty() && path[0] == '/';
  // The separator check keeps siblings apart: "/a/bc" starts with "/a/b" but is not below it.
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

std::string ResolveExistingPart(const std::string& path) {
  std::string existing = path;
  std::string rest;
  for (;;) {
    std::string resolved;
    // Example: for "/x/y/z" where only "/x" resolves, to "/r/x", rest grows to "/y/z" and the
    // result is "/r/x/y/z".
    if (tee_resolve_path(existing.c_str(), &resolved) == 0) {
      if (rest.empty()) return resolved;
      // Appending rest to "/" would give "//y", so rest stands alone then.
      return resolved == "/" ? rest : resolved + rest;
    }
    // If even the root cannot be resolved, the text comes back unchanged.
    if (existing == "/") return path;
    const size_t slash = existing.rfind('/');
    rest = existing.substr(slash) + rest;
    existing = ParentOf(existing);
  }
}

uint64_t FreeMiBAtPath(const std::string& path) {
  std::string at = path;
  while (tee_is_dir(at.c_str()) != 1) {
    if (at == "/" || at.empty()) return 0;
    at = ParentOf(at);
  }
  const uint64_t bytes = tee_disk_free_space(at.c_str());
  // A failed read counts as 0 MiB, and whole MiB are truncated: 1.5 MiB reports 1.
  return bytes == TEE_FILE_FAIL64 ? 0 : bytes / kBytesPerMiB;
}

std::string ProgramDirectoryResolved() {
  const char* dir = tee_get_module_path();
  std::string resolved;
  if (!dir || tee_resolve_path(dir, &resolved) != 0) return std::string();
  return resolved;
}

std::string ProtectedDirectoryReason(const std::string& resolved, const std::string& program_dir,
                                     const std::vector<std::string>& shared_dirs,
                                     bool shared_dir_itself) {
  if (resolved == "/") return "a file system root";
  // The argument order asks whether the program directory lies at or below the candidate, so the
  // candidate is refused when it is that directory or any ancestor of it.
  if (!program_dir.empty() && IsSameOrBelow(program_dir, resolved)) {
    return "the program's directory or one above it";
  }
  for (const std::string& shared : shared_dirs) {
    if (shared.empty() || !IsSameOrBelow(shared, resolved)) continue;
    // A shared game's own directory passes only with the flag; a directory above one is always
    // refused, and the first match names its shared directory.
    if (shared == resolved && shared_dir_itself) continue;
    return "a directory above the shared game in " + shared;
  }
  return std::string();
}

tee_dir_t OpenDirWithoutLinks(const std::string& path, int* error) {
  int ignored = 0;
  if (!error) error = &ignored;
  tee_dir_t root = tee_dir_open("/", error);
  if (root == TEE_NO_DIR) return TEE_NO_DIR;
  if (path == "/") return root;
  // Skipping the leading '/' opens the rest relative to the root handle; the root handle is closed
  // either way, and the caller owns the returned handle, which for "/" is the root handle itself.
  tee_dir_t dir = tee_dir_open_below(root, path.c_str() + 1, error);
  tee_dir_close(root);
  return dir;
}

int RemoveTreeAt(tee_dir_t parent, const std::string& name, int* error) {
  int ignored = 0;
  if (!error) error = &ignored;
  // Anything not reported as a directory is removed as one entry, without being opened.
  if (tee_entry_kind_at(parent, name.c_str()) != tee_entry_kind::directory) {
    return tee_remove_entry_at(parent, name.c_str(), error);
  }
  tee_dir_t dir = tee_dir_open_below(parent, name.c_str(), error);
  if (dir == TEE_NO_DIR) return -1;
  std::vector<tee_list_entry> entries;
  int rc = tee_list_dir_at(dir, ".", &entries, error);
  // A failed listing is recorded, so the loop is skipped and the directory itself is left in
  // place.
  int first_error = rc == 0 ? 0 : *error;
  if (rc == 0) {
    for (const tee_list_entry& entry : entries) {
      int e = 0;
      const int r = (entry.attributes & TEE_ATTR_DIRECTORY) != 0
                        ? RemoveTreeAt(dir, entry.name, &e)
                        : tee_remove_entry_at(dir, entry.name.c_str(), &e);
      // Removal goes on after a failure so that as much as possible is gone; only the first error
      // is kept.
      if (r != 0 && first_error == 0) first_error = e;
    }
  }
  tee_dir_close(dir);
  // The directory itself is removed only when every entry went; on failure tee_remove_dir_at
  // writes its own error into first_error.
  if (first_error == 0 && tee_remove_dir_at(parent, name.c_str(), &first_error) == 0) {
    *error = 0;
    return 0;
  }
  *error = first_error;
  return -1;
}
