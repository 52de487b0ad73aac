// TCompare: the changing steps: mirror deletions, directory creation, the
// copy loop with its rate limit and progress, and the mirrored times.
#include <algorithm>
#include <cerrno>
#include <string_view>

#include "runtime/tee_codepage.h"
#include "runtime/tee_copy.h"
#include "runtime/tee_file.h"
#include "runtime/tee_format.h"
#include "runtime/tee_task.h"
#include "runtime/tee_time.h"
#include "sync/dir_compare.h"

namespace {

// With a rate limit, chunks of about an eighth of a second keep the average
// close to the limit and the progress moving.
uint64_t ChunkFor(uint32_t rate_limit) {
  if (rate_limit == 0) return 0;
  return std::clamp<uint64_t>(rate_limit / 8, 64u << 10, 8u << 20);
}

// The host sees paths in its code page; plain ASCII is the same there (and
// is copied into the buffer `out` already has).
void HostPath(const std::string& path, std::string* out) {
  for (char c : path) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      *out = tee_utf8_to_gbk(path);
      return;
    }
  }
  out->assign(path);
}

}  // namespace

// Directories of one tree held open by the copy loop, so that each file is
// opened and created relative to its directory instead of walking the whole
// path each time. The copy list is sorted by path, so the files of one
// directory come together except where a subdirectory's files come between;
// a few recently used handles cover that. Below the root no link is
// followed: a link put where a directory was cannot lead the copy out of the
// tree. Used on the caller's thread only.
class TCompareDirs {
 public:
  explicit TCompareDirs(const std::string& root) : root_(root) {}
  ~TCompareDirs() {
    for (const Entry& e : open_) tee_dir_close(e.dir);
    tee_dir_close(root_dir_);
  }
  TCompareDirs(const TCompareDirs&) = delete;
  TCompareDirs& operator=(const TCompareDirs&) = delete;

  // The directory `rel` below the root ("" is the root itself), or
  // TEE_NO_DIR with *error.
  tee_dir_t Get(std::string_view rel, int* error) {
    if (root_dir_ == TEE_NO_DIR) {
      root_dir_ = tee_dir_open(root_.c_str(), error);
      if (root_dir_ == TEE_NO_DIR) return TEE_NO_DIR;
    }
    if (rel.empty()) return root_dir_;
    ++clock_;
    for (Entry& e : open_) {
      if (e.rel == rel) {
        e.used = clock_;
        return e.dir;
      }
    }
    const std::string name(rel);
    const tee_dir_t dir = tee_dir_open_below(root_dir_, name.c_str(), error);
    if (dir == TEE_NO_DIR) return TEE_NO_DIR;
    if (open_.size() < kKeep) {
      open_.push_back({name, dir, clock_});
    } else {
      Entry* oldest = &open_[0];
      for (Entry& e : open_)
        if (e.used < oldest->used) oldest = &e;
      tee_dir_close(oldest->dir);
      *oldest = {name, dir, clock_};
    }
    return dir;
  }

 private:
  static constexpr size_t kKeep = 16;
  struct Entry {
    std::string rel;
    tee_dir_t dir;
    uint64_t used;
  };
  const std::string root_;
  tee_dir_t root_dir_ = TEE_NO_DIR;
  std::vector<Entry> open_;
  uint64_t clock_ = 0;
};

bool TCompare::DeleteExtras(std::string* text) {
  int error = 0;
  for (const TCompItem* f : m_filesToDelete) {
    const std::string path = m_strDstRoot + f->path;
    if (tee_remove_entry(path.c_str(), &error) != 0 && error != ENOENT) {
      *text = tee_format("无法删除文件:[%s],错误码:[%d]", path.c_str(), error);
      return false;
    }
    Touch(f->path);
  }
  for (const TCompItem* d : m_dirsToDelete) {
    const std::string path = m_strDstRoot + d->path;
    if (tee_entry_kind_of(path.c_str()) != tee_entry_kind::directory)
      continue;  // went with its parent
    if (!DeleteTree(path + "/", text)) return false;
    if (tee_remove_dir(path.c_str(), &error) != 0) {
      *text = tee_format("无法删除目录:[%s],错误码:[%d]", path.c_str(), error);
      return false;
    }
    Touch(d->path);
  }
  return true;
}

// A directory that cannot be made fails the job here: an empty source
// directory would otherwise go missing without a word. A link in the
// destination where the source has a directory is replaced by a directory,
// as a link where the source has a file is replaced by the file: copying
// through it would write outside the destination tree. What it points at is
// left as it is.
bool TCompare::CreateDirectories(std::string* text) {
  for (const TCompItem* d : m_dirsToCreate) {
    const std::string path = m_strDstRoot + d->DestPath();
    int error = 0;
    if (tee_make_dirs(path.c_str(), &error) != 0 &&
        (error != EEXIST || tee_entry_kind_of(path.c_str()) != tee_entry_kind::link ||
         tee_remove_entry(path.c_str(), nullptr) != 0 || tee_make_dirs(path.c_str(), nullptr) != 0)) {
      *text = "无法创建目录:" + path;
      return false;
    }
    m_touchedDirs.insert(d->DestPath());
    Touch(d->DestPath());
  }
  return true;
}

