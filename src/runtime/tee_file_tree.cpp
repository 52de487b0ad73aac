// Deleting a whole directory tree, built on the walks. Links inside the tree
// are walked as files, so they are unlinked and their targets left alone.
#include <cstdio>
#include <string>

#include "runtime/tee_console.h"
#include "runtime/tee_file.h"

namespace {

std::string Join(const char* dir, const char* name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/' && p.back() != '\\') p += '/';
  return p + name;
}

int DeleteFileEntry(const tee_dir_entry* entry, const char* dir, void*) {
  return tee_delete_file(Join(dir, entry->name).c_str()) == 0 ? 0 : -1;
}

// Empties and removes one subdirectory; failures are printed and the walk of
// the siblings goes on (the final rmdir of the top directory then fails).
int DeleteSubdirEntry(const tee_dir_entry* entry, const char* dir, void*) {
  const std::string sub = Join(dir, entry->name);
  if (tee_each_file_in_dir(sub.c_str(), DeleteFileEntry, nullptr) != 0) {
    tee_console_printf("tee_each_file_in_dir :%s return error\n", sub.c_str());
  }
  if (tee_each_dir_in_dir(sub.c_str(), DeleteSubdirEntry, nullptr) != 0) {
    tee_console_printf("tee_each_dir_in_dir :%s return error\n", sub.c_str());
  }
  tee_rmdir(sub.c_str());
  return 0;
}

}  // namespace

int tee_delete_dir(const char* dir) {
  if (dir == nullptr) return -1;
  // A link given as the tree itself is removed as a link; what it points at
  // is not this tree.
  std::string target;
  if (tee_read_link(dir, &target) == 0) return tee_delete_file(dir) == 0 ? 0 : -1;
  if (tee_is_dir(dir) != 1) return -1;
  const int files = tee_each_file_in_dir(dir, DeleteFileEntry, nullptr);
  if (files != 0) return files;
  tee_each_dir_in_dir(dir, DeleteSubdirEntry, nullptr);
  return tee_rmdir(dir) == 0 ? 0 : -1;
}
