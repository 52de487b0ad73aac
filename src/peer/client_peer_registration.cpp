// Registration with the trackers, keep-alives and the heartbeat report.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "settings/config.h"
#include "net/bt_blk_cache.h"
#include "peer/client_peer.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"
#include "runtime/tee_console.h"
#include "runtime/tee_socket.h"
#include "runtime/tee_time.h"

namespace {

constexpr uint16_t kDefaultTrackerPort = 7000;
constexpr uint32_t kReRegisterMs = 1800000;  // 30 minutes
constexpr uint32_t kReportMs = 30000;
constexpr uint16_t kClientTypeServer = 5;
// A registration answer is taken only this long after the request it
// answers; the longest wait between two attempts is 30 s, so a real answer
// is never late by this much, and a stray or forged one finds no request.
constexpr uint32_t kRegAnswerWindowMs = 60000;
// The tracker states the keep-alive interval in seconds. Kept to a range a
// tracker really uses: 0 would send a keep-alive at every heartbeat, and a
// huge value would let the node fall out of the tracker's table (it drops a
// node silent for three intervals of its own).
constexpr uint32_t kMinKeepAliveMs = 1000;
constexpr uint32_t kMaxKeepAliveMs = 300000;
// Dropped registration answers are logged at most once in this time, so a
// flood of them cannot fill the log.
constexpr uint32_t kDroppedAnswerLogGapMs = 10000;
std::atomic<uint32_t> g_last_dropped_answer_log{0};
std::atomic<bool> g_dropped_answer_logged{false};

// Library-wide counters of the download engine, shown in the report.
struct EngineCounters {
  uint64_t upload_cache = 0;
  int32_t slots = 0;
  int32_t partners = 0;
  int32_t members = 0;
};

EngineCounters ReadEngineCounters() {
  EngineCounters c;
  c.upload_cache = CBtBlkCache::TotalBytes();
  return c;
}

}  // namespace

bool CClientPeer::RegistrationAllowed() const {
  return !(m_nFetureType == 1 && ClientType() != kClientTypeServer);
}

CRegPacket* CClientPeer::MakeRegPacket(uint32_t private_ip) {
  CPeerBase self = Self();
  uint8_t user[CGameId::kSize] = {};
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::memcpy(user, user_id_, sizeof user);
  }
  CGameId user_id;
  user_id.Set(user);
  return new CRegPacket(ClientType(), user_id, private_ip, self.GetPrivateTcpPort(),
                        self.GetPrivateUdpPort());
}

bool CClientPeer::RegistrationTracker(CInetAddr* tracker) {
  *tracker = NextTracker();
  if (tracker->GetIp() != 0 && tracker->GetPort() != 0) return true;
  MivoroDefaultServers servers = mivoro_default_servers();
  for (const std::string& host : servers.tracker) {
    CInetAddr resolved(host.c_str(), kDefaultTrackerPort);
    if (resolved.GetIp() == 0) {
      SYSLOG(LOG_ERR, "REG", "Register GetHost Name%s Eror", host.c_str());
      tee_console_printf("Register GetHost Name%s Eror\n", host.c_str());
      continue;
    }
    SYSLOG(LOG_INFO, "REG", "Reg Server HostIP:%s:%d\n", resolved.IpText().c_str(),
           kDefaultTrackerPort);
    CSysPeer::AddTracker(resolved);
    *tracker = resolved;
    return true;
  }
  return false;
}

int CClientPeer::Register() {
  if (!RegistrationAllowed()) {
    tee_console_printf("%s:%s--m_nFetureType:%d--------------------------\n", tee_time_text(),
                "CClientPeer::Register", m_nFetureType);
    return -1;
  }
  TryRegisterUseTcp();
  if (Registered()) return 0;
  if (!schedule_.TakeUdpAttempt(tee_get_tick())) return 0;
  TryRegister();
  SetRegState(kRegRequested);
  return StartCheck(1000);
}

int CClientPeer::TryRegister() {
  tee_console_printf("Register:%s--m_nFetureType:%d--------------------------\n", tee_time_text(),
              m_nFetureType);
  if (!RegistrationAllowed()) return -1;
  CInetAddr tracker;
  if (!RegistrationTracker(&tracker)) return -1;
  SendRegistration(tracker);
  return 0;
}

