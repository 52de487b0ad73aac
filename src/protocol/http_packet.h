// CBaseHttpPacket: an HTTP GET request that travels through the packet
// transport (seed downloads from a name server). It writes no binary header:
// only "GET <path> HTTP/1.1\r\nHost: <host>\r\nConnection: keep-alive|close\r\n
// User-Agent: <agent>\r\n\r\n". The port is where the transport connects; it
// is not written.
//
// Thread safety: as CPacketBase.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/packet_base.h"

class CBaseHttpPacket : public CPacketBase {
 public:
  static constexpr uint16_t kDefaultPort = 80;
  static constexpr const char* kUserAgent = "mivorohub";

  CBaseHttpPacket(const std::string& host, uint16_t port, const std::string& path,
                  bool keepAlive, const std::string& userAgent);
  const char* ClassName() const override { return "CBaseHttpPacket"; }

  // The request for a game's seed: path "/seed/<number>-<40-digit id>".
  static CBaseHttpPacket* MakeSeedRequest(const std::string& host, uint32_t gameNumber,
                                          const CGameId& game);

  // Appends the request text: 0, or -1 when the buffer refuses or a text
  // would break the request's lines (empty path or host, or a CR, LF or
  // zero byte in any text).
  int ToBuffer(RingBuffer* out) override;
  // Writes the same text at the cursor: 0, or -1 without room.
  int ToBuffer(CBufferBase* out) override;
  // The request text, or an empty text when it cannot be built.
  std::string RequestText() const;

  const std::string& GetHost() const { return m_host; }
  uint16_t GetPort() const { return m_nPort; }
  const std::string& GetPath() const { return m_path; }
  const std::string& GetUserAgent() const { return m_userAgent; }
  bool GetKeepAlive() const { return m_bKeepAlive; }

 private:
  uint16_t m_nPort;
  std::string m_host;
  std::string m_path;
  std::string m_userAgent;
  bool m_bKeepAlive;
};
