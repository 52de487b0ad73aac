#include "peer/seed_name.h"

#include <cstring>

#include "base/game_id.h"

namespace {

// Leading decimal digits, wrapping like the fixed-size integer they go
// into; stops at the first non-digit.
template <typename T>
T LeadingDecimal(const char* text) {
  T value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = static_cast<T>(value * 10u + static_cast<T>(*text - '0'));
  return value;
}

}  // namespace

int ParseSeedName(const char* name, uint32_t* gameNumber, CGameId* game, uint64_t* extra) {
  if (name == nullptr || game == nullptr) return -1;
  // Requests print the game number with "%d": numbers above 2^31 - 1 come
  // with a sign, whose hyphen is not the separator.
  const bool negative = name[0] == '-';
  const char* digits = negative ? name + 1 : name;
  const char* dash = std::strchr(digits, '-');
  if (dash == nullptr) return -1;
  uint32_t number = LeadingDecimal<uint32_t>(digits);
  if (negative) number = 0u - number;
  if (game->FromHexPrefix(dash + 1) != 0) return -1;
  if (gameNumber) *gameNumber = number;
  if (extra) {
    const char* second = std::strchr(dash + 1, '-');
    if (second) *extra = LeadingDecimal<uint64_t>(second + 1);
  }
  return 0;
}

bool SeedNameOfPath(std::string_view path, std::string* name) {
  const size_t at = path.find("seed/");
  if (at == std::string_view::npos) return false;
  name->assign(path.substr(at + 5));
  return true;
}

bool IsSafeSeedFileName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}
