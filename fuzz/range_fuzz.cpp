// Range headers come straight from clients. Whatever the header, every range handed back must
// lie inside the file, a multipart answer must hold two to MAX_RANGES parts within the
// location's limit and be no longer than the file, its length must be the length of the texts
// it is written from, and an item that resolves must count as well-formed.
//
// Input: one control byte (bits 0-1: how many bytes of file length follow, 1, 2, 4 or 8,
// little-endian; bit 2: a max_ranges byte follows), those bytes, then the header value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/engine/range.hpp"

namespace {

namespace range = kiv::engine::range;

constexpr std::string_view TYPE = "text/html; charset=utf-8";
constexpr std::string_view BOUNDARY = "00000000000000A7";

void check(bool ok) {
  if (!ok) std::abort();
}

void check_inside(const range::Range& r, std::uint64_t length) {
  check(r.first <= r.last && r.last < length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const std::size_t width = std::size_t{1} << (control & 3);
  std::size_t pos = 1;
  if (size < pos + width) return 0;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < width; ++i) length |= std::uint64_t{data[pos + i]} << (8 * i);
  pos += width;
  std::optional<std::uint32_t> max_ranges;
  if (control & 4) {
    if (size < pos + 1) return 0;
    max_ranges = data[pos++];
  }
  const std::string_view header(reinterpret_cast<const char*>(data + pos), size - pos);

  const auto outcome = range::resolve_encoded(header, length, max_ranges, TYPE, BOUNDARY);
  if (const auto* single = std::get_if<range::range_outcome::Single>(&outcome)) {
    check_inside(single->range, length);
    check(max_ranges != 0u);
  } else if (const auto* multi = std::get_if<range::range_outcome::Multi>(&outcome)) {
    const auto& ranges = multi->ranges;
    check(ranges.size() >= 2 && ranges.size() <= range::MAX_RANGES);
    check(!max_ranges || ranges.size() <= *max_ranges);
    for (const auto& r : ranges) check_inside(r, length);
    const std::uint64_t len = range::multipart_len(ranges, length, TYPE, BOUNDARY);
    check(len <= length);
    check(range::multipart_floor(ranges, length) <= len);
    std::uint64_t written = range::multipart_terminator(BOUNDARY).size();
    for (const auto& r : ranges) {
      written += range::multipart_part_header(BOUNDARY, TYPE, r, length).size();
      written += range::part_len(r);
    }
    check(written == len);
  } else if (std::holds_alternative<range::range_outcome::Unsatisfiable>(outcome)) {
    check(length != 0 && max_ranges != 0u);
  }

  // Each range item on its own, as the header would split it.
  std::string_view rest = header;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (const auto r = range::resolve_one(item, length)) {
      check_inside(*r, length);
      check(range::is_wellformed(item));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return 0;
}
