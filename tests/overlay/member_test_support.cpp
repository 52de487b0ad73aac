/*
 * Helpers for member-manager tests: builders for ids, peer records and peer-list packets; a
 * ScriptedMembers manager whose sending, randomness, tracker and address hooks answer from
 * scripted fields; and a GameTask holding a download task for a fixed game. ScriptedMembers keeps
 * every packet it would send in `sent` and owns them until ClearSent or its destructor releases
 * them. Random pops queued values and gives 0 once the queue is empty.
 */
#include "member_test_support.h"

#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"

namespace overlay_test {

CGuid Id(uint16_t isp, uint16_t postcode, uint16_t city, uint32_t public_ip, uint32_t private_ip,
         uint16_t instance) {
  CGuid id;
  id.instance = instance;
  id.isp = isp;
  id.postcode = postcode;
  id.city = city;
  id.publicIp = public_ip;
  id.privateIp = private_ip;
  return id;
}

CPeerBase Record(const CGuid& id, uint16_t udp) {
  // The first and third ports are udp + 10 and the second and fourth are udp, so udp 20005 gives
  // 20015, 20005, 20015, 20005.
  return CPeerBase(id, static_cast<uint16_t>(udp + 10), udp, static_cast<uint16_t>(udp + 10), udp);
}

CPeerBase Member(uint32_t n, uint16_t instance) {
  // n offsets both addresses and the port, so n = 3 gives udp port 20003.
  return Record(Id(1, 100, 7, 0x0A000000u + n, 0xC0A80000u + n, instance),
                static_cast<uint16_t>(20000 + n));
}

CPacketBase* PeerList(uint16_t type, const std::vector<CPeerBase>& records) {
  auto* list = new CPeerListPacket(type, TEE_CODE_CLIENT, TEE_TASK_GAME, CGameId());
  for (const CPeerBase& record : records) list->AddPeer(record);
  return list;
}

ScriptedMembers::ScriptedMembers(MivoroDownLoadTask* task) : CMemberManager(task) {
  self = Record(Id(1, 100, 7, 0x0A0000F0u, 0xC0A800F0u), 7000);
}

ScriptedMembers::~ScriptedMembers() { ClearSent(); }

int ScriptedMembers::Deliver(CPacketBase* packet, const CInetAddr& source) {
  // Takes ownership: the packet is released after parsing, whatever ParsePacket returns.
  int rc = ParsePacket(packet->GetType(), packet, source);
  packet->Release();
  return rc;
}

std::vector<const SentPacket*> ScriptedMembers::SentOf(uint16_t type) const {
  std::vector<const SentPacket*> out;
  for (const SentPacket& s : sent) {
    if (s.type() == type) out.push_back(&s);
  }
  return out;
}

void ScriptedMembers::ClearSent() {
  for (SentPacket& s : sent) s.packet->Release();
  sent.clear();
}

uint32_t ScriptedMembers::Random() {
  if (randoms.empty()) return 0;
  uint32_t r = randoms.front();
  randoms.pop_front();
  return r;
}

bool ScriptedMembers::Self(CPeerBase* out) const {
  if (!has_self) return false;
  *out = self;
  return true;
}

bool ScriptedMembers::Send(CPacketBase* packet, const CInetAddr& to, int kind) {
  // Without a self record nothing is queued, and the packet is released here.
  if (!has_self) {
    packet->Release();
    return false;
  }
  sent.push_back(SentPacket{packet, to, kind});
  return true;
}

bool ScriptedMembers::IsTracker(const CInetAddr& address) const {
  // Only ip and port are compared.
  return address.GetIp() == tracker.GetIp() && address.GetPort() == tracker.GetPort();
}

int ScriptedMembers::AskTrackerForPeers() {
  ++tracker_asks;
  return 0;
}

bool ScriptedMembers::IsAddressUsable(const CInetAddr& address, int transport) const {
  // Only transport 0 is checked against `unusable`; any other transport is always usable.
  return transport != 0 || unusable.count(address) == 0;
}

void ScriptedMembers::OnMemberRtt(const CGuid& id, const CInetAddr& address, uint32_t rtt) {
  rtts.push_back(Rtt{id, address, rtt});
}

GameTask::GameTask()
    : task(&manager, "MVR://Game&4096&" + std::string(40, 'A') + "=77", "/nonexistent/game", false,
           "") {
  CGameId game;
  game.FromString(std::string(40, 'A').c_str());
  task.SetGameId(game);
  task.SetGameNumber(77);
}

}  // namespace overlay_test