void CClientPeer::AddTracker(const CInetAddr& tracker) {
  CSysPeer::AddTracker(tracker);
  // Only a running node that still waits for its identity; before its task
  // runs (P2PInit adds the default trackers) the first Register asks.
  if (!TaskStarted() || !Transmitter() || Registered() || !RegistrationAllowed()) return;
  if (tracker.GetIp() == 0 || tracker.GetPort() == 0) return;
  tee_console_printf("Register:%s--m_nFetureType:%d--------------------------\n", tee_time_text(),
              m_nFetureType);
  SendRegistration(tracker);
  // From the host's thread: an answer the client-peer task takes meanwhile
  // stays taken.
  MarkRegistrationRequested();
  // As Register does: the check timer's heartbeat retries the registration
  // and, once registered, keeps alive (a Register that found registration
  // not yet allowed armed nothing).
  StartCheck(1000);
}

void CClientPeer::SendRegistration(const CInetAddr& tracker) {
  uint32_t private_ip = CTransmitter::GetLocalhostIpAddr();
  uint32_t lock_ip = 0;
  if (!LockAddress().empty() && CInetAddr::ParseDotted(LockAddress().c_str(), lock_ip)) {
    private_ip = lock_ip;
  }
  const CInetAddr to(tracker.GetIp(), tracker.GetPort(), false);
  NoteRegistrationSent(to);
  Send(MakeRegPacket(private_ip), to, kPortUdp);
}

int CClientPeer::TryRegisterUseTcp() {
  if (m_nFetureType == 1 || RegState() == kRegDone) return -1;
  if (!schedule_.TakeTcpAttempt(tee_get_tick())) return -1;
  MODLOG(sync_log_, "Try to regist after regist failed 180s");
  MivoroDefaultServers servers = mivoro_default_servers();
  CInetAddr tracker(servers.tracker[0].c_str(), kDefaultTrackerPort, true);
  if (tracker.GetIp() == 0) {
    MODLOG(sync_log_, "Get tracker host %s failed\n", servers.tracker[0].c_str());
    return -1;
  }
  NoteRegistrationSent(tracker);
  Send(MakeRegPacket(CTransmitter::GetLocalhostIpAddr()), tracker, kPortTcp);
  return 0;
}

CClientPeer::RegistrationRecord CClientPeer::LastRegistration() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reg_answer_;
}

void CClientPeer::NoteRegistrationSent(const CInetAddr& tracker) {
  if (tracker.IsTcp()) tcp_reg_ip_.store(tracker.GetIp());
  reg_sent_tick_.store(tee_get_tick());
  reg_pending_.store(true);
}

bool CClientPeer::AwaitsRegistrationAnswerFrom(const CInetAddr& source) const {
  if (!reg_pending_.load()) return false;
  if (tee_get_tick() - reg_sent_tick_.load() > kRegAnswerWindowMs) return false;
  if (IsTracker(source)) return true;
  // The TCP request goes to the first default tracker host, whose answer
  // comes back on that connection.
  return source.IsTcp() && source.GetIp() != 0 && source.GetIp() == tcp_reg_ip_.load() &&
         source.GetPort() == kDefaultTrackerPort;
}

