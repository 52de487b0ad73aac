// TCompare: the changing steps: mirror deletions, directory creation, the
// copy loop with its rate limit and progress, and the mirrored times.
#include <algorithm>
#include <cerrno>

#include "runtime/tee_codepage.h"
#include "runtime/tee_copy.h"
#include "runtime/tee_file.h"
#include "runtime/tee_task.h"
#include "runtime/tee_time.h"
#include "sync/dir_compare.h"
#include "sync/dir_compare_format.h"

using dir_compare_detail::Format;

namespace {

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// With a rate limit, chunks of about an eighth of a second keep the average
// close to the limit and the progress moving.
uint64_t ChunkFor(uint32_t rate_limit) {
  if (rate_limit == 0) return 0;
  return std::clamp<uint64_t>(rate_limit / 8, 64u << 10, 8u << 20);
}

}  // namespace

bool TCompare::DeleteExtras(std::string* text) {
  int error = 0;
  for (const TCompItem* f : m_filesToDelete) {
    const std::string path = m_strDstRoot + f->path;
    if (tee_remove_entry(path.c_str(), &error) != 0 && error != ENOENT) {
      *text = Format("无法删除文件:[%s],错误码:[%d]", path.c_str(), error);
      return false;
    }
    Touch(f->path);
  }
  for (const TCompItem* d : m_dirsToDelete) {
    const std::string path = m_strDstRoot + d->path;
    if (tee_entry_kind_of(path.c_str()) != tee_entry_kind::directory) continue;  // went with its parent
    if (!DeleteTree(path + "/", text)) return false;
    if (tee_remove_dir(path.c_str(), &error) != 0) {
      *text = Format("无法删除目录:[%s],错误码:[%d]", path.c_str(), error);
      return false;
    }
    Touch(d->path);
  }
  return true;
}

// A directory that cannot be made fails the job here: an empty source
// directory would otherwise go missing without a word.
bool TCompare::CreateDirectories(std::string* text) {
  m_knownDirs.insert(std::string());
  for (const TCompItem* d : m_dirsToCreate) {
    const std::string path = m_strDstRoot + d->dest_path;
    if (tee_make_dirs(path.c_str(), nullptr) != 0) {
      *text = "无法创建目录:" + path;
      return false;
    }
    m_knownDirs.insert(d->dest_path);
    m_touchedDirs.insert(d->dest_path);
    Touch(d->dest_path);
  }
  return true;
}

bool TCompare::CopyFiles(std::string* text) {
  for (const TCompItem* f : m_filesToCopy) {
    if (!CopyOne(*f, text)) return false;
    m_nFilesCopied++;
    m_nDoneBytes += f->size;
    const_cast<TCompItem*>(f)->copied = true;
    Touch(f->dest_path);
  }
  return true;
}

bool TCompare::CopyOne(const TCompItem& item, std::string* text) {
  m_strCurrentFile = item.path;
  m_strCurrentFileHost = m_pProgress ? tee_utf8_to_gbk(item.path) : std::string();
  m_nCurrentSize = item.size;
  m_dCurrentRate = 0;
  const std::string parent = ParentOf(item.dest_path);
  if (!m_knownDirs.count(parent)) {
    const std::string dir = m_strDstRoot + parent;
    if (tee_make_dirs(dir.c_str(), nullptr) != 0) {
      *text = "无法创建目录:" + dir;
      return false;
    }
    m_knownDirs.insert(parent);
  }
  const std::string src = m_strSrcRoot + item.path;
  const std::string dst = m_strDstRoot + item.dest_path;
  int error = 0;
  int rc = item.IsLink()
               ? tee_copy_link(src.c_str(), dst.c_str(), &error)
               : tee_copy_file(src.c_str(), dst.c_str(), &TCompare::CopyProgress, this, &error,
                               ChunkFor(m_nRateLimit));
  if (rc != 0) {
    *text = Format("拷贝文件:[%s] 失败, 错误码:[%d]", src.c_str(), error);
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
                      file_done, self->m_strCurrentFileHost.c_str(), self->m_dCurrentRate,
                      &cancel);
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
