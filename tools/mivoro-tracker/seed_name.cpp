/*
 * Validates a requested seed name and builds its normalised file name in one pass; *fileName is
 * written only when every check passes.
 */
#include "seed_name.h"

#include <cctype>

namespace tracker {

bool SeedFileName(std::string_view name, std::string* fileName) {
  constexpr size_t kHexDigits = 40;
  bool negative = false;
  if (!name.empty() && name.front() == '-') {
    negative = true;
    name.remove_prefix(1);
  }
  size_t dash = name.find('-');
  // At most ten digits keep the decimal value below 2^64, so the loop cannot overflow.
  if (dash == 0 || dash == std::string_view::npos || dash > 10) return false;
  uint64_t number = 0;
  for (size_t i = 0; i < dash; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    number = number * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  // A negative zero ("-0-...") is refused; "-1294967296" gives 4294967296 - 1294967296 =
  // 3000000000.
  if (negative ? (number == 0 || number > 0x80000000ull) : number > 0xFFFFFFFFull) return false;
  std::string_view hex = name.substr(dash + 1);
  if (hex.size() != kHexDigits) return false;
  // to_string drops leading zeros, so "007-..." becomes "7-...".
  std::string out = std::to_string(negative ? static_cast<uint32_t>(0x100000000ull - number)
                                            : static_cast<uint32_t>(number));
  out.push_back('-');
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  *fileName = std::move(out);
  return true;
}

}  // namespace tracker
