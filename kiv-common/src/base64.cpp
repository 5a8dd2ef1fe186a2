/*
 * Turns bytes into padded base64 text and back, with "+" and "/" as the last two characters of the
 * alphabet. Encoding appends four characters for every three bytes; decoding looks characters up
 * in a table built at compile time from the same alphabet, so the two directions cannot drift
 * apart. The decoder takes only the text the encoder would write: padded to a multiple of four,
 * with unused bits zero.
 */
#include "kiv/common/base64.hpp"

#include <array>
#include <cstdint>

namespace kiv::common::base64 {

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t INVALID = 0xFF;

// Byte to its six-bit value; INVALID for every byte outside the alphabet, "=" included.
constexpr std::array<std::uint8_t, 256> DECODE_TABLE = [] {
  std::array<std::uint8_t, 256> table{};
  // Index 0 is a real value ("A"), so a zero-filled table would accept every foreign byte as "A".
  table.fill(INVALID);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

// The cast keeps a byte above 0x7F from becoming a negative index where char is signed.
std::uint8_t value_of(char c) noexcept { return DECODE_TABLE[static_cast<unsigned char>(c)]; }

}  // namespace

void encode_into(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  // Sized once, since the writes below go through a raw pointer; text already in `out` stays in
  // front.
  out.resize(start + encoded_size(bytes.size()));
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  for (; n >= 3; n -= 3, src += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    *dst++ = ALPHABET[(v >> 18) & 63];
    *dst++ = ALPHABET[(v >> 12) & 63];
    *dst++ = ALPHABET[(v >> 6) & 63];
    *dst++ = ALPHABET[v & 63];
  }
  // "M" alone gives "TQ==": eight bits fill one character and the top two bits of the next, the
  // rest being zero.
  if (n == 1) {
    const std::uint32_t v = std::uint32_t{src[0]} << 16;
    *dst++ = ALPHABET[(v >> 18) & 63];
    *dst++ = ALPHABET[(v >> 12) & 63];
    *dst++ = '=';
    *dst++ = '=';
  } else if (n == 2) {
    const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8);
    *dst++ = ALPHABET[(v >> 18) & 63];
    *dst++ = ALPHABET[(v >> 12) & 63];
    *dst++ = ALPHABET[(v >> 6) & 63];
    *dst++ = '=';
  }
}

std::string encode(std::string_view bytes) {
  std::string out;
  encode_into(bytes, out);
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  // This also guarantees that a non-empty text has the second-last character read below.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t full = text.size() - (padding ? 4 : 0);  // groups without padding
  // "=" decodes to INVALID, so padding before the last group fails here.
  for (std::size_t i = 0; i < full; i += 4) {
    const std::uint8_t a = value_of(text[i]);
    const std::uint8_t b = value_of(text[i + 1]);
    const std::uint8_t c = value_of(text[i + 2]);
    const std::uint8_t d = value_of(text[i + 3]);
    // Six-bit values never set the top bits; INVALID does.
    if (((a | b | c | d) & 0xC0) != 0) return std::nullopt;
    const std::uint32_t v =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  if (padding) {
    const std::string_view last = text.substr(full);
    const std::uint8_t a = value_of(last[0]);
    const std::uint8_t b = value_of(last[1]);
    // Catches "====" too, which counts as two padding characters but has none of the data.
    if (a == INVALID || b == INVALID) return std::nullopt;
    if (padding == 2) {
      // One byte: the low four bits of the second character are left over.
      if ((b & 0x0F) != 0) return std::nullopt;
      // For "TQ==", 19 << 2 is 76 and 16 >> 4 is 1, together 77, which is "M".
      out += static_cast<char>((a << 2) | (b >> 4));
    } else {
      const std::uint8_t c = value_of(last[2]);
      // Two bytes: the low two bits of the third character are left over.
      if (c == INVALID || (c & 0x03) != 0) return std::nullopt;
      const std::uint32_t v =
          (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
      out += static_cast<char>(v >> 16);
      out += static_cast<char>((v >> 8) & 0xFF);
    }
  }
  return out;
}

}  // namespace kiv::common::base64
