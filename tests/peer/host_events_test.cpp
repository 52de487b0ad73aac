// Host events: the names the library prints, the payload bytes of every kind
// raised, and the client peer's raising path (its console line, its SYNC.txt
// line when the switch is on, and -1 without a callback).
#include "peer/host_events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "settings/debug_switches.h"
#include "runtime/os_test_tmpdir.h"
#include "runtime/system_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes first, first + 1 and so on, wrapping past 255. IdOf(0xA0) starts A0 A1 A2, so a reordered
// or shifted id shows up in the comparison.
CGameId IdOf(uint8_t first) {
  uint8_t bytes[CGameId::kSize];
  for (size_t i = 0; i < CGameId::kSize; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return CGameId(bytes);
}

// The bytes of a value as this machine stores it.
template <typename T>
Bytes Host(T v) {
  // memcpy copies the object's bytes as stored, which is host byte order.
  Bytes out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

// Joins the parts in the order given.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes IdBytes(const CGameId& id) { return Bytes(id.Data(), id.Data() + CGameId::kSize); }

// 259 lies in a gap of the table, and 0, -1 and 300 lie outside it; all give the fallback name.
TEST(HostEvents, NamesAsPrintedAndUnknownCodes) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {
      {256, "CMD_GET_GAME_SAVE_DIR"},   {257, "CMD_GET_SEED_ERROR"},
      {258, "CMD_SYNC_GAME_FINISH"},    {261, "CMD_GAME_BLOCK_ERROR"},
      {262, "CMD_GAME_SYNC_STATE"},     {263, "CMD_GAME_SYNC_HASHING"},
      {264, "CMD_GAME_DEPLOY_PROC"},    {265, "CMD_GAME_DEPLOY_FINISH"},
      {272, "CMD_SYNC_TO_NORMAL_ERR"},  {273, "CMD_SYNC_TO_DISK_AVALID_ERR"},
      {274, "CMD_SYNC_TO_OK"},          {275, "CMD_GAME_DEPLOY_ERR"},
      {276, "CMD_GAME_NEED_FIX"},       {277, "CMD_GAME_DEPLOY_SPEED"},
      {278, "CMD_GAME_SYNC_SEND_OK"},   {279, "CMD_GAME_SYNC_SEND_ERR"},
      {280, "CMD_GAME_SYNC_TO_SPEED"},  {289, "CMD_GAME_SYNC_NET_CLOSE"},
      {290, "CMD_GAME_DEPLOY_DISK_ERR"}, {291, "CMD_GAME_DEPLOY_SEND_OK"},
      {292, "CMD_GAME_DEPLOY_SEND_ERR"}, {293, "CMD_GAME_DELETE_OK"},
      {294, "CMD_GAME_DELETE_ERR"},
      // Codes between the table's entries and around it have no name.
      {259, "UNKNOW_CAllBACK_MSG"},     {300, "UNKNOW_CAllBACK_MSG"},
      {0, "UNKNOW_CAllBACK_MSG"},       {-1, "UNKNOW_CAllBACK_MSG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(HostEventName(c.code), c.name);
  }
}

// The first five payloads are big-endian, so 0xFF9B becomes FF 9B. The last three compare with
// memcpy bytes, for example a 32-bit 42 followed by the 20 id bytes.
TEST(HostEvents, PayloadBytesOfEveryKind) {
  const CGameId id = IdOf(0xA0);
  struct Case {
    const char* what;
    Bytes got;
    Bytes want;
  } cases[] = {
      // Replies of another machine: network byte order.
      {"game id alone (delete result for game 5)", GameIdPayload(5), {0, 0, 0, 5}},
      {"game id and code (sync result)", GameIdCodePayload(0x01020304, 0xFF9B),
       {1, 2, 3, 4, 0xFF, 0x9B}},
      {"sync speed: id, total, received", SyncToSpeedPayload(7, 0x1112131415161718ull, 0x21),
       {0, 0, 0, 7, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0, 0, 0, 0, 0, 0, 0, 0x21}},
      {"deploy speed: id, two u64, one u32", DeploySpeedPayload(9, 1, 0x0100000000ull, 0xA1B2C3D4),
       {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4}},
      {"reason value", ReasonPayload(0xFFFFFFFE), {0xFF, 0xFF, 0xFF, 0xFE}},
      // The pull's own events: host byte order.
      {"hashing", SyncHashingPayload(42, id, 3, 10),
       Cat({Host<uint32_t>(42), IdBytes(id), Host<uint32_t>(3), Host<uint32_t>(10)})},
      {"state", SyncStatePayload(42, id, 1ull << 33, 5000000000ull),
       Cat({Host<uint32_t>(42), IdBytes(id), Host<uint64_t>(1ull << 33),
            Host<uint64_t>(5000000000ull)})},
      {"block error", BlockErrorPayload(0x11223344), Host<uint32_t>(0x11223344)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
  // 4 + 20 + 4 + 4: the number, the id and two 32-bit counts.
  EXPECT_EQ(SyncHashingPayload(1, id, 0, 0).size(), 32u);
  // 4 + 20 + 8 + 8: the fields as listed (a count of 36 would drop half a
  // 64-bit value).
  EXPECT_EQ(SyncStatePayload(1, id, 0, 0).size(), 40u);
}

// The text is the URL form of the game followed by ",SyncFrom", and its size equals the string's
// length.
TEST(HostEvents, FinishTextHasNoTerminatingZero) {
  const Bytes text = SyncFinishPayload("Game", 1234, std::string(40, 'A'), 17, "SyncFrom");
  const std::string want = "MVR://Game&1234&" + std::string(40, 'A') + "=17,SyncFrom";
  EXPECT_EQ(std::string(text.begin(), text.end()), want);
}

// What the host callback of these tests saw last.
struct Seen {
  int calls = 0;
  int command = 0;
  Bytes data;
  int key = 0;
  int answer = 0;
};
Seen g_seen;

// Copies `length` bytes so the test can compare them after the call, and returns whatever answer
// the test set.
int Record(int command, const unsigned char* data, int length, int key) {
  ++g_seen.calls;
  g_seen.command = command;
  g_seen.data.assign(data, data + length);
  g_seen.key = key;
  return g_seen.answer;
}

// The raiser returns the callback's own result, here -1. With no callback it returns -1 and calls
// nothing, which leaves calls at 1.
TEST(HostEvents, DirectRaiseHandsPayloadAndKeyAndReturnsTheResult) {
  g_seen = Seen{};
  g_seen.answer = -1;
  EXPECT_EQ(RaiseHostEvent(&Record, CMD_GAME_BLOCK_ERROR, BlockErrorPayload(3), 77), -1);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.command, CMD_GAME_BLOCK_ERROR);
  EXPECT_EQ(g_seen.data, Host<uint32_t>(3));
  EXPECT_EQ(g_seen.key, 77);
  EXPECT_EQ(RaiseHostEvent(nullptr, CMD_GAME_BLOCK_ERROR, BlockErrorPayload(3), 77), -1);
}

// The console line is printed whether or not a callback exists. Unknown code 300 prints with the
// fallback name, and only the first raise reaches Record.
TEST(HostEvents, LoggedRaisePrintsItsLineAlsoWithoutCallback) {
  g_seen = Seen{};
  g_seen.answer = 5;
  const Bytes data = GameIdPayload(5);
  testing::internal::CaptureStdout();
  int with = RaiseLoggedHostEvent(&Record, nullptr, CMD_GAME_DELETE_OK, data.data(),
                                  static_cast<int>(data.size()), 9);
  int without = RaiseLoggedHostEvent(nullptr, nullptr, 300, data.data(), 4, 10);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(with, 5);
  EXPECT_EQ(without, -1);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.data, data);
  EXPECT_NE(out.find("RECV CALLBACK :[CMD_GAME_DELETE_OK:293]  DATALEN:4 KEY:9 FUNC:"),
            std::string::npos);
  EXPECT_NE(out.find("RECV CALLBACK :[UNKNOW_CAllBACK_MSG:300]  DATALEN:4 KEY:10 FUNC:"),
            std::string::npos);
}

// The switch and the log base directory are process-wide, so both are set back at the end. With
// the switch off nothing is buffered; with it on, more than the bare event line is buffered.
TEST(HostEvents, SyncLogLineOnlyWithTheSwitch) {
  OsTempDir tmp;
  tee_log_set_base_dir_for_test(tmp.path().c_str());
  CModuleLog log("host_events_test.txt", true);
  const Bytes data = GameIdPayload(1);
  testing::internal::CaptureStdout();
  g_show_syncto_info = false;
  RaiseLoggedHostEvent(nullptr, &log, CMD_GAME_NEED_FIX, data.data(), 4, 1);
  const size_t before = log.Buffered();
  g_show_syncto_info = true;
  RaiseLoggedHostEvent(nullptr, &log, CMD_GAME_NEED_FIX, data.data(), 4, 1);
  g_show_syncto_info = false;
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(before, 0u);
  EXPECT_GT(log.Buffered(), HostEventLine(CMD_GAME_NEED_FIX, 4, 1, nullptr).size());
  log.Flush();
  tee_log_set_base_dir_for_test(nullptr);
}

}  // namespace
