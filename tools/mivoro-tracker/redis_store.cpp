/*
 * Mirrors the tracker's node state into a Redis server and reads back the changes other trackers
 * make. Each local change is written twice: as fields of a per-node hash whose expiry follows the
 * node's last keep-alive, and as a one-letter record in a batch that goes out as one stream entry
 * per flush, or sooner once it grows large. A 200 ms timer drives the rest: reconnecting, dropping
 * a server that stopped answering, writing nodes marked dirty while the server could not take
 * writes, renewing expiries and polling the stream. After each connect the dirty nodes go out
 * first, then the newest stream id is noted, every node hash is scanned and loaded, and only then
 * is the stream polled. Entries carrying this tracker's own random id are skipped.
 */
#include "redis_store.h"

#include <event2/event.h>
#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string_view>

#include "protocol/wire_io.h"
#include "status_json.h"

namespace tracker {
namespace {

// Period of the persistent timer that calls Tick.
constexpr uint64_t kTickMs = 200;           // flush and poll period
constexpr uint64_t kRetryMs = 1000;         // between connection attempts
constexpr uint64_t kConnectTimeoutMs = 2000;
// Tick drops the connection when replies are outstanding and none has come for longer than this.
constexpr uint64_t kAnswerTimeoutMs = 3000;  // a server this late counts as lost
constexpr uint64_t kPingMs = 1000;
// Commands waiting for their replies beyond which changes are only marked
// (and written once the server has caught up): a slow server must not make
// the tracker buffer without bound.
constexpr size_t kMaxOutstanding = 100000;
// Counts nodes, not commands: one dirty node can expand into several writes in WriteWhole. At five
// ticks a second this is up to 25000 nodes a second.
constexpr size_t kDirtyPerTick = 5000;
// Appended sends the batch as its own entry once it reaches this size, so one stream entry stays
// near this bound (it can pass it by the last record).
constexpr size_t kMaxEntryBytes = 256 * 1024;
// Write ignores arguments past this count. The longest call, the XADD in SendBatch, passes 12.
constexpr size_t kMaxWriteArgs = 16;
constexpr const char* kStream = "mivoro:changes";
// The stream keeps the last minute of changes. A tracker that has not read
// it for half of that (stopped, or its loop held up) may have missed some
// and reads every node hash again.
constexpr uint64_t kStreamKeepMs = 60000;
// With a 60000 ms stream window this is 30000 ms without a successful read before Tick reloads
// everything.
constexpr uint64_t kReloadAfterMs = kStreamKeepMs / 2;
constexpr const char* kNodePrefix = "mivoro:n:";
// The string and the number must agree: Poll compares the entry count it got with the number to
// decide whether to read again at once.
constexpr const char* kPollCount = "1000";
constexpr size_t kPollCountValue = 1000;
// Reads the TTL and every field in one round trip. PTTL is negative for a missing key or one
// without expiry, and the script then answers nil, which LoadNode skips.
constexpr const char* kLoadScript =
    "local t = redis.call('PTTL', KEYS[1]) "
    "if t < 0 then return false end "
    "return {t, redis.call('HGETALL', KEYS[1])}";

// Change records of a stream entry, one letter each.
constexpr char kOpNode = 'N';
// Each record starts with its letter. N carries a whole node blob, which begins with the endpoint.
// The others carry an endpoint and then their payload; H and X carry the endpoint only.
constexpr char kOpHeard = 'H';
constexpr char kOpJoined = 'J';
constexpr char kOpLeft = 'L';
constexpr char kOpFinished = 'F';
constexpr char kOpReport = 'R';
constexpr char kOpRemoved = 'X';


// Wall time, unlike m_clock. It stamps stream entries and sets the trim point, so trackers on
// different hosts share one time base.
uint64_t WallMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

uint64_t Pack(Endpoint key) { return (uint64_t{key.ip} << 16) | key.port; }
Endpoint Unpack(uint64_t packed) {
  return Endpoint{static_cast<uint32_t>(packed >> 16), static_cast<uint16_t>(packed)};
}

// SCAN in LoadNext finds node hashes by this prefix.
std::string NodeKey(Endpoint key) { return kNodePrefix + key.ToString(); }

// The Put helpers append big-endian bytes, matching what WireReader reads back.
void Put16(std::string& out, uint16_t v) {
  uint8_t b[2];
  StoreBe16(b, v);
  out.append(reinterpret_cast<const char*>(b), 2);
}
void Put32(std::string& out, uint32_t v) {
  uint8_t b[4];
  StoreBe32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}
void Put64(std::string& out, uint64_t v) {
  uint8_t b[8];
  StoreBe64(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}
void PutEndpoint(std::string& out, Endpoint key) {
  Put32(out, key.ip);
  Put16(out, key.port);
}
void PutGame(std::string& out, const CGameId& game) {
  out.append(reinterpret_cast<const char*>(game.Data()), CGameId::kSize);
}

// Layout: a 6-byte endpoint, the peer record at its fixed wire size, an 8-byte client id, a 2-byte
// client type, and a flag byte (bit 0 registered, bit 1 confirmed). ReadNode reads the same order.
std::string NodeBlob(const TrackerNode& node) {
  std::string out;
  PutEndpoint(out, node.key);
  uint8_t record[CPeerBase::kWireSize];
  MemorySink sink(record, sizeof record);
  WireWriter writer(sink);
  node.record.Encode(writer);
  writer.Finish();
  out.append(reinterpret_cast<const char*>(record), sizeof record);
  Put64(out, node.clientId);
  Put16(out, node.clientType);
  out.push_back(static_cast<char>((node.registered ? 1 : 0) | (node.confirmed ? 2 : 0)));
  return out;
}

// The 16-bit count is capped at 65535 and the loop stops after that many pairs, so a reader always
// finds exactly as many pairs as the count says.
std::string FinishedBlob(const TrackerNode& node) {
  std::string out;
  Put16(out, static_cast<uint16_t>(std::min<size_t>(node.finished.size(), 0xFFFF)));
  size_t n = 0;
  for (const auto& [number, game] : node.finished) {
    if (n++ == 0xFFFF) break;
    Put32(out, number);
    PutGame(out, game);
  }
  return out;
}

// receivedMs is not written; readers set it from the entry's or hash's time.
std::string ReportBlob(const SpeedReport& r) {
  std::string out;
  PutGame(out, r.game);
  Put16(out, r.taskState);
  Put32(out, r.rate1);
  Put32(out, r.rate2);
  Put64(out, r.totalSize);
  Put64(out, r.doneSize);
  return out;
}

bool ReadEndpoint(WireReader& in, Endpoint* key) { return in.U32(key->ip) && in.U16(key->port); }

bool ReadGame(WireReader& in, CGameId* game) {
  const uint8_t* p = in.Take(CGameId::kSize);
  if (p == nullptr) return false;
  *game = CGameId(p);
  return true;
}

// Fails on short input or when the decoded record does not match its endpoint. The image may be
// partly filled on failure.
bool ReadNode(WireReader& in, NodeImage* image) {
  uint8_t flags = 0;
  if (!ReadEndpoint(in, &image->key) || !image->record.Decode(in) || !in.U64(image->clientId) ||
      !in.U16(image->clientType) || !in.U8(flags)) {
    return false;
  }
  image->registered = (flags & 1) != 0;
  image->confirmed = (flags & 2) != 0;
  // The record must name the endpoint it is kept at: join answers send
  // other nodes there.
  return image->key.ip != 0 && image->key.port != 0 &&
         image->record.GetId().publicIp == image->key.ip &&
         image->record.GetPublicUdpPort() == image->key.port;
}

// A number repeated later overwrites the earlier one. On a short read the map may be partly
// filled, but callers apply it only on success.
bool ReadFinished(WireReader& in, std::map<uint32_t, CGameId>* games) {
  uint16_t count = 0;
  if (!in.U16(count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t number = 0;
    CGameId game;
    if (!in.U32(number) || !ReadGame(in, &game)) return false;
    (*games)[number] = game;
  }
  return true;
}

bool ReadReport(WireReader& in, SpeedReport* r) {
  return ReadGame(in, &r->game) && in.U16(r->taskState) && in.U32(r->rate1) &&
         in.U32(r->rate2) && in.U64(r->totalSize) && in.U64(r->doneSize);
}

// Empty for null, nil, integer and array replies, so callers can compare with a field name without
// checking the type.
std::string Text(const redisReply* r) {
  return r != nullptr && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
                          r->type == REDIS_REPLY_ERROR)
             ? std::string(r->str, r->len)
             : std::string();
}

WireReader Reader(const std::string& bytes) {
  return WireReader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

// Allocated per Command and handed to hiredis as privdata. OnReply runs done and then deletes it.
struct RedisStore::Pending {
  RedisStore* store;
  std::function<void(redisReply*)> done;
};

// m_id is 16 hex digits from two random draws. It tags the stream entries this tracker writes, so
// Poll can skip them.
RedisStore::RedisStore(event_base* base, TrackerState& state, std::string host, uint16_t port,
                       Clock clock)
    : m_base(base), m_state(state), m_host(std::move(host)), m_nPort(port),
      m_clock(std::move(clock)) {
  std::random_device random;
  char id[17];
  std::snprintf(id, sizeof id, "%08x%08x", random(), random());
  m_id = id;
}

// m_ctx is nulled before the free, so callbacks run during redisAsyncFree see a context that is
// not m_ctx and get null replies.
RedisStore::~RedisStore() {
  if (m_timer != nullptr) event_free(m_timer);
  if (m_ctx != nullptr) {
    redisAsyncContext* ctx = m_ctx;
    m_ctx = nullptr;
    redisAsyncFree(ctx);
  }
}

// Returns -1 if the timer cannot be made or added. Connects at once rather than waiting one tick.
// m_nChangedAt starts the state_ms count in StatusJson.
int RedisStore::Start() {
  m_timer = event_new(m_base, -1, EV_PERSIST, &RedisStore::OnTimer, this);
  timeval period{0, static_cast<suseconds_t>(kTickMs * 1000)};
  if (m_timer == nullptr || event_add(m_timer, &period) != 0) return -1;
  m_nChangedAt = m_clock();
  Connect();
  return 0;
}

void RedisStore::OnTimer(int, short, void* arg) { static_cast<RedisStore*>(arg)->Tick(); }

// m_nRetryAt is set first, so every failure path waits kRetryMs before Tick tries again. m_ctx is
// set only on success, and m_bConnected stays false until OnConnect.
void RedisStore::Connect() {
  const uint64_t now = m_clock();
  m_nRetryAt = now + kRetryMs;
  redisAsyncContext* ctx = redisAsyncConnect(m_host.c_str(), m_nPort);
  if (ctx == nullptr) {
    m_lastError = "cannot create a connection";
    return;
  }
  if (ctx->err != 0) {
    m_lastError = ctx->errstr;
    redisAsyncFree(ctx);
    return;
  }
  ctx->data = this;
  if (redisLibeventAttach(ctx, m_base) != REDIS_OK) {
    m_lastError = "cannot attach the connection to the event loop";
    redisAsyncFree(ctx);
    return;
  }
  redisAsyncSetConnectCallback(ctx, &RedisStore::OnConnect);
  redisAsyncSetDisconnectCallback(ctx, &RedisStore::OnDisconnect);
  m_ctx = ctx;
  m_nConnectStart = now;
}

// On failure m_ctx is cleared so Tick reconnects later. On success the load flags are reset, and
// the budget passed to WriteDirty covers every dirty and removed node, though Writable can still
// stop it early.
void RedisStore::OnConnect(const redisAsyncContext* ctx, int status) {
  auto* self = static_cast<RedisStore*>(ctx->data);
  if (status != REDIS_OK) {
    // hiredis frees the context after this call.
    if (self->m_ctx == ctx) self->m_ctx = nullptr;
    self->Lost(ctx->errstr[0] != '\0' ? ctx->errstr : "cannot connect");
    return;
  }
  const uint64_t now = self->m_clock();
  self->m_bConnected = true;
  self->m_bLoaded = false;
  self->m_bScanDone = false;
  self->m_nLoadsOut = 0;
  self->m_nChangedAt = now;
  self->m_nLastReply = now;
  ++self->m_nConnects;
  // What this tracker changed while the server was away goes first, so
  // that reading the server's copy cannot take older state over it.
  self->WriteDirty(self->m_dirty.size() + self->m_removed.size());
  self->Reload();
}

// Takes the id of the newest stream entry before scanning; an empty stream leaves "0-0". Poll
// later reads from that id, so changes appended during the scan are applied after the hashes. A
// null reply ends the reload, and the next connect starts it again.
void RedisStore::Reload() {
  m_bLoaded = false;
  m_bScanDone = false;
  m_nLoadsOut = 0;
  // Changes appended from now on are read after the node hashes.
  Command({"XREVRANGE", kStream, "+", "-", "COUNT", "1"}, [this](redisReply* r) {
    if (r == nullptr) return;
    m_streamId = "0-0";
    if (r->type == REDIS_REPLY_ARRAY && r->elements == 1 &&
        r->element[0]->type == REDIS_REPLY_ARRAY && r->element[0]->elements >= 1) {
      m_streamId = Text(r->element[0]->element[0]);
    }
    LoadNext("0");
  });
}

// Starts the 30 s staleness clock that Tick checks from the moment loading ends.
void RedisStore::SetLoaded() {
  m_bLoaded = true;
  m_nLastRead = m_clock();
}

void RedisStore::OnDisconnect(const redisAsyncContext* ctx, int) {
  auto* self = static_cast<RedisStore*>(ctx->data);
  // hiredis frees the context after this call.
  if (self->m_ctx == ctx) self->m_ctx = nullptr;
  self->Lost(ctx->err != 0 ? ctx->errstr : "connection closed");
}

// m_nChangedAt moves only when leaving the connected state (or the first time), so repeated failed
// attempts keep the time since the link was lost. m_bPolling is cleared so polling can start again
// after the next load. The pending batch is dropped.
void RedisStore::Lost(const std::string& why) {
  if (m_bConnected || m_nChangedAt == 0) m_nChangedAt = m_clock();
  m_bConnected = false;
  m_bLoaded = false;
  m_bPolling = false;
  m_nLoadsOut = 0;
  m_lastError = why;
  m_nRetryAt = m_clock() + kRetryMs;
  // Whatever went out since the last flush may not have arrived.
  for (uint64_t key : m_heard) m_dirty.insert(key);
  m_heard.clear();
  m_batch.clear();
}

// Used when this side gives up on the server: the context is freed here instead of waiting for
// hiredis to report a disconnect.
void RedisStore::Drop(const std::string& why) {
  if (m_ctx != nullptr) {
    redisAsyncContext* ctx = m_ctx;
    m_ctx = nullptr;
    redisAsyncFree(ctx);  // pending replies are called with null
  }
  Lost(why);
}

// Any reply, an error included, counts as a sign of life for the answer timeout. A reply from a
// context other than m_ctx reaches the callback as null, so every callback must treat null as "no
// answer" and change nothing.
void RedisStore::OnReply(redisAsyncContext* ctx, void* reply, void* privdata) {
  auto* pending = static_cast<Pending*>(privdata);
  RedisStore* self = pending->store;
  if (self->m_nOutstanding > 0) --self->m_nOutstanding;
  auto* r = static_cast<redisReply*>(reply);
  if (r != nullptr) {
    self->m_nLastReply = self->m_clock();
    if (r->type == REDIS_REPLY_ERROR) self->m_lastError = Text(r);
  }
  // A reply of a connection that is gone, or being freed, carries nothing.
  if (ctx != self->m_ctx) r = nullptr;
  if (pending->done) pending->done(r);
  delete pending;
}

// When not connected, done runs at once with null instead of later. If there are no outstanding
// replies, m_nLastReply is reset so the 3 s timeout counts from this command and not from an old
// reply.
void RedisStore::Command(const std::vector<std::string>& args,
                         std::function<void(redisReply*)> done) {
  if (m_ctx == nullptr || !m_bConnected) {
    if (done) done(nullptr);
    return;
  }
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* pending = new Pending{this, std::move(done)};
  if (m_nOutstanding == 0) m_nLastReply = m_clock();
  if (redisAsyncCommandArgv(m_ctx, &RedisStore::OnReply, pending, static_cast<int>(argv.size()),
                            argv.data(), lengths.data()) != REDIS_OK) {
    auto callback = std::move(pending->done);
    delete pending;
    if (callback) callback(nullptr);
    return;
  }
  ++m_nOutstanding;
}

// Write passes no privdata, so the store is found through ctx->data.
void RedisStore::OnWriteReply(redisAsyncContext* ctx, void* reply, void*) {
  auto* self = static_cast<RedisStore*>(ctx->data);
  if (self->m_nOutstanding > 0) --self->m_nOutstanding;
  auto* r = static_cast<redisReply*>(reply);
  if (r == nullptr) return;
  self->m_nLastReply = self->m_clock();
  if (r->type == REDIS_REPLY_ERROR) self->m_lastError = Text(r);
}

// Silently does nothing when not connected, so callers check Writable first or accept losing the
// write.
void RedisStore::Write(std::initializer_list<std::string_view> args) {
  if (m_ctx == nullptr || !m_bConnected) return;
  // No reply is looked at: no allocation beyond hiredis's own.
  const char* argv[kMaxWriteArgs];
  size_t lengths[kMaxWriteArgs];
  int n = 0;
  for (std::string_view a : args) {
    if (n == static_cast<int>(kMaxWriteArgs)) break;
    argv[n] = a.data();
    lengths[n++] = a.size();
  }
  if (m_nOutstanding == 0) m_nLastReply = m_clock();
  if (redisAsyncCommandArgv(m_ctx, &RedisStore::OnWriteReply, nullptr, n, argv, lengths) ==
      REDIS_OK) {
    ++m_nOutstanding;
  }
}

// Past kMaxOutstanding unanswered commands, callers only mark nodes dirty. This keeps hiredis's
// buffers bounded when the server is slow.
bool RedisStore::Writable() const {
  return m_bConnected && m_ctx != nullptr && m_nOutstanding < kMaxOutstanding;
}

// A node saved again after a pending removal is taken out of m_removed. Each node appears once in
// m_dirty however many changes it gets.
void RedisStore::MarkDirty(Endpoint key) {
  m_removed.erase(Pack(key));
  m_dirty.insert(Pack(key));
}

// A ttl of 0 would make PEXPIRE delete the key at once, so at least 1 ms is used.
void RedisStore::Renew(Endpoint key, uint64_t ttlMs) {
  Write({"PEXPIRE", NodeKey(key), std::to_string(std::max<uint64_t>(ttlMs, 1))});
}

// Putting the node in m_heard makes the next Flush set its expiry and add an H record.
void RedisStore::WriteNode(const TrackerNode& node) {
  const std::string blob = NodeBlob(node);
  // A node only taken in from a keep-alive must not replace the record a
  // registration at another tracker wrote.
  Write({node.registered ? "HSET" : "HSETNX", NodeKey(node.key), "rec", blob});
  m_batch.push_back(kOpNode);
  m_batch += blob;
  m_heard.insert(Pack(node.key));
  Appended();
}

// Writes a node's whole state, both to its hash and as records for other trackers. Used for dirty
// nodes after the server was away or behind.
void RedisStore::WriteWhole(const TrackerNode& node) {
  WriteNode(node);
  const std::string key = NodeKey(node.key);
  const std::string finished = FinishedBlob(node);
  Write({"HSET", key, "fin", finished});
  m_batch.push_back(kOpFinished);
  PutEndpoint(m_batch, node.key);
  m_batch += finished;
  for (const CGameId& game : node.joined) {
    std::string field = "j:";
    PutGame(field, game);
    Write({"HSET", key, field, ""});
    m_batch.push_back(kOpJoined);
    PutEndpoint(m_batch, node.key);
    PutGame(m_batch, game);
  }
  for (const auto& [game, report] : node.reports) {
    std::string field = "r:";
    PutGame(field, game);
    const std::string blob = ReportBlob(report);
    Write({"HSET", key, field, blob});
    m_batch.push_back(kOpReport);
    PutEndpoint(m_batch, node.key);
    m_batch += blob;
  }
}

void RedisStore::NodeSaved(const TrackerNode& node) {
  if (!Writable()) return MarkDirty(node.key);
  WriteNode(node);
}

// Nothing is written now: Flush renews the expiry once per flush, however many keep-alives came
// in.
void RedisStore::NodeHeard(const TrackerNode& node) {
  if (!Writable()) return MarkDirty(node.key);
  m_heard.insert(Pack(node.key));
}

// While unwritable, a removal replaces any pending dirty mark. Erasing from m_heard keeps Flush
// from renewing or announcing a node that is being deleted.
void RedisStore::NodeRemoved(Endpoint key) {
  if (!Writable()) {
    m_dirty.erase(Pack(key));
    m_removed.insert(Pack(key));
    return;
  }
  m_heard.erase(Pack(key));
  Write({"DEL", NodeKey(key)});
  m_batch.push_back(kOpRemoved);
  PutEndpoint(m_batch, key);
  Appended();
}

// Joined games are hash fields named "j:" followed by the raw game id, with an empty value.
void RedisStore::Joined(const TrackerNode& node, const CGameId& game) {
  if (!Writable()) return MarkDirty(node.key);
  std::string field = "j:";
  PutGame(field, game);
  Write({"HSET", NodeKey(node.key), field, ""});
  m_batch.push_back(kOpJoined);
  PutEndpoint(m_batch, node.key);
  PutGame(m_batch, game);
  m_heard.insert(Pack(node.key));
  Appended();
}

void RedisStore::Left(const TrackerNode& node, const CGameId& game) {
  if (!Writable()) return MarkDirty(node.key);
  std::string field = "j:";
  PutGame(field, game);
  Write({"HDEL", NodeKey(node.key), field});
  m_batch.push_back(kOpLeft);
  PutEndpoint(m_batch, node.key);
  PutGame(m_batch, game);
  Appended();
}

void RedisStore::FinishedChanged(const TrackerNode& node) {
  if (!Writable()) return MarkDirty(node.key);
  const std::string blob = FinishedBlob(node);
  Write({"HSET", NodeKey(node.key), "fin", blob});
  m_batch.push_back(kOpFinished);
  PutEndpoint(m_batch, node.key);
  m_batch += blob;
  m_heard.insert(Pack(node.key));
  Appended();
}

void RedisStore::Reported(const TrackerNode& node, const SpeedReport& report) {
  if (!Writable()) return MarkDirty(node.key);
  std::string field = "r:";
  PutGame(field, report.game);
  const std::string blob = ReportBlob(report);
  Write({"HSET", NodeKey(node.key), field, blob});
  m_batch.push_back(kOpReport);
  PutEndpoint(m_batch, node.key);
  m_batch += blob;
  m_heard.insert(Pack(node.key));
  Appended();
}

// The expiry follows the node's last keep-alive, not the flush time. For example, with ExpiryMs
// 90000 and a node last seen 20000 ms ago, PEXPIRE is 70000. Nodes already gone from the state or
// past expiry are skipped.
void RedisStore::Flush() {
  const uint64_t now = m_clock();
  for (uint64_t packed : m_heard) {
    const Endpoint key = Unpack(packed);
    const TrackerNode* node = m_state.FindNode(key);
    if (node == nullptr) continue;
    const uint64_t age = now > node->lastSeenMs ? now - node->lastSeenMs : 0;
    if (age >= m_state.ExpiryMs()) continue;
    Renew(key, m_state.ExpiryMs() - age);
    m_batch.push_back(kOpHeard);
    PutEndpoint(m_batch, key);
    Appended();
  }
  m_heard.clear();
  SendBatch();
}

void RedisStore::Appended() {
  if (m_batch.size() >= kMaxEntryBytes) SendBatch();
}

// MINID with "~" lets the server trim entries older than a minute of wall time, roughly. "*" lets
// the server choose the entry id. The fields are origin, wall time and the records.
void RedisStore::SendBatch() {
  if (m_batch.empty()) return;
  const uint64_t wall = WallMs();
  Write({"XADD", kStream, "MINID", "~", std::to_string(wall - kStreamKeepMs), "*", "o", m_id,
           "t", std::to_string(wall), "d", m_batch});
  m_batch.clear();
}

// Removals go first, then dirty nodes. The budget counts nodes. A dirty node no longer in the
// state is dropped without a write.
void RedisStore::WriteDirty(size_t budget) {
  while (Writable() && budget > 0 && !m_removed.empty()) {
    const Endpoint key = Unpack(*m_removed.begin());
    m_removed.erase(m_removed.begin());
    NodeRemoved(key);
    --budget;
  }
  while (Writable() && budget > 0 && !m_dirty.empty()) {
    const Endpoint key = Unpack(*m_dirty.begin());
    m_dirty.erase(m_dirty.begin());
    if (const TrackerNode* node = m_state.FindNode(key)) WriteWhole(*node);
    --budget;
  }
}

// Order matters: reconnect or time out first, then write the backlog and flush, then check
// staleness and poll. A Drop ends the tick.
void RedisStore::Tick() {
  const uint64_t now = m_clock();
  if (m_ctx == nullptr) {
    if (now >= m_nRetryAt) Connect();
    return;
  }
  if (!m_bConnected) {
    if (now - m_nConnectStart > kConnectTimeoutMs) Drop("connecting timed out");
    return;
  }
  if (m_nOutstanding > 0 && now - m_nLastReply > kAnswerTimeoutMs) {
    return Drop("no answer for 3 s");
  }
  // Nodes changed while the server was away or behind.
  WriteDirty(kDirtyPerTick);
  Flush();
  // Loaded but no read for 30 s: the stream may have trimmed changes this tracker never saw, so
  // every hash is read again.
  if (m_bLoaded && now - m_nLastRead > kReloadAfterMs) {
    m_bLoaded = false;
    m_lastError = "changes not read for " + std::to_string((now - m_nLastRead) / 1000) +
                  " s: reading every node again";
    Reload();
  }
  if (m_bLoaded && !m_bPolling) Poll();
  // PING keeps one reply outstanding on an idle link, so a dead server is found by the answer
  // timeout within about 3 s.
  if (now - m_nLastPing >= kPingMs) {
    m_nLastPing = now;
    Write({"PING"});
  }
}

// Pages through SCAN and sends one EVAL per key, counting them in m_nLoadsOut. Whichever finishes
// last, the final page or the last EVAL, calls SetLoaded. A null reply leaves the count alone;
// Lost resets it.
void RedisStore::LoadNext(const std::string& cursor) {
  Command({"SCAN", cursor, "MATCH", std::string(kNodePrefix) + "*", "COUNT", "1000"},
          [this](redisReply* r) {
            if (r == nullptr) return;
            if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
                r->element[1]->type != REDIS_REPLY_ARRAY) {
              ++m_nBadEntries;
              return;
            }
            const std::string next = Text(r->element[0]);
            const redisReply* keys = r->element[1];
            for (size_t i = 0; i < keys->elements; ++i) {
              ++m_nLoadsOut;
              Command({"EVAL", kLoadScript, "1", Text(keys->element[i])}, [this](redisReply* n) {
                if (n == nullptr) return;
                --m_nLoadsOut;
                LoadNode(n);
                if (m_bScanDone && m_nLoadsOut == 0) SetLoaded();
              });
            }
            if (next == "0" || next.empty()) {
              m_bScanDone = true;
              if (m_nLoadsOut == 0) SetLoaded();
            } else {
              LoadNext(next);
            }
          });
}

// The remaining TTL becomes an age: with expiry 90000 and ttl 60000 the node was seen 30000 ms
// before now. A TTL longer than this tracker's expiry counts as age 0.
void RedisStore::LoadNode(redisReply* r) {
  // {ttl, {field, value, ...}}, or nil for a key gone meanwhile.
  if (r->type == REDIS_REPLY_NIL) return;
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
      r->element[0]->type != REDIS_REPLY_INTEGER || r->element[1]->type != REDIS_REPLY_ARRAY) {
    ++m_nBadEntries;
    return;
  }
  const uint64_t now = m_clock();
  const uint64_t ttl = static_cast<uint64_t>(std::max<long long>(r->element[0]->integer, 0));
  const uint64_t expiry = m_state.ExpiryMs();
  const uint64_t age = ttl >= expiry ? 0 : expiry - ttl;
  const uint64_t seen = now > age ? now - age : 0;
  const redisReply* fields = r->element[1];
  NodeImage image;
  bool haveNode = false;
  for (size_t i = 0; i + 1 < fields->elements; i += 2) {
    if (Text(fields->element[i]) != "rec") continue;
    const std::string value = Text(fields->element[i + 1]);
    WireReader in = Reader(value);
    haveNode = ReadNode(in, &image);
  }
  // Fields written after the node expired in the server, without its record.
  if (!haveNode) {
    ++m_nBadEntries;
    return;
  }
  // The node is applied before its other fields, because those fields refer to it.
  m_state.ApplyNode(image, seen, now);
  ++m_nLoadedNodes;
  for (size_t i = 0; i + 1 < fields->elements; i += 2) {
    const std::string field = Text(fields->element[i]);
    const std::string value = Text(fields->element[i + 1]);
    WireReader in = Reader(value);
    WireReader name = Reader(field);
    CGameId game;
    if (field == "fin") {
      std::map<uint32_t, CGameId> games;
      if (ReadFinished(in, &games)) m_state.ApplyFinished(image.key, games);
    } else if (field.size() == 2 + CGameId::kSize && field.compare(0, 2, "j:") == 0) {
      name.Skip(2);
      if (ReadGame(name, &game)) m_state.ApplyJoined(image.key, game);
    } else if (field.compare(0, 2, "r:") == 0) {
      SpeedReport report;
      if (ReadReport(in, &report)) {
        report.receivedMs = seen;
        m_state.ApplyReport(image.key, report);
      }
    }
  }
}

// m_bPolling keeps a second XREAD from going out while one is pending. m_streamId advances over
// every entry, this tracker's own included. A nil reply means nothing new, and it still counts as
// a read for the staleness check.
void RedisStore::Poll() {
  m_bPolling = true;
  Command({"XREAD", "COUNT", kPollCount, "STREAMS", kStream, m_streamId}, [this](redisReply* r) {
    m_bPolling = false;
    if (r == nullptr) return;
    m_nLastRead = m_clock();
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 1) return;
    const redisReply* stream = r->element[0];
    if (stream->type != REDIS_REPLY_ARRAY || stream->elements != 2 ||
        stream->element[1]->type != REDIS_REPLY_ARRAY) {
      ++m_nBadEntries;
      return;
    }
    const redisReply* entries = stream->element[1];
    for (size_t i = 0; i < entries->elements; ++i) {
      const redisReply* e = entries->element[i];
      if (e->type != REDIS_REPLY_ARRAY || e->elements != 2 ||
          e->element[1]->type != REDIS_REPLY_ARRAY) {
        ++m_nBadEntries;
        continue;
      }
      m_streamId = Text(e->element[0]);
      std::string origin;
      std::string blob;
      uint64_t wall = 0;
      const redisReply* f = e->element[1];
      for (size_t k = 0; k + 1 < f->elements; k += 2) {
        const std::string name = Text(f->element[k]);
        if (name == "o") origin = Text(f->element[k + 1]);
        if (name == "t") wall = std::strtoull(Text(f->element[k + 1]).c_str(), nullptr, 10);
        if (name == "d") blob = Text(f->element[k + 1]);
      }
      if (origin != m_id) ApplyChanges(origin, wall, blob);
    }
    // More waiting: read on at once.
    if (entries->elements == kPollCountValue) Poll();
  });
}

// Converts a wall stamp into m_clock's timescale by its age. A stamp in the future counts as age
// 0. For example, an entry 2000 ms old in wall time maps to now - 2000.
uint64_t RedisStore::WallToLocal(uint64_t wallMs) const {
  const uint64_t now = m_clock();
  const uint64_t wallNow = WallMs();
  const uint64_t age = wallNow > wallMs ? wallNow - wallMs : 0;
  return now > age ? now - age : 0;
}

// Records carry no length, so an unknown letter or a short record stops the rest of the entry and
// counts it as bad.
void RedisStore::ApplyChanges(const std::string&, uint64_t wallMs, const std::string& blob) {
  const uint64_t now = m_clock();
  const uint64_t seen = WallToLocal(wallMs);
  WireReader in = Reader(blob);
  ++m_nApplied;
  while (in.Remaining() > 0) {
    uint8_t op = 0;
    Endpoint key;
    CGameId game;
    in.U8(op);
    bool ok = false;
    switch (static_cast<char>(op)) {
      case kOpNode: {
        NodeImage image;
        ok = ReadNode(in, &image);
        if (ok) m_state.ApplyNode(image, seen, now);
        break;
      }
      case kOpHeard:
        ok = ReadEndpoint(in, &key);
        if (ok) m_state.ApplyHeard(key, seen);
        break;
      case kOpJoined:
      case kOpLeft:
        ok = ReadEndpoint(in, &key) && ReadGame(in, &game);
        if (ok && op == kOpJoined) m_state.ApplyJoined(key, game);
        if (ok && op == kOpLeft) m_state.ApplyLeft(key, game);
        break;
      case kOpFinished: {
        std::map<uint32_t, CGameId> games;
        ok = ReadEndpoint(in, &key) && ReadFinished(in, &games);
        if (ok) m_state.ApplyFinished(key, games);
        break;
      }
      // Reports read from the stream are dated by their entry's time.
      case kOpReport: {
        SpeedReport report;
        ok = ReadEndpoint(in, &key) && ReadReport(in, &report);
        report.receivedMs = seen;
        if (ok) m_state.ApplyReport(key, report);
        break;
      }
      case kOpRemoved:
        ok = ReadEndpoint(in, &key);
        if (ok) m_state.ApplyRemoved(key);
        break;
      default:
        break;
    }
    if (!ok) {
      ++m_nBadEntries;
      return;
    }
  }
}

// state_ms is the time since the connection state last changed. unsaved_nodes counts nodes waiting
// to be written or removed.
std::string RedisStore::StatusJson(uint64_t nowMs) const {
  std::string out = "{\"kind\":\"redis\"";
  out += ",\"address\":\"" + JsonEscape(m_host) + ":" + std::to_string(m_nPort) + "\"";
  out += std::string(",\"connected\":") + (m_bConnected ? "true" : "false");
  out += std::string(",\"loaded\":") + (Loaded() ? "true" : "false");
  out += ",\"state_ms\":" + std::to_string(nowMs > m_nChangedAt ? nowMs - m_nChangedAt : 0);
  out += ",\"connects\":" + std::to_string(m_nConnects);
  out += ",\"pending_replies\":" + std::to_string(m_nOutstanding);
  out += ",\"unsaved_nodes\":" + std::to_string(m_dirty.size() + m_removed.size());
  out += ",\"loaded_nodes\":" + std::to_string(m_nLoadedNodes);
  out += ",\"applied_entries\":" + std::to_string(m_nApplied);
  out += ",\"bad_entries\":" + std::to_string(m_nBadEntries);
  out += ",\"last_error\":\"" + JsonEscape(m_lastError) + "\"";
  out += "}";
  return out;
}

}  // namespace tracker
