#pragma once

// The Huffman code of HTTP/2 header compression: decoding by a table four bits per step (two
// lookups per input byte), encoding with a 64-bit accumulator.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kiv/http/h2/hpack.hpp"

namespace kiv::http::h2::huffman {

// Decodes `in` into `out`, which must hold in.size() * 8 / 5 + 1 bytes (no code is shorter
// than five bits; the last byte lets each step store a symbol before it knows it has one).
// Returns the decoded length, or the error: the end-of-string code inside the string, or
// padding that is longer than seven bits or not all ones.
Expected<std::size_t, HpackErrorKind> decode(std::span<const std::uint8_t> in, char* out) noexcept;

// The length of `s` once encoded.
std::size_t encoded_size(std::string_view s) noexcept;
// Writes `s` encoded to `out` (encoded_size(s) bytes), padded with ones.
void encode(std::string_view s, std::uint8_t* out) noexcept;
// Writes `s` encoded to `out` when that takes fewer than `limit` bytes and returns its length;
// otherwise returns 0, having written at most limit + 4 bytes (out must hold as many). One pass,
// that stops as soon as the code is no shorter.
std::size_t encode_if_shorter(std::string_view s, std::uint8_t* out, std::size_t limit) noexcept;

}  // namespace kiv::http::h2::huffman
