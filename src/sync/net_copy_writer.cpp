// TNetCopy: the writer and committer threads. The writers take verified
// blocks from the write queue and build each file that receives blocks as a
// part file; when a file's last block is written it goes to the committer,
// which copies the file's kept blocks from the old file, makes the new
// content durable and only then lets it take the old one's place. Committing
// waits on the disk, so several committers run beside the writer: the next
// files are written meanwhile.
#include <algorithm>

#include "content/seed_info.h"
#include "runtime/tee_format.h"
#include "runtime/tee_sha1.h"
#include "runtime/tee_tree_write.h"
#include "sync/net_copy.h"

namespace {

void SplitPath(const std::string& rel, std::string* parent, std::string* name) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) {
    parent->clear();
    *name = rel;
  } else {
    *parent = rel.substr(0, slash);
    *name = rel.substr(slash + 1);
  }
}

}  // namespace

void TNetCopy::WriterMain(void* self) { static_cast<TNetCopy*>(self)->WriterLoop(); }

void TNetCopy::WriterLoop() {
  std::unique_lock<std::mutex> lock(m_queueMutex);
  for (;;) {
    m_dataCv.wait(lock, [&] { return !m_writeQueue.empty() || m_bWriterStop; });
    if (m_bWriterStop) break;  // the receiver is done, or gave up
    std::unique_ptr<TBlock> block = std::move(m_writeQueue.front());
    m_writeQueue.pop_front();
    ++m_nWriterBusy;
    lock.unlock();
    m_spaceCv.notify_all();
    std::string text;
    const int rc = WriteBlock(block.get(), &text);
    lock.lock();
    --m_nWriterBusy;
    GiveBlockBuffer(&block->data);
    if (rc != 0) {
      MODLOG(m_log, "writer: %s\n", text.c_str());
      if (rc == kNetCopyHashMismatch && m_nWriterCode == 0) m_nRefusedBlock = block->index;
      StopWriting(rc, std::move(text));
      break;
    }
    ++m_nWritten;
    TCopyItem* item = block->item;
    block.reset();
    if (--item->pending == 0) {
      // Complete: the committer owns the part from here on.
      m_openParts.erase(std::remove(m_openParts.begin(), m_openParts.end(), item),
                        m_openParts.end());
      m_commitQueue.push_back(item);
      m_commitCv.notify_one();
    }
    m_spaceCv.notify_all();
  }
  // Blocks still queued are never written: their files keep the old
  // content (UpdateBlocks drops their parts once every writer is gone).
  m_writeQueue.clear();
  lock.unlock();
  m_spaceCv.notify_all();
}

void TNetCopy::CommitterMain(void* self) { static_cast<TNetCopy*>(self)->CommitterLoop(); }

void TNetCopy::CommitterLoop() {
  std::unique_lock<std::mutex> lock(m_queueMutex);
  for (;;) {
    m_commitCv.wait(lock,
                    [&] { return !m_commitQueue.empty() || m_bCommitStop || m_nWriterCode != 0; });
    if (m_commitQueue.empty() || m_nWriterCode != 0) break;
    TCopyItem* item = m_commitQueue.front();
    m_commitQueue.pop_front();
    ++m_nCommitBusy;
    lock.unlock();
    std::string text;
    const int rc = FinishFile(item, &text);
    lock.lock();
    --m_nCommitBusy;
    if (rc != 0) {
      MODLOG(m_log, "writer: %s\n", text.c_str());
      StopWriting(rc, std::move(text));
      break;
    }
    m_spaceCv.notify_all();
  }
  // Files not committed keep their old content.
  for (TCopyItem* item : m_commitQueue) {
    tee_part_discard(item->part);
    item->part = nullptr;
  }
  m_commitQueue.clear();
  lock.unlock();
  m_spaceCv.notify_all();
}

void TNetCopy::StopWriting(int32_t code, std::string text) {
  if (m_nWriterCode == 0) {
    m_nWriterCode = code;
    m_strWriterText = std::move(text);
  }
  m_bWriterStop = true;
  m_dataCv.notify_all();
  m_commitCv.notify_all();
  m_spaceCv.notify_all();
}

