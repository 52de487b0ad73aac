// TCompare: makes a destination directory tree agree with a source tree by
// copying whole files, deciding per file by size and last-write time.
//
// One object per call, built, run and destroyed on the caller's thread; the
// progress callback also runs there and the rate limit blocks that thread.
// Only the listing of the two trees borrows helper threads (ListTrees), which
// read the file system into lists of their own and are joined before
// anything is compared or changed.
// Paths are UTF-8 / file-system bytes inside; texts handed out are too (the
// caller converts them for the host).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "mivoro/mivoro.h"

// One listed entry of a tree.
struct TCompItem {
  std::string path;        // relative to the root, '/' separated, no leading '/'
  uint64_t size = 0;
  uint64_t last_write = 0;  // FILETIMEs
  uint64_t last_access = 0;
  uint64_t creation = 0;
  uint32_t attributes = 0;  // TEE_ATTR_*
  // Source entries only: where the entry lands under the destination root
  // when that differs from `path` (a case-insensitive match chose the name
  // that the destination already uses); empty otherwise. Read it through
  // DestPath().
  std::string dest_path;
  // Set by the compare: the destination entry this one was matched with
  // (source entries only), and whether the job copied it.
  const TCompItem* match = nullptr;
  bool copied = false;

  bool IsLink() const;
  bool IsReadOnly() const;
  const std::string& DestPath() const { return dest_path.empty() ? path : dest_path; }
};

class TCompareDirs;  // directories held open by the copy loop

// The copy modes. Any other value given acts as kMirror.
enum TCompareMode : uint32_t {
  kCopyMissing = 0,       // only files missing in the destination
  kCopySizeOrTime = 1,    // size or last-write time differs
  kCopyNewer = 2,         // the source was written later
  kCopyAll = 3,           // always
  kMirror = 4,            // as 1, plus delete extras and mirror times/attributes
  kMirror5 = 5,           // as 4
  kMirrorExe = 6,         // as 4, and ".EXE" files are always copied
  kDeleteDestination = 7  // nothing copied; the destination tree is deleted
};

struct TCompareParams {
  std::string source_root;
  std::string destination_root;
  int32_t mode = kMirror;
  uint32_t rate_limit = 0;  // bytes per second, 0 = none
  uint32_t user_data = 0;
  uint64_t min_free = 0;    // bytes, 0 = no check
  MivoroSyncPathProgress progress = nullptr;
};

class TCompare {
 public:
  explicit TCompare(const TCompareParams& params);

  // Does the whole job; true on success. The first failure stops it and
  // leaves its text (UTF-8) in *text.
  bool Run(std::string* text);

  // Figures after Run, for callers and tests.
  uint32_t files_copied() const { return m_nFilesCopied; }
  uint64_t total_bytes() const { return m_nTotalBytes; }
  uint32_t mode() const { return m_nMode; }
  const std::string& source_root() const { return m_strSrcRoot; }
  const std::string& destination_root() const { return m_strDstRoot; }

  // Formats a free-space figure as the free-space message shows it.
  static std::string FormatSpace(uint64_t bytes);
  // Whether an existing destination entry is copied again in `mode`.
  static bool NeedsCopy(uint32_t mode, const TCompItem& src, const TCompItem& dst);

 private:
  bool RunCopy(std::string* text);
  bool DeleteDestination(std::string* text);
  // Fills the source and destination lists; the directory lists sorted by
  // path (every directory before its contents).
  bool ListTrees(std::string* text);
  void AssignDestinationPaths();
  void Compare();
  bool DeleteExtras(std::string* text);
  bool CreateDirectories(std::string* text);
  bool CopyFiles(std::string* text);
  bool CopyOne(const TCompItem& item, TCompareDirs* src_dirs, TCompareDirs* dst_dirs,
               std::string* text);
  void MirrorTimesAndAttributes();
  bool DeleteTree(const std::string& dir, std::string* text);
  bool RootsOverlap(std::string* text);
  void Touch(const std::string& relative_path);

  static int CopyProgress(uint64_t file_size, uint64_t file_done, int reason, void* user);

  std::vector<TCompItem> m_srcFiles, m_dstFiles, m_srcDirs, m_dstDirs;
  std::vector<const TCompItem*> m_filesToDelete, m_dirsToDelete, m_filesToCopy, m_dirsToCreate;
  std::string m_strSrcRoot;  // each ends in '/'
  std::string m_strDstRoot;
  uint64_t m_nTotalBytes = 0;
  uint64_t m_nDoneBytes = 0;  // bytes of files already copied
  uint32_t m_nFilesCopied = 0;
  uint32_t m_nMode = kMirror;
  uint32_t m_nRateLimit = 0;
  uint64_t m_nFileStart = 0;  // ms ticks of the current file's start
  double m_dCurrentRate = 0;
  std::string m_strCurrentFile;      // relative path of the file being copied
  std::string m_strCurrentFileHost;  // the same in the host's code page
  uint64_t m_nCurrentSize = 0;
  uint32_t m_nCancel = 0;  // 1 = cancel
  uint64_t m_nMinFree = 0;
  uint32_t m_nUserData = 0;
  MivoroSyncPathProgress m_pProgress = nullptr;
  bool m_bMirror = false;
  std::string m_strRawSrc, m_strRawDst;  // as given, for the emptiness checks
  std::unordered_set<std::string> m_touchedDirs;  // destination dirs changed inside
  std::string m_strLastTouched;  // the last directory put in m_touchedDirs
  bool m_bTouchedAny = false;
};
