#pragma once

// Standard Base64 (the alphabet A-Z, a-z, 0-9, "+", "/" with "=" padding). Used for Basic
// credentials, which arrive from clients, and for stored SHA-1 password digests.
//
// Decoding is strict, so that one credential has exactly one accepted spelling: the length
// must be a multiple of four, "=" may appear only as the last one or two characters, no white
// space or other byte outside the alphabet is skipped, and the bits that padding leaves over
// must be zero.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::common::base64 {

// The length of the encoding of `bytes` bytes.
constexpr std::size_t encoded_size(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

// The padded encoding of `bytes`.
std::string encode(std::string_view bytes);
// Appends the padded encoding of `bytes` to `out`.
void encode_into(std::string_view bytes, std::string& out);

// The bytes that `text` encodes; nothing when `text` is not a strict encoding (see above).
// The empty text decodes to no bytes.
std::optional<std::string> decode(std::string_view text);

}  // namespace kiv::common::base64
