// Serving partners from a game on disk: whole blocks and packet ranges sent
// as data packets with the game's bytes, the held-blocks window answered to
// bitmap requests, refusals (blocks not held, unknown requesters, numbers
// out of range, no upload budget), the per-partner upload caches (one
// read per block, paced replacement, the process-wide size bound), the
// seed the share side loads and unloads, and raw block requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings/debug_switches.h"
#include "content/seed_info.h"
#include "download/game_buffer_manager.h"
#include "download/scheduler.h"
#include "download/mivoro_download_task.h"
#include "download/partner_manager.h"
#include "download/peer_partner.h"
#include "download_support.h"
#include "game_dir_support.h"
#include "net/base_socket.h"
#include "net/bt_blk_cache.h"
#include "base/ring_buffer.h"
#include "partner_test_support.h"
#include "peer/client_peer.h"
#include "peer/speed_limiter.h"
#include "protocol/data_packets.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "runtime/tee_socket.h"

namespace {

using namespace download_test;
using partner_test::Node;
using partner_test::PublicUdp;

constexpr uint32_t kNumber = 77;
constexpr uint32_t kBlockSize = 4096;

// Bytes that differ at every offset of a file, so a packet cut at the
// wrong place never matches.
std::string Pattern(size_t length, int seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251 + seed) % 256);
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Sent {
  CPacketBase* packet;
  CInetAddr to;
  bool udp_only;
};

// The game buffer with the node's clock, upload budget and sending played
// by the test. The budget is a real speed limiter the test ticks itself.
class ServingBuffer : public GameBufferManager {
 public:
  using GameBufferManager::GameBufferManager;
  ~ServingBuffer() override { Clear(); }

  void Clear() {
    for (Sent& s : sent) s.packet->Release();
    sent.clear();
  }
  std::vector<const CDataPacket*> Data() const {
    std::vector<const CDataPacket*> out;
    for (const Sent& s : sent) {
      if (auto* d = dynamic_cast<const CDataPacket*>(s.packet)) out.push_back(d);
    }
    return out;
  }

  uint32_t now = 5000000;
  CSpeedLimiter limiter;
  std::vector<Sent> sent;

 protected:
  uint32_t ServeNow() const override { return now; }
  bool QueryUploadBudget(uint32_t* left) const override { return limiter.QueryUpload(left); }
  void ConsumeUploadBudget(uint32_t bytes) override { limiter.ConsumeUpload(bytes); }
  int SendServed(CPacketBase* packet, const CInetAddr& to, bool udp_only) override {
    sent.push_back(Sent{packet, to, udp_only});
    return 0;
  }
};

class UploadServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.AddNameServer(CInetAddr(0x7F000001u, 9, true));
    game_ = dir_.path() + "/game";
    // One block of 3000 bytes, one of 2048, then 4096, 4096 and 1808.
    WriteFile(game_ + "/data/a.bin", Pattern(3000, 1));
    WriteFile(game_ + "/data/b.bin", Pattern(2048, 2));
    WriteFile(game_ + "/data/c.bin", Pattern(10000, 3));
    // Whole blocks after those, for the tests that need more blocks.
    if (extra_blocks_ > 0) WriteFile(game_ + "/data/d.bin", Pattern(extra_blocks_ * kBlockSize, 4));
    seed_ = GenerateSeed(game_, kNumber, kBlockSize);
    ASSERT_EQ(seed_.blocks, 5u + extra_blocks_);
    a_ = BlocksOf(seed_, "\\data\\a.bin").begin;
    b_ = BlocksOf(seed_, "\\data\\b.bin").begin;
    c_ = BlocksOf(seed_, "\\data\\c.bin").begin;
    ASSERT_EQ(BlockLength(seed_, a_), 3000u);
    ASSERT_EQ(BlockLength(seed_, b_), 2048u);
    ASSERT_EQ(BlockLength(seed_, c_ + 2), 1808u);
    WriteBytes(game_ + "/.mivoro_seed_info", seed_.bytes);
    partner_ = Node(7);
  }

  // Serving buffer of the game holding `held` (all blocks when empty).
  ServingBuffer* Serve(const std::vector<uint32_t>& held = {}) {
    std::string url = TaskUrl("Game", 4096, seed_.game, kNumber);
    task_ = static_cast<MivoroDownLoadTask*>(manager_.CreateTask(url.c_str(), game_.c_str()));
    if (!task_) return nullptr;
    if (held.empty()) {
      task_->SetStartMode(1);  // checks the complete game's files
    } else {
      task_->SetStartMode(GameBufferManager::kStartModeTrustBitmap);
      WriteBitmapFile(game_, seed_.blocks, held);
    }
    buffer_ = std::make_unique<ServingBuffer>(task_);
    if (buffer_->RestoreState() != 0 || !buffer_->Bitmap()) return nullptr;
    auto* partner = new CPeerPartner(partner_, PublicUdp(partner_), buffer_->now, 0x400000);
    if (task_->GetPartnerManager()->AddPartner(partner) != 0) {
      delete partner;
      return nullptr;
    }
    return buffer_.get();
  }

  CPeerPartner* Partner() { return task_->GetPartnerManager()->FindPartner(partner_.GetId()); }

  CDataSlotReqPacket* SlotRequest(uint32_t base, const std::vector<uint16_t>& offsets,
                                  const CPeerBase& from) {
    auto* req = new CDataSlotReqPacket(TEE_TASK_GAME, seed_.game, from.GetId(), base);
    for (uint16_t o : offsets) req->AddEntry(o, 0);
    return req;
  }

  CDataPktReqPacket* PacketRequest(
      const std::vector<std::pair<uint32_t, std::vector<CDataPktReqPacket::Zone>>>& items) {
    auto* req = new CDataPktReqPacket(TEE_TASK_GAME, seed_.game, partner_.GetId());
    for (const auto& [block, zones] : items) {
      const uint32_t packets = CDataPacket::PacketCount(BlockLength(seed_, block));
      req->AddBlock(block, static_cast<uint16_t>(packets));
      for (const auto& z : zones) req->AddZone(block, z.first, z.end);
    }
    return req;
  }

  // Checks one sent packet against the game's bytes.
  void ExpectPacket(const CDataPacket& p, uint32_t block, uint32_t index) {
    const std::vector<uint8_t> bytes = BlockBytes(seed_, game_, block);
    ASSERT_EQ(p.GetSlot(), block);
    ASSERT_EQ(p.GetPacketIndex(), index);
    EXPECT_EQ(p.GetPacketCount(), (bytes.size() + 1023) / 1024);
    EXPECT_EQ(p.GetGameId(), seed_.game);
    const size_t offset = size_t{index} * 1024;
    const size_t length = std::min<size_t>(1024, bytes.size() - offset);
    ASSERT_EQ(p.GetPayloadLen(), length);
    EXPECT_TRUE(std::equal(bytes.begin() + static_cast<long>(offset),
                           bytes.begin() + static_cast<long>(offset + length), p.GetPayload()));
  }

  // (block, index) of every data packet sent, in order.
  std::vector<std::pair<uint32_t, uint32_t>> SentIndexes() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const CDataPacket* p : buffer_->Data()) {
      out.emplace_back(p->GetSlot(), p->GetPacketIndex());
    }
    return out;
  }

  CClientPeer peer_;
  DownLoadManager& manager_ = *peer_.GetDownLoadManager();
  TempDir dir_;
  std::string game_;
  SeedBytes seed_;
  uint32_t a_ = 0, b_ = 0, c_ = 0;
  uint32_t extra_blocks_ = 0;  // blocks of data/d.bin, after c's three
  CPeerBase partner_;
  MivoroDownLoadTask* task_ = nullptr;
  std::unique_ptr<ServingBuffer> buffer_;
};

