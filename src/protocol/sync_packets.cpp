/*
 * Encodes and decodes the sync, deploy, delete, block and seed packets, holding each seed, path
 * and blob in a RingBuffer. Constructors take the caller's buffer through ShareExact or
 * ShareBuffer, then set the header length from the lengths actually kept, so a refused buffer
 * leaves only the base length. Decoders read the fixed fields in the same order EncodeBody writes
 * them, then copy each variable part into a new buffer with CopyToBuffer. A short body, a
 * zero-length seed or path, or a failed copy makes DecodeBody return -1.
 */
#include "protocol/sync_packets.h"

#include <cstdio>
#include <new>

#include "protocol/wire_io.h"
#include "runtime/tee_console.h"

namespace {

// A shared reference to `buffer` when it holds exactly `length` bytes; else
// prints `error` and gives none.
RingBufferRef ShareExact(RingBuffer* buffer, uint32_t length, const char* error) {
  // A null buffer counts as length 0. A null buffer given with length 0 passes silently and keeps
  // nothing, while a 10-byte buffer given as 12 prints the error and keeps nothing.
  uint32_t actual = buffer != nullptr ? buffer->Length() : 0;
  if (actual != length) {
    tee_console_printf("%s", error);
    return nullptr;
  }
  // An empty buffer of matching length is not referenced either, so the packet's length getter
  // reports 0 both ways.
  return length != 0 ? ShareBuffer(buffer) : nullptr;
}

// Stops at the first zero byte, the buffer's end or max, whichever comes first. A 7-byte buffer
// holding abc, a zero byte and xyz gives abc, and with max 2 gives ab.
std::string TextOf(const RingBuffer* buffer, size_t max) {
  if (buffer == nullptr) return std::string();
  const char* p = reinterpret_cast<const char*>(buffer->Data());
  size_t n = 0;
  size_t limit = buffer->Length() < max ? buffer->Length() : max;
  while (n < limit && p[n] != '\0') ++n;
  return std::string(p, n);
}

void WriteBuffer(WireWriter& out, const RingBuffer* buffer) {
  // A null buffer writes nothing, which matches the length 0 the callers write just before it.
  if (buffer != nullptr) out.Bytes(buffer->Data(), buffer->Length());
}

// Reads a u32 count and that many bytes into a new buffer; a count of 0 or
// one that passes the bytes left fails.
bool ReadCounted(WireReader& in, RingBufferRef& out) {
  uint32_t length = 0;
  // A zero count is refused as well as a failed read, so a sync or delete order with an empty path
  // never decodes.
  if (!in.U32(length) || length == 0) return false;
  const uint8_t* bytes = in.Take(length);
  if (bytes == nullptr) return false;
  // A failed copy shows as a null reference and turns into false.
  out = CopyToBuffer(bytes, length);
  return out != nullptr;
}

}  // namespace

// ---- CSyncToPacket ---------------------------------------------------------------

CSyncToPacket::CSyncToPacket(uint32_t speedLimit, uint32_t key, uint16_t syncMode,
                             uint32_t limitMiB, uint32_t replyIp, uint16_t replyPort,
                             uint32_t gameNumber, const CGameId& game, RingBuffer* seed,
                             uint32_t seedLength, RingBuffer* path, uint32_t pathLength)
    : CPacketBase(kBaseLength, TEE_CODE_CLIENT, MESSAGE_SYNC_TO, TEE_TASK_CLIENT_PEER, &game),
      m_nSyncMode(syncMode),
      m_nLimit(limitMiB),
      m_nReplyIp(replyIp),
      m_nReplyPort(replyPort),
      m_nGameNumber(gameNumber),
      m_game(game) {
  // The speed limit and the key travel in the header's two parameters, not in the body.
  SetParam0(speedLimit);
  SetParam1(key);
  m_seed = ShareExact(seed, seedLength, "Seed File len error!!!\n");
  m_path = ShareExact(path, pathLength, "path len error!\n");
  // If ShareExact refused a buffer, the length is 96 plus only what was kept, and
  // CheckBeforeEncode then refuses the packet.
  SetLength(kBaseLength + GetSeedLength() + GetPathLength());
}

