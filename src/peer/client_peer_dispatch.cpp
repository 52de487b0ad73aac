// Routing of received packets: decode, then either handle at once on the
// transmitter's loop or post to the task that owns the packet's game.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "download/download_task.h"
#include "net/base_socket.h"
#include "peer/client_peer.h"
#include "peer/net_packet_message.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_base.h"
#include "protocol/packet_catalogue.h"
#include "protocol/packet_factory.h"
#include "protocol/tracker_packets.h"
#include "runtime/tee_console.h"
#include "runtime/tee_task.h"
#include "runtime/tee_time.h"
#include "runtime/tee_timer.h"
#include "share/share_file_mng.h"
#include "sync/sync_orders.h"

namespace {

const char* KindName(int kind) { return kind == 1 ? "UDP" : "TCP"; }

// A stream request thrown away unread also lets go of its connection.
void DropStreamRequestMessage(tee_msg* msg) {
  NetPacketMessage m = ReadNetPacketMessage(msg);
  DropNetPacketMessage(msg);
  if (m.socket) m.socket->Release();
}

}  // namespace

CPacketBase* CClientPeer::RestoreNetPacket(uint16_t type, const uint8_t* data, uint32_t length) {
  if (!HasPacketClass(type)) return nullptr;
  CPacketBase* packet = DecodePacket(type, data, length);
  if (!packet) {
    SYSLOG(LOG_ERR, "ClientPeer", "RestoreNetPacket Parse fail! PackType:%x:%s", type,
           PacketTypeName(type));
  }
  return packet;
}

uint32_t CClientPeer::FindTask(uint32_t dest_task, const CGameId& game) {
  // Game packets go to the game's download task, else to the share task
  // when the game is shared, else to the client-peer task. A finished
  // download takes no more: its game is served by the share task once
  // shared, and refused (0) until then.
  if (dest_task != TEE_TASK_GAME) return kClientPeerTaskId;
  bool finished = false;
  if (download_manager_) {
    // The reference keeps the task alive while it is read here, even when
    // the host deletes it meanwhile.
    if (std::shared_ptr<DownLoadTask> task = download_manager_->FindTaskByHash(game)) {
      if (task->GetState() != TASK_STATUS_DOWNLOAD_ED) {
        int id = task->GetTaskId();
        return id == -1 ? 0 : static_cast<uint32_t>(id);
      }
      finished = true;
    }
  }
  if (share_mng_ && share_mng_->IsShared(game)) {
    int id = share_mng_->TaskId();
    return id == -1 ? 0 : static_cast<uint32_t>(id);
  }
  return finished ? 0 : kClientPeerTaskId;
}

