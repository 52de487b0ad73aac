// CGameId: the 20-byte identifier of a game version (the SHA-1 of its seed
// file). All zero means "none". Text form: 40 upper-case hexadecimal digits.
//
// A plain value: safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CGameId {
 public:
  static constexpr size_t kSize = 20;
  static constexpr size_t kTextSize = 40;

  CGameId() : m_bytes{} {}
  explicit CGameId(const uint8_t bytes[kSize]) { Set(bytes); }

  void Set(const uint8_t bytes[kSize]);
  void Get(uint8_t out[kSize]) const;
  const uint8_t* Data() const { return m_bytes; }
  uint8_t* Data() { return m_bytes; }
  void Clear();
  bool IsZero() const;

  // 40 upper-case hexadecimal digits (five big-endian words as "%08X").
  std::string ToString() const;
  // Writes the 40 digits and a terminating zero into out (at least 41 bytes).
  void ToText(char out[kTextSize + 1]) const;

  // Exactly 40 hexadecimal digits of either case. 0, or -1 (and the id is
  // left unchanged) on a shorter or longer text or any other character.
  int FromString(std::string_view text);
  // The first 40 characters of a zero-terminated text must be hexadecimal
  // digits; what follows them is ignored (for texts that embed an id, such
  // as seed names and game URLs). 0, or -1 (id unchanged).
  int FromHexPrefix(const char* text);

  friend bool operator==(const CGameId& a, const CGameId& b);
  friend bool operator!=(const CGameId& a, const CGameId& b) { return !(a == b); }
  // Byte-wise order, so ids can key ordered maps.
  friend bool operator<(const CGameId& a, const CGameId& b);

 private:
  uint8_t m_bytes[kSize];
};