int CClientPeer::ProcessRegAck(CRegAckPacket* ack, const CInetAddr& source) {
  if (!ack) return -1;
  // The answer sets this node's identity and keep-alive pace: it is taken
  // only from a tracker this node asked, while it waits for the answer.
  if (!AwaitsRegistrationAnswerFrom(source)) {
    const uint32_t now = tee_get_tick();
    if (!g_dropped_answer_logged.exchange(true) ||
        now - g_last_dropped_answer_log.load() >= kDroppedAnswerLogGapMs) {
      g_last_dropped_answer_log.store(now);
      SYSLOG(LOG_WARNING, "ClientPeer",
             "TEE_PEER_REG_ACK from %s:%u, not awaited from that address: dropped",
             source.IpText().c_str(), source.GetPort());
    }
    return -1;
  }
  reg_pending_.store(false);
  const CGuid& id = ack->GetId();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (RegState() > kRegRequested) {
      SYSLOG(LOG_WARNING, "ClientPeer", "ProcessRegAck Again Guid From :%s To :%s",
             m_id.ToString().c_str(), id.ToString().c_str());
    }
    m_id = id;
    m_nPublicUdpPort = ack->GetPublicUdpPort();
  }
  keep_alive_ms_.store(std::clamp(static_cast<uint32_t>(ack->GetMajorVersion()) * 1000u,
                                  kMinKeepAliveMs, kMaxKeepAliveMs));
  CPeerBase self = Self();
  {
    std::lock_guard<std::mutex> guard(lock_);
    RegistrationRecord& r = reg_answer_;
    ++r.answers;
    r.tracker = source;
    r.public_ip = id.publicIp;
    r.private_ip = id.privateIp;
    r.public_udp_port = self.GetPublicUdpPort();
    r.private_udp_port = self.GetPrivateUdpPort();
    r.keep_alive_ms = keep_alive_ms_.load();
    r.client_id = ack->GetClientId();
  }
  tee_console_printf("RegACK: From:%s:%u ", source.IpText().c_str(), source.GetPort());
  tee_console_printf("Pub IP%s ", CInetAddr::FormatIp(id.publicIp).c_str());
  tee_console_printf("- IP:%s ", CInetAddr::FormatIp(id.privateIp).c_str());
  tee_console_printf("Pub Udp:%u - Port:%u ", self.GetPublicUdpPort(), self.GetPrivateUdpPort());
  tee_console_printf("MajorVer:%d MinorVer:%d SvnVer:%d Client ID:%" PRIu64 "\n", ack->GetMajorVersion(),
              ack->GetMinorVersion(), ack->GetBuildVersion(), ack->GetClientId());
  SetRegState(kRegDone);
  // The tracker lists a node only once it was heard from again after it
  // registered: the first keep-alive goes to it now rather than at the next
  // heartbeat (up to a second later, and to the next tracker of the list),
  // while nodes joining the game would be told of nobody.
  if (!source.IsTcp()) {
    last_keep_alive_.store(tee_get_tick());
    Send(new CPeerKeepAlivePacket(ClientType(), Self()),
         CInetAddr(source.GetIp(), source.GetPort(), false), kPortUdp);
  }
  TellTasksRegistered();
  return 0;
}

int CClientPeer::KeepAlive() {
  if (RegState() != kRegDone) return -1;
  uint32_t now = tee_get_tick();
  if (now - last_keep_alive_.load() < keep_alive_ms_.load()) return -1;
  CInetAddr tracker = NextTracker();
  if (tracker.GetIp() == 0) return -1;
  auto* packet = new CPeerKeepAlivePacket(ClientType(), Self());
  last_keep_alive_.store(now);
  Send(packet, CInetAddr(tracker.GetIp(), tracker.GetPort(), false), kPortUdp);
  return 0;
}

int CClientPeer::HeartBeatBody() {
  uint32_t now = tee_get_tick();
  if (!heartbeat_started_.exchange(true)) {
    last_registration_.store(now);
    last_report_.store(now);
  }
  if (now - last_report_.load() > kReportMs) {
    last_report_.store(now);
    sync_log_.Flush();
    uint64_t working_set = 0, committed = 0;
    tee_process_memory(&working_set, &committed);
    EngineCounters c = ReadEngineCounters();
    SYSLOG(LOG_ERR, "MEMLEAK",
           "[P:%u-V:%u]Total UPLoad Cache Size:%u Total Slot:%d Total_Partner:%d Total_member%d\n",
           static_cast<uint32_t>(working_set), static_cast<uint32_t>(committed),
           static_cast<uint32_t>(c.upload_cache), c.slots, c.partners, c.members);
  }
  if (!RegistrationAllowed()) return 0;
  if (RegState() == kRegDone) {
    KeepAlive();
    uint32_t since = now - last_registration_.load();
    if (since > kReRegisterMs) {
      ColorPrintf(3, "Try second time Register!!! %ums\n", since);
      TryRegister();
      last_registration_.store(now);
    }
    return 0;
  }
  return Register();
}
