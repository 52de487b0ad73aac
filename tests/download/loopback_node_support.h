// Nodes for in-process network tests: a client peer with its own
// transmitter on a free UDP port of 127.0.0.1 that never registers at a
// tracker and whose heartbeat never fires during a test (127.0.0.1:7000 is
// in its tracker list, as the source of PostToTask's packets).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "peer/client_peer.h"
#include "protocol/guid.h"
#include "base/inet_addr.h"

class CPacketBase;
class MivoroDownLoadTask;
class RingBuffer;

namespace download_test {

constexpr uint32_t kLoopback = 0x7F000001u;
// The source port of PostToTask's packets, a tracker of every LoopbackNode.
constexpr uint16_t kPostSourcePort = 7000;

// An identity on 127.0.0.1 that differs from the others by its city.
CGuid LoopbackId(uint16_t city);

class LoopbackNode : public CClientPeer {
 public:
  // `transmitter_task` must differ between the nodes of one test.
  LoopbackNode(uint32_t transmitter_task, uint16_t city);
  ~LoopbackNode() override;
  bool ok() const { return ok_; }
  CInetAddr UdpAddress() const { return CInetAddr(kLoopback, GetPrivateUdpPort()); }

 private:
  bool ok_ = false;
};

// Posts a packet or a seed to a running download task as the node's router
// does, from 127.0.0.1:7000 (a seed as an HTTP answer). Both are taken;
// false when the task's queue refused them (they are released then).
bool PostToTask(MivoroDownLoadTask* task, uint16_t type, CPacketBase* packet, RingBuffer* seed,
                uint32_t seed_length);

struct SeedBytes;

// Flips the last byte of the file at `path` (a damaged last block).
void DamageLastByte(const std::string& path);

// One game's download on two nodes, both started: A's task at `at_a`
// (checked block by block, running once it has passed the check) and B's at
// `at_b`, which has been handed the seed as from the name server. Null tasks
// (with a test failure recorded) when a step fails.
struct TaskPair {
  MivoroDownLoadTask* a = nullptr;
  MivoroDownLoadTask* b = nullptr;
};
// `prepare`, when given, sees both tasks before they start (settings).
TaskPair StartTaskPair(LoopbackNode& a, LoopbackNode& b, const SeedBytes& seed, uint32_t number,
                       const std::string& at_a, const std::string& at_b,
                       const std::function<void(MivoroDownLoadTask* a, MivoroDownLoadTask* b)>&
                           prepare = {});

}  // namespace download_test