// ---- whole blocks -------------------------------------------------------------------------------

TEST_F(UploadServingTest, ASlotRequestSendsEveryPacketOfEachHeldBlockWithTheGamesBytes) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  const CInetAddr from = PublicUdp(partner_);
  // a (3000: 1024+1024+952), b (2048: two of 1024), c's last block (1808).
  // Two blocks fill the partner's two caches; the third would replace one
  // of them at once and waits until a later request.
  CDataSlotReqPacket* req = SlotRequest(0, {static_cast<uint16_t>(a_), static_cast<uint16_t>(b_),
                                            static_cast<uint16_t>(c_ + 2)}, partner_);
  ASSERT_EQ(buffer->HandlePacket(req, from), 0);
  std::vector<std::pair<uint32_t, uint32_t>> want = {{a_, 0}, {a_, 1}, {a_, 2}, {b_, 0}, {b_, 1}};
  ASSERT_EQ(SentIndexes(), want);
  buffer->now += 1000;
  ASSERT_EQ(buffer->HandlePacket(SlotRequest(c_, {2}, partner_), from), 0);
  want.insert(want.end(), {{c_ + 2, 0}, {c_ + 2, 1}});
  ASSERT_EQ(SentIndexes(), want);
  std::vector<const CDataPacket*> data = buffer->Data();
  for (size_t i = 0; i < want.size(); ++i) ExpectPacket(*data[i], want[i].first, want[i].second);
  EXPECT_EQ(data[2]->GetPayloadLen(), 952u);
  for (const Sent& s : buffer->sent) {
    EXPECT_EQ(s.to, from);
    EXPECT_FALSE(s.udp_only);
  }
  // Every byte sent to a partner counts as uploaded.
  buffer->Statistics().SetSamplePeriod(1000);
  buffer->Statistics().UpdateSpeed(buffer->now);
  EXPECT_EQ(buffer->Statistics().GetUploadSpeed(), 3000u + 2048u + 1808u);
}

