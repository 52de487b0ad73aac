// Feeds arbitrary bytes to the seed parser, with and without the hash check
// (unverified parsing reaches the entry decoder on every input). A seed that
// parses is then used as the engine would: block lookups, writing it back
// (which must parse again to the same bytes) and snapshots over its blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "content/buffer_snapshot.h"
#include "content/seed_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool verify : {false, true}) {
    CSeedInfo* seed = new CSeedInfo;
    if (seed->ParseSeed(data, size, verify) == 0) {
      uint32_t blocks = seed->GetBlockCount();
      for (uint32_t b : {0u, blocks / 2, blocks ? blocks - 1 : 0u, blocks, 0xFFFFFFFFu}) {
        std::string name;
        uint32_t len = 0, index = 0;
        uint8_t digest[20];
        seed->GetBlkInfo(b, &name, &len, &index);
        seed->GetBlkHash(b, digest);
        seed->GetBlockLen(b);
      }
      std::vector<uint8_t> written;
      if (seed->GetBlockSize() != 0 && seed->GenSeed(&written, true) == 0) {
        CSeedInfo* again = new CSeedInfo;
        if (again->ParseSeed(written.data(), written.size(), true) != 0) std::abort();
        std::vector<uint8_t> twice;
        if (again->GenSeed(&twice, false) != 0 || twice != written) std::abort();
        again->Release();
      }
      CBufferSnapshot snap;
      if (blocks && blocks < (1u << 20) && snap.Set(0, blocks) == 0) {
        std::vector<uint8_t> form;
        snap.ToBuffer(&form);
        CBufferSnapshot back;
        if (back.FromBuffer(form.data(), form.size()) != 0) std::abort();
      }
    }
    seed->Release();
  }
  CBufferSnapshot snap;
  snap.FromBuffer(data, size);
  return 0;
}
