/*
 * Looks up printable names for host-event codes, builds the console line for an event, and passes
 * events with their byte payloads to the host's callback. Payloads are built in one of two ways.
 * The big-endian builders start from GameIdPayload's four bytes and append further fields with
 * PutBe. The host-order builders first size a vector to the exact total of their fields, then
 * PutHost and PutId copy each field in at a shared offset and advance it.
 */
#include "peer/host_events.h"

#include <cstring>

#include "settings/debug_switches.h"
#include "runtime/system_log.h"
#include "runtime/tee_format.h"
#include "runtime/tee_time.h"

namespace {

struct NamedEvent {
  int code;
  const char* name;
};

// HostEventName scans this table front to back, so if two codes held the same number, the earlier
// row's name would be printed.
constexpr NamedEvent kEvents[] = {
    {CMD_GET_GAME_SAVE_DIR, "CMD_GET_GAME_SAVE_DIR"},
    {CMD_GET_SEED_ERROR, "CMD_GET_SEED_ERROR"},
    {CMD_SYNC_GAME_FINISH, "CMD_SYNC_GAME_FINISH"},
    {CMD_GAME_BLOCK_ERROR, "CMD_GAME_BLOCK_ERROR"},
    {CMD_GAME_SYNC_STATE, "CMD_GAME_SYNC_STATE"},
    {CMD_GAME_SYNC_HASHING, "CMD_GAME_SYNC_HASHING"},
    {CMD_GAME_DEPLOY_PROC, "CMD_GAME_DEPLOY_PROC"},
    {CMD_GAME_DEPLOY_FINISH, "CMD_GAME_DEPLOY_FINISH"},
    {CMD_SYNC_TO_NORMAL_ERR, "CMD_SYNC_TO_NORMAL_ERR"},
    {CMD_SYNC_TO_DISK_AVALID_ERR, "CMD_SYNC_TO_DISK_AVALID_ERR"},
    {CMD_SYNC_TO_OK, "CMD_SYNC_TO_OK"},
    {CMD_GAME_DEPLOY_ERR, "CMD_GAME_DEPLOY_ERR"},
    {CMD_GAME_NEED_FIX, "CMD_GAME_NEED_FIX"},
    {CMD_GAME_DEPLOY_SPEED, "CMD_GAME_DEPLOY_SPEED"},
    {CMD_GAME_SYNC_SEND_OK, "CMD_GAME_SYNC_SEND_OK"},
    {CMD_GAME_SYNC_SEND_ERR, "CMD_GAME_SYNC_SEND_ERR"},
    {CMD_GAME_SYNC_TO_SPEED, "CMD_GAME_SYNC_TO_SPEED"},
    {CMD_GAME_SYNC_NET_CLOSE, "CMD_GAME_SYNC_NET_CLOSE"},
    {CMD_GAME_DEPLOY_DISK_ERR, "CMD_GAME_DEPLOY_DISK_ERR"},
    {CMD_GAME_DEPLOY_SEND_OK, "CMD_GAME_DEPLOY_SEND_OK"},
    {CMD_GAME_DEPLOY_SEND_ERR, "CMD_GAME_DEPLOY_SEND_ERR"},
    {CMD_GAME_DELETE_OK, "CMD_GAME_DELETE_OK"},
    {CMD_GAME_DELETE_ERR, "CMD_GAME_DELETE_ERR"},
};

// Appends `v` most significant byte first.
void PutBe(std::vector<uint8_t>* out, uint64_t v, size_t width) {
  // i runs from width-1 down to 0, so the highest requested byte goes first and bytes of v above
  // width are dropped; v=0x0102 with width 4 pushes 00 00 01 02.
  for (size_t i = width; i-- > 0;) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes `v` at `*at` as this machine lays it out in memory and moves past
// it. The payloads are sized first: GCC 12 at -O3 misreads appends to a
// growing vector as overflows.
template <typename T>
void PutHost(std::vector<uint8_t>* out, size_t* at, T v) {
  // Nothing checks bounds here: the caller must size the vector so that *at plus sizeof v stays
  // within it.
  std::memcpy(out->data() + *at, &v, sizeof v);
  *at += sizeof v;
}

void PutId(std::vector<uint8_t>* out, size_t* at, const CGameId& id) {
  std::memcpy(out->data() + *at, id.Data(), CGameId::kSize);
  *at += CGameId::kSize;
}

}  // namespace

const char* HostEventName(int command) {
  for (const NamedEvent& e : kEvents) {
    if (e.code == command) return e.name;
  }
  return "UNKNOW_CAllBACK_MSG";
}

std::string HostEventLine(int command, int length, int key, const void* callback) {
  // The code is printed both as a name and as an unsigned value, so a negative code such as -1
  // shows as 4294967295 where unsigned is 32 bits.
  return tee_format("RECV CALLBACK :[%s:%u]  DATALEN:%d KEY:%d FUNC:%p\n", HostEventName(command),
                    static_cast<unsigned>(command), length, key, callback);
}

int RaiseHostEvent(MivoroHostCallback callback, int command, const std::vector<uint8_t>& payload,
                   int key) {
  if (!callback) return -1;
  // An empty payload reaches the host as a null pointer with length 0, not as data() of an empty
  // vector.
  return callback(command, payload.empty() ? nullptr : payload.data(),
                  static_cast<int>(payload.size()), key);
}

int RaiseLoggedHostEvent(MivoroHostCallback callback, CModuleLog* log, int command,
                         const unsigned char* data, int length, int key) {
  const void* function = reinterpret_cast<const void*>(callback);
  const std::string line = HostEventLine(command, length, key, function);
  // The line is printed before the callback check, so an event with no callback still shows on the
  // console.
  ColorPrintf(2, "%s", line.c_str());
  if (log && g_show_syncto_info.load(std::memory_order_relaxed)) {
    log->Write("%s-[%s:(line:%d)]%s", tee_time_text(), "CClientPeer::MyCallBackFunction",
               __LINE__, line.c_str());
  }
  return callback ? callback(command, data, length, key) : -1;
}

std::vector<uint8_t> GameIdPayload(uint32_t game) {
  std::vector<uint8_t> out;
  PutBe(&out, game, 4);
  return out;
}

std::vector<uint8_t> GameIdCodePayload(uint32_t game, uint16_t value) {
  std::vector<uint8_t> out = GameIdPayload(game);
  PutBe(&out, value, 2);
  return out;
}

std::vector<uint8_t> SyncToSpeedPayload(uint32_t game, uint64_t total, uint64_t received) {
  std::vector<uint8_t> out = GameIdPayload(game);
  // Field order is id, total, received (4 + 8 + 8 = 20 bytes), the reverse of SyncStatePayload's
  // received-then-total.
  PutBe(&out, total, 8);
  PutBe(&out, received, 8);
  return out;
}

std::vector<uint8_t> DeploySpeedPayload(uint32_t game, uint64_t first, uint64_t second,
                                        uint32_t third) {
  std::vector<uint8_t> out = GameIdPayload(game);
  PutBe(&out, first, 8);
  PutBe(&out, second, 8);
  PutBe(&out, third, 4);
  return out;
}

std::vector<uint8_t> ReasonPayload(uint32_t reason) { return GameIdPayload(reason); }

std::vector<uint8_t> SyncHashingPayload(uint32_t game, const CGameId& id, uint32_t hashed,
                                        uint32_t total) {
  // The vector is sized once to the sum of all four fields, so every write falls inside it and at
  // ends equal to out.size().
  std::vector<uint8_t> out(sizeof game + CGameId::kSize + sizeof hashed + sizeof total);
  size_t at = 0;
  PutHost(&out, &at, game);
  PutId(&out, &at, id);
  PutHost(&out, &at, hashed);
  PutHost(&out, &at, total);
  return out;
}

std::vector<uint8_t> SyncStatePayload(uint32_t game, const CGameId& id, uint64_t received,
                                      uint64_t total) {
  std::vector<uint8_t> out(sizeof game + CGameId::kSize + sizeof received + sizeof total);
  size_t at = 0;
  PutHost(&out, &at, game);
  PutId(&out, &at, id);
  PutHost(&out, &at, received);
  PutHost(&out, &at, total);
  return out;
}

std::vector<uint8_t> BlockErrorPayload(uint32_t game) {
  // The four bytes follow this machine's byte order: on a little-endian host, 7 gives 07 00 00 00,
  // where GameIdPayload gives 00 00 00 07.
  std::vector<uint8_t> out(sizeof game);
  size_t at = 0;
  PutHost(&out, &at, game);
  return out;
}

std::vector<uint8_t> SyncFinishPayload(const std::string& name, uint64_t size,
                                       const std::string& id_text, uint32_t game,
                                       const std::string& operation) {
  const std::string text =
      tee_format("MVR://%s&%llu&%s=%d,%s", name.c_str(), static_cast<unsigned long long>(size),
                 id_text.c_str(), static_cast<int>(game), operation.c_str());
  // Only the characters are copied, so the host must rely on the length, not on a terminating
  // zero.
  return std::vector<uint8_t>(text.begin(), text.end());
}