TEST_F(UploadServingTest, ASlotRequestSkipsBlocksNotHeldOrOutOfRange) {
  ServingBuffer* buffer = Serve({a_, c_});
  ASSERT_NE(buffer, nullptr);
  const CInetAddr from = PublicUdp(partner_);
  struct Case {
    const char* what;
    uint32_t base;
    std::vector<uint16_t> offsets;
  };
  const std::vector<Case> cases = {
      {"not held", 0, {static_cast<uint16_t>(b_), static_cast<uint16_t>(c_ + 1)}},
      {"beyond the game", 0, {5, 6, 0xFFFF}},
      {"base beyond the game", 1000, {0}},
      // base + offset wraps to the held block 0 in 32 bits.
      {"wrapping base", 0xFFFFFFFFu, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(buffer->HandlePacket(SlotRequest(c.base, c.offsets, partner_), from), 0);
    EXPECT_TRUE(buffer->sent.empty());
  }
  ASSERT_EQ(buffer->HandlePacket(SlotRequest(0, {static_cast<uint16_t>(c_)}, partner_), from), 0);
  EXPECT_EQ(buffer->Data().size(), 4u);
}

TEST_F(UploadServingTest, RequestsFromNodesThatAreNotPartnersAreRefused) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  const CPeerBase stranger = Node(9);
  struct Case {
    const char* what;
    CPeerBase who;
    CInetAddr from;
  };
  const std::vector<Case> cases = {
      {"unknown id", stranger, PublicUdp(stranger)},
      // A partner's id from another machine must not redirect its data.
      {"partner's id from elsewhere", partner_, PublicUdp(stranger)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(buffer->HandlePacket(SlotRequest(0, {0}, c.who), c.from), -1);
    auto* pkt = new CDataPktReqPacket(TEE_TASK_GAME, seed_.game, c.who.GetId());
    pkt->AddBlock(0, 3);
    pkt->AddZone(0, 0, 3);
    EXPECT_EQ(buffer->HandlePacket(pkt, c.from), -1);
    EXPECT_TRUE(buffer->sent.empty());
  }
}

// One forged datagram naming a partner, from another port of its address,
// used to be answered with whole blocks at the forged source and to move
// the partner there.
TEST_F(UploadServingTest, ARequestFromAnotherPortOfAPartnersAddressGetsNothing) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  const CInetAddr real = PublicUdp(partner_);
  struct Case {
    const char* what;
    CInetAddr from;
  };
  const std::vector<Case> cases = {
      {"another port of its public address", CInetAddr(partner_.GetPublicIp(), 7)},
      {"another port of its private address", CInetAddr(partner_.GetPrivateIp(), 7)},
      {"no port", CInetAddr(partner_.GetPublicIp(), 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(buffer->HandlePacket(SlotRequest(0, {0, 1, 2, 3, 4}, partner_), c.from), -1);
    EXPECT_EQ(buffer->HandlePacket(PacketRequest({{a_, {{0, 3}}}}), c.from), -1);
    EXPECT_TRUE(buffer->sent.empty());
    EXPECT_EQ(Partner()->GetAddress(), real);
  }
  // The partner itself, at either of its own endpoints, is still served.
  ASSERT_EQ(buffer->HandlePacket(PacketRequest({{a_, {{0, 3}}}}), real), 0);
  EXPECT_EQ(buffer->Data().size(), 3u);
  const CInetAddr inside(partner_.GetPrivateIp(), partner_.GetPrivateUdpPort());
  ASSERT_EQ(buffer->HandlePacket(PacketRequest({{a_, {{0, 1}}}}), inside), 0);
  ASSERT_EQ(buffer->Data().size(), 4u);
  EXPECT_EQ(buffer->sent.back().to, inside);
  EXPECT_EQ(Partner()->GetAddress(), real);
}

// A game with more blocks than a requester works on with one partner (the
// scheduler's slots per partner): a request listing every block, some twice,
// with overlapping ranges, is served that many blocks and no more, each
// packet once. Server machines replace caches without waiting, so nothing
// else holds the sends back.
class UploadServingBoundTest : public UploadServingTest {
 protected:
  static constexpr uint32_t kBound = CScheduler::kMaxSlotsPerPartner;
  UploadServingBoundTest() { extra_blocks_ = kBound + 4; }
};

TEST_F(UploadServingBoundTest, OneRequestIsServedAtMostOnePartnersSlotsEachPacketOnce) {
  peer_.SetClientType(4);
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  const CInetAddr from = PublicUdp(partner_);
  const uint32_t d = c_ + 3;  // d.bin's first block, 4 packets each
  ASSERT_EQ(BlockLength(seed_, d), kBlockSize);
  ASSERT_GT(seed_.blocks, kBound);

  // Packet ranges: a, b, c's three blocks (the first five distinct), then
  // every block of d, then a and b again.
  std::vector<std::pair<uint32_t, std::vector<CDataPktReqPacket::Zone>>> items = {
      {a_, {{0, 3}, {1, 2}, {0, 1}}}, {b_, {{0, 2}, {0, 2}}}, {c_, {{0, 4}}},
      {c_ + 1, {{0, 4}}}, {c_ + 2, {{0, 2}}}};
  for (uint32_t k = 0; k < extra_blocks_; ++k) items.push_back({d + k, {{0, 2}, {1, 4}}});
  items.push_back({a_, {{0, 3}}});
  items.push_back({b_, {{0, 2}}});
  ASSERT_EQ(buffer->HandlePacket(PacketRequest(items), from), 0);
  std::vector<std::pair<uint32_t, uint32_t>> want = {
      {a_, 0}, {a_, 1}, {a_, 2}, {b_, 0}, {b_, 1}, {c_, 0}, {c_, 1}, {c_, 2}, {c_, 3},
      {c_ + 1, 0}, {c_ + 1, 1}, {c_ + 1, 2}, {c_ + 1, 3}, {c_ + 2, 0}, {c_ + 2, 1}};
  for (uint32_t k = 0; k < kBound - 5; ++k) {
    for (uint32_t i = 0; i < 4; ++i) want.emplace_back(d + k, i);
  }
  EXPECT_EQ(SentIndexes(), want);

  // Whole blocks: every block of the game, a listed twice, is sent as the
  // first kBound distinct ones.
  buffer->Clear();
  std::vector<uint16_t> offsets = {static_cast<uint16_t>(a_)};
  for (uint32_t b = 0; b < seed_.blocks; ++b) offsets.push_back(static_cast<uint16_t>(b));
  ASSERT_EQ(buffer->HandlePacket(SlotRequest(0, offsets, partner_), from), 0);
  std::vector<uint32_t> blocks;
  size_t packets = 0;
  for (const auto& [block, index] : SentIndexes()) {
    if (blocks.empty() || blocks.back() != block) blocks.push_back(block);
    ++packets;
  }
  std::vector<uint32_t> first(1, a_);
  for (uint32_t b = 0; first.size() < kBound; ++b) {
    if (b != a_) first.push_back(b);
  }
  EXPECT_EQ(blocks, first);
  size_t want_packets = 0;
  for (uint32_t b : first) want_packets += CDataPacket::PacketCount(BlockLength(seed_, b));
  EXPECT_EQ(packets, want_packets);
  peer_.SetClientType(1);
}

TEST_F(UploadServingTest, ARequestTypeCarriedByAnotherClassIsRefusedAndReleased) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  for (uint16_t type : {TEE_PEER_DATA_REQ_SLOT, TEE_PEER_DATA_REQ_PKT, TEE_PEER_BUFF_BM_REQ}) {
    SCOPED_TRACE(type);
    // The leak check notices a refused packet that is not released.
    auto* bare = new CPacketBase(TEE_PACKET_HEADER_LEN, 0, type, TEE_TASK_GAME, &seed_.game);
    EXPECT_EQ(buffer->HandlePacket(bare, PublicUdp(partner_)), -1);
  }
  EXPECT_TRUE(buffer->sent.empty());
}

// ---- packet ranges ------------------------------------------------------------------------------

TEST_F(UploadServingTest, APacketRequestSendsTheRequestedRangesWithinEachBlock) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  const CInetAddr from = PublicUdp(partner_);
  // (0, 5) of a 3-packet block stops at the block's end; c's first block
  // gives packets 1 and 3.
  CDataPktReqPacket* req = PacketRequest({{a_, {{0, 5}}}, {c_, {{1, 2}, {3, 4}}}});
  ASSERT_EQ(buffer->HandlePacket(req, from), 0);
  std::vector<std::pair<uint32_t, uint32_t>> want = {{a_, 0}, {a_, 1}, {a_, 2}, {c_, 1}, {c_, 3}};
  ASSERT_EQ(SentIndexes(), want);
  std::vector<const CDataPacket*> data = buffer->Data();
  for (size_t i = 0; i < want.size(); ++i) ExpectPacket(*data[i], want[i].first, want[i].second);
}

