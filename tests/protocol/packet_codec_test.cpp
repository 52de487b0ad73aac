// Every packet class against a hand-written byte vector: the encoding must
// match byte for byte, the vector must decode back to the same class and
// fields, and every truncation of it must be refused without a crash.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/buffer_base.h"
#include "base/ring_buffer.h"
#include "protocol/data_packets.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_factory.h"
#include "protocol/protocol_test_support.h"
#include "protocol/storage_packets.h"
#include "protocol/sync_packets.h"
#include "protocol/tracker_packets.h"

namespace {

// Pieces of the vectors, written out by hand.
#define GAME "000102030405060708090A0B0C0D0E0F10111213"
// Only the first 16 bytes of a game id fit in the header's game field; the last four travel
// through param3.
#define GAME16 "000102030405060708090A0B0C0D0E0F"
#define GAME_P3 "13121110" /* game id bytes 16..19 travelling as param3 */
// Fills the header's game field in packets that carry no game in the header.
#define ZERO16 "00000000000000000000000000000000"
#define OTHER "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
// A 16-byte id: one 8-byte part followed by two 4-byte parts.
#define GUID "0001000200030004 0A000001 C0A80102"
// A 24-byte peer record: the GUID followed by four 16-bit ports.
#define PEER GUID " 1111 2222 3333 4444"
#define PEER2 "0003000500060007 0A000002 C0A80103 0001 0002 0003 0004"
// Every vector shares the header layout: four 4-byte params, magic and version, the 4-byte length,
// a 2-byte field (0x1132, 0x0001, 0x0000, a packet count or a code), the 2-byte type, the 4-byte
// dest task and 16 game bytes, 48 in all. The spaces and bars only group fields for reading.
#define BUILT "1234 0001"

// One packet class under test: a factory for a freshly built packet, its expected wire bytes,
// whether the client table decodes its type, and field checks run on the decoded copy.
struct PacketCase {
  const char* name;
  std::function<CPacketBase*()> build;
  std::string hex;
  bool clientDecodes;  // in the client node's decoding table
  // Runs only on the decoded packet, so it proves the fields survive the round trip.
  std::function<void(CPacketBase&)> check;
};

// Returns a new ring buffer holding the text; the caller must release it.
RingBuffer* TextBuffer(const std::string& text) {
  auto* buffer = new RingBuffer();
  buffer->Add(text.data(), text.size());
  return buffer;
}

// Builds a packet around a buffer and drops the caller's own reference.
template <typename Fn>
CPacketBase* WithBuffers(const std::string& a, const std::string& b, Fn fn) {
  RingBuffer* first = TextBuffer(a);
  RingBuffer* second = TextBuffer(b);
  CPacketBase* packet = fn(first, second);
  // Both buffers are released only after `fn` returns, so they stay alive while the packet
  // constructor reads them.
  first->Release();
  second->Release();
  return packet;
}

// Throws on a wrong class rather than handing back a null reference, so a mismatched decode fails
// the test instead of crashing it.
template <typename T>
T& As(CPacketBase& p) {
  auto* t = dynamic_cast<T*>(&p);
  if (t == nullptr) throw std::runtime_error("wrong class");
  return *t;
}

// Builds new packets on each call; the lambdas capture the sample ids by value, so they stay valid
// after this function returns.
std::vector<PacketCase> Cases() {
  const CGameId game = SampleGame();
  const CGameId other = OtherGame();
  const CPeerBase peer = SamplePeer();
  const CGuid guid = SampleGuid();
  std::vector<PacketCase> cases;

  // The header's 2-byte field shows the constructor's 0xFF9B, and the length is 0x30, the header
  // alone.
  cases.push_back({"bare sync result",
                   [=] {
                     auto* p = new CPacketBase(48, 0xFF9B, MESSAGE_SYNC_TO_OK, 0x201, &game);
                     p->SetParam0(5);
                     p->SetParam1(7);
                     return p;
                   },
                   "00000005 00000007 00000000 " GAME_P3 "|" BUILT "|00000030|FF9B 1373|00000201|" GAME16,
                   true,
                   [=](CPacketBase& p) {
                     EXPECT_EQ(p.GetParam1(), 7u);
                     EXPECT_EQ(p.GetGameId(), game);
                   }});

  // The user name fills only the game-id field; its bytes 16..19 are zero, so param3 is zero too.
  // The body is IP, TCP port 7010 (1B62) and UDP port 7000 (1B58), 8 bytes, for a length of 0x38 =
  // 56.
  cases.push_back({"registration",
                   [] {
                     uint8_t user[20] = {'u', 's', 'e', 'r'};
                     return new CRegPacket(1, CGameId(user), 0xC0A80102, 7010, 7000);
                   },
                   "00000000 00000000 00000000 00000000|" BUILT "|00000038|0001 1101|00000200|"
                   "75736572 000000000000000000000000|C0A80102 1B62 1B58",
                   false,
                   [](CPacketBase& p) {
                     auto& r = As<CRegPacket>(p);
                     EXPECT_EQ(r.GetPrivateIp(), 0xC0A80102u);
                     EXPECT_EQ(r.GetPrivateTcpPort(), 7010);
                     EXPECT_EQ(r.GetPrivateUdpPort(), 7000);
                   }});

  // The 64-bit client id (2 << 32) + 5 splits across the header, with the low word 5 in param0 and
  // the high word 2 in param1. The body is 28 bytes (GUID, ports, major version 30 = 0x1E, 2,
  // build 0x0457 and a zero pad), giving 0x4C = 76.
  cases.push_back({"registration answer",
                   [=] {
                     return new CRegAckPacket(0x201, (uint64_t{2} << 32) + 5, guid, 0x2222, 30,
                                              2, 0x0457);
                   },
                   "00000005 00000002 00000000 00000000|" BUILT "|0000004C|1132 1102|00000201|" ZERO16
                   "|" GUID " 0000 2222 001E 0002 0457 0000",
                   true,
                   [=](CPacketBase& p) {
                     auto& r = As<CRegAckPacket>(p);
                     EXPECT_EQ(r.GetClientId(), (uint64_t{2} << 32) + 5);
                     EXPECT_TRUE(r.GetId() == guid);
                     EXPECT_EQ(r.GetId().instance, 1);
                     EXPECT_EQ(r.GetPublicUdpPort(), 0x2222);
                     EXPECT_EQ(r.GetMajorVersion(), 30);
                     EXPECT_EQ(r.GetBuildVersion(), 0x0457);
                   }});

  // The body is a peer record plus four zero bytes, 48 + 24 + 4 = 76 = 0x4C.
  cases.push_back({"keep-alive",
                   [=] { return new CPeerKeepAlivePacket(1, peer); },
                   "0000006D 00000000 00000000 00000000|" BUILT "|0000004C|0001 1205|00000203|" ZERO16
                   "|" PEER " 00000000",
                   false,
                   [=](CPacketBase& p) {
                     EXPECT_TRUE(As<CPeerKeepAlivePacket>(p).GetPeer().SameRecord(peer));
                   }});

  // The game rides in the body after the peer, not in the header, so the header game field stays
  // zero and GetGameId reads as all zero.
  cases.push_back({"join left",
                   [=] { return new CPeerJoinGamePacket(TEE_PEER_JOIN_LEFT_REQ, 0x1132, peer, game); },
                   "00000000 00000000 00000000 00000000|" BUILT "|00000060|1132 1203|00000203|" ZERO16
                   "|" PEER " 00000000 " GAME,
                   false,
                   [=](CPacketBase& p) {
                     auto& j = As<CPeerJoinGamePacket>(p);
                     EXPECT_EQ(j.GetGame(), game);
                     EXPECT_TRUE(j.GetGameId().IsZero());
                     EXPECT_EQ(j.GetPeer().GetPrivateUdpPort(), 0x4444);
                   }});

  // A 2-byte count precedes the peer records in the order added: 48 + 2 + 2 × 24 = 98 = 0x62.
  cases.push_back({"member answer",
                   [=] {
                     auto* p = new CPeerListPacket(TEE_PEER_MEMBER_ACK, 0x1132, 0x100, game);
                     p->AddPeer(peer);
                     p->AddPeer(OtherPeer());
                     return p;
                   },
                   "00000000 00000000 00000000 " GAME_P3 "|" BUILT "|00000062|1132 1405|00000100|" GAME16
                   "|0002 " PEER " " PEER2,
                   true,
                   [=](CPacketBase& p) {
                     auto& l = As<CPeerListPacket>(p);
                     ASSERT_EQ(l.PeerCount(), 2u);
                     EXPECT_TRUE(l.Peers()[0].SameRecord(peer));
                     EXPECT_TRUE(l.Peers()[1].SameRecord(OtherPeer()));
                     EXPECT_TRUE(l.Peers()[1].GetId().IsServer());
                   }});

  // The two 64-bit sizes appear as 0000000100000000 (1 << 32) and 0000000080000000. The rates 1000
  // and 2000 are 000003E8 and 000007D0; the body totals 86 bytes, for 0x86 = 134.
  cases.push_back({"speed report",
                   [=] {
                     auto* p = new CPeerSpeedPacket(TEE_PEER_REPORT_SEEPD, 1, peer, game);
                     p->SetTotalSize(uint64_t{1} << 32);
                     p->SetTaskState(3);
                     p->SetRate1(1000);
                     p->SetRate2(2000);
                     p->SetDoneSize(0x80000000);
                     return p;
                   },
                   "0000006D 00000000 00000000 " GAME_P3 "|" BUILT "|00000086|0001 120C|00000203|" GAME16
                   "|" PEER " 0000000100000000 " GAME " 0003 000003E8 000007D0 0000000000000000"
                   " 0000000080000000 0000000000000000",
                   true,
                   [=](CPacketBase& p) {
                     auto& s = As<CPeerSpeedPacket>(p);
                     EXPECT_EQ(s.GetTotalSize(), uint64_t{1} << 32);
                     EXPECT_EQ(s.GetGame(), game);
                     EXPECT_EQ(s.GetTaskState(), 3);
                     EXPECT_EQ(s.GetRate2(), 2000u);
                     EXPECT_EQ(s.GetDoneSize(), 0x80000000u);
                   }});

  // Sequence 1234 (0x4D2), first slot 7 and places left 3, then the peer: 48 + 12 + 24 = 84 =
  // 0x54.
  cases.push_back({"ping",
                   [=] { return new CPeerPingPongPacket(TEE_PEER_PING, 0x100, game, 1234, 7, 3, peer); },
                   "00000000 00000000 00000000 " GAME_P3 "|" BUILT "|00000054|0000 1401|00000100|" GAME16
                   "|000004D2 00000007 00000003 " PEER,
                   true,
                   [](CPacketBase& p) {
                     auto& g = As<CPeerPingPongPacket>(p);
                     EXPECT_EQ(g.GetSeq(), 1234u);
                     EXPECT_EQ(g.GetFirstSlot(), 7u);
                     EXPECT_EQ(g.GetPartnerPlacesLeft(), 3u);
                   }});

  // Same layout as the ping, with the TTL 6 as the first body word.
  cases.push_back({"gossip",
                   [=] { return new CPeerGossipPacket(0x100, game, 6, 9, 2, peer); },
                   "00000000 00000000 00000000 " GAME_P3 "|" BUILT "|00000054|0000 1403|00000100|" GAME16
                   "|00000006 00000009 00000002 " PEER,
                   true,
                   [](CPacketBase& p) { EXPECT_EQ(As<CPeerGossipPacket>(p).GetTtl(), 6u); }});

  // The body is the peer record alone, 48 + 24 = 72 = 0x48.
  cases.push_back({"identity request",
                   [=] { return new CPeerRequestPacket(TEE_PEER_IDENTITY_REQ, 0x100, game, peer); },
                   "00000000 00000000 00000000 " GAME_P3 "|" BUILT "|00000048|0000 1406|00000100|" GAME16
                   "|" PEER,
                   true,
                   [=](CPacketBase& p) {
                     EXPECT_TRUE(As<CPeerRequestPacket>(p).GetPeer().SameRecord(peer));
                   }});

  // The result takes a single byte ahead of the peer, giving the odd length 48 + 1 + 24 = 73.
  cases.push_back({"identity answer",
                   [=] { return new CPeerPartnerIdentityAckPacket(0x100, game, 2, peer); },
                   "00000000 00000000 00000000 " GAME_P3 "|" BUILT "|00000049|0000 1407|00000100|" GAME16
                   "|02 " PEER,
                   true,
                   [](CPacketBase& p) {
                     EXPECT_EQ(As<CPeerPartnerIdentityAckPacket>(p).GetResult(), 2);
                   }});

  // The body is the GUID alone, 48 + 16 = 64 = 0x40.
  cases.push_back({"partner cancel",
                   [=] { return new CReqBasePacket(TEE_PEER_PARTNER_CANCLE, 0x100, game, guid); },
                   "00000000 00000000 00000000 " GAME_P3 "|" BUILT "|00000040|1132 1408|00000100|" GAME16
                   "|" GUID,
                   true,
                   [=](CPacketBase& p) { EXPECT_TRUE(As<CReqBasePacket>(p).GetId() == guid); }});

  // Two IPv4 addresses, each followed by a 16-bit port: 48 + 12 = 60 = 0x3C.
  cases.push_back({"NAT request",
                   [] { return new CNatTransReqPkt(0x0A000001, 0x2222, 0x0B000002, 0x3333); },
                   "00000000 00000000 00000000 00000000|" BUILT "|0000003C|0000 1501|00000203|" ZERO16
                   "|0A000001 2222 0B000002 3333",
                   false,
                   [](CPacketBase& p) {
                     auto& n = As<CNatTransReqPkt>(p);
                     EXPECT_EQ(n.GetTargetIp(), 0x0B000002u);
                     EXPECT_EQ(n.GetTargetPort(), 0x3333);
                   }});

  // One address and port, 48 + 6 = 54.
  cases.push_back({"NAT command",
                   [=] { return new CNatTransCmdPkt(0x100, game, 0x0A000001, 0x2222); },
                   "00000000 00000000 00000000 " GAME_P3 "|" BUILT "|00000036|0000 1502|00000100|" GAME16
                   "|0A000001 2222",
                   true,
                   [](CPacketBase& p) {
                     EXPECT_EQ(As<CNatTransCmdPkt>(p).GetIp(), 0x0A000001u);
                     EXPECT_EQ(As<CNatTransCmdPkt>(p).GetPort(), 0x2222);
                   }});

  // The begin block 13 is one 4-byte word, 48 + 4 = 52.
  cases.push_back({"bitmap request",
                   [=] { return new CBMReqPacket(0x100, game, 13); },
                   "00000000 00000000 00000000 " GAME_P3 "|" BUILT "|00000034|0000 1315|00000100|" GAME16
                   "|0000000D",
                   true,
                   [](CPacketBase& p) { EXPECT_EQ(As<CBMReqPacket>(p).GetBeginBlock(), 13u); }});

  // Bits read most significant first, so bit i sits in byte i / 8 under mask 0x80 >> (i % 8). In
  // F0 80, bits 0..3 and bit 8 are set. A window of 12 covers bits 0..11, so bit 12 reads clear.
  cases.push_back({"bitmap",
                   [=] {
                     const uint8_t bits[] = {0xF0, 0x80};
                     return new CBMPacket(0x100, game, guid, 8, 12, 2, bits);
                   },
                   "00000000 00000000 00000000 " GAME_P3 "|" BUILT "|0000004C|0000 131A|00000100|" GAME16
                   "|" GUID " 00000008 0000000C 0002 F080",
                   true,
                   [](CPacketBase& p) {
                     auto& b = As<CBMPacket>(p);
                     EXPECT_EQ(b.GetWindow(), 12u);
                     EXPECT_TRUE(b.IsSet(0));
                     EXPECT_TRUE(b.IsSet(3));
                     EXPECT_FALSE(b.IsSet(4));
                     EXPECT_TRUE(b.IsSet(8));
                     EXPECT_FALSE(b.IsSet(12));  // beyond the window
                   }});

  // The base slot 1000 (0x3E8) and a count of 2 precede the (offset, value) pairs, and SlotOf adds
  // the offset to the base: 1000 + 5 = 1005. Length is 48 + 16 + 4 + 2 + 8 = 78 = 0x4E.
  cases.push_back({"slot request",
                   [=] {
                     auto* p = new CDataSlotReqPacket(0x100, game, guid, 1000);
                     p->AddEntry(0, 0x11);
                     p->AddEntry(5, 0x22);
                     return p;
                   },
                   "00000000 00000000 00000000 " GAME_P3 "|" BUILT "|0000004E|0000 130A|00000100|" GAME16
                   "|" GUID " 000003E8 0002 0000 0011 0005 0022",
                   true,
                   [](CPacketBase& p) {
                     auto& r = As<CDataSlotReqPacket>(p);
                     ASSERT_EQ(r.Entries().size(), 2u);
                     EXPECT_EQ(r.SlotOf(0), 1000u);
                     EXPECT_EQ(r.SlotOf(1), 1005u);
                   }});

  // Blocks are added as 9 then 7 but encode in slot order, 7 first, each with its own zones in
  // order. Block 7 holds value 6, two zones (0,2) and (5,6); block 9 holds value 4, one zone
  // (1,3). Length is 48 + 16 + 2 + 16 + 12 = 94 = 0x5E.
  cases.push_back({"packet request",
                   [=] {
                     auto* p = new CDataPktReqPacket(0x100, game, guid);
                     p->AddBlock(9, 4);
                     p->AddBlock(7, 6);
                     p->AddZone(7, 0, 2);
                     p->AddZone(7, 5, 6);
                     p->AddZone(9, 1, 3);
                     return p;
                   },
                   "00000000 00000000 00000000 " GAME_P3 "|" BUILT "|0000005E|0000 130B|00000100|" GAME16
                   "|" GUID " 0002 | 00000007 0006 0002 0000 0002 0005 0006"
                   " | 00000009 0004 0001 0001 0003",
                   true,
                   [](CPacketBase& p) {
                     auto& r = As<CDataPktReqPacket>(p);
                     ASSERT_EQ(r.Blocks().size(), 2u);
                     EXPECT_EQ(r.Blocks()[0].slot, 7u);
                     ASSERT_EQ(r.Blocks()[0].zones.size(), 2u);
                     EXPECT_EQ(r.Blocks()[0].zones[1].first, 5);
                     EXPECT_EQ(r.Blocks()[0].zones[1].end, 6);
                   }});

  // The packet count 3 travels in the header's 2-byte field, not in the body. The body is slot 42
  // (0x2A), index 2, a zero field, length 5 and the five bytes: 48 + 15 = 63 = 0x3F.
  cases.push_back({"data packet",
                   [=] {
                     auto* p = new CDataPacket(0x100, game, 42, 2, 5,
                                               reinterpret_cast<const uint8_t*>("hello"));
                     p->SetPacketCount(3);
                     return p;
                   },
                   "00000000 00000000 00000000 " GAME_P3 "|" BUILT "|0000003F|0003 130F|00000100|" GAME16
                   "|0000002A 0002 0000 0005 68656C6C6F",
                   true,
                   [](CPacketBase& p) {
                     auto& d = As<CDataPacket>(p);
                     EXPECT_EQ(d.GetSlot(), 42u);
                     EXPECT_EQ(d.GetPacketIndex(), 2);
                     EXPECT_EQ(d.GetPacketCount(), 3);
                     EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.GetPayload()),
                                           d.GetPayloadLen()),
                               "hello");
                   }});

  // Param0 is 0x1000 and param1 is 77 (0x4D). The seed length and the 20-byte game sit before the
  // seed bytes; the path follows with its own length word. Length is 48 + 56 = 104 = 0x68.
  cases.push_back({"sync order",
                   [=] {
                     return WithBuffers("SEED", "D:\\g", [&](RingBuffer* seed, RingBuffer* path) {
                       return new CSyncToPacket(0x1000, 77, 1, 500, 0xC0A80102, 7010, 1234, game,
                                                seed, 4, path, 4);
                     });
                   },
                   "00001000 0000004D 00000000 " GAME_P3 "|" BUILT "|00000068|1132 1370|00000201|" GAME16
                   "|0001 000001F4 C0A80102 1B62 00000000 000004D2 00000004 " GAME
                   " 53454544 | 00000004 443A5C67",
                   true,
                   [=](CPacketBase& p) {
                     auto& s = As<CSyncToPacket>(p);
                     EXPECT_EQ(s.GetLimit(), 500u);
                     EXPECT_EQ(s.GetReplyPort(), 7010);
                     EXPECT_EQ(s.GetGameNumber(), 1234u);
                     EXPECT_EQ(s.GetGame(), game);
                     EXPECT_EQ(s.GetSeedLength(), 4u);
                     EXPECT_EQ(s.GetPathText(), "D:\\g");
                   }});

  // The game number 1234 goes to param0 and 77 to param1; the body is two 64-bit counts, 1000 and
  // 5000, for 48 + 16 = 64.
  cases.push_back({"sync progress",
                   [=] { return new CSyncToSpeedPacket(game, 1234, 77, 1000, 5000); },
                   "000004D2 0000004D 00000000 " GAME_P3 "|" BUILT "|00000040|1132 1375|00000100|" GAME16
                   "|00000000000003E8 0000000000001388",
                   true,
                   [](CPacketBase& p) {
                     EXPECT_EQ(As<CSyncToSpeedPacket>(p).GetReceivedBytes(), 1000u);
                     EXPECT_EQ(As<CSyncToSpeedPacket>(p).GetTotalBytes(), 5000u);
                   }});

  // The data length word 7 precedes the text, 48 + 4 + 2 + 4 + 7 = 65 = 0x41.
  cases.push_back({"deploy order",
                   [=] {
                     auto* p = new CDeployReqPacket(game, 1234, 77, 0xC0A80102, 7000);
                     p->SetData("MVR://a", 7);
                     return p;
                   },
                   "000004D2 0000004D 00000000 " GAME_P3 "|" BUILT "|00000041|1132 136D|00000100|" GAME16
                   "|C0A80102 1B58 00000007 4D56523A2F2F61",
                   true,
                   [](CPacketBase& p) { EXPECT_EQ(As<CDeployReqPacket>(p).GetData(), "MVR://a"); }});

  // The path is sent with its trailing NUL, so GetPathLength reports 5 while GetPathText stops
  // before the NUL. Length is 48 + 43 = 91 = 0x5B.
  cases.push_back({"delete order",
                   [=] {
                     return WithBuffers(std::string("C:\\x\0", 5), "", [&](RingBuffer* path, RingBuffer*) {
                       return new CDeletePacket(77, 0xC0A80102, 7010, 1234, game, path, 5);
                     });
                   },
                   "00000000 0000004D 00000000 " GAME_P3 "|" BUILT "|0000005B|1132 1378|00000201|" GAME16
                   "|C0A80102 1B62 00000000 000004D2 " GAME " 00000005 433A5C7800",
                   true,
                   [](CPacketBase& p) {
                     EXPECT_EQ(As<CDeletePacket>(p).GetPathText(), "C:\\x");
                     EXPECT_EQ(As<CDeletePacket>(p).GetPathLength(), 5u);
                   }});

  // Param1 carries the range count 2. The body opens with the byte size of the ranges, 2 × 8 = 16
  // (0x10), then each range as two 4-byte bounds: 48 + 20 = 68 = 0x44.
  cases.push_back({"block request",
                   [=] { return CRawDataPacket::MakeBlockRequest(game, 1234, {{0, 10}, {20, 25}}); },
                   "000004D2 00000002 00000000 " GAME_P3 "|" BUILT "|00000044|1132 1377|00000100|" GAME16
                   "|00000010 00000000 0000000A 00000014 00000019",
                   true,
                   [](CPacketBase& p) {
                     std::vector<CRawDataPacket::Range> ranges;
                     ASSERT_EQ(As<CRawDataPacket>(p).GetRanges(&ranges), 0);
                     EXPECT_EQ(ranges, (std::vector<CRawDataPacket::Range>{{0, 10}, {20, 25}}));
                   }});

  // Param1 is 9; the body is the length word 3 and the bytes, 48 + 7 = 55. The client table has no
  // class for this type, so only DecodeAnyPacket decodes it.
  cases.push_back({"block data",
                   [=] {
                     return WithBuffers("abc", "", [&](RingBuffer* data, RingBuffer*) {
                       return new CRawDataPacket(MESSAGE_BLOCK_DATA, 0x100, game, 0, 9, data);
                     });
                   },
                   "00000000 00000009 00000000 " GAME_P3 "|" BUILT "|00000037|1132 136A|00000100|" GAME16
                   "|00000003 616263",
                   false,
                   [](CPacketBase& p) { EXPECT_EQ(As<CRawDataPacket>(p).GetDataLength(), 3u); }});

  // Number 1234 then the full game, 48 + 24 = 72 = 0x48.
  cases.push_back({"seed request",
                   [=] { return new CSeedPacketReq(STORAGE_REQUEST_SEED, 1234, game); },
                   "00000000 00000000 00000000 " GAME_P3 "|" BUILT "|00000048|1132 2107|00000301|" GAME16
                   "|000004D2 " GAME,
                   true,
                   [=](CPacketBase& p) {
                     EXPECT_EQ(As<CSeedPacketReq>(p).GetGameNumber(), 1234u);
                     EXPECT_EQ(As<CSeedPacketReq>(p).GetGame(), game);
                   }});

  // Three words (0, 1234, seed length 4), the game, then 4 seed bytes: 48 + 36 = 84 = 0x54.
  cases.push_back({"seed answer",
                   [=] {
                     return WithBuffers("SEED", "", [&](RingBuffer* seed, RingBuffer*) {
                       return new CSeedPacket(0, 1234, game, seed, 4);
                     });
                   },
                   "00000000 00000000 00000000 " GAME_P3 "|" BUILT "|00000054|1132 2108|00000304|" GAME16
                   "|00000000 000004D2 00000004 " GAME " 53454544",
                   false,
                   [](CPacketBase& p) { EXPECT_EQ(As<CSeedPacket>(p).GetSeedLength(), 4u); }});

  // The type set after construction is the one encoded (0x230D), and SetCode(1) shows in the
  // 2-byte field. The 16 game bytes of the header are replaced by the sender's IP and two ports
  // plus eight zeros. Entries encode in key order, 3 before 7, though added the other way: 48 + 4
  // + 2 × 24 = 100 = 0x64.
  cases.push_back({"finished-game list",
                   [=] {
                     auto* p = new CSeedListPacket(0, STORAGE_NETBAR_SEEDLIST);
                     p->SetType(STORAGE_NETBAR_FINISHEDGAME_LIST);
                     p->SetDestTask(0x203);
                     p->SetCode(1);
                     p->SetSenderAddress(0xC0A80102, 7010, 7000);
                     p->AddEntry(7, game);
                     p->AddEntry(3, other);
                     return p;
                   },
                   "00000000 00000000 00000000 00000000|" BUILT "|00000064|0001 230D|00000203|"
                   "C0A80102 1B62 1B58 0000000000000000|00000002 00000003 " OTHER " 00000007 " GAME,
                   false,
                   [=](CPacketBase& p) {
                     auto& l = As<CSeedListPacket>(p);
                     EXPECT_EQ(l.GetCount(), 2u);
                     EXPECT_EQ(l.Entries().at(7), game);
                   }});

  // Entries encode in key order, 2 before 5, each as a 4-byte key, an 8-byte value and a 20-byte
  // game: 48 + 4 + 64 = 116 = 0x74.
  cases.push_back({"storage game list",
                   [=] {
                     auto* p = new CSNGameListPacket(2);
                     p->Add(5, 0x0102030405060708, game);
                     p->Add(2, 9, other);
                     return p;
                   },
                   "00000000 00000000 00000000 00000000|" BUILT "|00000074|1132 2102|00000301|" ZERO16
                   "|00000002 | 00000002 0000000000000009 " OTHER " | 00000005 0102030405060708 " GAME,
                   false,
                   [](CPacketBase& p) {
                     EXPECT_EQ(As<CSNGameListPacket>(p).Entries().at(5).value, 0x0102030405060708u);
                   }});

  // The constructor arguments (0x04040404, 1, 0x08080808) go on the wire in the order 1,
  // 0x04040404, 0x08080808.
  cases.push_back({"game list hash",
                   [] { return new CGameListHashPacket(0x04040404, 1, 0x08080808); },
                   "00000000 00000000 00000000 00000000|" BUILT "|0000003C|1132 2302|00000304|" ZERO16
                   "|00000001 04040404 08080808",
                   false,
                   [](CPacketBase& p) { EXPECT_EQ(As<CGameListHashPacket>(p).GetValue4(), 0x04040404u); }});

  // Two words then the game, 48 + 28 = 76 = 0x4C.
  cases.push_back({"game hash",
                   [=] { return new CGameHashPacket(1, 2, game); },
                   "00000000 00000000 00000000 00000000|" BUILT "|0000004C|1132 2207|00000201|" ZERO16
                   "|00000001 00000002 " GAME,
                   false,
                   [=](CPacketBase& p) { EXPECT_EQ(As<CGameHashPacket>(p).GetGame(), game); }});

  // The fields alternate between 4-byte and 8-byte widths, then come the game, the seed length and
  // the seed: 48 + 51 = 99 = 0x63.
  cases.push_back({"storage game seed",
                   [=] {
                     return new CSNGameSeedPacket(STORAGE_NODE_GAMESEED_REQ, 1, 2, 3, 4, game, 3,
                                                  reinterpret_cast<const uint8_t*>("xyz"));
                   },
                   "00000000 00000000 00000000 00000000|" BUILT "|00000063|1132 2109|00000301|" ZERO16
                   "|00000001 0000000000000002 00000003 0000000000000004 " GAME " 00000003 78797A",
                   false,
                   [](CPacketBase& p) {
                     EXPECT_EQ(As<CSNGameSeedPacket>(p).GetFourth(), 4u);
                     EXPECT_EQ(As<CSNGameSeedPacket>(p).GetSeedLength(), 3u);
                   }});
  return cases;
}

