// Tracker answers (join and share answers) from a sender that is not one of
// the node's trackers: an attacker on another port of 127.0.0.1 streams
// answers naming a hundred made-up members that point at a sink socket,
// before and all through a real download. The node takes the members its
// tracker names only, and fetches every block the real one holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "download/download_manager.h"
#include "download/game_buffer_manager.h"
#include "download/mivoro_download_task.h"
#include "download_support.h"
#include "game_dir_support.h"
#include "loopback_node_support.h"
#include "base/ring_buffer.h"
#include "overlay/member_manager.h"
#include "protocol/packet_catalogue.h"
#include "protocol/tracker_packets.h"
#include "loopback_udp.h"

namespace {

using namespace download_test;

constexpr uint32_t kNumber = 83;

CInetAddr Address(const LoopbackUdp& end) { return CInetAddr(kLoopback, end.port()); }

TEST(HostileJoinAnswer, AnswersFromANonTrackerAddNoMemberAndTheDownloadGoesOn) {
  TempDir dir;
  const std::string source = dir.path() + "/source";
  MakeSeed(source, kNumber);
  const SeedBytes seed = GenerateSeed(source, kNumber);
  ASSERT_GE(seed.blocks, 5u);
  const std::string at_a = dir.path() + "/a";
  CopyFiles(source, at_a, {"data/file0.pak", "data/file1.pak", "data/file2.pak"});
  // A lacks its last block (damaged), so its task stays a download that
  // serves the others.
  const uint32_t damaged = seed.blocks - 1;
  DamageLastByte(at_a + "/data/file2.pak");
  WriteBytes(at_a + "/.mivoro_seed_info", seed.bytes);
  const std::string at_b = dir.path() + "/b";

  LoopbackNode a(0x2E61, 1), b(0x2E62, 2);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  LoopbackUdp tracker, attacker, sink;
  b.AddTracker(Address(tracker));
  const TaskPair tasks = StartTaskPair(a, b, seed, kNumber, at_a, at_b);
  MivoroDownLoadTask* task_a = tasks.a;
  MivoroDownLoadTask* task_b = tasks.b;
  ASSERT_NE(task_b, nullptr);

  // A hundred made-up members, every one of them at the sink.
  std::vector<CPeerBase> fakes;
  for (uint16_t i = 0; i < CMemberManager::kMaxMembers; ++i) {
    CGuid id = LoopbackId(static_cast<uint16_t>(1000 + i));
    fakes.emplace_back(id, sink.port(), sink.port(), sink.port(), sink.port());
  }
  // Twenty to a datagram, as a tracker's answers carry them.
  auto forge = [&](uint16_t type) {
    for (size_t first = 0; first < fakes.size(); first += 20) {
      CPeerListPacket list(type, TEE_CODE_CLIENT, TEE_TASK_GAME, seed.game);
      for (size_t i = first; i < std::min(fakes.size(), first + 20); ++i) list.AddPeer(fakes[i]);
      attacker.Send(list, b.GetPrivateUdpPort());
    }
  };
  // The forged answers reach B's socket before the real one (one loopback
  // socket queue, read in order), and keep coming through the download.
  forge(TEE_PEER_JOIN_ACK);
  forge(TEE_PEER_SHARE_PEER_ACK);
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding.load()) {
      forge(TEE_PEER_JOIN_ACK);
      forge(TEE_PEER_SHARE_PEER_ACK);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  CPeerListPacket real(TEE_PEER_JOIN_ACK, TEE_CODE_CLIENT, TEE_TASK_GAME, seed.game);
  real.AddPeer(a.Self());
  tracker.Send(real, b.GetPrivateUdpPort());

  // Every block A holds reaches B, and only A ever joins B's member table.
  const uint64_t want = seed.total - BlockLength(seed, damaged);
  size_t most_members = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        most_members = std::max<size_t>(most_members, task_b->MemberCount());
        return task_b->GetBufferManager()->GetDownloadedSize() >= want;
      },
      90))
      << task_b->GetBufferManager()->GetDownloadedSize() << " of " << want;
  EXPECT_LE(most_members, 1u);
  flooding.store(false);
  flood.join();
  ASSERT_EQ(task_b->Halt(), 0);
  ASSERT_EQ(task_a->Halt(), 0);
  for (uint32_t block = 0; block < damaged; ++block) {
    EXPECT_EQ(BlockBytes(seed, at_b, block), BlockBytes(seed, source, block)) << block;
  }
}

}  // namespace
