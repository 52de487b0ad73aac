// Text conversion between UTF-8 (what the library keeps inside) and code page
// 936 (GBK), the multibyte form handed to hosts for messages and file names.
//
// Characters that have no form in the target encoding, and bytes that are not
// valid in the source encoding, become '?': a path with odd bytes still gives
// a readable text instead of an empty one. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

std::string tee_utf8_to_gbk(std::string_view utf8);
std::string tee_gbk_to_utf8(std::string_view gbk);
