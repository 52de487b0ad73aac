/*
 * Implements the name rules and the case resolution of seed names under a game directory.
 * ResolveImpl first vets the name with IsSafeRelativeName, then splits it on either separator and
 * walks down from the game directory one component at a time. A component that exists with the
 * seed's spelling is kept; otherwise FindSpelling looks for a case-insensitive match among the
 * directory's subdirectories, then its files. Once a component is not an existing directory, the
 * rest are appended with the seed's spelling. Resolve and ResolveForWrite differ only in refusing
 * symbolic links.
 */
#include "content/game_path.h"

#include <vector>

#include "runtime/tee_file.h"

namespace game_path {

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Runs of separators collapse and a leading one is dropped: "\data\\a.pak" gives "data" and
// "a.pak".
std::vector<std::string_view> SplitComponents(std::string_view rel) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rel.size()) {
    while (i < rel.size() && IsSep(rel[i])) ++i;
    size_t start = i;
    while (i < rel.size() && !IsSep(rel[i])) ++i;
    if (i > start) parts.push_back(rel.substr(start, i - start));
  }
  return parts;
}

struct MatchSearch {
  std::string_view wanted;
  std::string found;
  bool hit = false;
};

int MatchEntry(const tee_dir_entry* entry, const char*, void* user) {
  auto* search = static_cast<MatchSearch*>(user);
  if (EqualsNoCase(entry->name, search->wanted)) {
    search->found = entry->name;
    search->hit = true;
    return -1;  // stop: first match wins
  }
  return 0;
}

// The on-disk spelling of `component` inside the existing directory `dir`.
bool FindSpelling(const std::string& dir, std::string_view component, std::string* spelling) {
  MatchSearch search;
  search.wanted = component;
  tee_each_dir_in_dir(dir.c_str(), MatchEntry, &search);
  // Directories are scanned before files, so when both spellings match, the directory's spelling
  // is used.
  if (!search.hit) tee_each_file_in_dir(dir.c_str(), MatchEntry, &search);
  if (search.hit) *spelling = search.found;
  return search.hit;
}

int ResolveImpl(const std::string& game_dir, std::string_view rel, bool refuse_links,
                std::string* out) {
  if (!IsSafeRelativeName(rel)) return -1;
  std::string path = StripTrailingSeparator(game_dir);
  // Spellings are looked up on disk only while every parent is an existing directory; once one is
  // missing, nothing below it can exist to match.
  bool parent_exists = tee_is_dir(path.c_str()) == 1;
  for (std::string_view component : SplitComponents(rel)) {
    // Components are joined with '/', whichever separator the seed name used.
    std::string next = path + "/" + std::string(component);
    if (parent_exists) {
      // An exact spelling that exists needs no directory scan; only a miss pays for listing the
      // parent.
      if (tee_file_exists(next.c_str()) != 1) {
        std::string spelling;
        if (FindSpelling(path, component, &spelling)) next = path + "/" + spelling;
      }
      std::string target;
      // The link test covers each existing component below the game directory but not the
      // directory itself: for "\data\a.pak" with data a symbolic link, the write path is refused
      // at "data".
      if (refuse_links && tee_read_link(next.c_str(), &target) == 0) return -1;
      parent_exists = tee_is_dir(next.c_str()) == 1;
    }
    path = std::move(next);
  }
  *out = std::move(path);
  return 0;
}

}  // namespace

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::string NameKey(std::string_view name) {
  std::string out(name);
  // Example: "\Data/A.pak" becomes "\data\a.pak".
  for (char& c : out) c = (c == '/') ? '\\' : LowerChar(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

bool IsSafeRelativeName(std::string_view name, std::string* why) {
  auto refuse = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  // A name must be rooted at the game directory; an empty name is refused here before any
  // component is read.
  if (name.empty() || !IsSep(name[0])) return refuse("does not begin with a separator");
  if (name.size() == 1) return refuse("names the game directory itself");
  size_t i = 1;
  while (true) {
    size_t end = i;
    while (end < name.size() && !IsSep(name[end])) ++end;
    std::string_view component = name.substr(i, end - i);
    // A trailing separator leaves an empty last component, so "\data\" is refused as well as
    // "\data\\a".
    if (component.empty()) return refuse("has an empty component");
    if (component == "." || component == "..") return refuse("has a '.' or '..' component");
    if (component.find(':') != std::string_view::npos) return refuse("has a drive or stream prefix");
    if (component.find('\0') != std::string_view::npos) return refuse("holds a NUL byte");
    // The loop ends after the component that reaches the end of the name.
    if (end >= name.size()) break;
    i = end + 1;
  }
  return true;
}

std::string StripTrailingSeparator(std::string_view dir) {
  std::string out(dir);
  // Only one separator is removed: "dir//" becomes "dir/".
  if (!out.empty() && IsSep(out.back())) out.pop_back();
  return out;
}

int Resolve(const std::string& game_dir, std::string_view rel, std::string* out) {
  return ResolveImpl(game_dir, rel, false, out);
}

int ResolveForWrite(const std::string& game_dir, std::string_view rel, std::string* out) {
  return ResolveImpl(game_dir, rel, true, out);
}

}  // namespace game_path
