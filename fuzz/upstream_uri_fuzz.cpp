// Decoded request paths reach the upstream request line through `escape_uri`. Its output
// holds only visible ASCII other than the characters it escapes, and decoding it gives the
// input back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv/engine/content.hpp"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string escaped = kiv::engine::phases::escape_uri(input);
  std::string decoded;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) std::abort();
    if (std::string_view("\"#<>?\\^`{|}").find(c) != std::string_view::npos) std::abort();
    if (c != '%') {
      decoded += c;
      continue;
    }
    if (i + 2 >= escaped.size()) std::abort();
    const int hi = hex(escaped[i + 1]);
    const int lo = hex(escaped[i + 2]);
    if (hi < 0 || lo < 0) std::abort();
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (decoded != input) std::abort();
  return 0;
}