TEST_F(UploadServingTest, PacketRequestsForBlocksNotHeldOrOutOfRangeSendNothing) {
  ServingBuffer* buffer = Serve({a_});
  ASSERT_NE(buffer, nullptr);
  const CInetAddr from = PublicUdp(partner_);
  auto* req = new CDataPktReqPacket(TEE_TASK_GAME, seed_.game, partner_.GetId());
  req->AddBlock(b_, 2);
  req->AddZone(b_, 0, 2);
  req->AddBlock(5, 1);
  req->AddZone(5, 0, 1);
  req->AddBlock(0xFFFFFFFFu, 1);
  req->AddZone(0xFFFFFFFFu, 0, 0xFFFF);
  ASSERT_EQ(buffer->HandlePacket(req, from), 0);
  EXPECT_TRUE(buffer->sent.empty());
}

TEST_F(UploadServingTest, RangeListsAreBoundedByTheBlock) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  const std::vector<uint8_t> bytes = BlockBytes(seed_, game_, a_);
  const CInetAddr to = PublicUdp(partner_);
  struct Case {
    const char* what;
    std::vector<uint16_t> ranges;
    int rc;
    std::vector<uint32_t> sent;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, -1, {}},
      {"odd count", {0, 2, 1}, -1, {}},
      {"reversed pair", {2, 1}, 0, {}},
      {"beyond the block", {3, 0xFFFF}, 0, {}},
      {"two pairs", {2, 3, 0, 1}, 0, {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    buffer->Clear();
    EXPECT_EQ(buffer->SendPacketRanges(3000, bytes.data(), a_, c.ranges, to), c.rc);
    std::vector<uint32_t> got;
    for (const CDataPacket* p : buffer->Data()) got.push_back(p->GetPacketIndex());
    EXPECT_EQ(got, c.sent);
  }
  // Single packets: beyond the block, no bytes.
  EXPECT_EQ(buffer->SendPackToNet(3000, bytes.data(), a_, 3, to), -1);
  EXPECT_EQ(buffer->SendPackToNet(3000, nullptr, a_, 0, to), -1);
}

// ---- the upload budget --------------------------------------------------------------------------

TEST_F(UploadServingTest, TheUploadBudgetEndsABlockAtTheFirstRefusedPacket) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  const CInetAddr from = PublicUdp(partner_);
  // 10240 bytes a second: 2048 a tick, two packets.
  buffer->limiter.SetLimits(0, 5 * 2048);
  buffer->limiter.Tick(1);
  ASSERT_EQ(buffer->HandlePacket(SlotRequest(0, {static_cast<uint16_t>(c_)}, partner_), from), 0);
  std::vector<std::pair<uint32_t, uint32_t>> want = {{c_, 0}, {c_, 1}};
  EXPECT_EQ(SentIndexes(), want);

  // With the budget spent nothing goes out at all, whole blocks or ranges.
  buffer->Clear();
  ASSERT_EQ(buffer->HandlePacket(SlotRequest(0, {static_cast<uint16_t>(a_)}, partner_), from), 0);
  ASSERT_EQ(buffer->HandlePacket(PacketRequest({{b_, {{0, 2}}}}), from), 0);
  EXPECT_TRUE(buffer->sent.empty());

  // The next tick lets the ranges continue where they are asked to.
  buffer->limiter.Tick(1);
  ASSERT_EQ(buffer->HandlePacket(PacketRequest({{c_, {{2, 4}}}}), from), 0);
  want = {{c_, 2}, {c_, 3}};
  EXPECT_EQ(SentIndexes(), want);
}

// ---- bitmaps ------------------------------------------------------------------------------------

