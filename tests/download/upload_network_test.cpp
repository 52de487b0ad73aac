// Serving over real UDP on 127.0.0.1: a node holding a game answers its
// partner's block, packet-range and bitmap requests, and the partner's
// client peer receives data packets carrying the game's bytes and the
// held-blocks window.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download/partner_manager.h"
#include "download/peer_partner.h"
#include "download_support.h"
#include "loopback_node_support.h"
#include "game_dir_support.h"
#include "peer/client_peer.h"
#include "protocol/data_packets.h"
#include "protocol/packet_catalogue.h"

namespace {

using namespace download_test;

// The game number written into both the seed and the task URL.
constexpr uint32_t kNumber = 78;


// A node on 127.0.0.1 whose received packets wait for the test.
class Node : public LoopbackNode {
 public:
  Node(uint32_t transmitter_task, uint16_t city) : LoopbackNode(transmitter_task, city) {}
  // Packets the test never took are still owned by the inbox and are released here, once the node
  // is stopped.
  ~Node() override {
    Stop();
    for (CPacketBase* p : inbox_) p->Release();
  }

  // Rebuilds each datagram as a packet of the type its header names and queues it. A datagram that
  // cannot be restored returns -1 and is not kept.
  int DispatchPacket(CBaseSocket*, const uint8_t* data, uint32_t length, const CInetAddr&,
                     const CInetAddr&, int) override {
    CPacketBase* packet = RestoreNetPacket(CPacketBase::PeekType(data, length), data, length);
    if (!packet) return -1;
    // The same lock guards the inbox in Take, which waits on the test's thread while packets
    // arrive here.
    std::lock_guard<std::mutex> guard(lock_);
    inbox_.push_back(packet);
    arrived_.notify_all();
    return 0;
  }

  // Waits up to 20 s until `count` packets arrived and takes them.
  std::deque<CPacketBase*> Take(size_t count) {
    std::unique_lock<std::mutex> lock(lock_);
    // On timeout the wait gives up and returns whatever arrived, possibly fewer than count.
    // Callers therefore assert the size. Packets beyond count are taken too.
    arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return inbox_.size() >= count; });
    std::deque<CPacketBase*> out;
    // Swapping empties the inbox, so the next Take waits only for new packets. The caller now owns
    // these and must Release them.
    out.swap(inbox_);
    return out;
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<CPacketBase*> inbox_;
};

// Drops the test's references to taken packets and empties the queue for reuse.
void Release(std::deque<CPacketBase*>* packets) {
  for (CPacketBase* p : *packets) p->Release();
  packets->clear();
}

