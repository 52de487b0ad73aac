// printf-style formatting into a std::string, for the directory sync's texts.
#pragma once

#include <string>

namespace dir_compare_detail {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// `s` with ASCII letters in upper case.
inline std::string UpperAscii(const std::string& s) {
  std::string u = s;
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

}  // namespace dir_compare_detail
