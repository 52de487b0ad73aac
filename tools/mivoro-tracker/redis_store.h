// The swarm kept in a Redis server shared by several trackers
// ("--store redis://HOST:PORT").
//
// In Redis, one hash per node, "mivoro:n:<ip>:<port>", holds everything
// the tracker knows of it: "rec" (endpoint, record, client id and type,
// flags), "fin" (its finished-game list), "j:<game>" (one field per game
// it joined) and "r:<game>" (its last report of that game). The key
// expires three keep-alive intervals after the node was last heard from,
// by Redis's own expiry: whichever tracker hears the node renews it. A
// tracker that starts, or comes back after losing the server, reads every
// node hash once (SCAN).
//
// Changes travel between trackers through the stream "mivoro:changes": a
// tracker appends what it changed every 200 ms (one entry: its id, the
// time, the changes packed) and reads what the others appended, applying
// it to its own tables. The stream keeps one minute of changes; a tracker
// that has not read it for 30 s reads every node hash again. Answers come from those tables, so no answer waits
// for Redis; commands are pipelined on one non-blocking connection driven
// by the tracker's event loop.
//
// Losing the server: the tracker goes on answering from what it knows,
// says so in the status ("connected":false, "last_error"), remembers the
// nodes it changed meanwhile and writes them when it is back, and tries to
// reconnect every second. A server that does not answer within 3 s counts
// as lost.
//
// Thread safety: everything runs on the thread that runs the event base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tracker_store.h"

struct event;
struct event_base;
struct redisAsyncContext;
struct redisReply;

namespace tracker {

class RedisStore : public SwarmStore {
 public:
  // Milliseconds of the clock the TrackerState is driven with.
  using Clock = std::function<uint64_t()>;

  RedisStore(event_base* base, TrackerState& state, std::string host, uint16_t port,
             Clock clock);
  ~RedisStore() override;
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  // Starts connecting (in the background) and the store's timer. 0, or -1
  // when the timer cannot be set up.
  int Start();

  bool Connected() const { return m_bConnected; }
  // Connected and every node hash has been read.
  bool Loaded() const { return m_bConnected && m_bLoaded; }

  void NodeSaved(const TrackerNode& node) override;
  void NodeHeard(const TrackerNode& node) override;
  void NodeRemoved(Endpoint key) override;
  void Joined(const TrackerNode& node, const CGameId& game) override;
  void Left(const TrackerNode& node, const CGameId& game) override;
  void FinishedChanged(const TrackerNode& node) override;
  void Reported(const TrackerNode& node, const SpeedReport& report) override;
  std::string StatusJson(uint64_t nowMs) const override;

 private:
  struct Pending;
  static void OnTimer(int fd, short what, void* arg);
  static void OnConnect(const redisAsyncContext* ctx, int status);
  static void OnDisconnect(const redisAsyncContext* ctx, int status);
  static void OnReply(redisAsyncContext* ctx, void* reply, void* privdata);

  void Connect();
  void Drop(const std::string& why);
  void Lost(const std::string& why);
  void Tick();
  // Sends one command whose reply only counts (errors become last_error).
  void Write(std::initializer_list<std::string_view> args);
  static void OnWriteReply(redisAsyncContext* ctx, void* reply, void* privdata);
  // Sends one command; `done` (when given) gets the reply, or null when the
  // connection went first.
  void Command(const std::vector<std::string>& args,
               std::function<void(redisReply*)> done = nullptr);
  // Whether commands can go now; otherwise the change is kept in m_dirty.
  bool Writable() const;
  void MarkDirty(Endpoint key);
  void WriteNode(const TrackerNode& node);
  void WriteWhole(const TrackerNode& node);
  void Renew(Endpoint key, uint64_t ttlMs);
  void Flush();
  // Appends the batch to the stream once it is large; SendBatch always.
  void Appended();
  void SendBatch();
  // Writes up to `budget` nodes changed while commands could not go.
  void WriteDirty(size_t budget);
  // Reads every node hash, then the changes appended since.
  void Reload();
  void SetLoaded();
  void LoadNext(const std::string& cursor);
  void LoadNode(redisReply* reply);
  void Poll();
  void ApplyChanges(const std::string& origin, uint64_t wallMs, const std::string& blob);
  uint64_t WallToLocal(uint64_t wallMs) const;

  event_base* m_base;
  TrackerState& m_state;
  std::string m_host;
  uint16_t m_nPort;
  Clock m_clock;
  std::string m_id;  // this tracker's name in the stream
  event* m_timer = nullptr;
  redisAsyncContext* m_ctx = nullptr;
  bool m_bConnected = false;
  bool m_bLoaded = false;
  bool m_bPolling = false;
  int m_nLoadsOut = 0;      // node hashes asked for and not yet read
  bool m_bScanDone = false;
  uint64_t m_nConnectStart = 0;
  uint64_t m_nRetryAt = 0;
  uint64_t m_nChangedAt = 0;  // when connected or lost
  uint64_t m_nLastPing = 0;
  uint64_t m_nLastReply = 0;
  uint64_t m_nLastRead = 0;  // last answer to a read of the stream
  size_t m_nOutstanding = 0;  // commands without their reply yet
  uint64_t m_nConnects = 0;
  uint64_t m_nApplied = 0;     // change entries of other trackers applied
  uint64_t m_nBadEntries = 0;  // entries or hashes that did not decode
  uint64_t m_nLoadedNodes = 0;
  std::string m_lastError;
  std::string m_streamId = "0-0";  // last stream entry read
  std::string m_batch;              // changes not yet appended to the stream
  std::unordered_set<uint64_t> m_heard;    // nodes heard since the last flush
  std::unordered_set<uint64_t> m_dirty;    // nodes changed while not writable
  std::unordered_set<uint64_t> m_removed;  // nodes removed while not writable
};

}  // namespace tracker