TEST_F(UploadServingTest, BitmapRequestsAreAnsweredWithTheWindowFromTheRoundedBlock) {
  ServingBuffer* buffer = Serve({a_, c_ + 2});
  ASSERT_NE(buffer, nullptr);
  const CInetAddr from(0x7F000001u, 4567);
  struct Case {
    uint32_t asked;
    int rc;
    uint32_t begin;
    uint32_t window;
    uint16_t bytes;
  };
  // A 5-block game: every block number up to 7 rounds down to 0; 8 is
  // beyond the window.
  const std::vector<Case> cases = {
      {0, 0, 0, 5, 1},  {3, 0, 0, 5, 1},  {7, 0, 0, 5, 1},
      {8, -1, 0, 0, 0}, {0xFFFFFFFFu, -1, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    buffer->Clear();
    auto* req = new CBMReqPacket(TEE_TASK_GAME, seed_.game, c.asked);
    EXPECT_EQ(buffer->HandlePacket(req, from), c.rc);
    if (c.rc != 0) {
      EXPECT_TRUE(buffer->sent.empty());
      continue;
    }
    ASSERT_EQ(buffer->sent.size(), 1u);
    const Sent& s = buffer->sent[0];
    EXPECT_TRUE(s.udp_only);
    EXPECT_EQ(s.to, from);
    auto* bm = dynamic_cast<const CBMPacket*>(s.packet);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bm->GetType(), TEE_PEER_BUFF_BM);
    EXPECT_EQ(bm->GetGameId(), seed_.game);
    EXPECT_EQ(bm->GetBeginBlock(), c.begin);
    EXPECT_EQ(bm->GetWindow(), c.window);
    ASSERT_EQ(bm->GetByteCount(), c.bytes);
    for (uint32_t b = 0; b < 5; ++b) EXPECT_EQ(bm->IsSet(b), b == a_ || b == c_ + 2) << b;
  }
}

TEST_F(UploadServingTest, ABitmapAnswerCoversAtMostTheAnswerWindow) {
  // 12500 blocks of 16 bytes.
  game_ = dir_.path() + "/large";
  WriteFile(game_ + "/data/big.bin", Pattern(12500 * 16, 4));
  seed_ = GenerateSeed(game_, kNumber, 16);
  ASSERT_EQ(seed_.blocks, 12500u);
  WriteBytes(game_ + "/.mivoro_seed_info", seed_.bytes);
  std::vector<uint32_t> held;
  for (uint32_t b = 0; b < seed_.blocks; b += 3) held.push_back(b);
  ServingBuffer* buffer = Serve(held);
  ASSERT_NE(buffer, nullptr);
  struct Case {
    uint32_t asked;
    uint32_t begin;
    uint32_t window;
    uint16_t bytes;
  };
  const std::vector<Case> cases = {
      {13, 8, 10400, 1300}, {2100, 2096, 10400, 1300}, {2101, 2096, 10400, 1300},
      {2107, 2104, 10396, 1300}, {12499, 12496, 4, 1}, {12500, 12496, 4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    buffer->Clear();
    auto* req = new CBMReqPacket(TEE_TASK_GAME, seed_.game, c.asked);
    ASSERT_EQ(buffer->HandlePacket(req, PublicUdp(partner_)), 0);
    ASSERT_EQ(buffer->sent.size(), 1u);
    auto* bm = dynamic_cast<const CBMPacket*>(buffer->sent[0].packet);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bm->GetBeginBlock(), c.begin);
    EXPECT_EQ(bm->GetWindow(), c.window);
    ASSERT_EQ(bm->GetByteCount(), c.bytes);
    for (uint32_t i = 0; i < c.window; ++i) {
      ASSERT_EQ(bm->IsSet(i), (c.begin + i) % 3 == 0) << c.begin + i;
    }
  }
  buffer->Clear();
  EXPECT_EQ(buffer->HandlePacket(new CBMReqPacket(TEE_TASK_GAME, seed_.game, 12504),
                                 PublicUdp(partner_)),
            -1);
  EXPECT_TRUE(buffer->sent.empty());
}

// ---- the upload caches --------------------------------------------------------------------------

TEST_F(UploadServingTest, RangesOfOneBlockAreServedFromOneCachedRead) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  const CInetAddr from = PublicUdp(partner_);
  const uint32_t before = CBtBlkCache::TotalBytes();
  ASSERT_EQ(buffer->HandlePacket(PacketRequest({{c_, {{0, 1}}}}), from), 0);
  CBtBlkCache* cache = Partner()->GetCache(0);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->m_nBlock, c_);
  EXPECT_EQ(CBtBlkCache::TotalBytes(), before + 4096);

  // The file changes under the cache: later ranges still come from the
  // bytes read the first time, so the block is not read again.
  const std::vector<uint8_t> original = BlockBytes(seed_, game_, c_);
  WriteFile(game_ + "/data/c.bin", std::string(10000, 'x'));
  buffer->now += 500;
  ASSERT_EQ(buffer->HandlePacket(PacketRequest({{c_, {{1, 4}}}}), from), 0);
  EXPECT_EQ(Partner()->GetCache(0), cache);
  EXPECT_EQ(cache->m_nLastUseTime, buffer->now);
  EXPECT_EQ(Partner()->GetCache(1), nullptr);
  std::vector<const CDataPacket*> data = buffer->Data();
  ASSERT_EQ(data.size(), 4u);
  for (const CDataPacket* p : data) {
    EXPECT_TRUE(std::equal(p->GetPayload(), p->GetPayload() + p->GetPayloadLen(),
                           original.begin() + p->GetPacketIndex() * 1024));
  }
  EXPECT_EQ(CBtBlkCache::TotalBytes(), before + 4096);
}

