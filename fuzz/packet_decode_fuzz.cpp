// Feeds arbitrary bytes to the packet decoding entry points. The first byte
// picks a type code (every code with a packet class, and a few without);
// the rest is the received packet. A decoded packet is then described,
// re-encoded and asked for its derived values, as a handler would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ring_buffer.h"
#include "protocol/data_packets.h"
#include "protocol/packet_base.h"
#include "protocol/packet_factory.h"
#include "protocol/storage_packets.h"
#include "protocol/sync_packets.h"

namespace {

constexpr uint16_t kTypes[] = {
    0x1101, 0x1102, 0x1201, 0x1202, 0x1203, 0x1204, 0x1205, 0x120C, 0x130A, 0x130B, 0x130F,
    0x1315, 0x131A, 0x1363, 0x1366, 0x1367, 0x1369, 0x136A, 0x136B, 0x136D, 0x136E, 0x136F,
    0x1370, 0x1371, 0x1372, 0x1373, 0x1374, 0x1375, 0x1376, 0x1377, 0x1378, 0x1379, 0x137A,
    0x137B, 0x137C, 0x1401, 0x1402, 0x1403, 0x1404, 0x1405, 0x1406, 0x1407, 0x1408, 0x1501,
    0x1502, 0x2102, 0x2107, 0x2108, 0x2109, 0x2207, 0x2302, 0x2308, 0x230D,
    // no class: must give null
    0x0000, 0x130C, 0x1310, 0x131E, 0xFFFF};

void Exercise(CPacketBase* packet) {
  if (packet == nullptr) return;
  std::string dump = packet->Dump();
  if (dump.size() > 2048) __builtin_trap();
  (void)packet->ClassName();
  (void)packet->TypeName();
  RingBuffer out;
  (void)packet->ToBuffer(&out);
  if (auto* raw = dynamic_cast<CRawDataPacket*>(packet)) {
    std::vector<CRawDataPacket::Range> ranges;
    (void)raw->GetRanges(&ranges);
  } else if (auto* bm = dynamic_cast<CBMPacket*>(packet)) {
    uint32_t set = 0;
    for (uint32_t i = 0; i < bm->GetWindow() && i < 100000; ++i) set += bm->IsSet(i) ? 1 : 0;
    (void)set;
  } else if (auto* sync = dynamic_cast<CSyncToPacket*>(packet)) {
    (void)sync->GetPathText();
  } else if (auto* del = dynamic_cast<CDeletePacket*>(packet)) {
    (void)del->GetPathText();
  } else if (auto* seed = dynamic_cast<CSNGameSeedPacket*>(packet)) {
    (void)seed->CheckSeed();
  } else if (auto* slots = dynamic_cast<CDataSlotReqPacket*>(packet)) {
    for (size_t i = 0; i < slots->Entries().size(); ++i) (void)slots->SlotOf(i);
  }
  packet->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint16_t type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  const uint8_t* packet = data + 1;
  size_t len = size - 1;
  Exercise(DecodePacket(type, packet, len));
  Exercise(DecodeAnyPacket(type, packet, len));
  return 0;
}
