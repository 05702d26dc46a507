/*
 * Computes SHA-256 through OpenSSL, in one call or streamed, and FNV-1a by hand. The streaming
 * hasher owns one context, made ready at construction and again after each digest, so update() may
 * follow either. The FNV functions take and return their state, so chained calls hash the joined
 * input.
 */
#include "support/hash.h"

#include <new>
#include <utility>

#include <openssl/evp.h>

namespace quillmar {
namespace {

void check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr));
  return hex(digest, size);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // The old context goes to `other`, whose destructor frees it.
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256::update(std::string_view bytes) { check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size())); }

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  check(EVP_DigestFinal_ex(ctx_, digest, &size));
  check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
  return hex(digest, size);
}

uint64_t fnv1a64(std::string_view bytes, uint64_t state) {
  for (unsigned char b : bytes) {
    state ^= b;
    state *= kFnvPrime;
  }
  return state;
}

uint64_t fnv1a64_u64_le(uint64_t state, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    // Shifting makes the result independent of the machine's byte order: 0x0102 feeds 02, 01, then
    // six zero bytes.
    state ^= (value >> (8 * i)) & 0xff;
    state *= kFnvPrime;
  }
  return state;
}

}  // namespace quillmar
