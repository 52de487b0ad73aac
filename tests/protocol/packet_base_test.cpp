// The 48-byte header: the param3/game-id split, the length checks of the
// decoder, the life cycle, the dump line, the catalogue's log names and the
// decoding table.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/ring_buffer.h"
#include "protocol/packet_base.h"
#include "protocol/packet_factory.h"
#include "protocol/protocol_test_support.h"

namespace {

// Serializes a packet through the shared test helper so each test gets its bytes as one vector it
// can index and resize.
std::vector<uint8_t> Encode(CPacketBase& p) { return EncodeToBytes(p); }

// Puts 01 02 03 04 in game-id bytes 16..19 and leaves param3 at zero, then expects wire bytes
// 12..15 (the param3 field) to read 04 03 02 01, and the decoder to rebuild the same game id while
// param3 reads back as 0x04030201.
TEST(PacketHeader, GameIdTailTravelsReversedInParam3WhenParam3IsZero) {
  uint8_t id[20] = {};
  id[16] = 1;
  id[17] = 2;
  id[18] = 3;
  id[19] = 4;
  CGameId game(id);
  CPacketBase sent(48, 0, MESSAGE_SYNC_TO_OK, 0x201, &game);
  std::vector<uint8_t> wire = Encode(sent);
  // A packet built with length 48 encodes to the header alone.
  ASSERT_EQ(wire.size(), 48u);
  EXPECT_EQ(ToHex({wire.begin() + 12, wire.begin() + 16}), "04030201");

  CPacketBase received;
  ASSERT_EQ(received.Decode(wire.data(), wire.size()), 0);
  EXPECT_EQ(received.GetGameId(), game);
  EXPECT_EQ(received.GetParam3(), 0x04030201u);
}

// After SetParam3(7) the param3 field holds 7, so the received game id keeps the sender's first 16
// bytes, but its tail becomes 07 00 00 00 instead of the sender's own bytes 16..19.
TEST(PacketHeader, OwnParam3ReplacesTheGameIdTail) {
  CGameId game = SampleGame();
  CPacketBase sent(48, 0, MESSAGE_SYNC_TO_OK, 0x201, &game);
  sent.SetParam3(7);
  std::vector<uint8_t> wire = Encode(sent);
  CPacketBase received;
  ASSERT_EQ(received.Decode(wire.data(), wire.size()), 0);
  EXPECT_EQ(received.GetParam3(), 7u);
  uint8_t out[20];
  received.GetGameId(out);
  EXPECT_EQ(ToHex({out + 16, out + 20}), "07000000");
  EXPECT_EQ(ToHex({out, out + 16}), ToHex({game.Data(), game.Data() + 16}));
}

// Each case trims a valid bare header to `present` bytes and writes `declared` big-endian into
// bytes 20..23, the length field. Both Decode (-1) and DecodePacket (nullptr) must refuse each
// one: a zero length, a length past the bytes present, a length under 48, or fewer than 48 bytes.
TEST(PacketHeader, DecoderRefusesImpossibleLengths) {
  CPacketBase bare(48, 0, MESSAGE_DELETE_GAME_OK, 0x201);
  const std::vector<uint8_t> good = Encode(bare);
  struct Case {
    const char* name;
    uint32_t declared;
    size_t present;
  } cases[] = {
      {"length 0", 0, 48},
      {"one byte more than present", 49, 48},
      {"far beyond the bytes", 0xFFFFFFFF, 48},
      {"shorter than a header", 47, 48},
      {"24, enough for the length field only", 24, 48},
      {"fewer than 48 bytes present", 48, 47},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    // `present` is never below 47, so bytes 20..23 always exist to patch.
    bytes.resize(c.present);
    bytes[20] = static_cast<uint8_t>(c.declared >> 24);
    bytes[21] = static_cast<uint8_t>(c.declared >> 16);
    bytes[22] = static_cast<uint8_t>(c.declared >> 8);
    bytes[23] = static_cast<uint8_t>(c.declared);
    CPacketBase packet;
    EXPECT_EQ(packet.Decode(bytes.data(), bytes.size()), -1);
    EXPECT_EQ(DecodePacket(MESSAGE_DELETE_GAME_OK, bytes.data(), bytes.size()), nullptr);
  }
  // A null data pointer is refused even when the size claims a full header.
  EXPECT_EQ(DecodePacket(MESSAGE_DELETE_GAME_OK, nullptr, 48), nullptr);
}

// The decoder takes the length from the header, here 48, and stops there, so the packet comes back
// as the base class with every header field intact.
TEST(PacketHeader, BareHeaderDecodesAsBasePacket) {
  CPacketBase bare(48, 0x1132, MESSAGE_BLOCK_ERROR, 0x100);
  bare.SetParam0(12);
  std::vector<uint8_t> wire = Encode(bare);
  wire.resize(60, 0xEE);  // trailing bytes of the next packet are not read
  CPacketBase* decoded = DecodePacket(MESSAGE_BLOCK_ERROR, wire.data(), wire.size());
  ASSERT_NE(decoded, nullptr);
  EXPECT_STREQ(decoded->ClassName(), "CPacketBase");
  EXPECT_EQ(decoded->GetLength(), 48u);
  EXPECT_EQ(decoded->GetParam0(), 12u);
  EXPECT_EQ(decoded->GetMagic(), 0x1234);
  EXPECT_EQ(decoded->GetVersion(), 1);
  EXPECT_EQ(decoded->GetDestTask(), 0x100u);
  EXPECT_EQ(decoded->Release(), -1);  // built empty: the first release destroys
}

// An empty packet and a built one differ in magic (0x1233 against 0x1234), version (0 against 1)
// and starting reference count (0 against 1).
TEST(PacketHeader, ConstructorsSetMagicVersionAndReferences) {
  CPacketBase empty;
  EXPECT_EQ(empty.GetMagic(), 0x1233);
  EXPECT_EQ(empty.GetVersion(), 0);
  EXPECT_EQ(empty.GetLength(), 48u);
  EXPECT_EQ(empty.RefCount(), 0);
  EXPECT_TRUE(empty.GetGameId().IsZero());
  CPacketBase built(48, 1, 2, 3);
  EXPECT_EQ(built.GetMagic(), 0x1234);
  EXPECT_EQ(built.GetVersion(), 1);
  EXPECT_EQ(built.RefCount(), 1);
}

// Counts destructor runs through a shared atomic, so the thread test can tell how many times the
// packet was destroyed.
struct CountedPacket : CPacketBase {
  explicit CountedPacket(std::atomic<int>* destroyed) : CPacketBase(48, 0, 0x1363, 0x201), d(destroyed) {}
  ~CountedPacket() override { ++*d; }
  std::atomic<int>* d;
};

// The count starts at 1 from the constructor and reaches 5 after the loop below. Inside its rounds
// each thread pairs AddRef with Release while still holding its own reference, so the count never
// reaches zero there. The four final releases leave 1, and only the main thread's Release brings
// it to zero, returning 0 and destroying once.
TEST(PacketHeader, LastReleaseFromAnyThreadDestroysOnce) {
  std::atomic<int> destroyed{0};
  auto* packet = new CountedPacket(&destroyed);
  constexpr int kThreads = 4;
  constexpr int kRounds = 10000;
  for (int i = 0; i < kThreads; ++i) packet->AddRef();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([packet] {
      for (int r = 0; r < kRounds; ++r) {
        packet->AddRef();
        packet->Release();
      }
      packet->Release();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(packet->Release(), 0);
  EXPECT_EQ(destroyed.load(), 1);
}

// Reading the expected line: class and length, then params [1,2,0,0], then magic 1234 in hex,
// version 1, length 48, and then 0x1132, type 0x1373 and dest task 0x201 in decimal (4402, 4979,
// 513), then the full game id in hex. Param3 prints 0 even though a game id is attached.
TEST(PacketHeader, DumpLine) {
  CGameId game = SampleGame();
  CPacketBase p(48, 0x1132, MESSAGE_SYNC_TO_OK, 0x201, &game);
  p.SetParam0(1);
  p.SetParam1(2);
  EXPECT_EQ(p.Dump(),
            "CPacketBase:48[1,2,0,0--1234-1-48-4402--4979-513-"
            "000102030405060708090A0B0C0D0E0F10111213].");
  EXPECT_LE(p.Dump().size(), 375u);
}

// The base class writes only the 48-byte header, so a declared length of 52 can't be met; ToBuffer
// returns -1 and leaves the ring buffer empty.
TEST(PacketHeader, InconsistentLengthIsNotSent) {
  CPacketBase p(52, 0, MESSAGE_SYNC_TO_OK, 0x201);  // claims a body it does not have
  RingBuffer out;
  EXPECT_EQ(p.ToBuffer(&out), -1);
  EXPECT_EQ(out.Length(), 0u);
}

// Names are spelled as the catalogue returns them. Codes inside the 0x13xx range but outside the
// logged set, zero, and 0x11101 (beyond 16 bits) all fall back to "UNKNOW_MSG".
TEST(PacketCatalogue, LogNames) {
  struct Case {
    uint32_t type;
    const char* name;
  } cases[] = {
      {0x1101, "TEE_PEER_REG_REQ"},
      {0x120C, "TEE_PEER_REPORT_SEEPD"},
      {0x130F, "TEE_PEER_DATA_MSG"},
      {0x1369, "MESSAGE_BLOCK_REQUEST"},
      {0x1372, "MESSAGE_SYNC_TO_DISK_AVALID_ERR"},
      {0x1377, "MESSAGE_BLOCK_REQUEST_ALL"},
      {0x1408, "TEE_PEER_PARTNER_CANCLE"},
      {0x2308, "STORAGE_NETBAR_SEEDLIST"},
      {0x230D, "STORAGE_NETBAR_FINISHEDGAME_LIST"},
      // codes outside the logged table
      {0x1366, "UNKNOW_MSG"},
      {0x1367, "UNKNOW_MSG"},
      {0x136A, "UNKNOW_MSG"},
      {0x136D, "UNKNOW_MSG"},
      {0x1370, "UNKNOW_MSG"},
      {0x1378, "UNKNOW_MSG"},
      {0x1379, "UNKNOW_MSG"},
      {0x137A, "UNKNOW_MSG"},
      {0x131E, "UNKNOW_MSG"},
      {0, "UNKNOW_MSG"},
      {0x11101, "UNKNOW_MSG"},
  };
  for (const Case& c : cases) EXPECT_STREQ(PacketTypeName(c.type), c.name) << std::hex << c.type;
}

// The first list must have a class in the client table and the second must not. 0x130C is refused
// even with a well-formed header, by DecodePacket and also by DecodeAnyPacket, which accepts some
// types outside the client table.
TEST(PacketFactory, ClientTableMatchesTheDispatcher) {
  const uint32_t decoded[] = {0x1102, 0x1202, 0x1405, 0x120C, 0x1379, 0x130A, 0x130B, 0x130F,
                              0x1315, 0x131A, 0x1363, 0x1367, 0x1369, 0x136B, 0x136E, 0x136F,
                              0x1371, 0x1372, 0x1373, 0x1374, 0x1376, 0x137A, 0x137B, 0x137C,
                              0x1366, 0x2107, 0x136D, 0x1370, 0x1375, 0x1377, 0x1378, 0x1401,
                              0x1402, 0x1403, 0x1404, 0x1406, 0x1407, 0x1408, 0x1502};
  for (uint32_t type : decoded) EXPECT_TRUE(HasPacketClass(type)) << std::hex << type;
  const uint32_t refused[] = {0x1101, 0x1201, 0x1205, 0x1501, 0x130C, 0x1310, 0x131E,
                              0x136A, 0x2102, 0x2108, 0x2109, 0x230D, 0x0000, 0xFFFF};
  for (uint32_t type : refused) EXPECT_FALSE(HasPacketClass(type)) << std::hex << type;
  CPacketBase bare(48, 0, 0x130C, 0x100);
  std::vector<uint8_t> wire = Encode(bare);
  EXPECT_EQ(DecodePacket(0x130C, wire.data(), wire.size()), nullptr);
  EXPECT_EQ(DecodeAnyPacket(0x130C, wire.data(), wire.size()), nullptr);
}

}  // namespace