bool TCompare::CopyFiles(std::string* text) {
  TCompareDirs src_dirs(m_strSrcRoot), dst_dirs(m_strDstRoot);
  for (const TCompItem* f : m_filesToCopy) {
    if (!CopyOne(*f, &src_dirs, &dst_dirs, text)) return false;
    m_nFilesCopied++;
    m_nDoneBytes += f->size;
    const_cast<TCompItem*>(f)->copied = true;
    Touch(f->DestPath());
  }
  return true;
}

bool TCompare::CopyOne(const TCompItem& item, TCompareDirs* src_dirs, TCompareDirs* dst_dirs,
                       std::string* text) {
  m_strCurrentFile = item.path;
  if (m_pProgress) HostPath(item.path, &m_strCurrentFileHost);
  m_nCurrentSize = item.size;
  m_dCurrentRate = 0;
  const std::string& dest = item.DestPath();
  const size_t src_slash = item.path.rfind('/');
  const size_t dst_slash = dest.rfind('/');
  const std::string_view src_parent = src_slash == std::string::npos
                                          ? std::string_view()
                                          : std::string_view(item.path).substr(0, src_slash);
  const std::string_view dst_parent = dst_slash == std::string::npos
                                          ? std::string_view()
                                          : std::string_view(dest).substr(0, dst_slash);
  const char* src_name = item.path.c_str() + (src_slash == std::string::npos ? 0 : src_slash + 1);
  const char* dst_name = dest.c_str() + (dst_slash == std::string::npos ? 0 : dst_slash + 1);

  int error = 0;
  tee_dir_t dst_dir = dst_dirs->Get(dst_parent, &error);
  if (dst_dir == TEE_NO_DIR) {
    // Normally made with the directories to create; made here when it went
    // missing meanwhile.
    const std::string dir = m_strDstRoot + std::string(dst_parent);
    if (tee_make_dirs(dir.c_str(), nullptr) != 0 ||
        (dst_dir = dst_dirs->Get(dst_parent, &error)) == TEE_NO_DIR) {
      *text = "无法创建目录:" + dir;
      return false;
    }
  }
  const tee_dir_t src_dir = src_dirs->Get(src_parent, &error);
  int rc = -1;
  if (src_dir != TEE_NO_DIR) {
    rc = item.IsLink()
             ? tee_copy_link_at(src_dir, src_name, dst_dir, dst_name, &error)
             : tee_copy_file_at(src_dir, src_name, dst_dir, dst_name, &TCompare::CopyProgress, this,
                                &error, ChunkFor(m_nRateLimit));
  }
  if (rc != 0) {
    *text = tee_format("拷贝文件:[%s] 失败, 错误码:[%d]", (m_strSrcRoot + item.path).c_str(), error);
    return false;
  }
  return true;
}

int TCompare::CopyProgress(uint64_t file_size, uint64_t file_done, int reason, void* user) {
  auto* self = static_cast<TCompare*>(user);
  if (reason == TEE_COPY_STREAM_START) {
    self->m_nFileStart = tee_get_tick64();
    return TEE_COPY_CONTINUE;
  }
  // The average rate of this file so far; within the first millisecond any
  // copied byte counts as too fast.
  auto measure = [&]() {
    uint64_t ms = tee_get_tick64() - self->m_nFileStart;
    self->m_dCurrentRate =
        static_cast<double>(file_done) * 1000.0 / static_cast<double>(ms ? ms : 1);
    return ms == 0 && file_done > 0;
  };
  bool too_soon = measure();
  while (self->m_nCancel == 0 && self->m_nRateLimit != 0 &&
         (too_soon || self->m_dCurrentRate > self->m_nRateLimit)) {
    tee_sleep(10);
    too_soon = measure();
  }
  if (self->m_pProgress) {
    unsigned char cancel = self->m_nCancel == 1 ? 1 : 0;
    self->m_pProgress(self->m_nUserData, self->m_nTotalBytes, self->m_nDoneBytes, file_size,
                      file_done, self->m_strCurrentFileHost.c_str(), self->m_dCurrentRate, &cancel);
    self->m_nCancel = cancel;
  }
  return self->m_nCancel == 1 ? TEE_COPY_CANCEL : TEE_COPY_CONTINUE;
}

// Gives destination entries the source's times and read-only state. Copies
// already carry them, and entries that agree are left alone, so an
// unchanged tree costs no writes. Attributes of directories are left as they
// are: a read-only directory here would refuse the next sync's files. Errors
// are not fatal: the data is in place.
void TCompare::MirrorTimesAndAttributes() {
  for (const TCompItem& f : m_srcFiles) {
    if (f.copied) continue;
    const std::string path = m_strDstRoot + f.path;
    const TCompItem* d = f.match;
    if (!d || d->last_write != f.last_write || d->last_access != f.last_access)
      tee_set_entry_times(path.c_str(), f.last_access, f.last_write, nullptr);
    if (!f.IsLink() && (!d || d->IsReadOnly() != f.IsReadOnly()))
      tee_set_entry_readonly(path.c_str(), f.IsReadOnly(), nullptr);
  }
  for (const TCompItem& dir : m_srcDirs) {
    const TCompItem* d = dir.match;
    // Access times of directories change whenever anyone lists them; only
    // the last-write time tells whether this one needs setting.
    if (d && !m_touchedDirs.count(dir.path) && d->last_write == dir.last_write) continue;
    tee_set_entry_times((m_strDstRoot + dir.path).c_str(), dir.last_access, dir.last_write,
                        nullptr);
  }
}