int TNetCopy::WriteBlock(TBlock* block, std::string* text) {
  TCopyItem* item = block->item;
  // Nothing is written of a block that is not the seed's.
  if (!HashMatches(*block)) {
    *text = tee_format("Recv Block Hash is Different to Seed Block Hash! In Block[%d]",
                       static_cast<int>(block->index));
    return kNetCopyHashMismatch;
  }
  int error = 0;
  std::unique_lock<std::mutex> part_lock(item->part_mutex);
  if (!item->part) {
    std::string parent, name;
    SplitPath(item->disk_path, &parent, &name);
    const tee_dir_t dir = OpenDir(parent, true, &error);
    tee_part_file* part = dir == TEE_NO_DIR ? nullptr : tee_part_create(dir, name.c_str(), &error);
    tee_dir_close(dir);
    if (!part) {
      *text = tee_format("Open File[%s] Error[%d], line:%d", item->path.c_str(), error, __LINE__);
      return kNetCopyOpen;
    }
    item->part = part;
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_openParts.push_back(item);
    }
    // The file has the seed's length from its first block on.
    if (tee_part_set_size(part, item->size, &error) != 0) {
      *text = tee_format("UpdateBlocks(): Can Not Set FileEndFlag, File[%s] Code[%d]",
                         item->path.c_str(), error);
      return kNetCopyEndOfFile;
    }
    // Blocks start on aligned offsets when the block size is a multiple of
    // the alignment: then they can bypass the cache. A file of one block is
    // written through the cache: a small write costs less so than waiting
    // for the disk, and its fsync is short (full pull of the game measured
    // at kDirectWrites: median of 8 taking turns 1.62 s, 1.69 s with every
    // file direct). A file system that refuses leaves the part a plain one.
    if (kDirectWrites && item->block_count > 1 && m_nBlockSize % TEE_PART_ALIGN == 0) {
      tee_part_set_direct(part, &error);
    }
  }
  // Writes of one part may run side by side (at different offsets).
  tee_part_file* part = item->part;
  part_lock.unlock();
  if (tee_part_write(part, block->offset, block->data.data(),
                     static_cast<uint32_t>(block->data.size()), &error) != 0) {
    *text = tee_format("Write Data To File[%s] Error[%d] line:%d", item->path.c_str(), error,
                       __LINE__);
    return kNetCopyWrite;
  }
  return 0;
}

int TNetCopy::FinishFile(TCopyItem* item, std::string* text) {
  std::string parent, name;
  SplitPath(item->disk_path, &parent, &name);
  int error = 0;
  // The blocks that were not fetched are the old file's, verified by hash.
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  for (uint32_t k = 0; k < item->block_count; ++k) {
    if (!BlockMatches(item->first_block + k)) continue;
    const uint64_t offset = uint64_t{k} * m_nBlockSize;
    const uint64_t length = k + 1 == item->block_count ? item->last_block_len : m_nBlockSize;
    if (!kept.empty() && kept.back().first + kept.back().second == offset) {
      kept.back().second += length;
    } else {
      kept.emplace_back(offset, length);
    }
  }
  tee_part_file* part = item->part;
  item->part = nullptr;
  const tee_dir_t dir = OpenDir(parent, false, &error);
  if (dir == TEE_NO_DIR ||
      (!kept.empty() && tee_part_copy_ranges(part, dir, name.c_str(), kept, &error) != 0)) {
    tee_dir_close(dir);
    tee_part_discard(part);
    *text = tee_format("Open File[%s] Error[%d], line:%d", item->path.c_str(), error, __LINE__);
    return kNetCopyOpen;
  }
  tee_dir_close(dir);
  if (tee_part_commit(part, item->file_time, &error) != 0) {
    *text = tee_format("UpdateBlocks(): Can Not Close File[%s] Handle! Code[%d]", item->path.c_str(),
                       error);
    return kNetCopyClose;
  }
  MODLOG(m_log, "file done: %s\n", item->path.c_str());
  return 0;
}

void TNetCopy::DiscardUncommitted() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  for (TCopyItem* item : m_commitQueue) {
    tee_part_discard(item->part);
    item->part = nullptr;
  }
  m_commitQueue.clear();
}

void TNetCopy::DiscardParts() {
  for (TCopyItem* item : m_openParts) {
    tee_part_discard(item->part);
    item->part = nullptr;
  }
  m_openParts.clear();
}