TEST_F(UploadServingTest, AThirdBlockReplacesTheLessValuableCacheOnlyAfterThePacingDelay) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  CPeerPartner* partner = Partner();
  const uint32_t before = CBtBlkCache::TotalBytes();
  ASSERT_EQ(buffer->ReLoadPartnerCache(c_, partner), 0);      // 4096 bytes, cache 0
  buffer->now += 10;
  ASSERT_EQ(buffer->ReLoadPartnerCache(c_ + 1, partner), 0);  // 4096 bytes, cache 1
  EXPECT_EQ(CBtBlkCache::TotalBytes(), before + 8192);
  EXPECT_EQ(buffer->ReLoadPartnerCache(c_, partner), 0);      // already held

  // The younger cache 1 scores higher (same length, less age): cache 0 is
  // the victim. Its 4096 bytes at L / 32 = 131072 bytes/s wait 31 ms.
  buffer->now += 20;  // cache 0 held 30 ms
  g_show_delay.store(true);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(buffer->ReLoadPartnerCache(a_, partner), -1);
  const std::string trace = ::testing::internal::GetCapturedStdout();
  g_show_delay.store(false);
  EXPECT_NE(trace.find("A:Slot:" + std::to_string(c_) + "(Len:4096) Too fast:30 want delay:31ms"),
            std::string::npos)
      << trace;
  EXPECT_EQ(partner->GetCache(0)->m_nBlock, c_);
  buffer->now += 1;
  ASSERT_EQ(buffer->ReLoadPartnerCache(a_, partner), 0);
  EXPECT_EQ(partner->GetCache(0)->m_nBlock, a_);
  EXPECT_EQ(partner->GetCache(0)->m_nCreateTime, buffer->now);
  EXPECT_EQ(partner->GetCache(1)->m_nBlock, c_ + 1);
  // The count follows the bytes held, also when a block is shorter.
  EXPECT_EQ(CBtBlkCache::TotalBytes(), before + 3000 + 4096);

  // Server machines never wait.
  peer_.SetClientType(4);
  EXPECT_EQ(buffer->ReLoadPartnerCache(b_, partner), 0);
  peer_.SetClientType(1);
  EXPECT_TRUE(partner->GetCache(0)->m_nBlock == b_ || partner->GetCache(1)->m_nBlock == b_);
}

TEST_F(UploadServingTest, CachesAreRefusedForBlocksNotHeldAndAboveTheProcessBound) {
  ServingBuffer* buffer = Serve({a_, b_});
  ASSERT_NE(buffer, nullptr);
  CPeerPartner* partner = Partner();
  EXPECT_EQ(buffer->ReLoadPartnerCache(c_, partner), -1);
  EXPECT_EQ(buffer->ReLoadPartnerCache(5, partner), -1);
  EXPECT_EQ(buffer->ReLoadPartnerCache(a_, nullptr), -1);
  EXPECT_EQ(partner->GetCache(0), nullptr);

  const uint32_t over = GameBufferManager::kCacheAdmissionBytes + 1 - CBtBlkCache::TotalBytes();
  CBtBlkCache::AddTotalBytes(over);
  EXPECT_EQ(buffer->ReLoadPartnerCache(a_, partner), -1);
  CBtBlkCache::SubTotalBytes(over);
  EXPECT_EQ(buffer->ReLoadPartnerCache(a_, partner), 0);
}

TEST_F(UploadServingTest, AFailedReadDropsTheCacheAndCountsNothing) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  CPeerPartner* partner = Partner();
  const uint32_t before = CBtBlkCache::TotalBytes();
  std::filesystem::resize_file(game_ + "/data/c.bin", 100);
  EXPECT_EQ(buffer->ReLoadPartnerCache(c_, partner), -1);
  EXPECT_EQ(partner->GetCache(0), nullptr);
  EXPECT_EQ(CBtBlkCache::TotalBytes(), before);

  // A victim whose new block cannot be read leaves the partner.
  ASSERT_EQ(buffer->ReLoadPartnerCache(a_, partner), 0);
  ASSERT_EQ(buffer->ReLoadPartnerCache(b_, partner), 0);
  buffer->now += 100000;
  EXPECT_EQ(buffer->ReLoadPartnerCache(c_ + 1, partner), -1);
  EXPECT_EQ(int{partner->GetCache(0) != nullptr} + int{partner->GetCache(1) != nullptr}, 1);
  const uint32_t left = partner->GetCache(0) ? partner->GetCache(0)->Length()
                                             : partner->GetCache(1)->Length();
  EXPECT_EQ(CBtBlkCache::TotalBytes(), before + left);
}

// ---- blocks damaged on disk ----------------------------------------------------------------------

