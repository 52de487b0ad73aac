// CGameId, CGuid, CInetAddr and the 24-byte peer record: wire and text
// forms, parsing of hostile texts, orderings and equality.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/buffer_base.h"
#include "base/game_id.h"
#include "protocol/guid.h"
#include "base/inet_addr.h"
#include "protocol/peer_base.h"
#include "protocol/protocol_test_support.h"
#include "protocol/wire_io.h"

namespace {

// The text form of SampleGame: bytes 0x00 to 0x13 in order, printed upper case.
const char kGameText[] = "000102030405060708090A0B0C0D0E0F10111213";

TEST(GameIdText, PrintsUpperCaseAndParsesStrictly) {
  EXPECT_EQ(SampleGame().ToString(), kGameText);
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"000102030405060708090A0B0C0D0E0F10111213", true},
      {"000102030405060708090a0b0c0d0e0f10111213", true},  // lower case
      {"000102030405060708090A0B0C0D0E0F1011121", false},  // 39 digits
      {"000102030405060708090A0B0C0D0E0F101112130", false},  // 41 digits
      {"000102030405060708090A0B0C0D0E0F1011121G", false},
      {"000102030405060708090A0B0C0D0E0F1011121 ", false},
      {"-00102030405060708090A0B0C0D0E0F10111213", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from OtherGame tells a failed parse apart from one that wrote SampleGame.
    CGameId id = OtherGame();
    EXPECT_EQ(id.FromString(c.text), c.ok ? 0 : -1);
    EXPECT_EQ(id, c.ok ? SampleGame() : OtherGame());  // unchanged on failure
  }
}

TEST(GameIdText, PrefixFormIgnoresWhatFollowsButNeedsForty) {
  CGameId id;
  // Only the first 40 digits are read, in either case; the "-77" after them is not looked at.
  EXPECT_EQ(id.FromHexPrefix("000102030405060708090a0b0c0d0e0f10111213-77"), 0);
  EXPECT_EQ(id, SampleGame());
  EXPECT_EQ(id.FromHexPrefix("000102030405060708090A0B0C0D0E0F1011121"), -1);
  EXPECT_EQ(id.FromHexPrefix("000102030405060708090A0B0C0D0E0F1011121x"), -1);
  EXPECT_EQ(id.FromHexPrefix(nullptr), -1);
  // The id still holds the value from the first call, so none of the three refusals wrote
  // anything.
  EXPECT_EQ(id, SampleGame());
}

TEST(GameIdValue, ZeroMeansNoneAndOrderIsBytewise) {
  EXPECT_TRUE(CGameId().IsZero());
  EXPECT_FALSE(SampleGame().IsZero());
  EXPECT_TRUE(SampleGame() < OtherGame());
  EXPECT_FALSE(OtherGame() < SampleGame());
  EXPECT_NE(SampleGame(), OtherGame());
}

TEST(GuidForms, WireAndText) {
  CGuid g = SampleGuid();
  uint8_t wire[16];
  g.ToWire(wire);
  EXPECT_EQ(ToHex({wire, wire + 16}), "00010002 00030004 0A000001 C0A80102");
  CGuid back;
  back.FromWire(wire);
  EXPECT_TRUE(back == g);
  // The instance survives the round trip even though equality ignores it, so it is checked on its
  // own.
  EXPECT_EQ(back.instance, 1);
  EXPECT_EQ(g.ToString(), "00010002000300040A000001C0A80102");

  CGuid parsed;
  // Parsing reads 32 digits in either case and ignores whatever follows.
  EXPECT_EQ(parsed.FromString("00010002000300040a000001c0a80102 and more"), 0);
  EXPECT_EQ(parsed.ToString(), g.ToString());
  EXPECT_EQ(parsed.FromString("00010002000300040A000001C0A8010"), -1);  // 31 digits
  EXPECT_EQ(parsed.FromString("0001000200030004ZA000001C0A80102"), -1);
  EXPECT_EQ(parsed.FromString(nullptr), -1);
  // The failed parses left the earlier value in place.
  EXPECT_EQ(parsed.ToString(), g.ToString());

  uint8_t shortBytes[15] = {};
  WireReader reader(shortBytes, sizeof(shortBytes));
  // Decode needs all 16 bytes; 15 are refused.
  EXPECT_FALSE(back.Decode(reader));
}

