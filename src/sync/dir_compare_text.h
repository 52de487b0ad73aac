// Text helpers of the directory sync.
#pragma once

#include <string>

namespace dir_compare_detail {

// `s` with ASCII letters in upper case.
inline std::string UpperAscii(const std::string& s) {
  std::string u = s;
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

}  // namespace dir_compare_detail
