// DownLoadTask: the record of one game download and the operations the rest
// of the node calls on it. MivoroDownLoadTask is the concrete task; the
// manager's table and whoever found a task share it (std::shared_ptr).
//
// Threads: the record's texts are fixed at construction; state, game number
// and start mode are atomics read from any thread. The game id is set once,
// before the task is listed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/game_id.h"

class BufferManager;
class CMemberManager;
class CPartnerManager;
class DownLoadManager;
class CInetAddr;
class StatisticsData;

// Task states; the numbers are what P2PGetStatus reports.
enum TaskState : int {
  TASK_STATUS_DELETE = 1,
  TASK_STATUS_INVALIDATED = 2,
  TASK_STATUS_WAIT = 3,
  TASK_STATUS_DOWNLOAD_ING = 4,
  TASK_STATUS_PAUSE = 5,
  TASK_STATUS_DOWNLOAD_ED = 6,
  TASK_STATUS_ERROR = 7,
  TASK_STATUS_INITIALIZE = 8,
  TASK_STATUS_CALC_HASH = 9,
};

// The console name of a state ("DOWNLOAD_ING"), "UNKNOW" for other values.
const char* TaskStateName(int state);

// Task URLs: "MVR://name&length&hash=number[,anything]".
constexpr char kTaskUrlPrefix[] = "MVR://";
constexpr size_t kMaxGameNameLength = 255;

class DownLoadTask {
 public:
  DownLoadTask(DownLoadManager* manager, const std::string& url, const std::string& save_dir,
               bool tmp_download, const std::string& tmp_dir);
  virtual ~DownLoadTask() = default;
  DownLoadTask(const DownLoadTask&) = delete;
  DownLoadTask& operator=(const DownLoadTask&) = delete;

  // Splits a task URL. `name` (with its capacity), `length` and `number` may
  // be null; `game` is required. 0, or -1 on any fault of the URL (prefix
  // other than "MVR://" in any case, missing separators, a name of 256 or
  // more characters or longer than the buffer, fewer than 40 hexadecimal
  // digits of hash).
  static int ParseUrl(const char* url, char* name, size_t name_capacity, int64_t* length,
                      CGameId* game, uint32_t* number);

  virtual int Pause() { return -1; }
  virtual int Start() { return -1; }
  virtual int Halt() { return -1; }
  virtual int Run() { return -1; }
  virtual int Stop() { return -1; }
  // Stops the task for good once the manager has let go of it: it never
  // runs again. 0, or -1 when it was not running.
  virtual int Retire() { return Stop(); }
  // The runtime task that receives this game's packets, or -1.
  virtual int GetTaskId() const { return -1; }
  // 0 with the count, or -1 while the block count is not known.
  virtual int GetBlockCount(int* count) const = 0;
  virtual void SetBlockCount(int count) = 0;
  virtual uint32_t GetPartnerMaintainPeriod() const = 0;
  virtual uint32_t GetSchedulerPeriod() const = 0;
  virtual int DownLoadGameSeed() = 0;
  virtual int GetPeerListFromTracker() = 0;
  // Transfer counters of the game; null when the task keeps none.
  virtual StatisticsData* GetStatistics() { return nullptr; }
  // The game's buffer (seed, held blocks, sizes); null when there is none.
  virtual BufferManager* GetBufferManager() { return nullptr; }
  virtual CMemberManager* GetMemberManager() { return nullptr; }
  virtual CPartnerManager* GetPartnerManager() { return nullptr; }
  virtual int32_t MemberCount() const { return 0; }
  virtual int32_t PartnerCount() const { return 0; }
  // Bytes of the whole game as the URL states them (the buffer's total,
  // from the seed, is what the host is told).
  virtual uint64_t TotalSize() const { return length_; }
  // The operating-system thread that last handled a message of the task.
  virtual uint32_t ThreadId() const { return 0; }

  int GetState() const { return state_.load(); }
  void SetState(int state) { state_.store(state); }
  uint32_t GetGameNumber() const { return game_number_.load(); }
  void SetGameNumber(uint32_t number) { game_number_.store(number); }
  const CGameId& GetGameId() const { return game_; }
  void SetGameId(const CGameId& game) { game_ = game; }
  void SetLength(int64_t length) { length_ = length > 0 ? static_cast<uint64_t>(length) : 0; }
  std::string GetSaveDir() const { return save_dir_; }
  // The save directory's text, alive as long as the task.
  const char* SaveDirText() const { return save_dir_.c_str(); }
  std::string GetUrl() const { return url_; }
  // The game's name: the URL after its prefix, up to the first '&'.
  std::string GameName() const;
  void SetStartMode(int mode) { start_mode_.store(mode); }
  int GetStartMode() const { return start_mode_.load(); }
  bool TmpDownload() const { return tmp_download_; }
  const std::string& TmpDir() const { return tmp_dir_; }
  DownLoadManager* Manager() const { return manager_; }

 private:
  std::atomic<int> state_{TASK_STATUS_INITIALIZE};
  const std::string save_dir_;
  const std::string url_;
  DownLoadManager* const manager_;
  std::atomic<uint32_t> game_number_{0};
  CGameId game_;
  uint64_t length_ = 0;
  std::atomic<int> start_mode_{0};
  const bool tmp_download_;
  const std::string tmp_dir_;
};