std::string CSyncToPacket::GetPathText(size_t max) const { return TextOf(m_path.get(), max); }

int CSyncToPacket::CheckBeforeEncode() const {
  // The receiver refuses an order without a seed or a path.
  return GetSeedLength() == 0 || GetPathLength() == 0 ? -1 : 0;
}

void CSyncToPacket::EncodeBody(WireWriter& out) const {
  out.U16(m_nSyncMode);
  out.U32(m_nLimit);
  out.U32(m_nReplyIp);
  out.U16(m_nReplyPort);
  out.U32(m_nReserved);
  out.U32(m_nGameNumber);
  // The seed length comes before the CGameId and the seed bytes after it, so DecodeBody must read
  // seedLength ahead of the id.
  out.U32(GetSeedLength());
  out.Bytes(m_game.Data(), CGameId::kSize);
  WriteBuffer(out, m_seed.get());
  out.U32(GetPathLength());
  WriteBuffer(out, m_path.get());
}

int CSyncToPacket::DecodeBody(WireReader& in) {
  uint32_t seedLength = 0;
  if (!in.U16(m_nSyncMode) || !in.U32(m_nLimit) || !in.U32(m_nReplyIp) ||
      !in.U16(m_nReplyPort) || !in.U32(m_nReserved) || !in.U32(m_nGameNumber) ||
      !in.U32(seedLength) || !in.Bytes(m_game.Data(), CGameId::kSize)) {
    return -1;
  }
  // The seed carries its length inline ahead of the id, so its zero check and Take are done here
  // instead of through ReadCounted.
  if (seedLength == 0) return -1;
  const uint8_t* seed = in.Take(seedLength);
  if (seed == nullptr) return -1;
  m_seed = CopyToBuffer(seed, seedLength);
  if (!m_seed) return -1;
  return ReadCounted(in, m_path) ? 0 : -1;
}

// ---- CSyncToSpeedPacket -------------------------------------------------------------

CSyncToSpeedPacket::CSyncToSpeedPacket(const CGameId& game, uint32_t gameNumber, uint32_t key,
                                       uint64_t receivedBytes, uint64_t totalBytes)
    : CPacketBase(kLength, TEE_CODE_CLIENT, MESSAGE_SYNC_TO_SPEED, TEE_TASK_GAME, &game),
      m_nReceivedBytes(receivedBytes),
      m_nTotalBytes(totalBytes) {
  // The game number and the key go in the header parameters. The body holds only the two byte
  // counters, 48 + 16 = 64.
  SetParam0(gameNumber);
  SetParam1(key);
}

void CSyncToSpeedPacket::EncodeBody(WireWriter& out) const {
  out.U64(m_nReceivedBytes);
  out.U64(m_nTotalBytes);
}

int CSyncToSpeedPacket::DecodeBody(WireReader& in) {
  return in.U64(m_nReceivedBytes) && in.U64(m_nTotalBytes) ? 0 : -1;
}

// ---- CDeployReqPacket ------------------------------------------------------------------

CDeployReqPacket::CDeployReqPacket(const CGameId& game, uint32_t gameNumber, uint32_t key,
                                   uint32_t replyIp, uint16_t replyPort)
    : CPacketBase(kBaseLength, TEE_CODE_CLIENT, MESSAGE_DEPLOY_REQ, TEE_TASK_GAME, &game),
      m_nReplyIp(replyIp),
      m_nReplyPort(replyPort) {
  SetParam0(gameNumber);
  SetParam1(key);
}

