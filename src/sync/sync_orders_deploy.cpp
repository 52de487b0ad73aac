// The target's side of a deploy order: the host names the directory, the
// disk is checked and an ordinary download task takes over, reporting its
// progress and its end to the orderer itself.
#include <cstdio>
#include <cstring>

#include "download/download_manager.h"
#include "download/download_task.h"
#include "download/mivoro_download_task.h"
#include "peer/client_peer.h"
#include "peer/host_events.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "runtime/tee_console.h"
#include "share/share_file_mng.h"
#include "sync/sync_orders.h"

namespace {

constexpr uint64_t kBytesPerMiB = 1048576;

}  // namespace

int CSyncOrders::ProcessDeployGame(CDeployReqPacket* order, const CInetAddr& source,
                                   bool over_tcp) {
  const CInetAddr reply(source.GetIp(), order->GetReplyPort(), false);
  if (!over_tcp) {
    LogRefusedSender("deploy", source, over_tcp);
    return 0;
  }
  if (!trusted_.Trusts(source.GetIp())) {
    LogRefusedSender("deploy", source, over_tcp);
    AnswerDeploy(MESSAGE_DEPLOY_ERR, order, reply);
    return 0;
  }
  // The text up to a zero byte is the URL; a longer one is refused.
  const std::string url(order->GetData().c_str());
  DownLoadManager* manager = peer_->GetDownLoadManager();
  int64_t length = 0;
  CGameId version;
  uint32_t number = 0;
  if (stopping_.load() || url.size() > kMaxDeployUrl || !manager ||
      DownLoadTask::ParseUrl(url.c_str(), nullptr, 0, &length, &version, &number) != 0) {
    tee_console_printf("%s:%d----deploy url [%s] refused\n", __func__, __LINE__, url.c_str());
    AnswerDeploy(MESSAGE_DEPLOY_ERR, order, reply);
    return 0;
  }

  // The host writes the directory over the buffer, which starts with the game
  // number; the last byte stays zero whatever it writes.
  unsigned char buffer[kSaveDirBufferSize] = {};
  const uint32_t game = order->GetParam0();
  buffer[0] = static_cast<unsigned char>(game >> 24);
  buffer[1] = static_cast<unsigned char>(game >> 16);
  buffer[2] = static_cast<unsigned char>(game >> 8);
  buffer[3] = static_cast<unsigned char>(game);
  const int answer = peer_->MyCallBackFunction(CMD_GET_GAME_SAVE_DIR, buffer, sizeof buffer,
                                               static_cast<int>(order->GetParam1()));
  buffer[sizeof buffer - 1] = 0;
  const std::string dir(reinterpret_cast<const char*>(buffer));
  if (answer == kHostEventCancel || dir.empty()) {
    tee_console_printf("%s:%d----CMD_GET_GAME_SAVE_DIR [%s]err\n", __func__, __LINE__, url.c_str());
    AnswerDeploy(MESSAGE_DEPLOY_ERR, order, reply);
    return 0;
  }

  const uint64_t size_mib =
      (static_cast<uint64_t>(length < 0 ? 0 : length) + kBytesPerMiB - 1) / kBytesPerMiB;
  const uint64_t free_mib = FreeMiB(dir);
  if (free_mib >= size_mib + kDeployMarginMiB) {
    StartDeployTask(url, dir, order, reply);
  } else {
    tee_console_printf("%s:%d---check_path_disk_size err[%s:%llu]--to:%s:%d\n", __func__, __LINE__,
                dir.c_str(), static_cast<unsigned long long>(free_mib), reply.IpText().c_str(),
                reply.GetPort());
    AnswerDeploy(MESSAGE_DEPLOY_DISK_ERR, order, reply);
  }
  return 0;
}

void CSyncOrders::StartDeployTask(const std::string& url, const std::string& dir,
                                  CDeployReqPacket* order, const CInetAddr& reply) {
  DownLoadManager* manager = peer_->GetDownLoadManager();
  const int key = static_cast<int>(order->GetParam1());
  if (std::shared_ptr<DownLoadTask> existing = manager->FindTaskByUrl(url)) {
    // A second order for a game under way: its orderer hears the progress
    // and the finish too.
    static_cast<MivoroDownLoadTask*>(existing.get())->SetDeploy(reply, key);
    AnswerDeploy(MESSAGE_DEPLOY_PROCCING, order, reply);
    return;
  }
  // A version being downloaded is not shared meanwhile.
  if (CShareFileMng* share = peer_->GetShareFileMng()) share->RemoveShareByUrl(url.c_str(), dir.c_str());
  DownLoadTask* created = manager->CreateTask(url.c_str(), dir.c_str());
  if (!created) {
    tee_console_printf("%s:%d---StartDeployTask err\n", __func__, __LINE__);
    AnswerDeploy(MESSAGE_DEPLOY_ERR, order, reply);
    return;
  }
  // Through a reference: the host may delete the new task at any moment.
  if (std::shared_ptr<DownLoadTask> task = manager->FindTask(created)) {
    static_cast<MivoroDownLoadTask*>(task.get())->SetDeploy(reply, key);
  }
  if (manager->StartTask(created) != 0) {
    tee_console_printf("%s:%d---StartDeployTask err\n", __func__, __LINE__);
    AnswerDeploy(MESSAGE_DEPLOY_ERR, order, reply);
    return;
  }
  AnswerDeploy(MESSAGE_DEPLOY_PROCCING, order, reply);
}
