// What the dispatcher hands to the share manager at once: seed requests
// and single-block requests over a real TCP connection, block errors that
// record a game for repair and tell the host, stream requests whose
// connection is handed over and let go, and hash updates that re-share a
// game only under a valid seed of that game.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "content/seed_info.h"
#include "download/mivoro_download_task.h"
#include "net/base_socket.h"
#include "base/ring_buffer.h"
#include "peer/host_events.h"
#include "protocol/packet_catalogue.h"
#include "protocol/sync_packets.h"
#include "protocol/wire_io.h"
#include "share/repair_record.h"
#include "share_test_support.h"

namespace {

using namespace share_test;

constexpr uint32_t kNumber = 71;

class ShareRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.ok());
    game_ = MakeSharedGame(dir_.path() + "/game", kNumber);
    ASSERT_EQ(share().AddShareFile(game_.url.c_str(), game_.dir.c_str()), 0);
    ASSERT_EQ(share().Start(), 0);
  }
  CShareFileMng& share() { return node_.Share(); }

  TempDir dir_;
  ShareNode node_{0x2F21, 1, true};
  SharedGame game_;
};

TEST_F(ShareRequestsTest, ASeedRequestGetsTheSeedFileExactlyOrStatusMinusOne) {
  TcpClient client(node_.GetPrivateTcpPort());
  ASSERT_TRUE(client.connected());
  const CGameId asked = download_test::FilledGameId(0x5E);
  for (uint16_t type : {MESSAGE_SEED_REQ, STORAGE_REQUEST_SEED}) {
    SCOPED_TRACE(type);
    CSeedPacketReq request(type, kNumber, asked);
    ASSERT_TRUE(client.Send(request));
    Received r;
    ASSERT_TRUE(client.Receive(10000, &r));
    auto* answer = dynamic_cast<CSeedPacket*>(r.packet);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->GetType(), STORAGE_SEED_FILE);
    EXPECT_EQ(answer->GetResult(), 0u);
    EXPECT_EQ(answer->GetGameNumber(), kNumber);
    EXPECT_EQ(answer->GetGame(), asked);
    ASSERT_NE(answer->GetSeed(), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(answer->GetSeed()->Data(),
                                   answer->GetSeed()->Data() + answer->GetSeed()->Length()),
              game_.seed.bytes);
    r.packet->Release();
  }

  // A game number nobody shares: the answer says -1 and carries no seed.
  CSeedPacketReq unknown(MESSAGE_SEED_REQ, kNumber + 1, asked);
  ASSERT_TRUE(client.Send(unknown));
  Received r;
  ASSERT_TRUE(client.Receive(10000, &r));
  ASSERT_EQ(r.bytes.size(), CSeedPacket::kBaseLength);
  EXPECT_EQ(r.type, STORAGE_SEED_FILE);
  EXPECT_EQ(LoadBe32(r.bytes.data() + 48), 0xFFFFFFFFu);
  EXPECT_EQ(LoadBe32(r.bytes.data() + 52), kNumber + 1);
  EXPECT_EQ(LoadBe32(r.bytes.data() + 56), 0u);
  if (r.packet) r.packet->Release();
}

TEST_F(ShareRequestsTest, ABlockRequestGetsTheWholeBlockAndOneBeyondTheGameNothing) {
  TcpClient client(node_.GetPrivateTcpPort());
  ASSERT_TRUE(client.connected());
  const uint32_t last = game_.seed.blocks - 1;
  CPacketBase request(TEE_PACKET_HEADER_LEN, TEE_CODE_CLIENT, MESSAGE_BLOCK_REQUEST, TEE_TASK_GAME,
                      &game_.seed.game);
  request.SetParam0(kNumber);
  request.SetParam1(last);
  ASSERT_TRUE(client.Send(request));
  Received r;
  ASSERT_TRUE(client.Receive(10000, &r));
  auto* data = dynamic_cast<CRawDataPacket*>(r.packet);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->GetType(), MESSAGE_BLOCK_DATA);
  EXPECT_EQ(data->GetParam1(), last);
  EXPECT_EQ(std::vector<uint8_t>(data->GetData(), data->GetData() + data->GetDataLength()),
            download_test::BlockBytes(game_.seed, game_.dir, last));
  r.packet->Release();

  // Refused: nothing is sent and the connection ends.
  request.SetParam1(game_.seed.blocks);
  ASSERT_TRUE(client.Send(request));
  EXPECT_TRUE(client.ClosedWithin(10000));
}

// Serving loads the game from its directory; that never deletes or changes
// anything there, even files the seed does not list: the directory may be a
// publisher's own tree.
TEST_F(ShareRequestsTest, ServingNeverChangesTheSharedDirectory) {
  namespace fs = std::filesystem;
  fs::create_directories(game_.dir + "/mods/extra");
  download_test::WriteBytes(game_.dir + "/mods/extra/readme.txt", std::vector<uint8_t>(5, 'r'));
  download_test::WriteBytes(game_.dir + "/notes.txt", std::vector<uint8_t>(300, 'n'));
  TcpClient client(node_.GetPrivateTcpPort());
  ASSERT_TRUE(client.connected());
  CPacketBase request(TEE_PACKET_HEADER_LEN, TEE_CODE_CLIENT, MESSAGE_BLOCK_REQUEST, TEE_TASK_GAME,
                      &game_.seed.game);
  request.SetParam0(kNumber);
  request.SetParam1(0);
  ASSERT_TRUE(client.Send(request));
  Received r;
  ASSERT_TRUE(client.Receive(10000, &r));
  ASSERT_NE(dynamic_cast<CRawDataPacket*>(r.packet), nullptr);
  r.packet->Release();
  EXPECT_TRUE(fs::exists(game_.dir + "/notes.txt"));
  EXPECT_EQ(fs::file_size(game_.dir + "/notes.txt"), 300u);
  EXPECT_TRUE(fs::exists(game_.dir + "/mods/extra/readme.txt"));
}

