/*
 * Computes SipHash, a keyed 64-bit hash, over input that may arrive in pieces. write() packs bytes
 * into little-endian 8-byte blocks and compresses each full one with C rounds; finish() adds the
 * leftover bytes and the length, then runs D more. How the input is split between writes does not
 * change the result.
 */
#include "kiv/engine/siphash.hpp"

#include <bit>

namespace kiv::engine::siphash {
namespace {

// Holds references, so round() changes the caller's words in place, and changes made to those
// words directly are seen by the next round.
struct State {
  std::uint64_t& v0;
  std::uint64_t& v1;
  std::uint64_t& v2;
  std::uint64_t& v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

template <unsigned C, unsigned D>
Hasher<C, D>::Hasher(std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

template <unsigned C, unsigned D>
void Hasher<C, D>::compress(std::uint64_t block) noexcept {
  State s{v0_, v1_, v2_, v3_};
  v3_ ^= block;
  for (unsigned i = 0; i < C; ++i) s.round();
  v0_ ^= block;
}

template <unsigned C, unsigned D>
void Hasher<C, D>::write(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t i = 0;
  // tail_ holds the length_ % 8 bytes not yet compressed. After 3 bytes, a write of 10 uses 5 to
  // fill the block and leaves 5 in tail_, matching 13 % 8.
  std::size_t filled = length_ % 8;
  length_ += bytes.size();

  // Complete a block left unfinished by an earlier write.
  if (filled != 0) {
    for (; i < bytes.size() && filled < 8; ++i, ++filled) {
      tail_ |= std::uint64_t{bytes[i]} << (8 * filled);
    }
    if (filled < 8) return;
    compress(tail_);
    tail_ = 0;
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t block = 0;
    for (unsigned b = 0; b < 8; ++b) block |= std::uint64_t{bytes[i + b]} << (8 * b);
    compress(block);
  }
  for (unsigned b = 0; i < bytes.size(); ++i, ++b) tail_ |= std::uint64_t{bytes[i]} << (8 * b);
}

template <unsigned C, unsigned D>
void Hasher<C, D>::write(std::string_view bytes) noexcept {
  write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      bytes.size()));
}

template <unsigned C, unsigned D>
std::uint64_t Hasher<C, D>::finish() const noexcept {
  // Works on copies, so more can be written afterwards and finish() called again.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  State s{v0, v1, v2, v3};
  // The shift keeps only the length modulo 256, in the top byte; tail_ has at most 7 bytes, so the
  // two never overlap.
  const std::uint64_t last = (length_ << 56) | tail_;
  v3 ^= last;
  for (unsigned i = 0; i < C; ++i) s.round();
  v0 ^= last;
  v2 ^= 0xff;
  for (unsigned i = 0; i < D; ++i) s.round();
  return v0 ^ v1 ^ v2 ^ v3;
}

template class Hasher<1, 3>;
template class Hasher<2, 4>;

std::uint64_t sip13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) noexcept {
  Sip13 hasher(k0, k1);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace kiv::engine::siphash
