// The rules of the body classes beyond their byte layout: counts and
// capacities, lengths that follow the content, hostile counts and lengths,
// the data-packet split of a block, seeds and HTTP requests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/ring_buffer.h"
#include "protocol/data_packets.h"
#include "protocol/http_packet.h"
#include "protocol/packet_factory.h"
#include "protocol/protocol_test_support.h"
#include "protocol/storage_packets.h"
#include "protocol/sync_packets.h"
#include "protocol/tracker_packets.h"
#include "protocol/wire_io.h"
#include "runtime/tee_sha1.h"

namespace {

// Checks the packet classes' rules beyond byte layout by building packets, encoding them with
// EncodeToBytes, overwriting single big-endian fields with SetBe16 or SetBe32 and feeding the
// bytes back through Decode. Each test starts from a valid encoding, so the one patched field
// decides whether decoding returns null. Body fields sit at 48 + n, and the total packet length is
// the 32-bit field at offset 20. Decode hands back an owning PacketPtr. Buffer returns a
// RingBuffer reference that the caller must Release.
struct PacketDeleter {
  void operator()(CPacketBase* p) const { delete p; }
};
using PacketPtr = std::unique_ptr<CPacketBase, PacketDeleter>;

// Decodes by explicit type and takes ownership. A null PacketPtr means the bytes were refused,
// which is what most tests below compare against.
PacketPtr Decode(uint32_t type, const std::vector<uint8_t>& bytes) {
  return PacketPtr(DecodeAnyPacket(type, bytes.data(), bytes.size()));
}

// These write in place in wire byte order. Each test picks offsets that land on a known field
// inside the encoded vector.
void SetBe32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) { StoreBe32(&bytes[at], v); }
void SetBe16(std::vector<uint8_t>& bytes, size_t at, uint16_t v) { StoreBe16(&bytes[at], v); }

// Returns a new RingBuffer holding the text's bytes. The caller owns that reference and must
// Release it, as the sync and delete tests do after the packet has taken its own.
RingBuffer* Buffer(const std::string& text) {
  auto* b = new RingBuffer();
  b->Add(text.data(), text.size());
  return b;
}

TEST(PeerList, EmptyListIsFiftyBytesAndPeersComeOutInOrder) {
  // An empty list is the header plus a 16-bit peer count at offset 48, hence 50 bytes.
  CPeerListPacket list(TEE_PEER_MEMBER_ACK, 0x1132, 0x100, SampleGame());
  std::vector<uint8_t> wire = EncodeToBytes(list);
  ASSERT_EQ(wire.size(), 50u);
  PacketPtr decoded = Decode(TEE_PEER_MEMBER_ACK, wire);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(dynamic_cast<CPeerListPacket&>(*decoded).PeerCount(), 0u);

  ASSERT_EQ(list.AddPeer(SamplePeer()), 0);
  ASSERT_EQ(list.AddPeer(OtherPeer()), 0);
  // Each peer adds 24 bytes: 50 + 2 × 24 = 98.
  EXPECT_EQ(list.GetLength(), 98u);
  CPeerBase first;
  // TakeFirstPeer removes peers in the order they were added and returns -1 once the list is
  // empty.
  ASSERT_EQ(list.TakeFirstPeer(&first), 0);
  EXPECT_TRUE(first.SameRecord(SamplePeer()));
  ASSERT_EQ(list.TakeFirstPeer(&first), 0);
  EXPECT_EQ(list.TakeFirstPeer(&first), -1);
}

TEST(PeerList, CountBeyondTheRecordsIsRefused) {
  CPeerListPacket list(TEE_PEER_JOIN_ACK, 0, 0x100, SampleGame());
  list.AddPeer(SamplePeer());
  std::vector<uint8_t> wire = EncodeToBytes(list);
  // The count claims 65535 peers while the bytes hold one, so decoding must refuse rather than
  // read past the end.
  SetBe16(wire, 48, 0xFFFF);
  EXPECT_EQ(Decode(TEE_PEER_JOIN_ACK, wire), nullptr);
}

