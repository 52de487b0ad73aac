/*
 * Builds the text of an HTTP GET request from the stored host, path, agent and keep-alive flag,
 * and writes that text into either buffer type in place of a binary packet.
 */
#include "protocol/http_packet.h"

#include <new>

#include "base/buffer_base.h"
#include "base/ring_buffer.h"

namespace {

// A text that would end a request line early (or smuggle a header in).
bool BreaksLine(const std::string& text) {
  // The three-byte string holds the zero byte too; a plain literal would end at it and search for
  // CR and LF only.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

CBaseHttpPacket::CBaseHttpPacket(const std::string& host, uint16_t port, const std::string& path,
                                 bool keepAlive, const std::string& userAgent)
    : CPacketBase(TEE_PACKET_HEADER_LEN, TEE_CODE_NONE, 0, 0),
      m_nPort(port),
      m_host(host),
      m_path(path),
      m_userAgent(userAgent),
      m_bKeepAlive(keepAlive) {}

CBaseHttpPacket* CBaseHttpPacket::MakeSeedRequest(const std::string& host, uint32_t gameNumber,
                                                  const CGameId& game) {
  // The number is printed as signed, so 4294967295 gives a path starting "/seed/-1-".
  std::string path = "/seed/" + std::to_string(static_cast<int32_t>(gameNumber)) + "-" +
                     game.ToString();
  // Null when the allocation fails; the request asks the server to close the connection after
  // answering.
  return new (std::nothrow) CBaseHttpPacket(host, kDefaultPort, path, false, kUserAgent);
}

std::string CBaseHttpPacket::RequestText() const {
  if (m_path.empty() || m_host.empty() || BreaksLine(m_path) || BreaksLine(m_host) ||
      BreaksLine(m_userAgent)) {
    return std::string();
  }
  return "GET " + m_path + " HTTP/1.1\r\nHost: " + m_host +
         "\r\nConnection: " + (m_bKeepAlive ? "keep-alive" : "close") +
         "\r\nUser-Agent: " + m_userAgent + "\r\n\r\n";
}

int CBaseHttpPacket::ToBuffer(RingBuffer* out) {
  std::string text = RequestText();
  if (out == nullptr || text.empty()) return -1;
  return out->Add(text.data(), text.size()) == 0 ? 0 : -1;
}

int CBaseHttpPacket::ToBuffer(CBufferBase* out) {
  std::string text = RequestText();
  // Room for the whole text is checked before any byte is put.
  if (out == nullptr || text.empty() || !out->Has(static_cast<int64_t>(text.size()))) return -1;
  return out->PutBytes(text.data(), static_cast<uint32_t>(text.size())) == 0 ? 0 : -1;
}
