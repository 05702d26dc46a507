// SHA-256 (OpenSSL) and FNV-1a 64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace quillmar {

// Lower-case hex SHA-256 of `bytes`. OpenSSL fails only when out of memory,
// which throws std::bad_alloc as any allocation would.
std::string sha256_hex(std::string_view bytes);

// Streaming SHA-256 for input too large to hold at once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  // A moved-from hasher may only be destroyed or assigned to.
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Lower-case hex digest of everything updated so far; the hasher then
  // starts over empty.
  std::string finish_hex();

 private:
  ::evp_md_ctx_st* ctx_;  // null in a moved-from hasher
};

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a 64 of `bytes`, continuing from `state` (the result of an earlier call).
uint64_t fnv1a64(std::string_view bytes, uint64_t state = kFnvOffsetBasis);
// Continues `state` with the 8 bytes of `value` in little-endian order.
uint64_t fnv1a64_u64_le(uint64_t state, uint64_t value);

}  // namespace quillmar