TEST(DataPacket, BlockSplitsIntoThousandTwentyFourBytePackets) {
  // Each case lists the payload sizes expected for one block length. Every piece but the last
  // carries 1024 bytes, e.g. 3000 = 1024 + 1024 + 952.
  struct Case {
    uint32_t blockLen;
    std::vector<uint32_t> sizes;
  } cases[] = {
      {3000, {1024, 1024, 952}},
      {2048, {1024, 1024}},
      {1, {1}},
      {1024, {1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blockLen);
    std::vector<uint8_t> block(c.blockLen);
    // The bytes vary with the index, so a payload taken from the wrong offset would not rejoin
    // into the same block.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(CDataPacket::PacketCount(c.blockLen), c.sizes.size());
    std::vector<uint8_t> joined;
    for (uint32_t k = 0; k < c.sizes.size(); ++k) {
      PacketPtr p(CDataPacket::FromBlock(0x100, SampleGame(), 5, block.data(), c.blockLen, k));
      ASSERT_NE(p, nullptr);
      auto& d = dynamic_cast<CDataPacket&>(*p);
      EXPECT_EQ(d.GetPayloadLen(), c.sizes[k]);
      // Every piece carries the block's total packet count as its code.
      EXPECT_EQ(d.GetCode(), c.sizes.size());
      // 58 is the header plus the constant data-packet fields, so a full piece is 1082 bytes.
      EXPECT_EQ(d.GetLength(), 58 + c.sizes[k]);
      joined.insert(joined.end(), d.GetPayload(), d.GetPayload() + d.GetPayloadLen());
    }
    // Concatenating the payloads in index order must give back the block exactly.
    EXPECT_EQ(joined, block);
    // An index equal to the packet count is one past the last piece and yields no packet.
    EXPECT_EQ(CDataPacket::FromBlock(0x100, SampleGame(), 5, block.data(), c.blockLen,
                                     static_cast<uint32_t>(c.sizes.size())),
              nullptr);
  }
  // A null, zero-length block has no pieces at all.
  EXPECT_EQ(CDataPacket::FromBlock(0x100, SampleGame(), 5, nullptr, 0, 0), nullptr);
}

TEST(DataPacket, EmptyOrOverlongPayloadIsRefused) {
  const uint8_t byte = 0x55;
  // A one-byte payload encodes to 58 + 1 = 59 bytes, with the payload length as a 16-bit field at
  // offset 56.
  CDataPacket packet(0x100, SampleGame(), 1, 0, 1, &byte);
  std::vector<uint8_t> wire = EncodeToBytes(packet);
  ASSERT_EQ(wire.size(), 59u);
  std::vector<uint8_t> zero = wire;
  // A length of 0 is refused, and a length of 2 claims a byte that is not there.
  SetBe16(zero, 56, 0);
  EXPECT_EQ(Decode(TEE_PEER_DATA_MSG, zero), nullptr);
  std::vector<uint8_t> longer = wire;
  SetBe16(longer, 56, 2);
  EXPECT_EQ(Decode(TEE_PEER_DATA_MSG, longer), nullptr);

  CDataPacket empty(0x100, SampleGame(), 1, 0, 0, nullptr);
  RingBuffer out;
  EXPECT_EQ(empty.ToBuffer(&out), -1);  // a data packet carries at least one byte
}

TEST(BitmapPacket, BitsMustCoverTheWindow) {
  const uint8_t bits[] = {0xFF, 0xFF};
  // Two bytes of bits cover a window of 16 blocks. The block count is the field at body offset 20
  // and the bitmap length is at body offset 24.
  CBMPacket bm(0x100, SampleGame(), SampleGuid(), 8, 16, 2, bits);
  std::vector<uint8_t> wire = EncodeToBytes(bm);
  ASSERT_NE(Decode(TEE_PEER_BUFF_BM, wire), nullptr);
  std::vector<uint8_t> wide = wire;
  SetBe32(wide, 48 + 20, 17);  // 17 blocks need 3 bytes
  EXPECT_EQ(Decode(TEE_PEER_BUFF_BM, wide), nullptr);
  // A zero-block window with no bits is refused too. The packet is cut to its 74-byte constant
  // part and the total length at offset 20 is set to match, so only the empty window decides.
  std::vector<uint8_t> none = wire;
  SetBe16(none, 48 + 24, 0);
  SetBe32(none, 48 + 20, 0);
  none.resize(74);
  SetBe32(none, 20, 74);
  EXPECT_EQ(Decode(TEE_PEER_BUFF_BM, none), nullptr);
}

TEST(SlotRequest, CapacityAndCounts) {
  // A request built locally takes at most 64 entries. The 65th AddEntry returns -1 and the length
  // stays 70 + 4 × 64 = 326.
  CDataSlotReqPacket req(0x100, SampleGame(), SampleGuid(), 1000);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(req.AddEntry(static_cast<uint16_t>(i), 0), 0);
  EXPECT_EQ(req.AddEntry(64, 0), -1);
  EXPECT_EQ(req.GetLength(), 70u + 4 * 64);

  CDataSlotReqPacket none(0x100, SampleGame(), SampleGuid(), 7);
  // With no entries the packet still decodes, to an empty entry list.
  PacketPtr decoded = Decode(TEE_PEER_DATA_REQ_SLOT, EncodeToBytes(none));
  ASSERT_NE(decoded, nullptr);
  EXPECT_TRUE(dynamic_cast<CDataSlotReqPacket&>(*decoded).Entries().empty());

  // A received request may carry up to 100 entries, not more.
  std::vector<uint8_t> wire = EncodeToBytes(req);
  // Zero-filled room for 101 entries sits behind a copy of the 70-byte constant part. Each round
  // cuts it to exactly 70 + 4 × count bytes and sets both the total length and the count, so only
  // the count differs between 100 and 101.
  std::vector<uint8_t> big(48 + 22 + 4 * 101, 0);
  std::memcpy(big.data(), wire.data(), 70);
  for (uint16_t count : {100, 101}) {
    std::vector<uint8_t> bytes = big;
    bytes.resize(70 + 4u * count);
    SetBe32(bytes, 20, static_cast<uint32_t>(bytes.size()));
    SetBe16(bytes, 48 + 20, count);
    // Decoding accepts up to 100 entries, more than the 64 that AddEntry allows.
    EXPECT_EQ(Decode(TEE_PEER_DATA_REQ_SLOT, bytes) != nullptr, count == 100) << count;
  }
}

TEST(PacketRequest, BlocksAreUniqueAndZonesNeedTheirBlock) {
  CDataPktReqPacket req(0x100, SampleGame(), SampleGuid());
  // A zone needs its block to exist first, and a block can be added only once.
  EXPECT_EQ(req.AddZone(7, 0, 2), -1);
  ASSERT_EQ(req.AddBlock(7, 3), 0);
  EXPECT_EQ(req.AddBlock(7, 3), -1);
  ASSERT_EQ(req.AddZone(7, 0, 2), 0);
  ASSERT_EQ(req.AddZone(7, 5, 6), 0);
  // 82 bytes: the 66-byte constant part plus 16 for block 7 and its two zones.
  EXPECT_EQ(req.GetLength(), 66u + 8 + 8);
  PacketPtr decoded = Decode(TEE_PEER_DATA_REQ_PKT, EncodeToBytes(req));
  ASSERT_NE(decoded, nullptr);
  // Block 7 with [0, 2) and [5, 6) asks for packets 0, 1 and 5.
  std::vector<uint32_t> asked;
  for (const auto& z : dynamic_cast<CDataPktReqPacket&>(*decoded).Blocks()[0].zones) {
    // Zones are half-open: first is included and end is not.
    for (uint32_t k = z.first; k < z.end; ++k) asked.push_back(k);
  }
  EXPECT_EQ(asked, (std::vector<uint32_t>{0, 1, 5}));

  // A zone count beyond the bytes is refused.
  std::vector<uint8_t> wire = EncodeToBytes(req);
  // Offset 72 is the first block's zone count. 65535 zones cannot fit in the bytes that follow.
  SetBe16(wire, 48 + 16 + 2 + 6, 0xFFFF);
  EXPECT_EQ(Decode(TEE_PEER_DATA_REQ_PKT, wire), nullptr);
}

TEST(SyncOrder, LengthFollowsSeedAndPathAndEmptyPartsDoNotDecode) {
  // A 1000-byte seed and the 10-character path give 48 + 44 + 1000 + 4 + 10 = 1106 bytes. The seed
  // length is at body offset 20 and the seed follows a 44-byte constant part. After the seed come
  // a 4-byte path length at offset 1092 and then the path.
  std::string seed(1000, 's');
  RingBuffer* seedBuf = Buffer(seed);
  RingBuffer* pathBuf = Buffer("D:\\games\\x");
  CSyncToPacket order(0, 1, 1, 100, 0x7F000001, 7010, 5, SampleGame(), seedBuf, 1000, pathBuf, 10);
  // The packet keeps its own references to both buffers, so the test drops its references right
  // after construction.
  seedBuf->Release();
  pathBuf->Release();
  std::vector<uint8_t> wire = EncodeToBytes(order);
  ASSERT_EQ(wire.size(), 1106u);
  ASSERT_NE(Decode(MESSAGE_SYNC_TO, wire), nullptr);

  std::vector<uint8_t> noSeed = wire;
  // Each of these is refused: a seed length of zero, a path length of zero, and a seed length far
  // past the packet's end.
  SetBe32(noSeed, 48 + 20, 0);
  EXPECT_EQ(Decode(MESSAGE_SYNC_TO, noSeed), nullptr);
  std::vector<uint8_t> noPath = wire;
  SetBe32(noPath, 48 + 44 + 1000, 0);
  EXPECT_EQ(Decode(MESSAGE_SYNC_TO, noPath), nullptr);
  std::vector<uint8_t> hugeSeed = wire;
  SetBe32(hugeSeed, 48 + 20, 0xFFFFFFF0);
  EXPECT_EQ(Decode(MESSAGE_SYNC_TO, hugeSeed), nullptr);
}

TEST(SyncOrder, MismatchedLengthsAreReportedAndNotSent) {
  RingBuffer* seedBuf = Buffer("SEED");
  RingBuffer* pathBuf = Buffer("P");
  testing::internal::CaptureStdout();
  // The stated seed length of 5 does not match the 4 bytes of "SEED". The constructor prints an
  // error, takes no reference to the seed buffer and leaves the packet unable to encode.
  CSyncToPacket order(0, 1, 1, 100, 0, 0, 5, SampleGame(), seedBuf, 5, pathBuf, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Seed File len error!!!\n");
  EXPECT_EQ(seedBuf->RefCount(), 1);  // not taken
  EXPECT_EQ(pathBuf->RefCount(), 2);  // shared with the packet
  RingBuffer out;
  EXPECT_EQ(order.ToBuffer(&out), -1);
  // These release the test's own references. The packet still holds one on the path buffer.
  seedBuf->Release();
  pathBuf->Release();
}

TEST(DeployOrder, TextSetsLengthOnce) {
  CDeployReqPacket order(SampleGame(), 5, 9, 0x7F000001, 7000);
  const std::string url = "MVR://game&10&abcdef";
  ASSERT_EQ(url.size(), 20u);
  // The text can be set only once. A second SetData returns -1, and the 20 read back below shows
  // the first text stayed.
  ASSERT_EQ(order.SetData(url.data(), 20), 0);
  EXPECT_EQ(order.SetData("x", 1), -1);
  std::vector<uint8_t> wire = EncodeToBytes(order);
  // 48-byte header, 10 constant body bytes, then the 20-byte text, with its length at body offset
  // 6.
  ASSERT_EQ(wire.size(), 78u);
  EXPECT_EQ(LoadBe32(&wire[48 + 6]), 20u);
}

TEST(DeleteOrder, PathMustBePresent) {
  // The path is five bytes including its closing NUL, which the length-taking std::string
  // constructor keeps.
  RingBuffer* path = Buffer(std::string("C:\\g\0", 5));
  CDeletePacket order(3, 0x7F000001, 7010, 5, SampleGame(), path, 5);
  path->Release();
  std::vector<uint8_t> wire = EncodeToBytes(order);
  // 91 = 48 + 38 + 5, with the path length at body offset 34. A length of 0, or one more than the
  // bytes present, is refused.
  ASSERT_EQ(wire.size(), 91u);
  std::vector<uint8_t> zero = wire;
  SetBe32(zero, 48 + 34, 0);
  EXPECT_EQ(Decode(MESSAGE_DELETE_GAME, zero), nullptr);
  std::vector<uint8_t> longer = wire;
  SetBe32(longer, 48 + 34, 6);
  EXPECT_EQ(Decode(MESSAGE_DELETE_GAME, longer), nullptr);
}

TEST(BlockRequest, RangesMustMatchTheCountAndBeOrdered) {
  // A 4-byte data length at offset 48 is followed by three [first, end) pairs of 8 bytes each: 52
  // + 24 = 76. The pair count is kept in the header at offset 4.
  PacketPtr req(CRawDataPacket::MakeBlockRequest(SampleGame(), 5, {{0, 4}, {8, 9}, {20, 30}}));
  std::vector<uint8_t> wire = EncodeToBytes(*req);
  ASSERT_EQ(wire.size(), 52u + 24);

  std::vector<uint8_t> odd = wire;  // dataLength 23: does not fill the packet
  SetBe32(odd, 48, 23);
  EXPECT_EQ(Decode(MESSAGE_BLOCK_REQUEST_ALL, odd), nullptr);

  // Each case patches the header's pair count and the start of the second range, which is [8, 9)
  // as built. Decoding succeeds every time; only GetRanges checks the ranges.
  struct Case {
    const char* name;
    uint32_t pairs;
    uint32_t secondFirst;
    int result;
  } cases[] = {{"three pairs", 3, 8, 0},
               {"count disagrees with the bytes", 2, 8, -1},
               {"empty range", 3, 9, -1},
               {"reversed range", 3, 10, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = wire;
    // A count of 2 disagrees with the 24 bytes that hold three pairs.
    SetBe32(bytes, 4, c.pairs);
    // Offset 60 is the first field of the second pair. Setting it to 9 makes [9, 9) empty, and 10
    // makes [10, 9) reversed.
    SetBe32(bytes, 48 + 4 + 8, c.secondFirst);
    PacketPtr decoded = Decode(MESSAGE_BLOCK_REQUEST_ALL, bytes);
    ASSERT_NE(decoded, nullptr);
    std::vector<CRawDataPacket::Range> ranges;
    EXPECT_EQ(dynamic_cast<CRawDataPacket&>(*decoded).GetRanges(&ranges), c.result);
  }
}

TEST(SeedAnswer, NegativeAnswerIsSentButNotDecoded) {
  // A negative answer carries the all-ones marker in its first body word and no seed. It encodes
  // to 80 bytes, but decoding refuses it.
  CSeedPacket none(CSeedPacket::kNoSeed, 5, SampleGame(), nullptr, 0);
  std::vector<uint8_t> wire = EncodeToBytes(none);
  ASSERT_EQ(wire.size(), 80u);
  EXPECT_EQ(LoadBe32(&wire[48]), 0xFFFFFFFFu);
  EXPECT_EQ(Decode(STORAGE_SEED_FILE, wire), nullptr);
}

TEST(FinishedGameList, EntriesAreSortedUniqueAndCounted) {
  CSeedListPacket list(0, STORAGE_NETBAR_SEEDLIST);
  // An empty list is the header plus a 4-byte count.
  EXPECT_EQ(EncodeToBytes(list).size(), 52u);
  ASSERT_EQ(list.AddEntry(7, SampleGame()), 0);
  ASSERT_EQ(list.AddEntry(3, SampleGame()), 0);
  ASSERT_EQ(list.AddEntry(5, OtherGame()), 0);
  // A repeated key is refused, and the entry already stored for it stays.
  EXPECT_EQ(list.AddEntry(5, SampleGame()), -1);
  EXPECT_EQ(list.Entries().at(5), OtherGame());
  std::vector<uint8_t> wire = EncodeToBytes(list);
  // Each entry is a 4-byte key and a 20-byte game id, so 52 + 3 × 24 = 124. Entries go out in key
  // order 3, 5, 7 at offsets 52, 76 and 100, whatever order they were added in.
  ASSERT_EQ(wire.size(), 124u);
  EXPECT_EQ(LoadBe32(&wire[20]), 124u);
  EXPECT_EQ(LoadBe32(&wire[48]), 3u);
  EXPECT_EQ(LoadBe32(&wire[52]), 3u);
  EXPECT_EQ(LoadBe32(&wire[76]), 5u);
  EXPECT_EQ(LoadBe32(&wire[100]), 7u);

  std::vector<uint8_t> promised = wire;  // one entry more than present
  // A count of 4 promises 24 bytes that are not there.
  SetBe32(promised, 48, 4);
  EXPECT_EQ(Decode(STORAGE_NETBAR_FINISHEDGAME_LIST, promised), nullptr);

  std::vector<uint8_t> repeated = wire;  // entry 2 repeats game 3
  // On decode the first entry for a repeated key is kept, and the count covers only distinct
  // entries.
  SetBe32(repeated, 76, 3);
  PacketPtr decoded = Decode(STORAGE_NETBAR_FINISHEDGAME_LIST, repeated);
  ASSERT_NE(decoded, nullptr);
  auto& l = dynamic_cast<CSeedListPacket&>(*decoded);
  EXPECT_EQ(l.GetCount(), 2u);
  EXPECT_EQ(l.Entries().at(3), SampleGame());  // the first one
}

TEST(StorageGameList, CapacityTakeFirstAndRepeatedKeys) {
  // The constructor sets the entry count to 2. Add refuses a repeated key and a third entry, and
  // ToBuffer refuses while fewer than 2 are present.
  CSNGameListPacket list(2);
  RingBuffer out;
  ASSERT_EQ(list.Add(9, 90, SampleGame()), 0);
  EXPECT_EQ(list.ToBuffer(&out), -1);  // one entry short of its count
  EXPECT_EQ(list.Add(9, 91, SampleGame()), -1);
  ASSERT_EQ(list.Add(4, 40, OtherGame()), 0);
  EXPECT_EQ(list.Add(5, 50, OtherGame()), -1);
  std::vector<uint8_t> wire = EncodeToBytes(list);
  // 52 + 2 × 32: each entry is a 4-byte key, an 8-byte value and a 20-byte game id, sorted by key
  // so key 4 precedes key 9.
  ASSERT_EQ(wire.size(), 116u);

  std::vector<uint8_t> repeated = wire;
  // Offset 84 is the key of the second entry, key 9 with value 90. Making it 4 turns the pair into
  // a repeat.
  SetBe32(repeated, 52 + 32, 4);  // second key repeats the first
  PacketPtr decoded = Decode(STORAGE_NODE_GAMELIST, repeated);
  ASSERT_NE(decoded, nullptr);
  auto& l = dynamic_cast<CSNGameListPacket&>(*decoded);
  // GetCount reports the count read from the wire, 2, while the map holds one key. In the
  // finished-game list above, by contrast, the count drops with a repeat.
  EXPECT_EQ(l.GetCount(), 2u);
  ASSERT_EQ(l.Entries().size(), 1u);
  EXPECT_EQ(l.Entries().at(4).value, 90u);  // the later entry wins

  uint32_t key = 0;
  uint64_t value = 0;
  CGameId game;
  // TakeFirst gives out the smallest key first. With a null key pointer it returns -1 and removes
  // nothing, so the next call still succeeds and the one after finds the list empty.
  ASSERT_EQ(list.TakeFirst(&key, &value, &game), 0);
  EXPECT_EQ(key, 4u);
  EXPECT_EQ(list.TakeFirst(nullptr, &value, &game), -1);
  ASSERT_EQ(list.TakeFirst(&key, &value, &game), 0);
  EXPECT_EQ(list.TakeFirst(&key, &value, &game), -1);
}

TEST(StorageGameSeed, CheckNeedsDigestInBothPlaces) {
  // A 100-byte seed: the SHA-1 of its first 76 bytes is written into its last 20, and the game id
  // is that same digest, so CheckSeed has both places to compare.
  std::vector<uint8_t> seed(100, 0x5A);
  uint8_t digest[20];
  tee_sha1(seed.data(), seed.size() - 24, digest);
  std::memcpy(seed.data() + seed.size() - 20, digest, 20);
  CGameId id(digest);

  CSNGameSeedPacket good(STORAGE_NODE_GAMESEED_REQ, 0, 0, 0, 0, id, 100, seed.data());
  EXPECT_EQ(good.CheckSeed(), 0);
  PacketPtr decoded = Decode(STORAGE_NODE_GAMESEED_REQ, EncodeToBytes(good));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(dynamic_cast<CSNGameSeedPacket&>(*decoded).CheckSeed(), 0);

  std::vector<uint8_t> tampered = seed;
  // Each of these makes CheckSeed fail: flipping one bit of the stored digest, giving another game
  // id, or giving no seed.
  tampered.back() ^= 1;
  CSNGameSeedPacket bad(STORAGE_NODE_GAMESEED_REQ, 0, 0, 0, 0, id, 100, tampered.data());
  EXPECT_EQ(bad.CheckSeed(), -1);
  CSNGameSeedPacket wrongId(STORAGE_NODE_GAMESEED_REQ, 0, 0, 0, 0, OtherGame(), 100, seed.data());
  EXPECT_EQ(wrongId.CheckSeed(), -1);
  CSNGameSeedPacket none(STORAGE_NODE_GAMESEED_REQ, 0, 0, 0, 0, id, 0, nullptr);
  EXPECT_EQ(none.CheckSeed(), -1);
  PacketPtr empty = Decode(STORAGE_NODE_GAMESEED_REQ, EncodeToBytes(none));
  ASSERT_NE(empty, nullptr);  // a seed length of 0 decodes, with no seed
  // A 10-byte seed is too short for the layout above, where the hash covers all but the last 24
  // bytes and the digest fills the last 20.
  CSNGameSeedPacket tiny(STORAGE_NODE_GAMESEED_REQ, 0, 0, 0, 0, id, 10, seed.data());
  EXPECT_EQ(tiny.CheckSeed(), -1);
}

TEST(StorageHashes, DefaultsAndArgumentOrder) {
  CGameHashPacket empty;
  EXPECT_EQ(empty.GetFirst(), 0u);
  EXPECT_EQ(empty.GetSecond(), 0xFFFFFFFFu);
  // The constructor's second argument goes out first: (4, 0, 8) gives 0, 4 and 8 at body offsets
  // 0, 4 and 8.
  CGameListHashPacket hash(4, 0, 8);
  std::vector<uint8_t> wire = EncodeToBytes(hash);
  EXPECT_EQ(LoadBe32(&wire[48]), 0u);
  EXPECT_EQ(LoadBe32(&wire[52]), 4u);
  EXPECT_EQ(LoadBe32(&wire[56]), 8u);
}

TEST(HttpRequest, SeedRequestText) {
  std::unique_ptr<CBaseHttpPacket> get(
      CBaseHttpPacket::MakeSeedRequest("10.1.2.3", 1234, SampleGame()));
  ASSERT_NE(get, nullptr);
  // The seed request targets port 80 whatever number is passed. The 1234 goes into the path
  // instead, followed by '-' and the game id as 40 uppercase hex digits.
  EXPECT_EQ(get->GetPort(), 80);
  RingBuffer out;
  ASSERT_EQ(get->ToBuffer(&out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Length()),
            "GET /seed/1234-000102030405060708090A0B0C0D0E0F10111213 HTTP/1.1\r\n"
            "Host: 10.1.2.3\r\nConnection: close\r\nUser-Agent: mivorohub\r\n\r\n");

  // The fourth argument picks keep-alive over close, and the fifth becomes the user agent.
  CBaseHttpPacket keep("h", 8080, "/x", true, "ua");
  EXPECT_EQ(keep.RequestText(),
            "GET /x HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nUser-Agent: ua\r\n\r\n");
}

TEST(HttpRequest, TextsThatWouldBreakTheRequestAreRefused) {
  // For a path holding CR LF, a bare LF, or nothing at all, ToBuffer returns -1 and leaves the
  // output buffer empty.
  const char* paths[] = {"/seed/1\r\nX-Evil: 1", "/a\nb", ""};
  for (const char* path : paths) {
    CBaseHttpPacket get("10.1.2.3", 80, path, false, "mivorohub");
    RingBuffer out;
    EXPECT_EQ(get.ToBuffer(&out), -1) << path;
    EXPECT_EQ(out.Length(), 0u);
  }
  // A CR in the host makes RequestText return an empty string.
  CBaseHttpPacket badHost("a\rb", 80, "/x", false, "mivorohub");
  EXPECT_TRUE(badHost.RequestText().empty());
}

}  // namespace
