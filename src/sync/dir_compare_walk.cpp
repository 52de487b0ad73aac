// TCompare: naming where each source entry lands, and the compare walk
// that sorts entries into the work lists.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "runtime/tee_copy.h"
#include "runtime/tee_file.h"
#include "sync/dir_compare.h"
#include "sync/dir_compare_text.h"

namespace {

std::string Upper(const std::string& s) { return dir_compare_detail::UpperAscii(s); }

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

bool EndsWithExe(const std::string& upper) {
  return upper.size() >= 4 && upper.compare(upper.size() - 4, 4, ".EXE") == 0;
}

// Case-insensitive lookup of destination names within one directory:
// key is "<actual parent path>/<upper-case name>".
using NameIndex = std::unordered_map<std::string, std::vector<const TCompItem*>>;

NameIndex IndexByUpperName(const std::vector<TCompItem>& items) {
  NameIndex index;
  for (const TCompItem& item : items)
    index[ParentOf(item.path) + "/" + Upper(NameOf(item.path))].push_back(&item);
  return index;
}

// Pairs entries with equal keys: a source entry's key is where it lands
// (DestPath), a destination entry's its path. Unpaired entries go to the
// "alone" lists, each sorted by path. A hash join: no sort of the whole
// trees, which would cost more than the rest of the compare.
void Walk(std::vector<TCompItem>& src, std::vector<TCompItem>& dst,
          std::vector<std::pair<TCompItem*, TCompItem*>>* pairs, std::vector<TCompItem*>* src_alone,
          std::vector<TCompItem*>* dst_alone) {
  std::unordered_map<std::string_view, TCompItem*> by_path;
  by_path.reserve(dst.size());
  for (TCompItem& d : dst) by_path.emplace(d.path, &d);
  std::vector<bool> paired(dst.size());
  for (TCompItem& s : src) {
    auto found = by_path.find(s.DestPath());
    if (found == by_path.end() || paired[found->second - dst.data()]) {
      src_alone->push_back(&s);
    } else {
      paired[found->second - dst.data()] = true;
      pairs->emplace_back(&s, found->second);
    }
  }
  for (size_t i = 0; i < dst.size(); ++i)
    if (!paired[i]) dst_alone->push_back(&dst[i]);
  std::sort(src_alone->begin(), src_alone->end(),
            [](auto* a, auto* b) { return a->DestPath() < b->DestPath(); });
  std::sort(dst_alone->begin(), dst_alone->end(),
            [](auto* a, auto* b) { return a->path < b->path; });
}

}  // namespace

// In the mirror modes names match exactly. Otherwise letter case does not
// count, as on the systems the game trees come from: a source entry whose
// name differs from the destination's only by case lands on the
// destination's entry (and a source directory's contents in the matched
// directory). Where that is ambiguous here, because two names in one source
// directory, or in one destination directory, differ only by case, each
// source entry keeps its own name, so no two source files merge into one.
void TCompare::AssignDestinationPaths() {
  if (m_bMirror) return;  // every entry lands on its own path
  const NameIndex dst_dirs = IndexByUpperName(m_dstDirs);
  const NameIndex dst_files = IndexByUpperName(m_dstFiles);
  std::unordered_map<std::string, int> src_names;  // same key form, counted
  for (const auto* list : {&m_srcDirs, &m_srcFiles})
    for (const TCompItem& item : *list)
      ++src_names[ParentOf(item.path) + "/" + Upper(NameOf(item.path))];
  std::unordered_set<std::string> dst_exact;
  for (const auto* list : {&m_dstDirs, &m_dstFiles})
    for (const TCompItem& item : *list) dst_exact.insert(item.path);

  std::unordered_map<std::string, std::string> dir_map{{std::string(), std::string()}};
  auto resolve = [&](TCompItem& item, const NameIndex& index) {
    const std::string parent = ParentOf(item.path);
    const std::string name = NameOf(item.path);
    auto mapped = dir_map.find(parent);
    const std::string dst_parent = mapped == dir_map.end() ? parent : mapped->second;
    item.dest_path = Join(dst_parent, name);
    if (item.dest_path == item.path) item.dest_path.clear();
    if (dst_exact.count(item.DestPath())) return;
    const std::string upper_name = Upper(name);
    auto candidates = index.find(dst_parent + "/" + upper_name);
    if (candidates != index.end() && candidates->second.size() == 1 &&
        src_names[parent + "/" + upper_name] == 1)
      item.dest_path = candidates->second.front()->path;
    if (item.dest_path == item.path) item.dest_path.clear();
  };
  // The listing is in path order: every directory before its contents.
  for (TCompItem& dir : m_srcDirs) {
    resolve(dir, dst_dirs);
    dir_map[dir.path] = dir.DestPath();
  }
  for (TCompItem& file : m_srcFiles) resolve(file, dst_files);
}

bool TCompare::NeedsCopy(uint32_t mode, const TCompItem& src, const TCompItem& dst) {
  if (mode == kCopyMissing) return false;
  if (mode == kCopyAll) return true;
  if (mode == kMirrorExe && EndsWithExe(Upper(dst.path))) return true;
  // A link never stands in for a file or the reverse.
  if (src.IsLink() != dst.IsLink()) return true;
  if (mode == kCopyNewer) return src.last_write > dst.last_write;
  return src.size != dst.size || src.last_write != dst.last_write;
}

void TCompare::Compare() {
  std::vector<std::pair<TCompItem*, TCompItem*>> pairs;
  std::vector<TCompItem*> src_alone, dst_alone;
  Walk(m_srcFiles, m_dstFiles, &pairs, &src_alone, &dst_alone);
  for (TCompItem* d : dst_alone) m_filesToDelete.push_back(d);
  for (auto& [s, d] : pairs) {
    s->match = d;
    if (NeedsCopy(m_nMode, *s, *d)) m_filesToCopy.push_back(s);
  }
  for (TCompItem* s : src_alone) m_filesToCopy.push_back(s);
  std::sort(m_filesToCopy.begin(), m_filesToCopy.end(),
            [](auto* a, auto* b) { return a->DestPath() < b->DestPath(); });
  for (const TCompItem* s : m_filesToCopy) m_nTotalBytes += s->size;

  pairs.clear();
  src_alone.clear();
  dst_alone.clear();
  Walk(m_srcDirs, m_dstDirs, &pairs, &src_alone, &dst_alone);
  for (TCompItem* d : dst_alone) m_dirsToDelete.push_back(d);
  for (auto& [s, d] : pairs) s->match = d;
  for (TCompItem* s : src_alone) m_dirsToCreate.push_back(s);
  // Parents sort before their contents.
  std::sort(m_dirsToDelete.begin(), m_dirsToDelete.end(),
            [](auto* a, auto* b) { return a->path < b->path; });
  std::sort(m_dirsToCreate.begin(), m_dirsToCreate.end(),
            [](auto* a, auto* b) { return a->DestPath() < b->DestPath(); });
}
