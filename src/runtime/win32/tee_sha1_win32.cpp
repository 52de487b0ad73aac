// SHA-1 through the system's cryptographic service (CNG). The algorithm
// provider is opened once per process and shared: BCrypt providers are safe
// from any thread, and a hash object belongs to one digest at a time.
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <mutex>

#include "runtime/tee_sha1.h"

namespace {

BCRYPT_ALG_HANDLE Provider() {
  static BCRYPT_ALG_HANDLE alg = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0) alg = nullptr;
  });
  return alg;
}

// A digest the system cannot compute is a fault nothing could recover from:
// every block would compare wrong. Stop rather than report false mismatches.
[[noreturn]] void Fail() { std::abort(); }

BCRYPT_HASH_HANDLE NewHash() {
  BCRYPT_ALG_HANDLE alg = Provider();
  BCRYPT_HASH_HANDLE h = nullptr;
  if (alg == nullptr || BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0) != 0) Fail();
  return h;
}

}  // namespace

void tee_sha1(const void* data, size_t len, uint8_t out[TEE_SHA1_LEN]) {
  TeeSha1 sha;
  sha.Update(data, len);
  sha.Final(out);
}

// CNG keeps nothing per thread.
void tee_sha1_thread_end() {}

std::string tee_sha1_hex(const uint8_t digest[TEE_SHA1_LEN]) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s(TEE_SHA1_LEN * 2, '0');
  for (size_t i = 0; i < TEE_SHA1_LEN; ++i) {
    s[2 * i] = kHex[digest[i] >> 4];
    s[2 * i + 1] = kHex[digest[i] & 15];
  }
  return s;
}

TeeSha1::TeeSha1() : ctx_(NewHash()) {}

TeeSha1::~TeeSha1() { BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_)); }

void TeeSha1::Update(const void* data, size_t len) {
  auto* p = static_cast<const UCHAR*>(data);
  while (len > 0) {
    const ULONG n = len > 0x40000000u ? 0x40000000u : static_cast<ULONG>(len);
    if (BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(ctx_), const_cast<PUCHAR>(p), n, 0) != 0) {
      Fail();
    }
    p += n;
    len -= n;
  }
}

void TeeSha1::Final(uint8_t out[TEE_SHA1_LEN]) {
  auto h = static_cast<BCRYPT_HASH_HANDLE>(ctx_);
  if (BCryptFinishHash(h, out, TEE_SHA1_LEN, 0) != 0) Fail();
  // A finished hash object cannot take more data (reusable ones need
  // Windows 8): the next message gets a new one.
  BCryptDestroyHash(h);
  ctx_ = NewHash();
}