// A held block whose bytes changed on disk after they were verified: the
// cache load hashes it, nothing of it is sent, and this downloading node
// no longer claims it (bitmap answers and the bitmap file), so it is
// fetched again. Only a shared game is recorded for repair.
TEST_F(UploadServingTest, ADamagedHeldBlockIsNeverSentAndNoLongerHeld) {
  // Not complete, so the bitmap file is trusted as it stands.
  ServingBuffer* buffer = Serve({a_, c_, c_ + 1, c_ + 2});
  ASSERT_NE(buffer, nullptr);
  int reported = 0;
  buffer->SetDamageHook([&](uint32_t) { ++reported; });
  std::string c = Pattern(10000, 3);
  c[kBlockSize + 17] ^= 0x20;      // in c + 1
  c[2 * kBlockSize + 900] ^= 0x01;  // in c + 2
  WriteFile(game_ + "/data/c.bin", c);
  const CInetAddr from = PublicUdp(partner_);

  struct Case {
    const char* what;
    std::vector<uint16_t> cached_first;  // fill the caches before, served
    uint32_t damaged;
  };
  const std::vector<Case> cases = {
      {"read into an empty cache", {}, c_ + 1},
      {"replacing a cached block", {static_cast<uint16_t>(a_), static_cast<uint16_t>(c_)}, c_ + 2},
  };
  std::vector<uint32_t> held = {a_, c_, c_ + 1, c_ + 2};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    buffer->Clear();
    if (!k.cached_first.empty()) {
      ASSERT_EQ(buffer->HandlePacket(SlotRequest(0, k.cached_first, partner_), from), 0);
      ASSERT_EQ(buffer->Data().size(), 3u + 4u);  // a: 3 packets, c: 4
      buffer->Clear();
      buffer->now += 100000;  // long past the pacing delay
    }
    const uint32_t before = CBtBlkCache::TotalBytes();
    ASSERT_EQ(buffer->HandlePacket(SlotRequest(0, {static_cast<uint16_t>(k.damaged)}, partner_),
                                   from),
              0);
    ASSERT_EQ(buffer->HandlePacket(PacketRequest({{k.damaged, {{0, 4}}}}), from), 0);
    EXPECT_TRUE(buffer->Data().empty());
    EXPECT_FALSE(buffer->Bitmap()->TestSlotBit(k.damaged));
    held.erase(std::find(held.begin(), held.end(), k.damaged));
    EXPECT_EQ(SetBits(*buffer->Bitmap()), held);
    CBufferSnapshot saved;
    ASSERT_TRUE(ReadBitmapFile(game_, &saved));
    EXPECT_EQ(SetBits(saved), held);
    // A damaged block never stays in a cache; a replaced victim leaves.
    CPeerPartner* partner = Partner();
    for (int i = 0; i < CPeerPartner::kCacheCount; ++i) {
      if (partner->GetCache(i)) {
        EXPECT_NE(partner->GetCache(i)->m_nBlock, k.damaged);
      }
    }
    EXPECT_LE(CBtBlkCache::TotalBytes(), before);
  }

  // The other held blocks are still served whole.
  buffer->Clear();
  buffer->now += 100000;
  ASSERT_EQ(buffer->HandlePacket(SlotRequest(0, {static_cast<uint16_t>(c_)}, partner_), from), 0);
  ASSERT_EQ(buffer->Data().size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) ExpectPacket(*buffer->Data()[i], c_, i);
  // The bitmap answer offers neither damaged block.
  buffer->Clear();
  ASSERT_EQ(buffer->HandlePacket(new CBMReqPacket(TEE_TASK_GAME, seed_.game, 0), from), 0);
  ASSERT_EQ(buffer->sent.size(), 1u);
  auto* bm = dynamic_cast<const CBMPacket*>(buffer->sent[0].packet);
  ASSERT_NE(bm, nullptr);
  for (uint32_t b = 0; b < 5; ++b) EXPECT_EQ(bm->IsSet(b), b == a_ || b == c_) << b;
  EXPECT_EQ(reported, 0);
}

// ---- a finished node ----------------------------------------------------------------------------

TEST_F(UploadServingTest, AFinishedNodeKeepsItsRequestingPartnersAlive) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  ASSERT_TRUE(buffer->IsFinished());
  CPeerPartner* partner = Partner();
  partner->SetLastActivity(0);
  // A block it does not serve (beyond the game) still counts as contact.
  ASSERT_EQ(buffer->HandlePacket(SlotRequest(100, {0}, partner_), PublicUdp(partner_)), 0);
  EXPECT_NE(partner->LastActivity(), 0u);
  partner->SetLastActivity(0);
  ASSERT_EQ(buffer->HandlePacket(PacketRequest({{a_, {{0, 0}}}}), PublicUdp(partner_)), 0);
  EXPECT_NE(partner->LastActivity(), 0u);
}

// ---- the seed on the share side -----------------------------------------------------------------

TEST_F(UploadServingTest, ReadSeedFileAppendsTheWholeFileOrRefuses) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  RingBuffer out;
  out.Add("head", 4);
  ASSERT_EQ(buffer->ReadSeedFile(&out), 0);
  ASSERT_EQ(out.Length(), 4 + seed_.bytes.size());
  EXPECT_TRUE(std::equal(seed_.bytes.begin(), seed_.bytes.end(), out.Data() + 4));

  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "missing" : "empty");
    if (remove) {
      std::filesystem::remove(game_ + "/.mivoro_seed_info");
    } else {
      WriteBytes(game_ + "/.mivoro_seed_info", {});
    }
    RingBuffer none;
    EXPECT_EQ(buffer->ReadSeedFile(&none), -1);
    EXPECT_EQ(none.Length(), 0u);
  }
}

TEST_F(UploadServingTest, AnIdleSeedIsUnloadedAndLoadedAgainWhenServingNeedsIt) {
  std::string url = TaskUrl("Game", 4096, seed_.game, kNumber);
  task_ = static_cast<MivoroDownLoadTask*>(manager_.CreateTask(url.c_str(), game_.c_str()));
  ASSERT_NE(task_, nullptr);
  task_->SetStartMode(1);
  buffer_ = std::make_unique<ServingBuffer>(task_);
  ServingBuffer* buffer = buffer_.get();

  // The first use restores the directory.
  CSeedInfo* seed = buffer->GetSeed();
  ASSERT_NE(seed, nullptr);
  EXPECT_TRUE(buffer->IsFinished());
  EXPECT_EQ(seed->GetBlockCount(), seed_.blocks);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(buffer->LoadSeed(), -1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "---------load seed err,m_pSeedInfo is not null------"),
            std::string::npos);

  // Used just now: kept. A minute and more unused: unloaded.
  buffer->now = seed->GetLastUseTick() + GameBufferManager::kSeedIdleMs;
  EXPECT_EQ(buffer->DeleteSeed(), -1);
  buffer->now += 1;
  ASSERT_EQ(buffer->DeleteSeed(), 0);
  EXPECT_FALSE(buffer->HasSeed());
  EXPECT_EQ(buffer->DeleteSeed(), -1);
  ASSERT_TRUE(task_->GetPartnerManager()->AddPartner(
                  new CPeerPartner(partner_, PublicUdp(partner_), 0, 0x400000)) == 0);
  EXPECT_EQ(buffer->HandlePacket(SlotRequest(0, {0}, partner_), PublicUdp(partner_)), -1);

  // Loaded again from the seed file, and serving reads through it.
  ASSERT_NE(buffer->GetSeed(), nullptr);
  EXPECT_TRUE(buffer->HasSeed());
  ASSERT_EQ(buffer->HandlePacket(SlotRequest(0, {static_cast<uint16_t>(a_)}, partner_),
                                 PublicUdp(partner_)),
            0);
  std::vector<const CDataPacket*> data = buffer->Data();
  ASSERT_EQ(data.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) ExpectPacket(*data[k], a_, k);
}