// Deletes outright whatever the reference count is: 1 for built packets and 0 for decoded ones.
struct PacketDeleter {
  void operator()(CPacketBase* p) const { delete p; }
};
using PacketPtr = std::unique_ptr<CPacketBase, PacketDeleter>;

// For each case the test checks the declared length against the vector, the ring-buffer encoding,
// the fixed-buffer encoding, and a decode back to the same class and fields that re-encodes
// identically. It then checks client-table membership and refuses every truncation.
TEST(PacketCodec, EncodesDecodesAndRefusesEveryTruncation) {
  for (const PacketCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> expected = HexBytes(c.hex);
    PacketPtr built(c.build());
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->GetLength(), expected.size());
    EXPECT_EQ(ToHex(EncodeToBytes(*built)), ToHex(expected));

    // The fixed-buffer encoder writes the same bytes, and refuses one byte
    // too little room without writing.
    std::vector<uint8_t> fixed(expected.size(), 0xEE);
    // The buffer is prefilled with 0xEE, so the later byte-for-byte comparison also proves the
    // successful write covers every byte.
    CBufferBase tight(fixed.data(), static_cast<uint32_t>(fixed.size() - 1), false);
    EXPECT_EQ(built->ToBuffer(&tight), -1);
    EXPECT_EQ(tight.Position(), 0u);
    CBufferBase room(fixed.data(), static_cast<uint32_t>(fixed.size()), false);
    ASSERT_EQ(built->ToBuffer(&room), 0);
    EXPECT_EQ(fixed, expected);

    uint16_t type = built->GetType();
    PacketPtr decoded(DecodeAnyPacket(type, expected.data(), expected.size()));
    ASSERT_NE(decoded, nullptr);
    EXPECT_STREQ(decoded->ClassName(), built->ClassName());
    EXPECT_EQ(decoded->RefCount(), 0);
    c.check(*decoded);
    EXPECT_EQ(ToHex(EncodeToBytes(*decoded)), ToHex(expected));
    EXPECT_EQ(HasPacketClass(type), c.clientDecodes);

    // Every cut from 0 to one byte short, first with the length field still claiming the full
    // size, which no longer matches the bytes present.
    for (size_t cut = 0; cut < expected.size(); ++cut) {
      std::vector<uint8_t> shorter(expected.begin(), expected.begin() + cut);
      EXPECT_EQ(DecodeAnyPacket(type, shorter.data(), shorter.size()), nullptr) << cut;
      // Also with the length field telling the truth about the cut, so the
      // body decoder itself meets the missing bytes.
      if (cut >= 24) {
        shorter[20] = static_cast<uint8_t>(cut >> 24);
        shorter[21] = static_cast<uint8_t>(cut >> 16);
        shorter[22] = static_cast<uint8_t>(cut >> 8);
        shorter[23] = static_cast<uint8_t>(cut);
        EXPECT_EQ(DecodeAnyPacket(type, shorter.data(), shorter.size()), nullptr) << cut;
      }
    }
  }
}

