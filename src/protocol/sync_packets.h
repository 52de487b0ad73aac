// LAN sync, deploy and delete orders between machines of one network, their
// progress and the blocks of a sync pull, plus the seed request and answer
// between nodes. Seeds, paths and blobs are held in RingBuffers shared by
// reference: a constructor takes a reference to the given buffer, the
// destructor releases it, and Take* hands it to the caller. Body offsets
// count from the end of the 48-byte header.
//
// Thread safety: as CPacketBase.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/buffer_ref.h"
#include "protocol/packet_base.h"

// MESSAGE_SYNC_TO: syncMode u16, limit u32 (MiB free needed), replyIp u32,
// replyPort u16, reserved u32, gameNumber u32, seedLength u32, CGameId, seed,
// pathLength u32, path. length = 96 + seedLength + pathLength. param0 is the
// pull's speed limit (bytes/s, 0 none), param1 the order's key.
class CSyncToPacket : public CPacketBase {
 public:
  static constexpr uint32_t kBaseLength = 96;
  CSyncToPacket() = default;
  // Prints "Seed File len error!!!\n" or "path len error!\n" (and keeps no
  // seed or path, so the packet will not encode) when a given length
  // differs from its buffer's length.
  CSyncToPacket(uint32_t speedLimit, uint32_t key, uint16_t syncMode, uint32_t limitMiB,
                uint32_t replyIp, uint16_t replyPort, uint32_t gameNumber, const CGameId& game,
                RingBuffer* seed, uint32_t seedLength, RingBuffer* path, uint32_t pathLength);
  const char* ClassName() const override { return "CSyncToPacket"; }

  uint16_t GetSyncMode() const { return m_nSyncMode; }
  uint32_t GetLimit() const { return m_nLimit; }
  uint32_t GetReplyIp() const { return m_nReplyIp; }
  uint16_t GetReplyPort() const { return m_nReplyPort; }
  uint32_t GetReserved() const { return m_nReserved; }
  uint32_t GetGameNumber() const { return m_nGameNumber; }
  const CGameId& GetGame() const { return m_game; }
  uint32_t GetSeedLength() const { return m_seed ? m_seed->Length() : 0; }
  uint32_t GetPathLength() const { return m_path ? m_path->Length() : 0; }
  const RingBuffer* GetSeed() const { return m_seed.get(); }
  const RingBuffer* GetPath() const { return m_path.get(); }
  RingBuffer* TakeSeed() { return m_seed.release(); }
  RingBuffer* TakePath() { return m_path.release(); }
  // The path as text: at most max bytes, ending at the first zero byte.
  std::string GetPathText(size_t max = 255) const;

 protected:
  uint32_t BodySize() const override { return 48 + GetSeedLength() + GetPathLength(); }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;
  int CheckBeforeEncode() const override;

 private:
  uint16_t m_nSyncMode = 0;
  uint32_t m_nLimit = 0;
  uint32_t m_nReplyIp = 0;
  uint16_t m_nReplyPort = 0;
  uint32_t m_nReserved = 0;
  uint32_t m_nGameNumber = 0;
  CGameId m_game;
  RingBufferRef m_seed;
  RingBufferRef m_path;
};

// "MESSAGE_SYNC_TO_SPEED": receivedBytes u64, totalBytes u64. param0 the game
// number, param1 the order's key.
class CSyncToSpeedPacket : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 64;
  CSyncToSpeedPacket() = default;
  CSyncToSpeedPacket(const CGameId& game, uint32_t gameNumber, uint32_t key,
                     uint64_t receivedBytes, uint64_t totalBytes);
  const char* ClassName() const override { return "CSyncToSpeedPacket"; }

  uint64_t GetReceivedBytes() const { return m_nReceivedBytes; }
  uint64_t GetTotalBytes() const { return m_nTotalBytes; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  uint64_t m_nReceivedBytes = 0;
  uint64_t m_nTotalBytes = 0;
};

// MESSAGE_DEPLOY_REQ: replyIp u32, replyPort u16, dataLength u32, text (the
// game's download address). length = 58 + dataLength. gameId the game,
// param0 the game number, param1 the order's key.
class CDeployReqPacket : public CPacketBase {
 public:
  static constexpr uint32_t kBaseLength = 58;
  static constexpr uint32_t kMaxText = 0xFFFF;
  // The longest address text a receiver accepts.
  static constexpr uint32_t kMaxAcceptedText = 254;
  CDeployReqPacket() = default;
  CDeployReqPacket(const CGameId& game, uint32_t gameNumber, uint32_t key, uint32_t replyIp,
                   uint16_t replyPort);
  const char* ClassName() const override { return "CDeployReqPacket"; }

  // Copies the text and sets length to 58 + length: 0, or -1 on a second
  // call or a text longer than 65535 bytes.
  int SetData(const char* text, uint32_t length);

  uint32_t GetReplyIp() const { return m_nReplyIp; }
  uint16_t GetReplyPort() const { return m_nReplyPort; }
  uint32_t GetDataLength() const { return static_cast<uint32_t>(m_text.size()); }
  const std::string& GetData() const { return m_text; }

 protected:
  uint32_t BodySize() const override { return 10 + GetDataLength(); }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  uint32_t m_nReplyIp = 0;
  uint16_t m_nReplyPort = 0;
  bool m_bHasData = false;
  std::string m_text;
};

