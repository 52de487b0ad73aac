/*
 * Converts a 20-byte game id to and from 40 hexadecimal digits and compares ids byte by byte. Both
 * parsers decode into a local array and copy it into the id only after every digit has been
 * accepted, so a failed parse leaves the id unchanged.
 */
#include "base/game_id.h"

#include <cstring>

#include "base/hex_digit.h"

namespace {

// Converts exactly 40 digits at text; false on a non-hexadecimal character.
bool ParseDigits(const char* text, uint8_t out[CGameId::kSize]) {
  for (size_t i = 0; i < CGameId::kSize; ++i) {
    // Byte i comes from digits 2i and 2i+1, high nibble first: "A5" gives 0xA5.
    int hi = HexDigitValue(text[2 * i]);
    int lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

}  // namespace

void CGameId::Set(const uint8_t bytes[kSize]) {
  // A null source clears the id rather than leaving it unchanged.
  if (bytes == nullptr) {
    Clear();
    return;
  }
  std::memcpy(m_bytes, bytes, kSize);
}

void CGameId::Get(uint8_t out[kSize]) const {
  if (out != nullptr) std::memcpy(out, m_bytes, kSize);
}

void CGameId::Clear() { std::memset(m_bytes, 0, kSize); }

bool CGameId::IsZero() const {
  for (uint8_t b : m_bytes) {
    if (b != 0) return false;
  }
  return true;
}

void CGameId::ToText(char out[kTextSize + 1]) const {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < kSize; ++i) {
    // High nibble first, so the text reads the bytes in memory order.
    out[2 * i] = kDigits[m_bytes[i] >> 4];
    out[2 * i + 1] = kDigits[m_bytes[i] & 0xF];
  }
  out[kTextSize] = '\0';
}

std::string CGameId::ToString() const {
  char text[kTextSize + 1];
  ToText(text);
  return std::string(text, kTextSize);
}

int CGameId::FromString(std::string_view text) {
  if (text.size() != kTextSize) return -1;
  uint8_t bytes[kSize];
  if (!ParseDigits(text.data(), bytes)) return -1;
  std::memcpy(m_bytes, bytes, kSize);
  return 0;
}

int CGameId::FromHexPrefix(const char* text) {
  if (text == nullptr) return -1;
  // A terminator among the first 40 characters fails as a non-digit, so the
  // text is never read past its end.
  for (size_t i = 0; i < kTextSize; ++i) {
    if (HexDigitValue(text[i]) < 0) return -1;
  }
  uint8_t bytes[kSize];
  // The loop above has accepted all 40 digits, so this conversion cannot fail and its result is
  // not needed.
  ParseDigits(text, bytes);
  std::memcpy(m_bytes, bytes, kSize);
  return 0;
}

bool operator==(const CGameId& a, const CGameId& b) {
  return std::memcmp(a.m_bytes, b.m_bytes, CGameId::kSize) == 0;
}

bool operator<(const CGameId& a, const CGameId& b) {
  // memcmp compares unsigned bytes, so this order matches the order of the hexadecimal texts.
  return std::memcmp(a.m_bytes, b.m_bytes, CGameId::kSize) < 0;
}
