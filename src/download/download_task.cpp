#include "download/download_task.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/system_log.h"
#include "runtime/tee_console.h"

namespace {

// Only this many characters of the length and hash parts count.
constexpr size_t kLengthDigits = 15;
// The hash part is cut to 47 characters but must still hold at least a full game-id text.
constexpr size_t kHashChars = 47;

// Decimal digits at the start of `text` (after an optional sign for signed
// values); conversion stops at the first other character.
int64_t LeadingDecimal(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  // "-12x" gives -12, "+7" gives 7, an empty or non-numeric text gives 0.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

uint32_t LeadingNumber(const char* text) {
  uint32_t value = 0;
  // Reads up to the first non-digit: "1234,extra" gives 1234, an empty part gives 0.
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<uint32_t>(*text - '0');
  return value;
}

}  // namespace

const char* TaskStateName(int state) {
  switch (state) {
    case TASK_STATUS_DELETE: return "DELETE";
    case TASK_STATUS_INVALIDATED: return "INVALIDATED";
    case TASK_STATUS_WAIT: return "WAIT";
    case TASK_STATUS_DOWNLOAD_ING: return "DOWNLOAD_ING";
    case TASK_STATUS_PAUSE: return "PAUSE";
    case TASK_STATUS_DOWNLOAD_ED: return "DOWNLOAD_ED";
    case TASK_STATUS_ERROR: return "ERROR";
    case TASK_STATUS_INITIALIZE: return "INITIALIZE";
    case TASK_STATUS_CALC_HASH: return "TASK_STATUS_CALC_HASH";
    default: return "UNKNOW";
  }
}

DownLoadTask::DownLoadTask(DownLoadManager* manager, const std::string& url,
                           const std::string& save_dir, bool tmp_download, const std::string& tmp_dir)
    : save_dir_(save_dir),
      url_(url),
      manager_(manager),
      tmp_download_(tmp_download),
      tmp_dir_(tmp_download ? tmp_dir : std::string()) {}

std::string DownLoadTask::GameName() const {
  const size_t prefix = std::strlen(kTaskUrlPrefix);
  if (url_.size() < prefix) return {};
  return url_.substr(prefix, url_.find('&', prefix) - prefix);
}

int DownLoadTask::ParseUrl(const char* url, char* name, size_t name_capacity, int64_t* length,
                           CGameId* game, uint32_t* number) {
  if (!url || !game) return -1;
  // FTP and HTTP URLs are recognised but not supported; only task URLs are.
  if (strncasecmp(url, "FTP://", 6) == 0 || strncasecmp(url, "HTTP://", 7) == 0) return -1;
  const size_t prefix = std::strlen(kTaskUrlPrefix);
  if (strncasecmp(url, kTaskUrlPrefix, prefix) != 0) return -1;

  const char* name_begin = url + prefix;
  // The name ends at the first '&', the length at the second, the hash at the first '=' after
  // that.
  const char* amp1 = std::strchr(name_begin, '&');
  if (!amp1) return -1;
  const char* amp2 = std::strchr(amp1 + 1, '&');
  if (!amp2) return -1;
  const char* eq = std::strchr(amp2 + 1, '=');
  if (!eq) return -1;

  const size_t name_len = static_cast<size_t>(amp1 - name_begin);
  // 255 characters pass, 256 are refused.
  if (name_len > kMaxGameNameLength) {
    SYSLOG(LOG_ERR, "DOWN_MNG", "Memory Error %u >256\n", static_cast<unsigned>(name_len));
    return -1;
  }
  // Only the first 15 characters of the length part are kept.
  std::string length_text(amp1 + 1, std::min<size_t>(amp2 - amp1 - 1, kLengthDigits));
  std::string hash_text(amp2 + 1, std::min<size_t>(eq - amp2 - 1, kHashChars));
  CGameId parsed;
  // Too short a hash is refused before parsing; FromHexPrefix reads only the id's prefix of the
  // text.
  if (hash_text.size() < CGameId::kTextSize || parsed.FromHexPrefix(hash_text.c_str()) != 0) {
    return -1;
  }
  if (name) {
    // Room for the terminator too: a 10-character name needs a capacity of 11.
    if (name_len + 1 > name_capacity) return -1;
    std::memcpy(name, name_begin, name_len);
    name[name_len] = '\0';
  }
  *game = parsed;
  if (length) *length = LeadingDecimal(length_text);
  // The number starts right after '='; anything from the first non-digit on, such as ",extra", is
  // ignored.
  if (number) *number = LeadingNumber(eq + 1);
  tee_console_printf("File Name:%s File len %s file_hash %s\n", std::string(name_begin, name_len).c_str(),
              length_text.c_str(), hash_text.c_str());
  return 0;
}