// MESSAGE_DELETE_GAME: replyIp u32, replyPort u16, reserved u32, gameNumber
// u32, CGameId, pathLength u32, path (text and one zero byte, counted).
// length = 86 + pathLength. param1 the order's key.
class CDeletePacket : public CPacketBase {
 public:
  static constexpr uint32_t kBaseLength = 86;
  CDeletePacket() = default;
  // Prints "path len error!\n" (and keeps no path) when pathLength differs
  // from the buffer's length.
  CDeletePacket(uint32_t key, uint32_t replyIp, uint16_t replyPort, uint32_t gameNumber,
                const CGameId& game, RingBuffer* path, uint32_t pathLength);
  const char* ClassName() const override { return "CDeletePacket"; }

  uint32_t GetReplyIp() const { return m_nReplyIp; }
  void SetReplyIp(uint32_t ip) { m_nReplyIp = ip; }
  uint16_t GetReplyPort() const { return m_nReplyPort; }
  uint32_t GetReserved() const { return m_nReserved; }
  uint32_t GetGameNumber() const { return m_nGameNumber; }
  const CGameId& GetGame() const { return m_game; }
  uint32_t GetPathLength() const { return m_path ? m_path->Length() : 0; }
  const RingBuffer* GetPath() const { return m_path.get(); }
  RingBuffer* TakePath() { return m_path.release(); }
  // The path as text: at most max bytes, ending at the first zero byte.
  std::string GetPathText(size_t max = 255) const;

 protected:
  uint32_t BodySize() const override { return 38 + GetPathLength(); }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;
  int CheckBeforeEncode() const override { return GetPathLength() == 0 ? -1 : 0; }

 private:
  uint32_t m_nReplyIp = 0;
  uint16_t m_nReplyPort = 0;
  uint32_t m_nReserved = 0;
  uint32_t m_nGameNumber = 0;
  CGameId m_game;
  RingBufferRef m_path;
};

// A counted blob: dataLength u32, data. length = 52 + dataLength exactly.
// MESSAGE_BLOCK_DATA carries one block (param1 the block number);
// "MESSAGE_BLOCK_REQUEST_ALL" carries param1 = n pairs of u32 [first, end)
// block ranges (param0 the game number).
class CRawDataPacket : public CPacketBase {
 public:
  static constexpr uint32_t kBaseLength = 52;
  using Range = std::pair<uint32_t, uint32_t>;

  CRawDataPacket() = default;
  // Takes a reference to data (null: no data).
  CRawDataPacket(uint16_t type, uint32_t destTask, const CGameId& game, uint32_t param0,
                 uint32_t param1, RingBuffer* data);
  const char* ClassName() const override { return "CRawDataPacket"; }

  // A "MESSAGE_BLOCK_REQUEST_ALL" for the given ranges; null when memory
  // runs out.
  static CRawDataPacket* MakeBlockRequest(const CGameId& game, uint32_t gameNumber,
                                          const std::vector<Range>& ranges);
  // The ranges of a block request: 0, or -1 when dataLength is not 8 x
  // param1 or a range is empty or reversed (first >= end).
  int GetRanges(std::vector<Range>* out) const;

  uint32_t GetDataLength() const { return m_data ? m_data->Length() : 0; }
  const uint8_t* GetData() const { return m_data ? m_data->Data() : nullptr; }
  const RingBuffer* GetBuffer() const { return m_data.get(); }
  RingBuffer* TakeData() { return m_data.release(); }

 protected:
  uint32_t BodySize() const override { return 4 + GetDataLength(); }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  RingBufferRef m_data;
};

// "STORAGE_REQUEST_SEED" and MESSAGE_SEED_REQ: gameNumber u32, CGameId.
class CSeedPacketReq : public CPacketBase {
 public:
  static constexpr uint32_t kLength = 72;
  CSeedPacketReq() = default;
  CSeedPacketReq(uint16_t type, uint32_t gameNumber, const CGameId& game);
  const char* ClassName() const override { return "CSeedPacketReq"; }

  uint32_t GetGameNumber() const { return m_nGameNumber; }
  const CGameId& GetGame() const { return m_game; }

 protected:
  uint32_t BodySize() const override { return kLength - TEE_PACKET_HEADER_LEN; }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  uint32_t m_nGameNumber = 0;
  CGameId m_game;
};

// "STORAGE_SEED_FILE": result u32 (0, or 0xFFFFFFFF for no such seed),
// gameNumber u32, seedLength u32, CGameId, seed. length = 80 + seedLength.
// An answer without a seed is sent but never decodes.
class CSeedPacket : public CPacketBase {
 public:
  static constexpr uint32_t kBaseLength = 80;
  static constexpr uint32_t kNoSeed = 0xFFFFFFFF;
  CSeedPacket() = default;
  // Prints "Seed File len error!!!\n" (and keeps no seed) when seedLength
  // differs from the buffer's length.
  CSeedPacket(uint32_t result, uint32_t gameNumber, const CGameId& game, RingBuffer* seed,
              uint32_t seedLength);
  const char* ClassName() const override { return "CSeedPacket"; }

  uint32_t GetResult() const { return m_nResult; }
  uint32_t GetGameNumber() const { return m_nGameNumber; }
  const CGameId& GetGame() const { return m_game; }
  uint32_t GetSeedLength() const { return m_seed ? m_seed->Length() : 0; }
  const RingBuffer* GetSeed() const { return m_seed.get(); }
  RingBuffer* TakeSeed() { return m_seed.release(); }

 protected:
  uint32_t BodySize() const override { return 32 + GetSeedLength(); }
  void EncodeBody(WireWriter& out) const override;
  int DecodeBody(WireReader& in) override;

 private:
  uint32_t m_nResult = 0;
  uint32_t m_nGameNumber = 0;
  CGameId m_game;
  RingBufferRef m_seed;
};
