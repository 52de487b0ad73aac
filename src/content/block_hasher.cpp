/*
 * Hashes listed file blocks with SHA-1 on a pool of worker threads. The owner adds files and
 * blocks, then calls Start, which sizes the per-job result arrays, groups neighbouring blocks into
 * runs and launches the workers. Each worker claims the next run through an atomic counter, reads
 * and hashes it, and marks each job done or failed under the mutex. Wait hands results back by job
 * index and blocks on the condition variable until that job stops being pending or the hasher is
 * cancelled.
 */
#include "content/block_hasher.h"

#include <algorithm>

#include "runtime/tee_file.h"
#include "runtime/tee_sha1.h"
#include "runtime/tee_time.h"

// Workers check the cancel flag only between runs, so each join waits for the run that worker is
// hashing to finish.
CBlockHasher::~CBlockHasher() {
  Cancel();
  for (std::thread& t : workers_) t.join();
}

uint32_t CBlockHasher::AddFile(const std::string& path) {
  files_.push_back(path);
  return static_cast<uint32_t>(files_.size() - 1);
}

size_t CBlockHasher::AddBlock(uint32_t file, uint64_t offset, uint32_t length) {
  jobs_.push_back(Job{file, length, offset});
  return jobs_.size() - 1;
}

// Neighbouring blocks of one file form a run read at once.
void CBlockHasher::BuildRuns() {
  size_t k = 0;
  while (k < jobs_.size()) {
    // A run always takes its first block, so a block longer than kRunBytes becomes a run of its
    // own. Example: blocks of one file at 0 (4 MiB), 4 MiB (4 MiB) and 8 MiB (1 MiB) give a run of
    // the first two, exactly 8 MiB, because only going past the limit breaks the run; the third
    // block starts a new run.
    Run run{k, 1};
    uint64_t bytes = jobs_[k].length;
    while (k + run.count < jobs_.size()) {
      const Job& last = jobs_[k + run.count - 1];
      const Job& next = jobs_[k + run.count];
      if (next.file != last.file || next.offset != last.offset + last.length ||
          bytes + next.length > kRunBytes) {
        break;
      }
      bytes += next.length;
      ++run.count;
    }
    runs_.push_back(run);
    k += run.count;
  }
}

void CBlockHasher::Start(unsigned threads) {
  digests_.reset(new uint8_t[jobs_.size() * 20 + 1]);
  states_.reset(new std::atomic<uint8_t>[jobs_.size() + 1]);
  times_.reset(new uint32_t[jobs_.size() + 1]);
  for (size_t k = 0; k < jobs_.size(); ++k) states_[k].store(kPending);
  BuildRuns();
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Workers are capped at the run count, with at least one: 8 requested and 3 runs give 3 threads.
  threads = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(runs_.size(), 1)));
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back(&CBlockHasher::Work, this);
}

void CBlockHasher::Cancel() {
  cancelled_.store(true);
  // Taking the mutex before notifying keeps a Wait that has just tested its predicate from missing
  // the wakeup.
  std::lock_guard<std::mutex> lock(mutex_);
  done_.notify_all();
}

void CBlockHasher::Work() {
  std::vector<uint8_t> buffer;
  int fd = TEE_INVALID_FILE;
  // UINT32_MAX marks that no file is open, so a worker's first run always opens its file; later
  // runs of the same file reuse the handle.
  uint32_t fd_file = UINT32_MAX;
  while (!cancelled_.load(std::memory_order_relaxed)) {
    size_t r = next_run_.fetch_add(1);
    if (r >= runs_.size()) break;
    HashRun(runs_[r], &buffer, &fd, &fd_file);
  }
  tee_close_file(fd);
}

void CBlockHasher::HashRun(const Run& run, std::vector<uint8_t>* buffer, int* fd,
                           uint32_t* fd_file) {
  const Job& first = jobs_[run.first];
  uint64_t start_ms = tee_get_tick64();
  if (*fd_file != first.file) {
    tee_close_file(*fd);
    *fd = tee_file_open(files_[first.file].c_str());
    *fd_file = first.file;
  }
  uint64_t bytes = 0;
  for (size_t i = 0; i < run.count; ++i) bytes += jobs_[run.first + i].length;
  bool whole = false;
  // The single read returns a signed 32-bit count, so a larger total skips it and falls back to
  // per-block reads.
  if (*fd != TEE_INVALID_FILE && bytes <= 0x7FFFFFFFu) {
    if (buffer->size() < bytes) buffer->resize(bytes);
    int32_t got = tee_read_file_offset(*fd, first.offset, buffer->data(),
                                       static_cast<uint32_t>(bytes));
    whole = got >= 0 && static_cast<uint64_t>(got) == bytes;
  }
  size_t at = 0;
  for (size_t i = 0; i < run.count; ++i) {
    size_t k = run.first + i;
    const Job& job = jobs_[k];
    bool ok = whole;
    if (!whole && *fd != TEE_INVALID_FILE) {
      // The run failed as a whole (a short file): each block on its own, so
      // the blocks before the end still count.
      if (buffer->size() < job.length) buffer->resize(job.length);
      int32_t got = tee_read_file_offset(*fd, job.offset, buffer->data(), job.length);
      ok = got >= 0 && static_cast<uint32_t>(got) == job.length;
      at = 0;
    }
    if (ok) tee_sha1(buffer->data() + at, job.length, digests_.get() + k * 20);
    if (whole) at += job.length;
    bytes_done_.fetch_add(job.length, std::memory_order_relaxed);
    // Every job is finished, failed ones included, so a Wait on it never hangs. The time is
    // measured from the start of the run, so later blocks of a run report more.
    Finish(k, ok ? kDone : kFailed, static_cast<uint32_t>(tee_get_tick64() - start_ms));
  }
}

void CBlockHasher::Finish(size_t k, uint8_t state, uint32_t ms) {
  times_[k] = ms;
  std::lock_guard<std::mutex> lock(mutex_);
  states_[k].store(state, std::memory_order_release);
  done_.notify_all();
}

int CBlockHasher::Wait(size_t k, uint8_t digest[20], uint32_t* ms) {
  if (k >= jobs_.size()) return -1;
  uint8_t state = states_[k].load(std::memory_order_acquire);
  if (state == kPending) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] {
      state = states_[k].load(std::memory_order_acquire);
      return state != kPending || cancelled_.load();
    });
  }
  if (state != kDone) return -1;
  std::copy_n(digests_.get() + k * 20, 20, digest);
  if (ms) *ms = times_[k];
  return 0;
}
