// CPacketBase: the 48-byte header every binary packet starts with, and the
// base of every packet class.
//
// Header (all integers big-endian):
//   0 param0  4 param1  8 param2  12 param3 (u32 each)
//   16 magic (u16)  18 version (u16)  20 length (u32, header included)
//   24 code (u16)  26 type (u16)  28 destTask (u32)  32 gameId bytes 0..15
// gameId bytes 16..19 travel in the place of param3 when param3 is 0: the
// sender writes them as a little-endian number, big-endian on the wire; the
// receiver stores the received param3 back into them the same way. A message
// that uses param3 for a value of its own carries only 16 bytes of gameId.
//
// Body classes describe their body through BodySize, EncodeBody and
// DecodeBody; the four ToBuffer/FromBuffer forms are shared. Decoding treats
// input as hostile: the declared length must lie between 48 and the bytes
// present, and the body decoder only ever sees the packet's own bytes.
//
// Life cycle: built with header values, a packet holds one reference and
// goes to the transport, which releases it after sending. Built empty (for
// decoding or bare replies) it holds none, so its first Release destroys it.
// Thread safety: AddRef and Release are atomic and may be called from any
// thread; everything else belongs to the one thread holding the packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/game_id.h"
#include "protocol/packet_catalogue.h"

class CBufferBase;
class RingBuffer;
class WireReader;
class WireWriter;

class CPacketBase {
 public:
  // Empty: magic 0x1233, version 0, length 48, everything else zero,
  // reference count 0. code, type and destTask are for the caller to set.
  CPacketBase();
  // magic 0x1234, version 1, the given values, params 0, reference count 1.
  CPacketBase(uint32_t length, uint16_t code, uint16_t type, uint32_t destTask,
              const CGameId* gameId = nullptr);
  virtual ~CPacketBase() = default;
  CPacketBase(const CPacketBase&) = delete;
  CPacketBase& operator=(const CPacketBase&) = delete;

  // ---- encoding and decoding ------------------------------------------------
  // Appends header and body: 0, or -1 when the buffer refuses or the packet
  // is inconsistent (length differs from header plus body, or a class rule).
  virtual int ToBuffer(RingBuffer* out);
  // Writes header and body at the cursor: 0, or -1 (nothing written) unless
  // the whole packet fits in the room left.
  virtual int ToBuffer(CBufferBase* out);
  // Decodes one packet from the front of the buffer and drains its length
  // bytes: 0, or -1 (nothing consumed). A frozen buffer is refused.
  virtual int FromBuffer(RingBuffer* in);
  // Decodes one packet at the cursor and advances past its length bytes:
  // 0, or -1 (cursor unchanged).
  virtual int FromBuffer(CBufferBase* in);
  // Decodes one packet from the first len bytes at data: 0, or -1.
  int Decode(const uint8_t* data, size_t len);
  // Encodes into caller memory: the bytes written, or -1 (too small or
  // inconsistent packet).
  int Encode(uint8_t* out, size_t capacity);

  // ---- life cycle (AddRef/Release from any thread) -------------------------------
  int32_t AddRef();
  // Destroys the packet when the count reaches 0 or below; returns the count.
  int32_t Release();
  int32_t RefCount() const { return m_nRef.load(std::memory_order_acquire); }
  virtual void Destroy();

  // ---- description ----------------------------------------------------------------
  virtual const char* ClassName() const { return "CPacketBase"; }
  // "CPacketBase:48[p0,p1,p2,p3--magic-version-length-code--type-destTask-gameId]."
  // cut to 375 characters.
  virtual std::string Dump() const;

  // ---- header fields ------------------------------------------------------------------
  uint32_t GetParam0() const { return m_nParam0; }
  uint32_t GetParam1() const { return m_nParam1; }
  uint32_t GetParam2() const { return m_nParam2; }
  uint32_t GetParam3() const { return m_nParam3; }
  uint16_t GetMagic() const { return m_nMagic; }
  uint16_t GetVersion() const { return m_nVersion; }
  uint32_t GetLength() const { return m_nLength; }
  uint16_t GetCode() const { return m_nCode; }
  uint16_t GetType() const { return m_nType; }
  uint32_t GetDestTask() const { return m_nDestTask; }
  const CGameId& GetGameId() const { return m_gameId; }
  void GetGameId(uint8_t out[CGameId::kSize]) const { m_gameId.Get(out); }
  CGameId& GameIdRef() { return m_gameId; }

  void SetParam0(uint32_t v) { m_nParam0 = v; }
  void SetParam1(uint32_t v) { m_nParam1 = v; }
  void SetParam2(uint32_t v) { m_nParam2 = v; }
  void SetParam3(uint32_t v) { m_nParam3 = v; }
  void SetMagic(uint16_t v) { m_nMagic = v; }
  void SetVersion(uint16_t v) { m_nVersion = v; }
  void SetLength(uint32_t v) { m_nLength = v; }
  void SetCode(uint16_t v) { m_nCode = v; }
  void SetType(uint16_t v) { m_nType = v; }
  void SetDestTask(uint32_t v) { m_nDestTask = v; }
  void SetGameId(const CGameId& id) { m_gameId = id; }
  void SetGameId(const uint8_t bytes[CGameId::kSize]) { m_gameId.Set(bytes); }

  // The log name of this packet's type ("UNKNOW_MSG" when not logged).
  const char* TypeName() const { return PacketTypeName(m_nType); }

  // ---- framing helpers over raw bytes ---------------------------------------------------
  // The length field of a header starting at data, or 0 when fewer than 24
  // bytes are present.
  static uint32_t PeekLength(const uint8_t* data, size_t len);
  // The type field, or 0 when fewer than 28 bytes are present.
  static uint16_t PeekType(const uint8_t* data, size_t len);
  // The destTask field, or 0 when fewer than 32 bytes are present.
  static uint32_t PeekDestTask(const uint8_t* data, size_t len);

 protected:
  // Body size in bytes as the packet stands now.
  virtual uint32_t BodySize() const { return 0; }
  // Writes exactly BodySize() bytes.
  virtual void EncodeBody(WireWriter& out) const;
  // Reads the body from the packet's own bytes (length - 48 of them): 0, or
  // -1 when anything is missing or malformed.
  virtual int DecodeBody(WireReader& in);
  // Class rules checked before encoding (counts, required parts): 0 or -1.
  virtual int CheckBeforeEncode() const { return 0; }

  // Dump of the header with another class name in front.
  std::string DumpHeader(const char* name) const;

 private:
  int EncodeAll(WireWriter& out) const;
  uint32_t WireSize() const { return TEE_PACKET_HEADER_LEN + BodySize(); }
  int ReadyToEncode() const;

  uint32_t m_nParam0 = 0;
  uint32_t m_nParam1 = 0;
  uint32_t m_nParam2 = 0;
  uint32_t m_nParam3 = 0;
  uint16_t m_nMagic;
  uint16_t m_nVersion;
  uint32_t m_nLength;
  uint16_t m_nCode = 0;
  uint16_t m_nType = 0;
  uint32_t m_nDestTask = 0;
  CGameId m_gameId;
  std::atomic<int32_t> m_nRef;
};
