/*
 * Turns a Range header and a file length into one of four outcomes (ignore it, one range, several
 * ranges, unsatisfiable) and builds the texts a partial answer needs. The header is checked first,
 * then each element becomes a pair of inclusive offsets already clamped to the file; a list is
 * also weighed against the size of the multipart body it would produce. That size is computed from
 * the same constants the text builders reserve with, so a change to the layout of a part header or
 * terminator must be made in both places. No state is kept between calls.
 */
#include "kiv/engine/range.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "kiv/common/text.hpp"

namespace kiv::engine::range {

namespace {

using common::trim_unicode_space;

// Once a sum reaches this value it stays there, since adding anything more either overflows again
// or adds zero.
constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

// The fixed bytes of a part header: "\r\n--", "\r\nContent-Type: ", "\r\nContent-Range: " and
// "\r\n\r\n".
constexpr std::uint64_t PART_HEADER_FIXED_BYTES = 4 + 16 + 17 + 4;
// The fixed bytes of the terminator: "\r\n--" and "--\r\n".
constexpr std::uint64_t TERMINATOR_FIXED_BYTES = 8;
// "bytes ", "-" and "/".
constexpr std::uint64_t CONTENT_RANGE_FIXED_BYTES = 6 + 1 + 1;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? SATURATED : sum;
}

std::uint64_t decimal_len(std::uint64_t n) noexcept {
  std::uint64_t len = 1;
  while (n >= 10) {
    n /= 10;
    ++len;
  }
  return len;
}

// For 0-499 of 1234 this is 8 + 1 + 3 + 4 = 16, the length of "bytes 0-499/1234".
std::uint64_t content_range_len(const Range& range, std::uint64_t total) noexcept {
  return CONTENT_RANGE_FIXED_BYTES + decimal_len(range.first) + decimal_len(range.last) +
         decimal_len(total);
}

// An optional "+" and one or more ASCII digits, nothing else, at most 2^64 - 1.
std::optional<std::uint64_t> parse_number(std::string_view text) noexcept {
  // std::from_chars takes no leading "+", so it is dropped here; a second one fails the digit
  // check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  // With only digits left, what can still fail here is a number beyond 64 bits, which is refused
  // and not clamped.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Both views point into the header's text and must not outlive it.
struct Sides {
  std::string_view before;
  std::string_view after;
};

// The trimmed texts on each side of the first "-".
std::optional<Sides> split_item(std::string_view item) noexcept {
  // Later dashes stay in the second half, so "-5-7" splits into nothing and "5-7", which
  // parse_number then refuses.
  const std::size_t dash = item.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return Sides{trim_unicode_space(item.substr(0, dash)), trim_unicode_space(item.substr(dash + 1))};
}

void append_number(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char buf[20];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

void append_content_range(std::string& out, const Range& range, std::uint64_t total) {
  out += "bytes ";
  append_number(out, range.first);
  out += '-';
  append_number(out, range.last);
  out += '/';
  append_number(out, total);
}

// The list form: the comma-separated elements of `rest`.
RangeOutcome resolve_list(std::string_view rest, std::uint64_t length,
                          std::optional<std::uint32_t> max_ranges, std::string_view content_type,
                          std::string_view boundary) {
  std::vector<Range> ranges;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Tested before each element: exactly MAX_RANGES ranges are accepted, but any further element,
    // even an empty one after a trailing comma, makes the whole header ignored.
    if (ranges.size() >= MAX_RANGES) return range_outcome::Ignore{};
    // Elements that give nothing (malformed, empty or beyond the file) are skipped.
    if (auto range = resolve_one(trim_unicode_space(rest.substr(0, comma)), length)) {
      ranges.push_back(*range);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (ranges.empty()) return range_outcome::Unsatisfiable{};
  // Only the ranges that were kept count towards the configured limit, not the skipped elements.
  if (max_ranges && *max_ranges < ranges.size()) return range_outcome::Ignore{};
  if (ranges.size() == 1) return range_outcome::Single{ranges.front()};
  // The floor first: a long list of tiny ranges on a small file is turned down before any
  // header is measured with the real boundary and type.
  // A saturated length stands for one that does not fit in 64 bits, longer than any file,
  // also than one whose length is the largest value.
  const auto too_long = [&](std::uint64_t len) { return len > length || len == SATURATED; };
  if (too_long(multipart_floor(ranges, length))) return range_outcome::Ignore{};
  if (too_long(multipart_len(ranges, length, content_type, boundary))) {
    return range_outcome::Ignore{};
  }
  return range_outcome::Multi{std::move(ranges)};
}

}  // namespace

// With a length of 1000, "-200" gives 800-999, "900-" and "900-5000" both give 900-999, and
// "1000-" gives nothing.
std::optional<Range> resolve_one(std::string_view item, std::uint64_t length) noexcept {
  const auto sides = split_item(item);
  // Refusing an empty file here keeps every `length - 1` below from wrapping.
  if (!sides || length == 0) return std::nullopt;
  const auto [before, after] = *sides;
  if (before.empty() && after.empty()) return std::nullopt;

  if (before.empty()) {
    // A suffix: the last n bytes, or the whole file when it is shorter.
    const auto n = parse_number(after);
    if (!n || *n == 0) return std::nullopt;
    // The comparison comes first because the subtraction would wrap for a suffix longer than the
    // file.
    return Range{*n > length ? 0 : length - *n, length - 1};
  }
  const auto first = parse_number(before);
  if (!first || *first >= length) return std::nullopt;
  if (after.empty()) return Range{*first, length - 1};
  const auto last = parse_number(after);
  if (!last || *last < *first) return std::nullopt;
  return Range{*first, std::min(*last, length - 1)};
}

// Looks at the form alone, never at the file's length. It separates an element such as "-0", which
// is well formed but selects nothing, from plain garbage.
bool is_wellformed(std::string_view item) noexcept {
  const auto sides = split_item(item);
  if (!sides) return false;
  const auto [before, after] = *sides;
  if (before.empty() && after.empty()) return false;
  return (before.empty() || parse_number(before)) && (after.empty() || parse_number(after));
}

RangeOutcome resolve_encoded(std::optional<std::string_view> header, std::uint64_t length,
                             std::optional<std::uint32_t> max_ranges, std::string_view content_type,
                             std::string_view boundary) {
  // A limit of zero turns ranges off, while an absent limit does not equal zero and leaves the
  // count to MAX_RANGES.
  if (!header || max_ranges == 0u) return range_outcome::Ignore{};
  static constexpr std::string_view UNIT = "bytes=";
  const std::string_view value = trim_unicode_space(*header);
  if (!value.starts_with(UNIT)) return range_outcome::Ignore{};
  const std::string_view rest = trim_unicode_space(value.substr(UNIT.size()));
  if (length == 0) return range_outcome::Ignore{};

  if (rest.find(',') == std::string_view::npos) {
    // For a file of 1000 bytes, "2000-" is unsatisfiable and "abc" is ignored, as if no range had
    // been asked for.
    if (auto range = resolve_one(rest, length)) return range_outcome::Single{*range};
    if (is_wellformed(rest)) return range_outcome::Unsatisfiable{};
    return range_outcome::Ignore{};
  }
  return resolve_list(rest, length, max_ranges, content_type, boundary);
}

// Both ends are inclusive, so 0-499 is 500 bytes. Ranges from resolve_one never have their ends
// reversed; the first test keeps the subtraction from wrapping for any others.
std::uint64_t part_len(const Range& range) noexcept {
  if (range.last < range.first) return 1;
  return add_sat(range.last - range.first, 1);
}

// The multipart length with an empty boundary and type, hence never more than the real one. Range
// 0-0 of a 10-byte file costs 41 + 12 + 1 = 54 bytes, so two of them with the terminator make 116.
std::uint64_t multipart_floor(std::span<const Range> ranges, std::uint64_t total) noexcept {
  std::uint64_t len = TERMINATOR_FIXED_BYTES;
  for (const Range& range : ranges) {
    len = add_sat(len, PART_HEADER_FIXED_BYTES + content_range_len(range, total));
    len = add_sat(len, part_len(range));
  }
  return len;
}

std::uint64_t multipart_len(std::span<const Range> ranges, std::uint64_t total,
                            std::string_view content_type, std::string_view boundary) noexcept {
  // Measured, not formatted: every text's length follows from its parts.
  const std::uint64_t per_part = add_sat(boundary.size(), content_type.size());
  // The boundary is counted once here for the terminator and once more in each part.
  std::uint64_t len = add_sat(TERMINATOR_FIXED_BYTES, boundary.size());
  for (const Range& range : ranges) {
    len = add_sat(len, PART_HEADER_FIXED_BYTES + content_range_len(range, total));
    len = add_sat(len, per_part);
    len = add_sat(len, part_len(range));
  }
  return len;
}

std::string content_range(const Range& range, std::uint64_t total) {
  std::string out;
  out.reserve(content_range_len(range, total));
  append_content_range(out, range, total);
  return out;
}

std::string unsatisfied_range(std::uint64_t total) {
  std::string out = "bytes */";
  append_number(out, total);
  return out;
}

// The leading line break also closes the data of the part before, so nothing has to be written
// between a part's bytes and the next header.
std::string multipart_part_header(std::string_view boundary, std::string_view content_type,
                                  const Range& range, std::uint64_t total) {
  std::string out;
  out.reserve(PART_HEADER_FIXED_BYTES + boundary.size() + content_type.size() +
              content_range_len(range, total));
  out += "\r\n--";
  out += boundary;
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Range: ";
  append_content_range(out, range, total);
  out += "\r\n\r\n";
  return out;
}

std::string multipart_terminator(std::string_view boundary) {
  std::string out;
  out.reserve(TERMINATOR_FIXED_BYTES + boundary.size());
  out += "\r\n--";
  out += boundary;
  out += "--\r\n";
  return out;
}

}  // namespace kiv::engine::range
