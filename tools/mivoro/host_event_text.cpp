/*
 * Turns the raw payloads of the library's host events into short texts, and maps a target's result
 * codes to sentences. DescribeHostEvent picks a layout by event code and checks the payload's
 * length against it. It reads fields through bounds-checked readers that give 0 past the end, and
 * shows any payload it cannot decode as a hex dump. Delete results and send failures are worded
 * through DeleteErrorText and OrderSendErrorText. SyncErrorText and ParseGameIdText stand alone
 * for callers.
 */
#include "host_event_text.h"

#include <cstdio>
#include <cstring>

#include "mivoro/mivoro.h"
#include "progress_bar.h"

namespace mivoro_cli {

namespace {

// Codes the target uses besides the pull's own errors and the system's
// error numbers (the library's results of refused orders).
constexpr uint16_t kSyncNoSeed = 0xFF9B;
constexpr uint16_t kSyncNoPath = 0xFF9A;
constexpr uint16_t kSyncBadPath = 0xFF99;
constexpr uint16_t kSyncTellAppFailed = 0xFF98;
constexpr uint16_t kSyncQueueFull = 0xFF97;
constexpr uint16_t kSyncWorkerFailed = 0xFF96;
constexpr uint16_t kSyncRefusedSender = 0xFF95;
// Delete result codes are 32-bit and matched only by DeleteErrorText; any other nonzero value
// there is treated as a system error number.
constexpr uint32_t kDeleteWorkerFailed = 9000;
constexpr uint32_t kDeleteQueueFull = 9001;
constexpr uint32_t kDeleteRefusedSender = 9002;
constexpr uint32_t kDeleteRefusedPath = 9003;

// Copies sizeof(T) bytes at `at` in this machine's byte order, only when the whole value fits;
// otherwise the value stays zero. Example: a 28-byte payload read as uint64_t at 24 needs 32
// bytes, so it yields 0.
template <typename T>
T HostValue(const unsigned char* data, int length, size_t at) {
  T v{};
  if (data && length >= 0 && at + sizeof v <= static_cast<size_t>(length))
    std::memcpy(&v, data + at, sizeof v);
  return v;
}

// Folds `bytes` bytes most-significant first: 00 00 01 02 at 0 with 4 bytes gives 0x0102 = 258.
// Out-of-range reads return 0, which looks the same as a real zero.
uint64_t BigEndian(const unsigned char* data, int length, size_t at, size_t bytes) {
  if (!data || length < 0 || at + bytes > static_cast<size_t>(length)) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | data[at + i];
  return v;
}

// No bounds check: the caller must already know that data holds from + length bytes. Each byte
// becomes two upper-case digits, and byte[4] fits them plus the terminator.
std::string Hex(const unsigned char* data, size_t from, size_t length) {
  std::string text;
  char byte[4];
  for (size_t i = from; i < from + length; ++i) {
    std::snprintf(byte, sizeof byte, "%02X", data[i]);
    text += byte;
  }
  return text;
}

// At most 64 bytes are shown. A 100-byte payload gives "100 bytes " with 128 digits and then
// "...".
std::string Bytes(const unsigned char* data, int length) {
  if (length <= 0 || !data) return "no data";
  const size_t shown = length > 64 ? 64 : static_cast<size_t>(length);
  return std::to_string(length) + " bytes " + Hex(data, 0, shown) +
         (shown < static_cast<size_t>(length) ? "..." : "");
}

// The "X of Y" wording shared by the sync-state and speed events.
std::string Of(uint64_t done, uint64_t total) {
  return HumanBytes(static_cast<double>(done)) + " of " + HumanBytes(static_cast<double>(total));
}

}  // namespace

uint16_t PayloadBe16(const unsigned char* data, int length, size_t at) {
  return static_cast<uint16_t>(BigEndian(data, length, at, 2));
}
uint32_t PayloadBe32(const unsigned char* data, int length, size_t at) {
  return static_cast<uint32_t>(BigEndian(data, length, at, 4));
}
uint64_t PayloadBe64(const unsigned char* data, int length, size_t at) {
  return BigEndian(data, length, at, 8);
}

// Each code in the switch maps to its own name; anything else gets UNKNOWN_EVENT.
const char* HostEventName(int command) {
  switch (command) {
    case MIVORO_CMD_GET_GAME_SAVE_DIR: return "CMD_GET_GAME_SAVE_DIR";
    case MIVORO_CMD_GET_SEED_ERROR: return "CMD_GET_SEED_ERROR";
    case MIVORO_CMD_SYNC_GAME_FINISH: return "CMD_SYNC_GAME_FINISH";
    case MIVORO_CMD_GAME_BLOCK_ERROR: return "CMD_GAME_BLOCK_ERROR";
    case MIVORO_CMD_GAME_SYNC_STATE: return "CMD_GAME_SYNC_STATE";
    case MIVORO_CMD_GAME_SYNC_HASHING: return "CMD_GAME_SYNC_HASHING";
    case MIVORO_CMD_GAME_DEPLOY_PROC: return "CMD_GAME_DEPLOY_PROC";
    case MIVORO_CMD_GAME_DEPLOY_FINISH: return "CMD_GAME_DEPLOY_FINISH";
    case MIVORO_CMD_SYNC_TO_NORMAL_ERR: return "CMD_SYNC_TO_NORMAL_ERR";
    case MIVORO_CMD_SYNC_TO_DISK_AVALID_ERR: return "CMD_SYNC_TO_DISK_AVALID_ERR";
    case MIVORO_CMD_SYNC_TO_OK: return "CMD_SYNC_TO_OK";
    case MIVORO_CMD_GAME_DEPLOY_ERR: return "CMD_GAME_DEPLOY_ERR";
    case MIVORO_CMD_GAME_NEED_FIX: return "CMD_GAME_NEED_FIX";
    case MIVORO_CMD_GAME_DEPLOY_SPEED: return "CMD_GAME_DEPLOY_SPEED";
    case MIVORO_CMD_GAME_SYNC_SEND_OK: return "CMD_GAME_SYNC_SEND_OK";
    case MIVORO_CMD_GAME_SYNC_SEND_ERR: return "CMD_GAME_SYNC_SEND_ERR";
    case MIVORO_CMD_GAME_SYNC_TO_SPEED: return "CMD_GAME_SYNC_TO_SPEED";
    case MIVORO_CMD_GAME_SYNC_NET_CLOSE: return "CMD_GAME_SYNC_NET_CLOSE";
    case MIVORO_CMD_GAME_DEPLOY_DISK_ERR: return "CMD_GAME_DEPLOY_DISK_ERR";
    case MIVORO_CMD_GAME_DEPLOY_SEND_OK: return "CMD_GAME_DEPLOY_SEND_OK";
    case MIVORO_CMD_GAME_DEPLOY_SEND_ERR: return "CMD_GAME_DEPLOY_SEND_ERR";
    case MIVORO_CMD_GAME_DELETE_OK: return "CMD_GAME_DELETE_OK";
    case MIVORO_CMD_GAME_DELETE_ERR: return "CMD_GAME_DELETE_ERR";
    default: return "UNKNOWN_EVENT";
  }
}

// Each case checks its minimum length and returns a text; a `break` falls through to the raw dump
// below. `game` reads the first 4 bytes big-endian.
std::string DescribeHostEvent(int command, const unsigned char* data, int length) {
  const auto game = [&] { return "game " + std::to_string(PayloadBe32(data, length, 0)); };
  switch (command) {
    case MIVORO_CMD_GET_GAME_SAVE_DIR:
    case MIVORO_CMD_GAME_DEPLOY_PROC:
    case MIVORO_CMD_GAME_DEPLOY_FINISH:
    case MIVORO_CMD_GAME_DEPLOY_ERR:
    case MIVORO_CMD_GAME_NEED_FIX:
    case MIVORO_CMD_GAME_DEPLOY_DISK_ERR:
      if (length < 4) break;
      return game();
    case MIVORO_CMD_SYNC_GAME_FINISH:
      // This payload is shown as text exactly `length` bytes long, so it needs no terminator.
      if (!data || length <= 0) break;
      return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    case MIVORO_CMD_GAME_BLOCK_ERROR:
      if (length < 4) break;
      // Unlike game(), the id here and in the two sync cases below is read in this machine's byte
      // order.
      return "game " + std::to_string(HostValue<uint32_t>(data, length, 0)) +
             ", a block was refused";
    case MIVORO_CMD_GAME_SYNC_STATE:
      // Layout: game id at 0, a 20-byte id at 4 shown in hex, bytes done at 24 and total at 32.
      if (length < 40) break;
      return "game " + std::to_string(HostValue<uint32_t>(data, length, 0)) + " " +
             Hex(data, 4, 20) + ", " +
             Of(HostValue<uint64_t>(data, length, 24), HostValue<uint64_t>(data, length, 32));
    case MIVORO_CMD_GAME_SYNC_HASHING:
      // Layout: game id at 0, the 20-byte id at 4, blocks hashed at 24 and block total at 28.
      if (length < 32) break;
      return "game " + std::to_string(HostValue<uint32_t>(data, length, 0)) + " " +
             Hex(data, 4, 20) + ", hashed " +
             std::to_string(HostValue<uint32_t>(data, length, 24)) + " of " +
             std::to_string(HostValue<uint32_t>(data, length, 28)) + " blocks";
    case MIVORO_CMD_SYNC_TO_NORMAL_ERR:
    case MIVORO_CMD_SYNC_TO_DISK_AVALID_ERR:
    case MIVORO_CMD_SYNC_TO_OK: {
      // Game id at 0, then a 16-bit code at 4, shown as four hex digits such as 0x0000.
      if (length < 6) break;
      char code[16];
      std::snprintf(code, sizeof code, "0x%04X", PayloadBe16(data, length, 4));
      return game() + ", code " + code;
    }
    case MIVORO_CMD_GAME_DEPLOY_SPEED:
      // The total comes first (at 4) and bytes done second (at 12), so Of gets them swapped back;
      // the rate in bytes/s is at 20.
      if (length < 24) break;
      return game() + ", " + Of(PayloadBe64(data, length, 12), PayloadBe64(data, length, 4)) +
             ", " + HumanBytes(PayloadBe32(data, length, 20)) + "/s";
    case MIVORO_CMD_GAME_SYNC_TO_SPEED:
      if (length < 20) break;
      // Same layout as the deploy speed, without the rate.
      return game() + ", " + Of(PayloadBe64(data, length, 12), PayloadBe64(data, length, 4));
    case MIVORO_CMD_GAME_SYNC_SEND_ERR:
    case MIVORO_CMD_GAME_DEPLOY_SEND_ERR:
      if (length < 4) break;
      // Read unsigned and then reinterpreted, so 0xFFFFFFFD becomes -3 and matches a listed
      // reason.
      return OrderSendErrorText(static_cast<int32_t>(PayloadBe32(data, length, 0)));
    case MIVORO_CMD_GAME_DELETE_OK:
    case MIVORO_CMD_GAME_DELETE_ERR:
      // A delete result carries the target's error number, not the game.
      if (length < 4) break;
      // The explanation in parentheses is added only for the error event.
      return "result " + std::to_string(PayloadBe32(data, length, 0)) +
             (command == MIVORO_CMD_GAME_DELETE_ERR
                  ? " (" + DeleteErrorText(PayloadBe32(data, length, 0)) + ")"
                  : "");
    default: break;
  }
  return Bytes(data, length);
}

// Codes outside the target's own list are shown as the pull's hex code.
std::string SyncErrorText(uint16_t code) {
  switch (code) {
    case kSyncNoSeed: return "the order carried no seed";
    case kSyncNoPath: return "the order carried no path";
    case kSyncBadPath:
      return "the target refused the destination path (empty, not absolute, or protected)";
    case kSyncTellAppFailed: return "the target could not report the finished game to its host";
    case kSyncQueueFull: return "the target's queue of push orders is full";
    case kSyncWorkerFailed: return "the target could not start its push worker";
    case kSyncRefusedSender: return "this machine is not a trusted orderer of the target";
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "the target's pull failed with code 0x%04X", code);
      return text;
    }
  }
}

