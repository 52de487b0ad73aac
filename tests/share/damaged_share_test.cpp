// A shared game whose files were damaged after it was seeded (one byte of
// one block changed, the file's time kept, so nothing looks different from
// outside): the share manager hashes each block it loads for a partner,
// never sends the damaged one, stops offering it in bitmap answers, and
// records the game for repair once, telling the host. Requests are handed
// to the share task's handler as the dispatcher would; answers come back
// over real UDP to the test's endpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "download/game_dir_support.h"
#include "peer/host_events.h"
#include "protocol/data_packets.h"
#include "protocol/overlay_packets.h"
#include "protocol/packet_catalogue.h"
#include "share/repair_record.h"
#include "share_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace share_test;

// The repair record lies beside the test program, where other share tests
// append to it too: this game number is ours alone, and only its lines
// are counted.
constexpr uint32_t kNumber = 739104;

struct HostEvents {
  std::mutex lock;
  std::vector<std::pair<int, std::vector<uint8_t>>> events;
  std::vector<int> keys;
};
HostEvents g_events;

int RecordEvent(int command, const unsigned char* data, int length, int key) {
  std::lock_guard<std::mutex> guard(g_events.lock);
  g_events.events.emplace_back(command, std::vector<uint8_t>(data, data + length));
  g_events.keys.push_back(key);
  return 0;
}

// Lines of the repair record naming `number`.
int RepairLines(uint32_t number) {
  std::vector<uint8_t> bytes = download_test::ReadBytes(RepairRecordPath());
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += line == std::to_string(number);
  return count;
}

// Changes one byte of a file and gives the file its old time back.
void FlipByteKeepingTime(const std::string& path, size_t offset) {
  const fs::file_time_type time = fs::last_write_time(path);
  std::vector<uint8_t> bytes = download_test::ReadBytes(path);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] ^= 0x5A;
  download_test::WriteBytes(path, bytes);
  fs::last_write_time(path, time);
}

class DamagedShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.ok());
    node_.SetHostValues(0, 0, &RecordEvent);
    game_ = MakeSharedGame(dir_.path() + "/game", kNumber);
    const download_test::FileBlocks file1 = download_test::BlocksOf(game_.seed, "\\data\\file1.pak");
    ASSERT_EQ(file1.count, 2u);
    damaged_ = file1.begin + 1;
    intact_ = file1.begin;
    // Damaged before the game is shared; its time says it is unchanged.
    FlipByteKeepingTime(game_.dir + "/data/file1.pak", 4096 + 5);
    ASSERT_NE(download_test::BlockBytes(game_.seed, game_.dir, damaged_),
              std::vector<uint8_t>());
    ASSERT_EQ(share().AddShareFile(game_.url.c_str(), game_.dir.c_str()), 0);
    repair_lines_ = RepairLines(kNumber);
    ASSERT_TRUE(Identity(1));
    ASSERT_TRUE(Identity(2));
  }
  CShareFileMng& share() { return node_.Share(); }

  bool Identity(uint32_t n) {
    const CPeerBase record(PeerId(n), 0, client_.port(), 0, 0);
    share().HandlePacket(
        new CPeerRequestPacket(TEE_PEER_IDENTITY_REQ, TEE_TASK_GAME, game_.seed.game, record),
        client_.Address());
    Received r;
    if (!client_.Receive(TEE_PEER_IDENTITY_ACK, 10000, &r)) return false;
    auto* ack = dynamic_cast<CPeerPartnerIdentityAckPacket*>(r.packet);
    const bool accepted = ack && ack->GetResult() == 1;
    if (r.packet) r.packet->Release();
    return accepted;
  }

  void RequestSlots(uint32_t n, const std::vector<uint32_t>& blocks) {
    auto* request = new CDataSlotReqPacket(TEE_TASK_GAME, game_.seed.game, PeerId(n), 0);
    for (uint32_t block : blocks) request->AddEntry(static_cast<uint16_t>(block), 0);
    share().HandlePacket(request, client_.Address());
  }

  void RequestPackets(uint32_t n, uint32_t block) {
    auto* request = new CDataPktReqPacket(TEE_TASK_GAME, game_.seed.game, PeerId(n));
    const uint32_t packets =
        CDataPacket::PacketCount(download_test::BlockLength(game_.seed, block));
    request->AddBlock(block, static_cast<uint16_t>(packets));
    request->AddZone(block, 0, static_cast<uint16_t>(packets));
    share().HandlePacket(request, client_.Address());
  }

  // Data packets until those of `block` arrived whole (or 10 s passed):
  // the bytes of every block that came, in packet order.
  std::map<uint32_t, std::vector<uint8_t>> CollectUntil(uint32_t block) {
    const size_t want = CDataPacket::PacketCount(download_test::BlockLength(game_.seed, block));
    std::map<uint32_t, std::map<uint16_t, std::vector<uint8_t>>> parts;
    Received r;
    while (parts[block].size() < want && client_.Receive(TEE_PEER_DATA_MSG, 10000, &r)) {
      if (auto* data = dynamic_cast<CDataPacket*>(r.packet)) {
        parts[data->GetSlot()][data->GetPacketIndex()].assign(
            data->GetPayload(), data->GetPayload() + data->GetPayloadLen());
      }
      if (r.packet) r.packet->Release();
    }
    std::map<uint32_t, std::vector<uint8_t>> blocks;
    for (auto& [number, pieces] : parts) {
      for (auto& [index, bytes] : pieces) {
        blocks[number].insert(blocks[number].end(), bytes.begin(), bytes.end());
      }
    }
    return blocks;
  }

  // The blocks a bitmap answer offers.
  std::vector<uint32_t> Offered() {
    share().HandlePacket(new CBMReqPacket(TEE_TASK_GAME, game_.seed.game, 0), client_.Address());
    Received r;
    std::vector<uint32_t> offered;
    if (!client_.Receive(TEE_PEER_BUFF_BM, 10000, &r)) return {0xFFFFFFFFu};
    if (auto* bitmap = dynamic_cast<CBMPacket*>(r.packet)) {
      for (uint32_t b = 0; b < bitmap->GetWindow(); ++b) {
        if (bitmap->IsSet(b)) offered.push_back(b);
      }
    }
    if (r.packet) r.packet->Release();
    return offered;
  }

  std::vector<uint32_t> AllBlocksBut(uint32_t missing) const {
    std::vector<uint32_t> blocks;
    for (uint32_t b = 0; b < game_.seed.blocks; ++b) {
      if (b != missing) blocks.push_back(b);
    }
    return blocks;
  }

  TempDir dir_;
  ShareNode node_{0x2F41, 1};
  UdpEndpoint client_;
  SharedGame game_;
  uint32_t damaged_ = 0;
  uint32_t intact_ = 0;
  int repair_lines_ = 0;
};

