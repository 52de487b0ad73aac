// CBlockHasher: SHA-1 of many blocks of many files on all cores.
//
// The caller lists the blocks (file, offset, length) in the order it wants
// the results; worker threads claim runs of neighbouring blocks of one file,
// read each run with one large positioned read and hash its blocks. Results
// are stored by job index, so they are the same as a one-thread run. The
// caller consumes them in order with Wait(), which returns as soon as that
// job is done.
//
// Thread safety: the owning thread calls Add*, Start, Wait and the
// destructor; the workers are internal. Cancel may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CBlockHasher {
 public:
  // Largest read of one run; blocks larger than this are read alone.
  static constexpr uint32_t kRunBytes = 8u << 20;

  CBlockHasher() = default;
  ~CBlockHasher();  // cancels and joins the workers
  CBlockHasher(const CBlockHasher&) = delete;
  CBlockHasher& operator=(const CBlockHasher&) = delete;

  // Adds a file (by its on-disk path) and returns its index.
  uint32_t AddFile(const std::string& path);
  // Adds a block of a file; returns the job index.
  size_t AddBlock(uint32_t file, uint64_t offset, uint32_t length);

  // Starts `threads` workers (0: one per core).
  void Start(unsigned threads = 0);
  // Waits for job k: 0 with its digest, -1 when it could not be read (or the
  // hasher was cancelled). `ms` (optional) gets the milliseconds its run took.
  int Wait(size_t k, uint8_t digest[20], uint32_t* ms = nullptr);
  void Cancel();

  size_t JobCount() const { return jobs_.size(); }
  uint64_t BytesDone() const { return bytes_done_.load(std::memory_order_relaxed); }

 private:
  struct Job {
    uint32_t file;
    uint32_t length;
    uint64_t offset;
  };
  struct Run {
    size_t first;
    size_t count;
  };
  enum : uint8_t { kPending = 0, kDone = 1, kFailed = 2 };

  void BuildRuns();
  void Work();
  void HashRun(const Run& run, std::vector<uint8_t>* buffer, int* fd, uint32_t* fd_file);
  void Finish(size_t k, uint8_t state, uint32_t ms);

  std::vector<std::string> files_;
  std::vector<Job> jobs_;
  std::vector<Run> runs_;
  std::unique_ptr<uint8_t[]> digests_;  // 20 bytes per job
  std::unique_ptr<std::atomic<uint8_t>[]> states_;
  std::unique_ptr<uint32_t[]> times_;
  std::atomic<size_t> next_run_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> bytes_done_{0};
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
};