std::string DeleteErrorText(uint32_t code) {
  switch (code) {
    case 0: return "no error";
    case kDeleteWorkerFailed: return "the target could not start its delete worker";
    case kDeleteQueueFull: return "the target's queue of delete orders is full";
    case kDeleteRefusedSender: return "this machine is not a trusted orderer of the target";
    case kDeleteRefusedPath:
      return "the target refused the path (not a directory of this game, a protected directory, "
             "or a path through a link)";
    default:
      // Any other code is passed to strerror as an errno value.
      return "system error " + std::to_string(code) + ": " + std::strerror(static_cast<int>(code));
  }
}

std::string OrderSendErrorText(int32_t reason) {
  switch (reason) {
    case -1: return "bad arguments";
    case -2: return "this machine's own address was not found";
    case -3: return "cannot connect to the target";
    case -4: return "sending the order failed";
    case -5: return "the game is not shared here, or its seed cannot be read";
    // Unlisted reasons, positive or negative, are shown as their number.
    default: return "error " + std::to_string(reason);
  }
}

// Digits pair into bytes, high digit first: "0aF3..." gives 0x0A, 0xF3, .... On false, `out` may
// already be partly written.
bool ParseGameIdText(const std::string& text, unsigned char out[20]) {
  if (text.size() != 40) return false;
  for (size_t i = 0; i < 40; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    // An even digit overwrites the byte, so nothing from an earlier call survives; the odd digit
    // then ORs in the low half.
    if (i % 2 == 0)
      out[i / 2] = static_cast<unsigned char>(digit << 4);
    else
      out[i / 2] = static_cast<unsigned char>(out[i / 2] | digit);
  }
  return true;
}

}  // namespace mivoro_cli
