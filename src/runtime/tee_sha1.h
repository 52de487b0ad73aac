// SHA-1, the only digest of the system (blocks, seeds, game ids). Comes from
// the platform's cryptographic service. Digests are 20 bytes and print as 40
// upper-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t TEE_SHA1_LEN = 20;

// One-shot digest of len bytes.
void tee_sha1(const void* data, size_t len, uint8_t out[TEE_SHA1_LEN]);

// Frees what the digest library keeps for the calling thread. Runtime
// threads call it as they end, so a thread that hashed leaves nothing behind
// even when the process ends right after it.
void tee_sha1_thread_end();

// 40 upper-case hexadecimal digits.
std::string tee_sha1_hex(const uint8_t digest[TEE_SHA1_LEN]);

// Incremental digest; not copyable, not shared between threads.
class TeeSha1 {
 public:
  TeeSha1();
  ~TeeSha1();
  TeeSha1(const TeeSha1&) = delete;
  TeeSha1& operator=(const TeeSha1&) = delete;
  void Update(const void* data, size_t len);
  // Writes the digest and resets for a new message.
  void Final(uint8_t out[TEE_SHA1_LEN]);

 private:
  void* ctx_;
};