// Two packets are queued back to back. Reading from the ring buffer removes exactly one packet's
// length each time; reading from the fixed buffer advances its position by the same amount.
TEST(PacketCodec, DecodesFromBothBufferFormsAndConsumesOnePacket) {
  CPeerPingPongPacket ping(TEE_PEER_PING, 0x100, SampleGame(), 1234, 1, 2, SamplePeer());
  CBMReqPacket request(0x100, SampleGame(), 13);
  RingBuffer stream;
  ASSERT_EQ(ping.ToBuffer(&stream), 0);
  ASSERT_EQ(request.ToBuffer(&stream), 0);
  std::vector<uint8_t> bytes(stream.Data(), stream.Data() + stream.Length());

  CPeerPingPongPacket first;
  ASSERT_EQ(first.FromBuffer(&stream), 0);
  EXPECT_EQ(first.GetSeq(), 1234u);
  EXPECT_EQ(stream.Length(), CBMReqPacket::kLength);
  CBMReqPacket second;
  ASSERT_EQ(second.FromBuffer(&stream), 0);
  EXPECT_EQ(second.GetBeginBlock(), 13u);
  EXPECT_EQ(stream.Length(), 0u);

  CBufferBase fixed(bytes.data(), static_cast<uint32_t>(bytes.size()), false);
  CPeerPingPongPacket third;
  ASSERT_EQ(third.FromBuffer(&fixed), 0);
  EXPECT_EQ(fixed.Position(), CPeerPingPongPacket::kLength);
  // A failed decode leaves the cursor where it was.
  CDataPacket wrong;
  // The bytes at this position are the bitmap request, not a data packet.
  EXPECT_EQ(wrong.FromBuffer(&fixed), -1);
  EXPECT_EQ(fixed.Position(), CPeerPingPongPacket::kLength);
}

// With a second reference held, FromBuffer returns -1 and the queued bytes stay in place; the
// Release afterwards drops that extra reference again.
TEST(PacketCodec, FrozenRingBufferIsNotConsumed) {
  CBMReqPacket request(0x100, SampleGame(), 1);
  RingBuffer stream;
  ASSERT_EQ(request.ToBuffer(&stream), 0);
  stream.AddRef();  // shared: frozen
  CBMReqPacket copy;
  EXPECT_EQ(copy.FromBuffer(&stream), -1);
  EXPECT_EQ(stream.Length(), CBMReqPacket::kLength);
  stream.Release();
}

}  // namespace
