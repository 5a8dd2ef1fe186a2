#pragma once

// Byte ranges of static files: what a request's Range header asks of a file of known length,
// and the texts and lengths of the answers (the content-range values of 206 and 416 answers,
// and the part headers, terminator and exact length of a multipart/byteranges body).
//
// Request handling resolves the header once per static-file answer, passing no header when
// the body will be rewritten (gzip, sub_filter), and writes a multipart body from the texts
// made here, so `multipart_len` is its exact content-length. If-Range is not consulted.
// Everything here is pure; the Range header comes straight from clients, so nothing here
// trusts its length or its numbers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::engine::range {

// The most ranges one header may ask for: a longer list is not answered with ranges at all,
// since each part costs a header and a seek whatever its size.
inline constexpr std::size_t MAX_RANGES = 4096;

// Inclusive byte positions; once resolved, first <= last < the file's length.
struct Range {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

namespace range_outcome {

// The header is absent, switched off, malformed or not worth serving as ranges: the whole
// file goes out with status 200.
struct Ignore {
  friend bool operator==(const Ignore&, const Ignore&) = default;
};
// One range: status 206 with a content-range.
struct Single {
  Range range;
  friend bool operator==(const Single&, const Single&) = default;
};
// Two or more ranges in the order of the header, neither sorted nor merged: status 206 with a
// multipart/byteranges body.
struct Multi {
  std::vector<Range> ranges;
  friend bool operator==(const Multi&, const Multi&) = default;
};
// A range that is well-formed but lies beyond the file: status 416 with `unsatisfied_range`.
struct Unsatisfiable {
  friend bool operator==(const Unsatisfiable&, const Unsatisfiable&) = default;
};

}  // namespace range_outcome

using RangeOutcome = std::variant<range_outcome::Ignore, range_outcome::Single,
                                  range_outcome::Multi, range_outcome::Unsatisfiable>;

// What `header` (the Range value, when the request has one) asks of a file of `length` bytes.
// `max_ranges` is the location's limit (absent: none; 0: ranges off); `content_type` and
// `boundary` are those of a multipart answer, needed to tell whether it would be longer than
// the file (then the whole file is cheaper and is sent instead).
RangeOutcome resolve_encoded(std::optional<std::string_view> header, std::uint64_t length,
                             std::optional<std::uint32_t> max_ranges, std::string_view content_type,
                             std::string_view boundary);

// One range of a header ("0-499", "500-", "-200") of a file of `length` bytes, or nothing
// when it is malformed or lies beyond the file. The last position is cut to the file's end,
// and a suffix longer than the file takes the whole file. An empty file has no ranges.
std::optional<Range> resolve_one(std::string_view item, std::uint64_t length) noexcept;

// Whether `item` is syntactically a range, satisfiable or not: a "-" whose sides (trimmed)
// are each empty or a number, not both empty. "5-3" and "-0" are; "abc" and "-" are not.
bool is_wellformed(std::string_view item) noexcept;

// The bytes of a range: last - first + 1, saturating at 2^64 - 1; 1 when last < first.
std::uint64_t part_len(const Range& range) noexcept;

// The length a multipart body of `ranges` would have with an empty boundary and content
// type: a lower bound of `multipart_len` that needs no text of the real ones. Saturating.
std::uint64_t multipart_floor(std::span<const Range> ranges, std::uint64_t total) noexcept;

// The exact length of the multipart body of `ranges` of a `total`-byte file: each part's
// header and bytes, then the terminator. Saturating.
std::uint64_t multipart_len(std::span<const Range> ranges, std::uint64_t total,
                            std::string_view content_type, std::string_view boundary) noexcept;

// "bytes {first}-{last}/{total}": the content-range of a 206 answer and of a part.
std::string content_range(const Range& range, std::uint64_t total);
// "bytes */{total}": the content-range of a 416 answer.
std::string unsatisfied_range(std::uint64_t total);

// "\r\n--{boundary}\r\nContent-Type: {content_type}\r\nContent-Range: {content_range}\r\n\r\n":
// what precedes each part's bytes.
std::string multipart_part_header(std::string_view boundary, std::string_view content_type,
                                  const Range& range, std::uint64_t total);
// "\r\n--{boundary}--\r\n": what follows the last part.
std::string multipart_terminator(std::string_view boundary);

}  // namespace kiv::engine::range
