// A small reader of profile ("ini") files. The file is read whole on every
// call: the files are tiny and read a handful of times, and reading afresh
// lets a file change while the library runs.
#include "runtime/tee_profile.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/tee_file.h"

namespace {

// Profile files are a few hundred bytes; anything beyond this is not one.
constexpr uint64_t kMaxProfileBytes = 1u << 20;

bool ReadWhole(const char* path, std::string* out) {
  const tee_file_t fd = tee_file_open(path);
  if (fd == TEE_INVALID_FILE) return false;
  const uint64_t size = tee_file_get_fd_size(fd);
  bool ok = false;
  if (size != TEE_FILE_FAIL64) {
    out->resize(size > kMaxProfileBytes ? kMaxProfileBytes : size);
    const uint32_t n = tee_read(fd, out->data(), static_cast<uint32_t>(out->size()));
    out->resize(n);
    ok = true;
  }
  tee_close_file(fd);
  return ok;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Finds the value of section/key: the first matching key of the first
// section of that name that has it. False when the file, section or key is
// missing.
bool FindValue(const char* file, const char* section, const char* key, std::string* value) {
  if (file == nullptr || section == nullptr || key == nullptr) return false;
  std::string text;
  if (!ReadWhole(file, &text)) return false;
  std::string_view rest(text);
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);  // UTF-8 mark
  const std::string_view wanted_key = Trim(key);
  bool in_section = false;
  while (!rest.empty()) {
    const size_t eol = rest.find_first_of("\r\n");
    std::string_view line = Trim(rest.substr(0, eol));
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      const std::string_view name =
          Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      in_section = SameName(name, section);
      continue;
    }
    if (!in_section) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!SameName(Trim(line.substr(0, eq)), std::string(wanted_key).c_str())) continue;
    std::string_view v = Trim(line.substr(eq + 1));
    // A value written in matching quotes means the text between them.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    value->assign(v);
    return true;
  }
  return false;
}

int32_t ParseDecimal(const std::string& v) {
  size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
  int64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    if (n > INT32_MAX + 1ll) n = INT32_MAX + 1ll;  // saturate, never overflow
  }
  if (negative) n = -n;
  if (n > INT32_MAX) n = INT32_MAX;
  return static_cast<int32_t>(n);
}

}  // namespace

int32_t tee_profile_get_int(const char* file, const char* section, const char* key,
                            int32_t default_value) {
  std::string v;
  if (!FindValue(file, section, key, &v)) return default_value;
  return ParseDecimal(v);
}

std::string tee_profile_get_string(const char* file, const char* section, const char* key,
                                   const char* default_value) {
  std::string v;
  if (!FindValue(file, section, key, &v)) return default_value ? default_value : "";
  return v;
}
