// UTF-8 <-> code page 936 through the system's conversion tables, by way of
// UTF-16.
#include <windows.h>

#include "runtime/tee_codepage.h"

namespace {

constexpr UINT kGbk = 936;

std::wstring ToWide(UINT cp, std::string_view in) {
  if (in.empty()) return std::wstring();
  const int n = MultiByteToWideChar(cp, 0, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(cp, 0, in.data(), static_cast<int>(in.size()), out.data(), n);
  // Undecodable bytes come back as U+FFFD; they read '?' like characters the
  // target has no form for.
  for (wchar_t& c : out) {
    if (c == 0xFFFD) c = L'?';
  }
  return out;
}

std::string FromWide(UINT cp, const std::wstring& in) {
  if (in.empty()) return std::string();
  const char* fallback = cp == CP_UTF8 ? nullptr : "?";
  const int n = WideCharToMultiByte(cp, 0, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                    fallback, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(cp, 0, in.data(), static_cast<int>(in.size()), out.data(), n, fallback,
                      nullptr);
  return out;
}

}  // namespace

std::string tee_utf8_to_gbk(std::string_view utf8) { return FromWide(kGbk, ToWide(CP_UTF8, utf8)); }

std::string tee_gbk_to_utf8(std::string_view gbk) { return FromWide(CP_UTF8, ToWide(kGbk, gbk)); }