int CClientPeer::DispatchPacket(CBaseSocket* socket, const uint8_t* data, uint32_t length,
                                const CInetAddr& source, const CInetAddr& local, int kind) {
  uint16_t type = CPacketBase::PeekType(data, length);
  uint32_t dest = CPacketBase::PeekDestTask(data, length);
  if (length < TEE_PACKET_HEADER_LEN) return -1;

  CPacketBase* packet = RestoreNetPacket(type, data, length);
  if (type == MESSAGE_BLOCK_REQUEST_ALL &&
      (!packet || !share_mng_ || !share_mng_->IsShared(packet->GetGameId()))) {
    // Only a game this node shares may be streamed.
    if (packet) packet->Release();
    tee_console_printf("CClientPeer Recv UnProcessed Message:[MESSAGE_BLOCK_REQUEST_ALL]0x%x:%s From[%s]:%s:%u \n",
                type, PacketTypeName(type), KindName(kind), source.IpText().c_str(),
                source.GetPort());
    MODLOG(sync_log_,
           "CClientPeer Recv UnProcessed Message:[MESSAGE_BLOCK_REQUEST_ALL]0x%x:%s From[%s]:%s:%u \n",
           type, PacketTypeName(type), KindName(kind), source.IpText().c_str(), source.GetPort());
    return -1;
  }

  // A stream request always goes to the share task, whatever its address.
  uint32_t task = type == MESSAGE_BLOCK_REQUEST_ALL
                      ? static_cast<uint32_t>(share_mng_->TaskId())
                      : FindTask(dest, packet ? packet->GetGameId() : CGameId());
  if (!tee_task_exists(task)) {
    tee_console_printf("CSysPeer::DispatchPacket: MSGTYP:%x[%s] no this Task:0x%x %s\n", type,
                PacketTypeName(type), task,
                packet ? packet->GetGameId().ToString().c_str() : "");
    if (packet) packet->Release();
    return -1;
  }
  if (!packet) {
    if (type != TEE_PEER_PING) {
      tee_console_printf("Proce Network Message:%x(%s) from %s:%u RestoreNetPacket()Error\n", type,
                  PacketTypeName(type), source.IpText().c_str(), source.GetPort());
    }
    return -1;
  }

  if (type == TEE_NAT_TRANS_CMD) {
    // Only a tracker of this node may make it send probes to other
    // addresses; anyone else could use it to aim traffic at a third party.
    if (!IsTracker(source)) {
      SYSLOG(LOG_WARNING, "NAT", "TEE_NAT_TRANS_CMD from %s:%u, not a tracker: dropped",
             source.IpText().c_str(), source.GetPort());
      packet->Release();
      return 0;
    }
    return ProcessNatTransCmdPacket(static_cast<CNatTransCmdPkt*>(packet));
  }
  switch (type) {
    case MESSAGE_SEED_REQ:
    case STORAGE_REQUEST_SEED: {
      int rc = share_mng_ ? share_mng_->ProcessReqGameSeed(socket, packet, source) : -1;
      packet->Release();
      return rc;
    }
    case MESSAGE_BLOCK_REQUEST: {
      int rc = share_mng_ ? share_mng_->ProcessReqBlock(socket, packet, source) : -1;
      packet->Release();
      return rc;
    }
    case MESSAGE_BLOCK_ERROR: {
      int rc = share_mng_ ? share_mng_->ProcessBlockError(packet, source) : -1;
      packet->Release();
      return rc;
    }
    case MESSAGE_SHARE_HASH_UPDATE: {
      int rc = share_mng_ ? share_mng_->ProcessShareHashUpdate(packet, source) : -1;
      packet->Release();
      return rc;
    }
    default:
      break;
  }
  // LAN orders and their results are handled at once: an order is queued
  // or refused here, a result becomes a host event.
  if (CSyncOrders::Handles(type)) {
    if (!sync_orders_) {
      packet->Release();
      return 0;
    }
    return sync_orders_->HandlePacket(type, packet, source, kind);
  }

  tee_msg* msg = tee_msg_alloc(sizeof(NetPacketMessage));
  if (!msg) {
    packet->Release();
    return -1;
  }
  msg->type = TEE_NET_SOCKET_MSG;
  msg->kind = static_cast<uint32_t>(kind);
  NetPacketMessage body{type, packet, socket, source.GetIp(), source.GetPort(), local.GetIp(),
                        local.GetPort(), nullptr};
  std::memcpy(tee_msg_data(msg), &body, sizeof body);
  // The share task takes over a stream request's connection with a
  // reference of its own, added before the request can reach it (it may
  // release that reference before this thread runs on).
  const bool hand_over = type == MESSAGE_BLOCK_REQUEST_ALL && socket != nullptr;
  if (hand_over) socket->AddRef();
  msg->on_drop = hand_over ? &DropStreamRequestMessage : &DropNetPacketMessage;
  int rc = tee_task_send_msg(msg, task);
  if (rc != 0) {
    if (hand_over) socket->Release();
    packet->Release();
    tee_msg_free(msg);
    tee_console_printf("[RECV:%s:%s:%d][%s]:%x :task:%x error(%d)\n", KindName(kind),
                source.IpText().c_str(), source.GetPort(), PacketTypeName(type), type, task, rc);
    return -1;
  }
  // The loop gives a handed-over connection up (-1); the share task's
  // reference keeps it open for the block transfer.
  if (type == MESSAGE_BLOCK_REQUEST_ALL) return -1;
  return 0;
}

void CClientPeer::HandleTaskMessage(tee_msg* msg) {
  switch (msg->type) {
    case TEE_EVENT_TASK_INIT:
      tee_console_printf("TaskBody ->TEE_EVENT_TASK_INIT\n");
      Register();
      break;
    case TEE_NET_SOCKET_MSG:
      ProcessPacket(msg);
      break;
    case TEE_NET_EVENT_MSG:
      tee_console_printf("TEE_NET_SOCKET_MSG:%d From:%s:%d\n ", msg->code,
                  CInetAddr(msg->kind, static_cast<uint16_t>(msg->extra)).IpText().c_str(),
                  msg->extra);
      break;
    case TEE_EVENT_TIMER:
      if (msg->length >= sizeof(tee_timer)) {
        auto* copy = reinterpret_cast<tee_timer*>(tee_msg_data(msg));
        if (copy->callback) copy->callback(copy, copy->param);
      }
      break;
    case TEE_EVENT_TASK_EXIT:
      break;
    default:
      tee_console_printf("Unknown msg event:%u\n", msg->type);
      break;
  }
  tee_msg_free(msg);
}

