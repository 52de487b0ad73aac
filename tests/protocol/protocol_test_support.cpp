/*
 * Builds the inputs the protocol tests share: hex text to bytes and back, fixed game ids, guids
 * and peers, and any packet encoded to a byte vector.
 */
#include "protocol/protocol_test_support.h"

#include <cctype>
#include <stdexcept>

#include "base/ring_buffer.h"
#include "protocol/packet_base.h"

std::vector<uint8_t> HexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  int pending = -1;
  // Reads two hex digits per byte and skips spaces, '|' and newlines, e.g. "0a 1B" gives {0x0A,
  // 0x1B}. Any other character, or an odd number of digits, throws invalid_argument.
  for (char c : hex) {
    if (c == ' ' || c == '|' || c == '\n') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument(hex);
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  if (pending >= 0) throw std::invalid_argument(hex);
  return out;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Uppercase, with a space before every fifth byte: {1, 2, 3, 4, 5} gives "01020304 05".
    if (i != 0 && i % 4 == 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

CGameId SampleGame() {
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(i);
  return CGameId(bytes);
}

CGameId OtherGame() {
  uint8_t bytes[20];
  for (uint8_t& b : bytes) b = 0xAA;
  return CGameId(bytes);
}

CGuid SampleGuid() {
  CGuid g;
  g.instance = 1;
  g.isp = 2;
  g.city = 3;
  g.postcode = 4;
  g.publicIp = 0x0A000001;
  g.privateIp = 0xC0A80102;
  return g;
}

CPeerBase SamplePeer() { return CPeerBase(SampleGuid(), 0x1111, 0x2222, 0x3333, 0x4444); }

CPeerBase OtherPeer() {
  CGuid g;
  g.instance = 3;
  g.isp = 5;
  g.city = 6;
  g.postcode = 7;
  g.publicIp = 0x0A000002;
  g.privateIp = 0xC0A80103;
  return CPeerBase(g, 1, 2, 3, 4);
}

std::vector<uint8_t> EncodeToBytes(CPacketBase& packet) {
  RingBuffer buffer;
  // A failed ToBuffer yields an empty vector, so tests that check the encoded size catch it.
  if (packet.ToBuffer(&buffer) != 0) return {};
  return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Length());
}