TEST_F(ShareRequestsTest, AStreamRequestsConnectionIsLetGoWhetherTheGameIsSharedOrNot) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared);
    const int before = CBaseSocket::LiveCount();
    TcpClient client(node_.GetPrivateTcpPort());
    ASSERT_TRUE(client.connected());
    const CGameId game = shared ? game_.seed.game : download_test::FilledGameId(0x6D);
    CRawDataPacket* request = CRawDataPacket::MakeBlockRequest(game, kNumber, {{0, 2}});
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(client.Send(*request));
    request->Release();
    // No block server takes it yet: the connection closes and no
    // reference to it is left behind.
    EXPECT_TRUE(client.ClosedWithin(10000));
    EXPECT_TRUE(WaitFor([&] { return CBaseSocket::LiveCount() == before; }))
        << CBaseSocket::LiveCount() << " sockets, " << before << " before";
  }
}

// ---- block errors ------------------------------------------------------------------------------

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

int LinesNaming(const std::string& path, const std::string& number) {
  std::vector<uint8_t> bytes = download_test::ReadBytes(path);
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += line == number;
  return count;
}

TEST_F(ShareRequestsTest, ABlockErrorRecordsTheGameForRepairAndTellsTheHost) {
  node_.SetHostValues(0, 0, &RecordEvent);
  const std::string path = RepairRecordPath();
  ASSERT_FALSE(path.empty());
  // Other tests of this directory append to the same record at the same
  // time: only the lines naming game 7 are counted.
  const int before = LinesNaming(path, "7");

  UdpEndpoint puller;
  CPacketBase error(TEE_PACKET_HEADER_LEN, TEE_CODE_NONE, MESSAGE_BLOCK_ERROR, TEE_TASK_GAME,
                    &game_.seed.game);
  error.SetParam0(7);
  error.SetParam1(1234);
  puller.SendTo(error, node_.UdpAddress());
  ASSERT_TRUE(WaitFor([] {
    std::lock_guard<std::mutex> guard(g_events.lock);
    return !g_events.events.empty();
  }));
  {
    std::lock_guard<std::mutex> guard(g_events.lock);
    ASSERT_EQ(g_events.events.size(), 1u);
    EXPECT_EQ(g_events.events[0].first, CMD_GAME_NEED_FIX);
    EXPECT_EQ(g_events.events[0].second, (std::vector<uint8_t>{0, 0, 0, 7}));
    EXPECT_EQ(g_events.keys[0], 1234);
  }
  EXPECT_EQ(LinesNaming(path, "7"), before + 1);
}

// ---- hash updates ------------------------------------------------------------------------------

class HashUpdateTest : public ShareRequestsTest {
 protected:
  int Update(uint32_t number) {
    CPacketBase notice(TEE_PACKET_HEADER_LEN, TEE_CODE_CLIENT, MESSAGE_SHARE_HASH_UPDATE,
                       TEE_TASK_CLIENT_PEER);
    notice.SetParam1(number);
    return share().ProcessShareHashUpdate(&notice, CInetAddr(kLoopback, 7000));
  }
  std::string SeedPath() const { return game_.dir + "/.mivoro_seed_info"; }
  bool SharedAs(const CGameId& game) {
    const std::vector<CGameId> games = share().SharedGames();
    return games.size() == 1 && games[0] == game;
  }
};

TEST_F(HashUpdateTest, OnlyAValidSeedOfTheGameReplacesTheShare) {
  const CGameId old = game_.seed.game;
  struct Case {
    const char* what;
    std::vector<uint8_t> seed_file;  // empty: no seed file at all
    int result;
  };
  std::vector<uint8_t> junk(200, 0x42);
  std::vector<uint8_t> wrong_game = download_test::GenerateSeed(game_.dir, kNumber + 5).bytes;
  std::vector<uint8_t> tampered = game_.seed.bytes;
  tampered[30] ^= 0x01;  // the stored hash no longer matches
  const std::vector<Case> cases = {
      {"a seed file shorter than its hash", std::vector<uint8_t>(10, 1), -1},
      {"bytes that are no seed", junk, -1},
      {"a seed of another game", wrong_game, -1},
      {"a seed whose hash does not match", tampered, -1},
      // Tried, but the URL without a hash does not parse: nothing changes.
      {"no seed file", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(SeedPath());
    if (!c.seed_file.empty()) download_test::WriteBytes(SeedPath(), c.seed_file);
    EXPECT_EQ(Update(kNumber), c.result);
    EXPECT_TRUE(SharedAs(old));
  }
  EXPECT_EQ(Update(kNumber + 1), -1);  // not shared

  // A newer version of the game: shared under its hash, name and length kept.
  std::vector<uint8_t> bytes = download_test::ReadBytes(game_.dir + "/data/file1.pak");
  bytes[0] ^= 0xFF;
  download_test::WriteBytes(game_.dir + "/data/file1.pak", bytes);
  const SeedBytes newer = download_test::GenerateSeed(game_.dir, kNumber);
  ASSERT_NE(newer.game, old);
  download_test::WriteBytes(SeedPath(), newer.bytes);
  EXPECT_EQ(Update(kNumber), 0);
  EXPECT_TRUE(SharedAs(newer.game));
  auto guard = share().ShareLock();
  MivoroDownLoadTask* task = share().FindShareTask(newer.game);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetUrl(), download_test::TaskUrl("Game", game_.seed.total, newer.game, kNumber));
  EXPECT_EQ(task->GetSaveDir(), game_.dir);
}

}  // namespace