int CDeployReqPacket::SetData(const char* text, uint32_t length) {
  // m_bHasData makes a second call fail. A null text is accepted only with length 0, where it is
  // stored as an empty string.
  if (m_bHasData || length > kMaxText || (length != 0 && text == nullptr)) return -1;
  try {
    m_text.assign(text != nullptr ? text : "", length);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  m_bHasData = true;
  // For example, a 40-byte address gives a length of 98.
  SetLength(kBaseLength + length);
  return 0;
}

void CDeployReqPacket::EncodeBody(WireWriter& out) const {
  out.U32(m_nReplyIp);
  out.U16(m_nReplyPort);
  out.U32(GetDataLength());
  out.Bytes(m_text.data(), m_text.size());
}

int CDeployReqPacket::DecodeBody(WireReader& in) {
  uint32_t length = 0;
  if (!in.U32(m_nReplyIp) || !in.U16(m_nReplyPort) || !in.U32(length)) return -1;
  // Checking Has before Take means SetData always gets the full text. A zero length is accepted
  // whatever Take returns for it.
  if (length > kMaxText || !in.Has(length)) return -1;
  // The flag is cleared first so that SetData takes this text even when the packet already held
  // one.
  m_bHasData = false;
  m_text.clear();
  const uint8_t* text = in.Take(length);
  return SetData(reinterpret_cast<const char*>(text), length);
}

// ---- CDeletePacket --------------------------------------------------------------------

CDeletePacket::CDeletePacket(uint32_t key, uint32_t replyIp, uint16_t replyPort,
                             uint32_t gameNumber, const CGameId& game, RingBuffer* path,
                             uint32_t pathLength)
    : CPacketBase(kBaseLength, TEE_CODE_CLIENT, MESSAGE_DELETE_GAME, TEE_TASK_CLIENT_PEER, &game),
      m_nReplyIp(replyIp),
      m_nReplyPort(replyPort),
      m_nGameNumber(gameNumber),
      m_game(game) {
  // Only param1 is set, because the game number travels in the body.
  SetParam1(key);
  m_path = ShareExact(path, pathLength, "path len error!\n");
  SetLength(kBaseLength + GetPathLength());
}

std::string CDeletePacket::GetPathText(size_t max) const { return TextOf(m_path.get(), max); }

void CDeletePacket::EncodeBody(WireWriter& out) const {
  out.U32(m_nReplyIp);
  out.U16(m_nReplyPort);
  out.U32(m_nReserved);
  out.U32(m_nGameNumber);
  out.Bytes(m_game.Data(), CGameId::kSize);
  out.U32(GetPathLength());
  WriteBuffer(out, m_path.get());
}

int CDeletePacket::DecodeBody(WireReader& in) {
  if (!in.U32(m_nReplyIp) || !in.U16(m_nReplyPort) || !in.U32(m_nReserved) ||
      !in.U32(m_nGameNumber) || !in.Bytes(m_game.Data(), CGameId::kSize)) {
    return -1;
  }
  return ReadCounted(in, m_path) ? 0 : -1;
}

// ---- CRawDataPacket ---------------------------------------------------------------------

CRawDataPacket::CRawDataPacket(uint16_t type, uint32_t destTask, const CGameId& game,
                               uint32_t param0, uint32_t param1, RingBuffer* data)
    : CPacketBase(kBaseLength, TEE_CODE_CLIENT, type, destTask, &game), m_data(ShareBuffer(data)) {
  SetParam0(param0);
  SetParam1(param1);
  // A null data gives no reference and length 52, and a 512-byte block gives 564.
  SetLength(kBaseLength + GetDataLength());
}

CRawDataPacket* CRawDataPacket::MakeBlockRequest(const CGameId& game, uint32_t gameNumber,
                                                 const std::vector<Range>& ranges) {
  // Each range takes eight bytes, first then end, each big-endian. Ranges [0,4) and [10,12) make
  // 16 bytes and param1 2.
  std::vector<uint8_t> bytes(ranges.size() * 8);
  for (size_t i = 0; i < ranges.size(); ++i) {
    StoreBe32(&bytes[8 * i], ranges[i].first);
    StoreBe32(&bytes[8 * i + 4], ranges[i].second);
  }
  RingBufferRef data = CopyToBuffer(bytes.data(), bytes.size());
  if (!data) return nullptr;
  // The packet takes its own reference through ShareBuffer, so the buffer survives when data
  // releases its reference on return. nothrow new turns a memory failure into null.
  auto* packet = new (std::nothrow)
      CRawDataPacket(MESSAGE_BLOCK_REQUEST_ALL, TEE_TASK_GAME, game, gameNumber,
                     static_cast<uint32_t>(ranges.size()), data.get());
  return packet;
}

int CRawDataPacket::GetRanges(std::vector<Range>* out) const {
  if (out == nullptr) return -1;
  // The 64-bit product keeps 8 x param1 from wrapping. The check comes before reserve, so a large
  // param1 without matching data allocates nothing.
  uint64_t pairs = GetParam1();
  if (static_cast<uint64_t>(GetDataLength()) != 8 * pairs) return -1;
  std::vector<Range> ranges;
  ranges.reserve(pairs);
  const uint8_t* p = GetData();
  for (uint64_t i = 0; i < pairs; ++i) {
    uint32_t first = LoadBe32(p + 8 * i);
    uint32_t end = LoadBe32(p + 8 * i + 4);
    // A bad range anywhere rejects the whole request, and *out is assigned only after every range
    // passes, so it is left unchanged.
    if (first >= end) return -1;
    ranges.emplace_back(first, end);
  }
  *out = std::move(ranges);
  return 0;
}

void CRawDataPacket::EncodeBody(WireWriter& out) const {
  out.U32(GetDataLength());
  WriteBuffer(out, m_data.get());
}

int CRawDataPacket::DecodeBody(WireReader& in) {
  uint32_t length = 0;
  // The check uses the length the packet already holds: at length 60 only a dataLength of 8
  // passes, and the 64-bit sum keeps a huge dataLength from wrapping.
  if (!in.U32(length)) return -1;
  // The blob fills the packet exactly; anything else is refused.
  if (static_cast<uint64_t>(GetLength()) != kBaseLength + static_cast<uint64_t>(length)) return -1;
  // An empty blob drops any old data and needs no Take.
  if (length == 0) {
    m_data.reset();
    return 0;
  }
  const uint8_t* bytes = in.Take(length);
  if (bytes == nullptr) return -1;
  m_data = CopyToBuffer(bytes, length);
  return m_data ? 0 : -1;
}

// ---- CSeedPacketReq ----------------------------------------------------------------------

CSeedPacketReq::CSeedPacketReq(uint16_t type, uint32_t gameNumber, const CGameId& game)
    : CPacketBase(kLength, TEE_CODE_CLIENT, type, TEE_TASK_STORAGE_NODE, &game),
      m_nGameNumber(gameNumber),
      m_game(game) {}

void CSeedPacketReq::EncodeBody(WireWriter& out) const {
  out.U32(m_nGameNumber);
  out.Bytes(m_game.Data(), CGameId::kSize);
}

int CSeedPacketReq::DecodeBody(WireReader& in) {
  return in.U32(m_nGameNumber) && in.Bytes(m_game.Data(), CGameId::kSize) ? 0 : -1;
}

// ---- CSeedPacket ---------------------------------------------------------------------------

CSeedPacket::CSeedPacket(uint32_t result, uint32_t gameNumber, const CGameId& game,
                         RingBuffer* seed, uint32_t seedLength)
    : CPacketBase(kBaseLength, TEE_CODE_CLIENT, STORAGE_SEED_FILE, TEE_TASK_STORAGE_REPLY, &game),
      m_nResult(result),
      m_nGameNumber(gameNumber),
      m_game(game) {
  // As in CSyncToPacket, the length follows the seed actually kept: 80 plus its length, or 80
  // after a mismatch.
  m_seed = ShareExact(seed, seedLength, "Seed File len error!!!\n");
  SetLength(kBaseLength + GetSeedLength());
}

void CSeedPacket::EncodeBody(WireWriter& out) const {
  out.U32(m_nResult);
  out.U32(m_nGameNumber);
  // seedLength comes before the CGameId and the seed after it, the same order DecodeBody reads
  // them back.
  out.U32(GetSeedLength());
  out.Bytes(m_game.Data(), CGameId::kSize);
  WriteBuffer(out, m_seed.get());
}

int CSeedPacket::DecodeBody(WireReader& in) {
  uint32_t seedLength = 0;
  if (!in.U32(m_nResult) || !in.U32(m_nGameNumber) || !in.U32(seedLength) ||
      !in.Bytes(m_game.Data(), CGameId::kSize)) {
    return -1;
  }
  // A zero seed length is refused whatever the result field says.
  if (seedLength == 0) return -1;
  const uint8_t* seed = in.Take(seedLength);
  if (seed == nullptr) return -1;
  m_seed = CopyToBuffer(seed, seedLength);
  return m_seed ? 0 : -1;
}
