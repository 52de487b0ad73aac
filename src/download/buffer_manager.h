// BufferManager: what every per-game buffer keeps whatever its storage is:
// the game's transfer statistics and the link to the task that owns it.
// GameBufferManager is the buffer of a game on disk.
//
// Threads: everything runs on the owning task's runtime task, except the
// reads of the statistics and sizes, which the exports and the console make
// from their own threads (plain values that may be one update old).
#pragma once

#include <cstdint>
#include <string>

#include "download/statistics_data.h"

class CInetAddr;
class CPacketBase;
class MivoroDownLoadTask;

class BufferManager {
 public:
  // `task` owns this buffer and outlives it; it may be null.
  explicit BufferManager(MivoroDownLoadTask* task) : m_pTask(task) {}
  virtual ~BufferManager() = default;
  BufferManager(const BufferManager&) = delete;
  BufferManager& operator=(const BufferManager&) = delete;

  // Received minus discarded bytes.
  virtual uint64_t GetDownloadedSize() const { return m_Statistics.GetDownloaded(); }
  virtual uint64_t GetTotalSize() const = 0;
  // Loads what the game directory holds. 0 or -1.
  virtual int RestoreState() = 0;
  virtual bool IsFinished() const = 0;
  // Appends the held blocks as "1"/"0" text. 0, or -1 when nothing is held.
  virtual int GetBitmapText(std::string* text) const = 0;
  // The periodic pass: 0, or MivoroDownLoadTask::kStopThread to end the task.
  virtual int Maintain() = 0;
  // Takes a packet routed to the game's buffer. A result of -1 means the
  // packet was refused and has been released; 0 that it was kept or freed.
  virtual int HandlePacket(CPacketBase* packet, const CInetAddr& from);

  // Sends through the node's client peer: over TCP when `to` is marked TCP,
  // else over UDP. Takes the packet. 0, or -1 without a client peer (the
  // packet is released).
  int SendPacketTo(const CInetAddr& to, CPacketBase* packet);

  StatisticsData& Statistics() { return m_Statistics; }
  const StatisticsData& Statistics() const { return m_Statistics; }
  MivoroDownLoadTask* Task() const { return m_pTask; }

 protected:
  StatisticsData m_Statistics;
  MivoroDownLoadTask* const m_pTask;
};
