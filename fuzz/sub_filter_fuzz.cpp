// Response bodies reach sub_filter in pieces of whatever size the reads give. However the body
// is cut, the result must be what the whole body gives in one piece, and between pieces the
// filter keeps back fewer bytes than the pattern is long.
//
// Input: one byte of flags (bit 0: once; the rest: the pattern's length, up to 15 bytes), the
// pattern, then the body; each body byte's value also picks where the next cut falls.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv/engine/subfilter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kiv::engine::subfilter::SubFilter;
  if (size < 1) return 0;
  const bool once = (data[0] & 1) != 0;
  const std::size_t pattern_bytes = std::min<std::size_t>((data[0] >> 1) & 0x0F, size - 1);
  const std::string_view pattern(reinterpret_cast<const char*>(data + 1), pattern_bytes);
  const std::string_view body(reinterpret_cast<const char*>(data + 1 + pattern_bytes),
                              size - 1 - pattern_bytes);
  const std::string_view replacement = "<R>";

  const std::string whole = SubFilter::apply(body, pattern, replacement, once);

  SubFilter filter(pattern, replacement, once);
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t piece = 1 + static_cast<unsigned char>(body[at]) % 7;
    filter.push(body.substr(at, piece), out);
    if (!pattern.empty() && filter.pending().size() >= pattern.size()) std::abort();
    at += piece;
  }
  filter.finish(out);
  if (out != whole) std::abort();
  return 0;
}