TEST(GuidOrder, IspPostcodeCityAddressesThenInstance) {
  // Arguments come in the order instance, isp, city, postcode, public, private, which is not the
  // comparison order.
  auto make = [](uint16_t inst, uint16_t isp, uint16_t city, uint16_t post, uint32_t pub,
                 uint32_t pri) {
    CGuid g;
    g.instance = inst;
    g.isp = isp;
    g.city = city;
    g.postcode = post;
    g.publicIp = pub;
    g.privateIp = pri;
    return g;
  };
  // Each pair: a sorts before b because of the named field alone.
  struct Case {
    const char* field;
    CGuid a, b;
  } cases[] = {
      {"isp beats postcode", make(0, 1, 0, 9, 0, 0), make(0, 2, 0, 0, 0, 0)},
      {"postcode beats city", make(0, 1, 9, 1, 0, 0), make(0, 1, 0, 2, 0, 0)},
      {"city beats addresses", make(0, 1, 1, 1, 9, 9), make(0, 1, 2, 1, 0, 0)},
      {"public before private", make(0, 1, 1, 1, 1, 9), make(0, 1, 1, 1, 2, 0)},
      {"private before instance", make(9, 1, 1, 1, 1, 1), make(0, 1, 1, 1, 1, 2)},
      {"instance last", make(1, 1, 1, 1, 1, 1), make(2, 1, 1, 1, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Comparison goes isp, postcode, city, public address, private address, instance; in the first
    // case a's postcode 9 does not matter because its isp 1 is below 2.
    EXPECT_TRUE(c.a < c.b);
    EXPECT_FALSE(c.b < c.a);
  }
  // Equality ignores the instance only.
  EXPECT_TRUE(make(1, 1, 1, 1, 1, 1) == make(3, 1, 1, 1, 1, 1));
  EXPECT_FALSE(make(1, 1, 1, 1, 1, 1) == make(1, 1, 1, 1, 1, 2));
  EXPECT_TRUE(make(3, 0, 0, 0, 0, 0).IsServer());
}

TEST(InetAddr, BuildsFromTextsAndNumbers) {
  CInetAddr dotted("192.168.1.20", 7000);
  EXPECT_EQ(dotted.GetIp(), 0xC0A80114u);
  EXPECT_EQ(dotted.GetPort(), 7000);
  EXPECT_FALSE(dotted.IsTcp());
  EXPECT_EQ(dotted.ToString(), "192.168.1.20:7000");
  // Network order in the socket address: the first byte is the first octet.
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&dotted.SockAddr().addr);
  EXPECT_EQ(raw[0], 192);
  // The port is in network order too: its first byte is 7000 >> 8, which is 27.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&dotted.SockAddr().port)[0], 7000 >> 8);

  EXPECT_EQ(CInetAddr(nullptr, 80).IpText(), "0.0.0.0");
  EXPECT_EQ(CInetAddr("localhost", 80).IpText(), "127.0.0.1");
  EXPECT_EQ(CInetAddr("no-such-host.invalid", 80).GetIp(), 0u);
  // The TCP flag does not show in the text form.
  EXPECT_EQ(CInetAddr(0x7F000001u, 8080, true).ToString(), "127.0.0.1:8080");

  uint32_t ip = 0;
  const char* bad[] = {"1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1.2.3.4 ", "", "a.b.c.d"};
  // ParseDotted takes exactly four octets of 0 to 255 with nothing around them.
  for (const char* text : bad) EXPECT_FALSE(CInetAddr::ParseDotted(text, ip)) << text;
}

TEST(InetAddr, OrderAndEquality) {
  // 10.0.0.2 sorts before 192.168.0.1 as numbers even though in network
  // order their memory forms compare the other way on a little-endian host.
  std::vector<CInetAddr> sorted = {
      CInetAddr(0x0A000002u, 9000, true), CInetAddr(0x0A000002u, 9000, false),
      CInetAddr(0x0A000002u, 9001, true), CInetAddr(0xC0A80001u, 1, false)};
  // Sorted order is the address as a number, then the port, then the TCP flag, with TCP first at
  // equal address and port.
  std::vector<CInetAddr> shuffled = {sorted[3], sorted[1], sorted[2], sorted[0]};
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_TRUE(shuffled == sorted);
  // The text and number forms of the same address compare equal.
  EXPECT_TRUE(CInetAddr("10.0.0.2", 9000, true) == sorted[0]);
  EXPECT_FALSE(sorted[0] == sorted[1]);  // TCP flag differs
}

TEST(PeerRecord, FixedBufferFormsNeedTwentyFourBytes) {
  CPeerBase peer = SamplePeer();
  uint8_t memory[24];
  CBufferBase small(memory, 23, false);
  // A 23-byte buffer is one byte short: Encode fails without moving the position.
  EXPECT_EQ(peer.Encode(&small), -1);
  EXPECT_EQ(small.Position(), 0u);
  CBufferBase room(memory, 24, false);
  ASSERT_EQ(peer.Encode(&room), 0);
  // After the 16 guid bytes come four 16-bit ports, high byte first: public TCP 0x1111, public UDP
  // 0x2222, private TCP 0x3333, private UDP 0x4444, printed below as 4369, 8738, 13107 and 17476.
  EXPECT_EQ(ToHex({memory, memory + 24}),
            "00010002 00030004 0A000001 C0A80102 11112222 33334444");

  // A 23-byte view of the encoded bytes is too short to decode.
  CBufferBase shortRead(memory, 23, false);
  CPeerBase back;
  EXPECT_EQ(back.Decode(&shortRead), -1);
  room.Flip();
  ASSERT_EQ(back.Decode(&room), 0);
  // SameRecord compares the decoded record with the one that was encoded.
  EXPECT_TRUE(back.SameRecord(peer));
  EXPECT_EQ(back.GetPublicTcpPort(), 0x1111);
  EXPECT_EQ(back.GetPrivateUdpPort(), 0x4444);
  EXPECT_EQ(back.ToString(),
            "00010002000300040A000001C0A80102 pub 10.0.0.1 tcp:4369 udp:8738 "
            "pri 192.168.1.2 tcp:13107 udp:17476");
}

}  // namespace
