// CShareFileMng: what the dispatcher hands over at once on the transmitter's
// thread: seed and single-block requests, block errors from LAN-sync
// pullers and the notice that a shared game's seed was replaced.
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "content/seed_info.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "net/base_socket.h"
#include "base/ring_buffer.h"
#include "peer/client_peer.h"
#include "peer/host_events.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "runtime/tee_console.h"
#include "runtime/tee_file.h"
#include "share/repair_record.h"
#include "share/share_file_mng.h"

namespace {

constexpr const char* kTag = "SHARE_GAME";
constexpr size_t kNameCapacity = 260;
constexpr uint32_t kSeedHashSize = 20;
// The longest URL its parts allow (a 255-character name, a 20-digit
// length, 40 hash digits, a 10-digit game number, the prefix and the
// separators) is 335 bytes with its zero: 260 bytes would cut it.
constexpr size_t kReshareUrlCapacity = 512;

}  // namespace

int CShareFileMng::ProcessReqGameSeed(CBaseSocket* socket, CPacketBase* request,
                                      const CInetAddr& source) {
  auto* req = dynamic_cast<CSeedPacketReq*>(request);
  if (!req) {
    SYSLOG(LOG_ERR, kTag, "pSeedReq is null!");
    return -1;
  }
  const uint32_t number = req->GetGameNumber();
  auto* seed = new RingBuffer();
  int read = -1;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    MivoroDownLoadTask* task = FindShareTaskByGameNumber(number);
    GameBufferManager* buffer = task ? task->GetBufferManager() : nullptr;
    if (buffer) {
      read = buffer->ReadSeedFile(seed);
      if (read != 0) SYSLOG(LOG_ERR, kTag, "ReadGameSeed [%u]error!", number);
    }
  }
  if (read == 0 && peer_) {
    auto* answer = new CSeedPacket(0, number, req->GetGame(), seed, seed->Length());
    seed->Release();
    // Over TCP: on the connection the request came on.
    CInetAddr to = source;
    to.SetTcp(true);
    peer_->Send(answer, to, kPortTcp);
    return 0;
  }
  seed->Release();
  auto* refusal = new CSeedPacket(CSeedPacket::kNoSeed, number, req->GetGame(), nullptr, 0);
  if (!socket) {
    refusal->Release();
    return 0;
  }
  if (socket->Kind() == kSocketUdp) {
    // A bound datagram socket has no remote of its own.
    socket->SendPacketTo(refusal, 0, source);
    refusal->Release();
    return 0;
  }
  socket->SendPacket(refusal);
  return 0;
}

int CShareFileMng::ProcessReqBlock(CBaseSocket* socket, CPacketBase* request,
                                   const CInetAddr& source) {
  if (!request) return -1;
  const uint32_t number = request->GetParam0();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  MivoroDownLoadTask* task = FindShareTaskByGameNumber(number);
  if (!task) {
    SYSLOG(LOG_ERR, kTag, " No this Game:%u!\n", number);
    return -1;
  }
  GameBufferManager* buffer = task->GetBufferManager();
  if (!buffer) {
    SYSLOG(LOG_ERR, kTag, " Game:%u BufferManager Is Empty\n", number);
    return -1;
  }
  // The seed may have been unloaded while idle; the block number is
  // bounded against it before anything is read.
  buffer->GetSeed();
  const CRawDataPacket raw(request->GetType(), request->GetDestTask(), request->GetGameId(),
                           request->GetParam0(), request->GetParam1(), nullptr);
  return buffer->ServeRawBlock(socket, &raw, source);
}

int CShareFileMng::ProcessBlockError(CPacketBase* packet, const CInetAddr& /*source*/) {
  if (!packet || !peer_) return -1;
  return RecordRepair(packet->GetParam0(), packet->GetParam1());
}

int CShareFileMng::RecordRepair(uint32_t game_number, uint32_t key) {
  if (!peer_) return -1;
  WriteRepairRecord(game_number);
  if (peer_->HostCallback()) {
    const std::vector<uint8_t> data = GameIdPayload(game_number);
    peer_->MyCallBackFunction(CMD_GAME_NEED_FIX, data.data(), static_cast<int>(data.size()),
                              static_cast<int>(key));
  }
  return 0;
}

