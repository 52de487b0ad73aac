// TNetCopy: the seed, asked of the server over the pull's connection or
// given by the caller, checked and turned into the seed's item list.
#include <set>

#include "content/seed_info.h"
#include "base/ring_buffer.h"
#include "protocol/packet_base.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "protocol/wire_io.h"
#include "runtime/tee_format.h"
#include "runtime/tee_time.h"
#include "sync/net_copy.h"

namespace {

// The seed answer: header, result u32, game number u32, seed length u32,
// the 20-byte id, then the seed.
constexpr size_t kSeedAnswerFixed = 80;
constexpr uint32_t kDestTaskGame = 0x100;

// A seed name as a relative path of this platform: no leading separator,
// '/' between components.
std::string RelativePath(const std::string& seed_name) {
  std::string out;
  out.reserve(seed_name.size());
  for (char c : seed_name) out.push_back(c == '\\' ? '/' : c);
  size_t start = out.find_first_not_of('/');
  return start == std::string::npos ? std::string() : out.substr(start);
}

}  // namespace

std::string NetCopyKey(const std::string& path) {
  std::string key = path;
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

int TNetCopy::Collect(size_t want, uint32_t wait_ms, uint32_t piece, const char* what) {
  const uint64_t deadline = tee_get_tick64() + wait_ms;
  while (m_recv.size() < want) {
    const uint64_t now = tee_get_tick64();
    if (now >= deadline) return kNetCopyTimeout;
    const uint64_t left = deadline - now;
    const int ready = tee_socket_have_data_ex(m_socket, left < 1000 ? static_cast<uint32_t>(left) : 1000);
    if (ready < 0) {
      m_nSocketError = tee_get_socket_error();
      MODLOG(m_log, "%s socket ret=%d,err:%d\n", what, ready, m_nSocketError);
      return kNetCopySocket;
    }
    if (ready == 0) continue;
    const size_t missing = want - m_recv.size();
    const size_t take = missing < piece ? missing : piece;
    const size_t at = m_recv.size();
    m_recv.resize(at + take);
    const int32_t got = tee_recv(m_socket, m_recv.data() + at, static_cast<uint32_t>(take), 0);
    m_recv.resize(at + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got <= 0) {
      // A close is as final as an error: the bytes asked for will not come.
      // It has no error number of its own (0).
      m_nSocketError = got < 0 ? tee_get_socket_error() : 0;
      MODLOG(m_log, "%s socket ret=%d,err:%d\n", what, got, m_nSocketError);
      return kNetCopySocket;
    }
  }
  return 0;
}

bool TNetCopy::NetGetSeedFile() {
  MODLOG(m_log, "Start get seed file!\n");
  CSeedPacketReq request(STORAGE_REQUEST_SEED, m_nGame, m_askedId);
  request.SetDestTask(kDestTaskGame);
  RingBuffer out;
  if (request.ToBuffer(&out) != 0) {
    return Fail(kNetCopyMemory, "Not enough memory to new a CSeedPacketReq Object!");
  }
  const char* host = m_strHost.c_str();
  if (!SendAll(out.Data(), out.Length())) {
    return Fail(kNetCopySocket, tee_format("Send data to (%s:%d) error, code:%d", host, m_nPort,
                                           tee_get_socket_error()));
  }
  int rc = Collect(TEE_PACKET_HEADER_LEN, kSeedWaitMs, kRecvPieceBytes, "recv seed");
  if (rc == kNetCopySocket) {
    return Fail(rc, tee_format("Recv Seed data from (%s:%d) socket error, code:%d, line:%d", host,
                               m_nPort, m_nSocketError, __LINE__));
  }
  if (rc != 0) {
    return Fail(rc, tee_format("Recv seed data from [revLen=%u,wantLen=%u](%s:%d) error, line:%d",
                               static_cast<unsigned>(m_recv.size()),
                               static_cast<unsigned>(TEE_PACKET_HEADER_LEN), host, m_nPort,
                               __LINE__));
  }
  const uint32_t length = CPacketBase::PeekLength(m_recv.data(), m_recv.size());
  const uint16_t type = CPacketBase::PeekType(m_recv.data(), m_recv.size());
  // Only a seed answer of a size a seed can have is read further; anything
  // else would make the pull wait for (or hold) what the server announces.
  if (type != STORAGE_SEED_FILE || length < kSeedAnswerFixed ||
      length > kSeedAnswerFixed + kMaxSeedBytes) {
    MODLOG(m_log, "seed answer type 0x%x length %u refused\n", type, length);
    return Fail(kNetCopyShortSeed,
                tee_format("Recv Seed data from (%s:%d) error, line:%d", host, m_nPort, __LINE__));
  }
  rc = Collect(length, kSeedWaitMs, kRecvPieceBytes, "recv seed");
  if (rc == kNetCopySocket) {
    return Fail(rc, tee_format("Recv Seed data from (%s:%d) socket error, code:%d, line:%d", host,
                               m_nPort, m_nSocketError, __LINE__));
  }
  if (rc != 0) {
    return Fail(kNetCopyShortSeed,
                tee_format("Recv Seed data from (%s:%d) error, line:%d", host, m_nPort, __LINE__));
  }
  const uint8_t* body = m_recv.data() + TEE_PACKET_HEADER_LEN;
  if (LoadBe32(body) != 0) {
    return Fail(kNetCopyNoSeed,
                tee_format("Seed not exists! from (%s:%d), line:%d", host, m_nPort, __LINE__));
  }
  if (LoadBe32(body + 8) != length - kSeedAnswerFixed) {
    return Fail(kNetCopyShortSeed,
                tee_format("Recv Seed data from (%s:%d) error, line:%d", host, m_nPort, __LINE__));
  }
  m_seedBytes.assign(m_recv.begin() + kSeedAnswerFixed, m_recv.begin() + length);
  m_recv.erase(m_recv.begin(), m_recv.begin() + length);
  return true;
}

bool TNetCopy::GetSrcFileListFromData() {
  m_seed.reset(new (std::nothrow) CSeedInfo);
  if (!m_seed) return Fail(kNetCopyMemory, tee_format("Not enough memory to write data to RingBuffer!, line:%d", __LINE__));
  // The seed's own hash is checked in any case: it names the blocks that
  // will be trusted and the files that will be deleted.
  if (m_seedBytes.empty() || m_seed->ParseSeed(m_seedBytes.data(), m_seedBytes.size(), true) != 0 ||
      m_seed->GetBlockSize() == 0) {
    return Fail(kNetCopyBadSeed, tee_format("Read Seed Data Error! line:%d", __LINE__));
  }
  const CGameId seed_id(m_seed->GetSeedHash());
  if (!m_askedId.IsZero() && seed_id != m_askedId) {
    MODLOG(m_log, "seed %s is not the game asked for %s\n", seed_id.ToString().c_str(),
           m_askedId.ToString().c_str());
    return Fail(kNetCopyBadSeed, tee_format("Read Seed Data Error! line:%d", __LINE__));
  }
  m_gameId = seed_id;
  m_nBlockSize = m_seed->GetBlockSize();

  // Names that are equal but for the case of a letter would be one file on
  // the machines seeds are made for and two here: such a seed is refused.
  std::set<std::string> keys;
  auto add = [&](const std::string& name, bool file) -> TCopyItem* {
    auto item = std::make_unique<TCopyItem>();
    item->path = RelativePath(name);
    item->key = NetCopyKey(item->path);
    if (item->path.empty() || !keys.insert(item->key).second) return nullptr;
    TCopyItem* raw = item.get();
    m_items.push_back(std::move(item));
    (file ? m_srcFiles : m_srcDirs).push_back(raw);
    return raw;
  };
  for (const auto& [begin, file] : m_seed->GetFileMap()) {
    TCopyItem* item = add(file->m_strName, true);
    if (!item) {
      MODLOG(m_log, "seed names %s twice\n", file->m_strName.c_str());
      return Fail(kNetCopyBadSeed, tee_format("Read Seed Data Error! line:%d", __LINE__));
    }
    item->size = file->m_nLength;
    item->file_time = file->m_nLastWriteTime;
    item->first_block = file->m_nBeginBlock;
    item->block_count = file->m_nBlockCount;
    item->last_block_len = m_seed->GetBlockLen(file->m_nBeginBlock + file->m_nBlockCount - 1);
  }
  for (const auto& file : m_seed->GetZeroFiles()) {
    TCopyItem* item = add(file->m_strName, true);
    if (!item) {
      MODLOG(m_log, "seed names %s twice\n", file->m_strName.c_str());
      return Fail(kNetCopyBadSeed, tee_format("Read Seed Data Error! line:%d", __LINE__));
    }
    item->file_time = file->m_nLastWriteTime;
  }
  for (const std::string& dir : m_seed->GetDirList()) {
    if (!add(dir, false)) {
      MODLOG(m_log, "seed names %s twice\n", dir.c_str());
      return Fail(kNetCopyBadSeed, tee_format("Read Seed Data Error! line:%d", __LINE__));
    }
  }
  m_localMatch.assign(m_seed->GetBlockCount(), 0);
  return true;
}
