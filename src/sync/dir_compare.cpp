// TCompare: the job as a whole, mode 7's tree deletion and the message texts.
#include "sync/dir_compare.h"

#include <exception>
#include <string_view>

#include "runtime/tee_copy.h"
#include "runtime/tee_file.h"
#include "runtime/tee_format.h"

namespace {

// Roots accept either separator and always end in '/'.
std::string NormalizeRoot(const std::string& root) {
  // Backslashes become '/' and one '/' is added when missing, so "D:\games\x" becomes
  // "D:/games/x/"; an empty root stays empty, which is why Run checks the raw strings instead.
  std::string r = root;
  for (char& c : r)
    if (c == '\\') c = '/';
  if (!r.empty() && r.back() != '/') r += '/';
  return r;
}

std::string WithoutTrailingSlash(const std::string& root) {
  // Strips every trailing '/' but keeps a lone "/", so "/data/x//" gives "/data/x" and the root
  // "/" survives for the messages and removal calls.
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

}  // namespace

bool TCompItem::IsLink() const { return (attributes & TEE_ATTR_SYMLINK) != 0; }
bool TCompItem::IsReadOnly() const { return (attributes & TEE_ATTR_READONLY) != 0; }

// A mode outside 0..7 falls back to kMirror, and m_bMirror covers modes 4, 5 and 6, the ones that
// delete extras and mirror times.
TCompare::TCompare(const TCompareParams& p)
    : m_strSrcRoot(NormalizeRoot(p.source_root)),
      m_strDstRoot(NormalizeRoot(p.destination_root)),
      m_nMode(p.mode >= 0 && p.mode <= 7 ? static_cast<uint32_t>(p.mode) : kMirror),
      m_nRateLimit(p.rate_limit),
      m_nMinFree(p.min_free),
      m_nUserData(p.user_data),
      m_pProgress(p.progress),
      m_bMirror(m_nMode == kMirror || m_nMode == kMirror5 || m_nMode == kMirrorExe),
      m_strRawSrc(p.source_root),
      m_strRawDst(p.destination_root) {}

bool TCompare::Run(std::string* text) {
  std::string local;
  // A null text still works: messages go to a local string that is dropped.
  if (!text) text = &local;
  text->clear();
  try {
    if (m_strRawSrc.empty()) {
      *text = "源目录参数为空!";
      return false;
    }
    if (m_strRawDst.empty()) {
      *text = "目标目录参数为空!";
      return false;
    }
    return m_nMode == kDeleteDestination ? DeleteDestination(text) : RunCopy(text);
  } catch (const std::exception& e) {
    *text = tee_format("%s,%s", "目录同步异常", e.what());
  } catch (...) {
    *text = tee_format("%s,%s", "目录同步异常:", "未知异常!");
  }
  // Reached only after an exception; every other path returns from inside the try.
  return false;
}

bool TCompare::RunCopy(std::string* text) {
  if (tee_is_dir(m_strSrcRoot.c_str()) != 1) {
    *text = tee_format("源目录不存在:[%s]", m_strSrcRoot.c_str());
    return false;
  }
  if (tee_is_dir(m_strDstRoot.c_str()) != 1 && tee_make_dirs(m_strDstRoot.c_str(), nullptr) != 0) {
    *text = tee_format("目的目录创建失败 [%s]", m_strDstRoot.c_str());
    return false;
  }
  // The destination must exist before this check, because both roots are resolved to real paths
  // and a missing one cannot be resolved.
  if (RootsOverlap(text)) return false;
  if (m_nMinFree != 0) {
    uint64_t free_bytes = tee_disk_free_space(m_strDstRoot.c_str());
    if (free_bytes == TEE_FILE_FAIL64 || free_bytes < m_nMinFree) {
      // Example: a 100 MB minimum with the query failing reports "0 BYTE" free and stops the job.
      if (free_bytes == TEE_FILE_FAIL64) free_bytes = 0;  // unknown: not enough
      *text = tee_format("目录[%s:] 所在磁盘空间不足:[%s]",
                         WithoutTrailingSlash(m_strDstRoot).c_str(), FormatSpace(free_bytes).c_str());
      return false;
    }
  }
  if (!ListTrees(text)) return false;
  // The order matters: extras are deleted before directories are made and files copied, and times
  // are mirrored last so that the copy's writes into directories do not overwrite them.
  AssignDestinationPaths();
  Compare();
  if (m_bMirror && !DeleteExtras(text)) return false;
  if (!CreateDirectories(text)) return false;
  if (!CopyFiles(text)) return false;
  if (m_bMirror) MirrorTimesAndAttributes();
  return true;
}

// A destination inside the source (or the reverse) would copy the tree into
// itself, or let a mirror delete the source it is copying from.
bool TCompare::RootsOverlap(std::string* text) {
  std::string src, dst;
  // If either root cannot be resolved, no overlap is reported and the job goes on.
  if (tee_resolve_path(m_strSrcRoot.c_str(), &src) != 0 ||
      tee_resolve_path(m_strDstRoot.c_str(), &dst) != 0)
    return false;
  src = NormalizeRoot(src);
  dst = NormalizeRoot(dst);
  // Both sides end in '/', so "/a/b/" and "/a/bc/" do not count as overlapping, while "/a/" and
  // "/a/b/" do.
  if (src.compare(0, dst.size(), dst) != 0 && dst.compare(0, src.size(), src) != 0) return false;
  *text = tee_format("源目录与目标目录重叠:[%s] [%s]", m_strSrcRoot.c_str(), m_strDstRoot.c_str());
  return true;
}

bool TCompare::DeleteDestination(std::string* text) {
  const std::string root = WithoutTrailingSlash(m_strDstRoot);
  int error = 0;
  // Nothing there already counts as success; any kind not handled by name goes to the directory
  // removal below.
  switch (tee_entry_kind_of(root.c_str())) {
    case tee_entry_kind::none:
      return true;
    case tee_entry_kind::link:
      // A link given as the root is removed as a link: what it points at is
      // not this tree.
      if (tee_remove_entry(root.c_str(), &error) != 0) {
        *text = tee_format("无法删除目录[%s],错误码:[%d]", m_strDstRoot.c_str(), error);
        return false;
      }
      break;
    case tee_entry_kind::directory:
      if (!DeleteTree(m_strDstRoot, text)) return false;
      [[fallthrough]];
    default:
      if (tee_remove_dir(root.c_str(), &error) != 0) {
        *text = tee_format("无法删除目录[%s],错误码:[%d]", m_strDstRoot.c_str(), error);
        return false;
      }
  }
  // Success means nothing is left at the root after the removal.
  return tee_entry_kind_of(root.c_str()) == tee_entry_kind::none;
}

// dir ends in '/'. Links inside are removed as links, never followed.
bool TCompare::DeleteTree(const std::string& dir, std::string* text) {
  std::vector<tee_list_entry> entries;
  int error = 0;
  if (tee_list_dir(dir.c_str(), &entries, &error) != 0) {
    *text = tee_format("FindNextFile[%s]失败,错误码:[%d]", dir.c_str(), error);
    return false;
  }
  for (const tee_list_entry& e : entries) {
    const std::string path = dir + e.name;
    if (e.attributes & TEE_ATTR_DIRECTORY) {
      // Contents go first: a directory can only be removed once it is empty.
      if (!DeleteTree(path + "/", text)) return false;
      if (tee_remove_dir(path.c_str(), &error) != 0) {
        *text = tee_format("删除目录[%s]失败,错误码:[%d]", path.c_str(), error);
        return false;
      }
    } else if (tee_remove_entry(path.c_str(), &error) != 0) {
      *text = tee_format("删除文件[%s]失败,错误码:[%d]", path.c_str(), error);
      return false;
    }
  }
  return true;
}

std::string TCompare::FormatSpace(uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  // Bands: under 1024 is bytes; up to 1 MiB - 1 is KB; up to 1 GiB - 1 is MB; 1 TiB and up is TB;
  // the rest is GB. For example, 1536 gives "1.500000 KB" and 5368709120 gives "5.000000 GB".
  if (bytes < 1024) return tee_format("%llu BYTE", static_cast<unsigned long long>(bytes));
  if (bytes <= 1048575) return tee_format("%f KB", b / 1024.0);
  if (bytes <= 1073741823) return tee_format("%f MB", b / 1048576.0);
  if (bytes >= (1ull << 40)) return tee_format("%f TB", b / 1099511627776.0);
  return tee_format("%f GB", b / 1073741824.0);
}

void TCompare::Touch(const std::string& relative_path) {
  // The parent of "a/b/c.txt" is "a/b"; a file at the root has the parent "".
  size_t slash = relative_path.rfind('/');
  const std::string_view parent(relative_path.data(), slash == std::string::npos ? 0 : slash);
  // Copied files come grouped by directory: most calls name the last one.
  if (m_bTouchedAny && parent == m_strLastTouched) return;
  m_strLastTouched.assign(parent);
  m_bTouchedAny = true;
  m_touchedDirs.insert(m_strLastTouched);
}
