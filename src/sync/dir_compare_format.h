// printf-style formatting into a std::string, for the directory sync's texts.
#pragma once

#include <string>

namespace dir_compare_detail {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dir_compare_detail