void CShareFileMng::NoteDamagedGame(uint32_t game_number) {
  std::lock_guard<std::mutex> guard(damaged_lock_);
  damaged_games_.push_back(game_number);
}

void CShareFileMng::RecordDamagedGames() {
  std::vector<uint32_t> games;
  {
    std::lock_guard<std::mutex> guard(damaged_lock_);
    games.swap(damaged_games_);
  }
  // No key: nothing the host started asked for this.
  for (uint32_t number : games) RecordRepair(number, 0);
}

int CShareFileMng::ProcessShareHashUpdate(CPacketBase* packet, const CInetAddr& source) {
  if (!packet || !peer_) return -1;
  const uint32_t number = packet->GetParam1();
  const int game = static_cast<int>(number);
  MODLOG(log_, "Recv Hash Update from %s:%d,game=%d\n", source.IpText().c_str(),
         source.GetPort(), game);
  std::string dir;
  std::string url;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    MivoroDownLoadTask* task = FindShareTaskByGameNumber(number);
    if (!task) {
      MODLOG(log_, "Hash Update error,no this game=%d\n", game);
      return -1;
    }
    dir = task->GetSaveDir();
    url = task->GetUrl();
  }
  const std::string seed_path = dir + "/" + kSeedFileName;
  char name[kNameCapacity] = {};
  int64_t length = 0;
  CGameId ignored;
  DownLoadTask::ParseUrl(url.c_str(), name, sizeof name, &length, &ignored, nullptr);

  char hash_text[CGameId::kTextSize + 1] = {};
  if (tee_is_file(seed_path.c_str()) == 1) {
    tee_file_t fd = tee_file_open(seed_path.c_str());
    if (fd == TEE_INVALID_FILE) {
      MODLOG(log_, "tee_file_open error[%s:%d],game=%d\n", seed_path.c_str(), tee_get_last_error(),
             game);
      return -1;
    }
    const uint64_t size = tee_file_get_fd_size(fd);
    if (size == TEE_FILE_FAIL64 || size < kSeedHashSize) {
      MODLOG(log_, "%s size %d is less than 20,game=%d\n", seed_path.c_str(),
             static_cast<int>(size == TEE_FILE_FAIL64 ? 0 : size), game);
      tee_close_file(fd);
      return -1;
    }
    uint8_t hash[kSeedHashSize];
    if (tee_read_file_offset(fd, size - kSeedHashSize, hash, kSeedHashSize) !=
        static_cast<int32_t>(kSeedHashSize)) {
      MODLOG(log_, "tee_read_file_offset %s err,game=%d\n", seed_path.c_str(), game);
      tee_close_file(fd);
      return -1;
    }
    CGameId(hash).ToText(hash_text);
    tee_console_printf("hash is %s\n", hash_text);
    tee_close_file(fd);
    // Anyone may send this notice, so the file decides: only a whole seed
    // of this game whose own hash is what it ends with replaces the share.
    auto* seed = new CSeedInfo();
    const bool valid =
        seed->ParseSeedFromFile(seed_path.c_str()) == 0 && seed->GetGameNumber() == number;
    seed->Release();
    if (!valid) {
      MODLOG(log_, "%s is not a valid seed,game=%d\n", seed_path.c_str(), game);
      return -1;
    }
  }

  char new_url[kReshareUrlCapacity];
  const int n = std::snprintf(new_url, sizeof new_url, "MVR://%s&%" PRIu64 "&%s=%d", name,
                              static_cast<uint64_t>(length < 0 ? 0 : length), hash_text, game);
  if (n < 0 || static_cast<size_t>(n) >= sizeof new_url) return -1;
  const int rc = AddShareFile(new_url, dir.c_str());
  if (rc == 0) {
    MODLOG(log_, "add share [%s] success!!\n", new_url);
  } else {
    MODLOG(log_, "add share [%s] failed!!nRet =%d\n", new_url, rc);
  }
  return 0;
}
