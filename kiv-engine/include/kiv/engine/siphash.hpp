#pragma once

// SipHash, the keyed 64-bit hash that the balancer uses to map client addresses and hash keys
// onto endpoints. The balancer runs SipHash-1-3 with both keys zero: the point is a stable,
// well-spread mapping that every serving thread and every restart computes alike, not secrecy.
// SipHash-2-4 is here too because the published reference vectors are for it; the two differ
// only in their round counts.
//
// A `Hasher` is a small value on the caller's stack: feed it with `write` (the input may come
// in pieces) and read the hash with `finish`. Nothing is allocated.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kiv::engine::siphash {

// `C` compression rounds per 8-byte block, `D` finalization rounds.
template <unsigned C, unsigned D>
class Hasher {
 public:
  explicit Hasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

  void write(std::span<const std::uint8_t> bytes) noexcept;
  void write(std::string_view bytes) noexcept;
  void write_u8(std::uint8_t byte) noexcept { write(std::span<const std::uint8_t>(&byte, 1)); }

  // The hash of everything written so far; the hasher may go on being fed afterwards.
  std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t block) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // bytes of the unfinished block, little-endian
  std::uint64_t length_ = 0;  // bytes written in all
};

using Sip13 = Hasher<1, 3>;
using Sip24 = Hasher<2, 4>;

extern template class Hasher<1, 3>;
extern template class Hasher<2, 4>;

// SipHash-1-3 of `bytes` in one call.
std::uint64_t sip13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

}  // namespace kiv::engine::siphash