TEST_F(UploadServingTest, ACorruptOrMissingSeedFileIsNotLoaded) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  buffer->now = buffer->GetSeed()->GetLastUseTick() + GameBufferManager::kSeedIdleMs + 1;
  ASSERT_EQ(buffer->DeleteSeed(), 0);
  std::vector<uint8_t> corrupt = seed_.bytes;
  corrupt[corrupt.size() / 2] ^= 0x55;
  WriteBytes(game_ + "/.mivoro_seed_info", corrupt);
  EXPECT_EQ(buffer->LoadSeed(), -1);
  EXPECT_EQ(buffer->GetSeed(), nullptr);
  std::filesystem::remove(game_ + "/.mivoro_seed_info");
  EXPECT_EQ(buffer->LoadSeed(), -1);
  EXPECT_FALSE(buffer->HasSeed());
}

// ---- raw block requests -------------------------------------------------------------------------

// A connection that keeps what is sent on it.
class RecordingConnection : public CBaseSocket {
 public:
  explicit RecordingConnection(int kind)
      : CBaseSocket(TEE_INVALID_SOCKET, nullptr, CInetAddr(), 0), kind_(kind) {}
  ~RecordingConnection() override {
    for (auto& s : sent) s.first->Release();
  }
  int Kind() const override { return kind_; }
  uint32_t QueueLength() const override { return 0; }
  int SendPacket(CPacketBase* packet) override {
    sent.emplace_back(packet, CInetAddr());
    return 0;
  }
  void SendPacketTo(CPacketBase* packet, uint32_t, const CInetAddr& to) override {
    packet->AddRef();
    sent.emplace_back(packet, to);
  }
  std::vector<std::pair<CPacketBase*, CInetAddr>> sent;

 private:
  int kind_;
};

TEST_F(UploadServingTest, ARawBlockRequestIsAnsweredWithTheWholeBlock) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  const CInetAddr to(0x7F000001u, 4321);
  for (int kind : {kSocketTcp, kSocketUdp}) {
    SCOPED_TRACE(kind);
    auto* connection = new RecordingConnection(kind);
    CRawDataPacket request(MESSAGE_BLOCK_DATA, TEE_TASK_GAME, seed_.game, kNumber, c_ + 1,
                           nullptr);
    ASSERT_EQ(buffer->ServeRawBlock(connection, &request, to), 0);
    ASSERT_EQ(connection->sent.size(), 1u);
    auto* answer = dynamic_cast<CRawDataPacket*>(connection->sent[0].first);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->GetType(), MESSAGE_BLOCK_DATA);
    EXPECT_EQ(answer->GetDestTask(), TEE_TASK_GAME);
    EXPECT_EQ(answer->GetGameId(), seed_.game);
    EXPECT_EQ(answer->GetParam1(), c_ + 1);
    const std::vector<uint8_t> bytes = BlockBytes(seed_, game_, c_ + 1);
    ASSERT_EQ(answer->GetDataLength(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), answer->GetData()));
    if (kind == kSocketUdp) {
      EXPECT_EQ(connection->sent[0].second, to);
    }
    connection->Release();
  }
}

TEST_F(UploadServingTest, RawBlockRequestsThatCannotBeServedSendNothing) {
  ServingBuffer* buffer = Serve();
  ASSERT_NE(buffer, nullptr);
  const CInetAddr to(0x7F000001u, 4321);
  auto* connection = new RecordingConnection(kSocketTcp);
  struct Case {
    const char* what;
    uint32_t param0;
    uint32_t block;
  };
  const std::vector<Case> cases = {
      {"param0 zero", 0, 0}, {"beyond the game", kNumber, 5}, {"far beyond", kNumber, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRawDataPacket request(MESSAGE_BLOCK_DATA, TEE_TASK_GAME, seed_.game, c.param0, c.block,
                           nullptr);
    EXPECT_EQ(buffer->ServeRawBlock(connection, &request, to), -1);
  }
  CRawDataPacket request(MESSAGE_BLOCK_DATA, TEE_TASK_GAME, seed_.game, kNumber, c_, nullptr);
  EXPECT_EQ(buffer->ServeRawBlock(nullptr, &request, to), -1);
  EXPECT_EQ(buffer->ServeRawBlock(connection, nullptr, to), -1);
  // A file shorter than the seed says: the block is not sent short.
  std::filesystem::resize_file(game_ + "/data/c.bin", 5000);
  EXPECT_EQ(buffer->ServeRawBlock(connection, &request, to), 0);
  CRawDataPacket tail(MESSAGE_BLOCK_DATA, TEE_TASK_GAME, seed_.game, kNumber, c_ + 1, nullptr);
  EXPECT_EQ(buffer->ServeRawBlock(connection, &tail, to), -1);
  EXPECT_EQ(connection->sent.size(), 1u);
  connection->Release();
}

}  // namespace