void CClientPeer::ProcessPacket(const tee_msg* msg) {
  NetPacketMessage m = ReadNetPacketMessage(msg);
  if (!m.packet) return;
  CInetAddr source(m.source_ip, m.source_port, msg->kind == 0);
  switch (m.type) {
    case TEE_PEER_REG_ACK:
      ProcessRegAck(static_cast<CRegAckPacket*>(m.packet), source);
      break;
    case TEE_PEER_PING:
      AnswerPing(static_cast<CPeerPingPongPacket*>(m.packet), source);
      break;
    case TEE_PEER_OPEN_CONSOL:
      if (MayToggleConsole(source)) {
        if (ConsoleSwitch toggle = console_switch_.load()) toggle();
      } else {
        // Logged at the default level: someone tried to reach the console.
        SYSLOG(LOG_ERR, "ClientPeer",
               "TEE_PEER_OPEN_CONSOL from %s:%u, not this machine nor a tracker: dropped",
               source.IpText().c_str(), source.GetPort());
        tee_console_printf("TEE_PEER_OPEN_CONSOL from %s:%u, not this machine nor a tracker: dropped\n",
                    source.IpText().c_str(), source.GetPort());
      }
      break;
    case TEE_PEER_PONG: {
      // Nothing here waits for it; the host can see that it came.
      std::lock_guard<std::mutex> guard(pong_lock_);
      ++pongs_.count;
      pongs_.last = source;
    }
      [[fallthrough]];
    default:
      tee_console_printf("CClientPeer Recv UnProcessed Message:0x%x:%s From[%s]:%s:%u \n", m.type,
                  PacketTypeName(m.type), KindName(static_cast<int>(msg->kind)),
                  source.IpText().c_str(), source.GetPort());
      break;
  }
  m.packet->Release();
}

namespace {
// Refused NAT probes are logged at most once in this time, so a flood of
// them cannot fill the log.
constexpr uint32_t kProbeRefusalLogGapMs = 10000;
std::atomic<uint32_t> g_last_probe_refusal_log{0};
std::atomic<bool> g_probe_refusal_logged{false};
}  // namespace

void CClientPeer::AnswerPing(CPeerPingPongPacket* ping, const CInetAddr& source) {
  if (ping->GetSeq() != kPingProbeValue) return;
  // The pong is no larger than the ping, so anyone may have it (the shell's
  // ping relies on it).
  auto* pong = new CPeerPingPongPacket(TEE_PEER_PONG, TEE_TASK_GAME, ping->GetGameId(),
                                       ping->GetSeq(), 0, 0, Self());
  CInetAddr to(source.GetIp(), source.GetPort(), false);
  Send(pong, to, kPortUdp);
  // The tasks take the probe as the named member's answer and move its port
  // to the source's: only the node itself, from one of its own addresses,
  // may do that; anyone else could redirect a member to a port of theirs.
  const CPeerBase& sender = ping->GetPeer();
  if (source.GetIp() == 0 ||
      (source.GetIp() != sender.GetPublicIp() && source.GetIp() != sender.GetPrivateIp())) {
    const uint32_t now = tee_get_tick();
    if (!g_probe_refusal_logged.exchange(true) ||
        now - g_last_probe_refusal_log.load() >= kProbeRefusalLogGapMs) {
      g_last_probe_refusal_log.store(now);
      SYSLOG(LOG_WARNING, "ClientPeer",
             "NAT probe from %s:%u naming %s: not its address, not passed on",
             source.IpText().c_str(), source.GetPort(), sender.GetId().ToString().c_str());
    }
    return;
  }
  TellTasksOfLanPing(sender, source.GetPort());
}

void CClientPeer::TellTasksRegistered() {
  if (!download_manager_) return;
  for (uint32_t task : download_manager_->RunningTaskIds()) {
    tee_msg* msg = tee_msg_alloc(0);
    if (!msg) return;
    msg->type = TEE_NET_EVENT_MSG;
    msg->code = kNetRegisteredCode;
    msg->kind = 0;
    if (tee_task_send_msg(msg, task) != 0) tee_msg_free(msg);
  }
}

void CClientPeer::TellTasksOfLanPing(const CPeerBase& sender, uint16_t port) {
  if (!download_manager_) return;
  NetLanPingMessage body{};
  body.port = port;
  std::string id = sender.GetId().ToString();
  std::memcpy(body.id_text, id.c_str(), std::min(id.size(), sizeof body.id_text - 1));
  for (uint32_t task : download_manager_->RunningTaskIds()) {
    tee_msg* msg = tee_msg_alloc(sizeof body);
    if (!msg) return;
    msg->type = TEE_NET_EVENT_MSG;
    msg->code = kNetLanPingCode;
    msg->kind = 0;
    std::memcpy(tee_msg_data(msg), &body, sizeof body);
    if (tee_task_send_msg(msg, task) != 0) tee_msg_free(msg);
  }
}

CClientPeer::PongRecord CClientPeer::Pongs() const {
  std::lock_guard<std::mutex> guard(pong_lock_);
  return pongs_;
}
