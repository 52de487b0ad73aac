/*
 * Computes SHA-1 through OpenSSL's EVP interface, either in one call or piece by piece through
 * TeeSha1. TeeSha1 owns an EVP context from construction to destruction and initialises it again
 * after each Final, so the same object can hash another message. Digests can be turned into
 * upper-case hex text.
 */
#include "runtime/tee_sha1.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

void tee_sha1(const void* data, size_t len, uint8_t out[TEE_SHA1_LEN]) {
  unsigned int n = 0;
  EVP_Digest(data, len, out, &n, EVP_sha1(), nullptr);
}

void tee_sha1_thread_end() { OPENSSL_thread_stop(); }

std::string tee_sha1_hex(const uint8_t digest[TEE_SHA1_LEN]) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s(TEE_SHA1_LEN * 2, '0');
  for (size_t i = 0; i < TEE_SHA1_LEN; ++i) {
    // The high nibble comes first, so the byte 0x3C gives "3C".
    s[2 * i] = kHex[digest[i] >> 4];
    s[2 * i + 1] = kHex[digest[i] & 15];
  }
  return s;
}

TeeSha1::TeeSha1() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr);
}

TeeSha1::~TeeSha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void TeeSha1::Update(const void* data, size_t len) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
}

void TeeSha1::Final(uint8_t out[TEE_SHA1_LEN]) {
  unsigned int n = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
}