TEST_F(DamagedShareTest, TheDamagedBlockIsNeverServedAndTheGameIsRecordedForRepairOnce) {
  // Before anything was read the node believes it holds the whole game.
  std::vector<uint32_t> everything = AllBlocksBut(game_.seed.blocks);
  EXPECT_EQ(Offered(), everything);

  // Partner 1 asks for the damaged block, then for an intact one: only the
  // intact one comes, with the game's bytes.
  RequestSlots(1, {damaged_});
  RequestSlots(1, {intact_});
  std::map<uint32_t, std::vector<uint8_t>> served = CollectUntil(intact_);
  EXPECT_EQ(served.count(damaged_), 0u);
  EXPECT_EQ(served[intact_], download_test::BlockBytes(game_.seed, game_.dir, intact_));
  EXPECT_EQ(Offered(), AllBlocksBut(damaged_));

  {
    std::lock_guard<std::mutex> guard(g_events.lock);
    ASSERT_EQ(g_events.events.size(), 1u);
    EXPECT_EQ(g_events.events[0].first, CMD_GAME_NEED_FIX);
    EXPECT_EQ(g_events.events[0].second,
              (std::vector<uint8_t>{kNumber >> 24, (kNumber >> 16) & 0xFF, (kNumber >> 8) & 0xFF,
                                    kNumber & 0xFF}));
  }
  EXPECT_EQ(RepairLines(kNumber), repair_lines_ + 1);

  // Asked again, by slot or by packet ranges, by the same partner or
  // another with empty caches: still nothing, and nothing recorded twice.
  struct Case {
    const char* what;
    uint32_t partner;
    bool by_packets;
  };
  const std::vector<Case> cases = {
      {"the same partner, whole block", 1, false},
      {"another partner, whole block", 2, false},
      {"another partner, packet ranges", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.by_packets) {
      RequestPackets(c.partner, damaged_);
    } else {
      RequestSlots(c.partner, {damaged_});
    }
    // Every other block is still served (one not cached yet, too).
    const uint32_t other = c.partner == 1 ? intact_ : 0;
    RequestSlots(c.partner, {other});
    served = CollectUntil(other);
    EXPECT_EQ(served.count(damaged_), 0u);
    EXPECT_EQ(served[other], download_test::BlockBytes(game_.seed, game_.dir, other));
  }
  EXPECT_EQ(Offered(), AllBlocksBut(damaged_));
  {
    std::lock_guard<std::mutex> guard(g_events.lock);
    EXPECT_EQ(g_events.events.size(), 1u);
  }
  EXPECT_EQ(RepairLines(kNumber), repair_lines_ + 1);
}

}  // namespace