TEST(UploadNetwork, APartnerReceivesBlocksRangesAndTheBitmapOverUdp) {
  TempDir dir;
  const std::string game = dir.path() + "/game";
  std::filesystem::create_directories(game + "/data");
  {
    std::string bytes(6000, '\0');
    // A byte pattern that varies along the file, so a payload copied from the wrong offset does
    // not match.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 256);
    std::ofstream(game + "/data/a.bin", std::ios::binary).write(bytes.data(), 6000);
  }
  SeedBytes seed = GenerateSeed(game, kNumber, 4096);
  // 6000 bytes in 4096-byte blocks leave a second block of 6000 - 4096 = 1904.
  ASSERT_EQ(seed.blocks, 2u);  // 4096 and 1904
  WriteBytes(game + "/.mivoro_seed_info", seed.bytes);

  Node server(0x2E61, 1), client(0x2E62, 2);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(client.ok());
  const std::string url = TaskUrl("Game", 6000, seed.game, kNumber);
  auto* task = static_cast<MivoroDownLoadTask*>(
      server.GetDownLoadManager()->CreateTask(url.c_str(), game.c_str()));
  ASSERT_NE(task, nullptr);
  // Start mode 1 makes RestoreState check the complete game's files, so the buffer starts finished
  // with both blocks held.
  task->SetStartMode(1);
  GameBufferManager* buffer = task->GetBufferManager();
  ASSERT_EQ(buffer->RestoreState(), 0);
  ASSERT_TRUE(buffer->IsFinished());
  const CInetAddr to = client.UdpAddress();
  // Requests are answered only for a partner at the address it was added with. The client is
  // therefore registered at its own UDP address, the source its requests carry.
  ASSERT_EQ(task->GetPartnerManager()->AddPartner(
                new CPeerPartner(client.Self(), to, 0, BlockCacheLimit())),
            0);

  // Both blocks whole: 4 + 2 packets.
  auto* slots = new CDataSlotReqPacket(TEE_TASK_GAME, seed.game, client.GetId(), 0);
  slots->AddEntry(0, 0);
  slots->AddEntry(1, 0);
  ASSERT_EQ(buffer->HandlePacket(slots, to), 0);
  std::deque<CPacketBase*> got = client.Take(6);
  ASSERT_EQ(got.size(), 6u);
  std::vector<std::vector<uint8_t>> blocks = {BlockBytes(seed, game, 0), BlockBytes(seed, game, 1)};
  size_t received = 0;
  for (CPacketBase* p : got) {
    auto* data = dynamic_cast<CDataPacket*>(p);
    ASSERT_NE(data, nullptr);
    ASSERT_LT(data->GetSlot(), 2u);
    const std::vector<uint8_t>& bytes = blocks[data->GetSlot()];
    // Each data packet carries up to 1024 payload bytes. For example, index 1 of block 1 starts at
    // byte 1024 and holds the last 1904 - 1024 = 880 bytes.
    const size_t offset = size_t{data->GetPacketIndex()} * 1024;
    ASSERT_LT(offset, bytes.size());
    ASSERT_EQ(data->GetPayloadLen(), std::min<size_t>(1024, bytes.size() - offset));
    // The packet count is the block length rounded up to whole packets: 4 for 4096, 2 for 1904.
    EXPECT_EQ(data->GetPacketCount(), (bytes.size() + 1023) / 1024);
    EXPECT_EQ(data->GetGameId(), seed.game);
    EXPECT_TRUE(std::equal(data->GetPayload(), data->GetPayload() + data->GetPayloadLen(),
                           bytes.begin() + static_cast<long>(offset)));
    received += data->GetPayloadLen();
  }
  // Every byte of both blocks arrived exactly once: 4096 + 1904.
  EXPECT_EQ(received, 6000u);
  Release(&got);

  // One range of the first block.
  auto* ranges = new CDataPktReqPacket(TEE_TASK_GAME, seed.game, client.GetId());
  // Block 0 is declared as 4 packets. The zone from 2 to 3 excludes its end, so only packet 2 is
  // sent, holding bytes 2048 to 3071.
  ranges->AddBlock(0, 4);
  ranges->AddZone(0, 2, 3);
  ASSERT_EQ(buffer->HandlePacket(ranges, to), 0);
  got = client.Take(1);
  ASSERT_EQ(got.size(), 1u);
  auto* one = dynamic_cast<CDataPacket*>(got.front());
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->GetSlot(), 0u);
  EXPECT_EQ(one->GetPacketIndex(), 2u);
  EXPECT_TRUE(std::equal(one->GetPayload(), one->GetPayload() + 1024, blocks[0].begin() + 2048));
  Release(&got);

  // The bitmap: both blocks held, from block 0, carrying the server's id.
  ASSERT_EQ(buffer->HandlePacket(new CBMReqPacket(TEE_TASK_GAME, seed.game, 1), to), 0);
  got = client.Take(1);
  ASSERT_EQ(got.size(), 1u);
  auto* bm = dynamic_cast<CBMPacket*>(got.front());
  ASSERT_NE(bm, nullptr);
  EXPECT_EQ(bm->GetBeginBlock(), 0u);
  // The window spans every block of the two-block game.
  EXPECT_EQ(bm->GetWindow(), 2u);
  EXPECT_TRUE(bm->IsSet(0));
  EXPECT_TRUE(bm->IsSet(1));
  // The answer carries the serving node's id, which lets the receiver tell whose bitmap it is.
  EXPECT_EQ(bm->GetId(), server.GetId());
  Release(&got);
}

}  // namespace
