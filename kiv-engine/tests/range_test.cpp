/*
 * Checks how a Range header is turned into byte ranges, and the texts and lengths of the multipart
 * body that carries several of them. Most tests go through resolve, which gives one of four
 * outcomes: ignore the header, one range, several ranges or unsatisfiable. Several ranges are sent
 * only if the multipart body is no longer than the file, so the length functions tested at the end
 * also decide results in the earlier tests. Numbers up to 2^64 - 1 are used throughout to show
 * that sums saturate.
 */
#include "kiv/engine/range.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::engine::range {
namespace {

using range_outcome::Ignore;
using range_outcome::Multi;
using range_outcome::Single;
using range_outcome::Unsatisfiable;

constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view TYPE = "text/plain";
// The type and the boundary are repeated in the multipart framing, so their lengths count towards
// the size that is compared with the file. Changing either one moves the point where a list is
// turned down.
constexpr std::string_view BOUNDARY = "00000000000000A7";

// Fixes the type and the boundary so that cases differ only in header, length and limit. Without
// max_ranges no configured limit applies, but the cap of MAX_RANGES still does.
RangeOutcome resolve(std::optional<std::string_view> header, std::uint64_t length,
                     std::optional<std::uint32_t> max_ranges = std::nullopt) {
  return resolve_encoded(header, length, max_ranges, TYPE, BOUNDARY);
}

// "bytes=0-0,2-2,4-4,..." with `count` one-byte ranges, two bytes apart.
std::string spaced_ranges(std::size_t count) {
  // The file must be longer than 2 * (count - 1) bytes, or the last ranges lie beyond its end and
  // are skipped. For three ranges the last one is 4-4, which needs at least 5 bytes.
  std::string header = "bytes=";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) header += ',';
    header += std::to_string(2 * i) + "-" + std::to_string(2 * i);
  }
  return header;
}

TEST(ResolveEncoded, EveryFormOfTheHeader) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> header;
    std::uint64_t length;
    std::optional<std::uint32_t> max_ranges;
    RangeOutcome want;
  };
  // A comma changes how bad input is treated. Alone, a malformed range makes the header ignored,
  // as with "bytes=abc". In a list, malformed elements are skipped, and if nothing remains the
  // result is Unsatisfiable, as with "bytes=abc,def". An empty file or a limit of 0 leads to
  // Ignore before either rule matters. A suffix counts from the end: -200 of 1000 bytes starts at
  // 1000 - 200 = 800.
  const Case cases[] = {
      {"first and last", "bytes=0-499", 1000, {}, Single{{0, 499}}},
      {"open-ended", "bytes=500-", 1000, {}, Single{{500, 999}}},
      {"suffix", "bytes=-200", 1000, {}, Single{{800, 999}}},
      {"suffix longer than the file", "bytes=-2000", 1000, {}, Single{{0, 999}}},
      {"last cut to the end", "bytes=0-5000", 1000, {}, Single{{0, 999}}},
      {"last byte only", "bytes=999-999", 1000, {}, Single{{999, 999}}},
      {"plus signs and leading zeros", "bytes=+0-+009", 1000, {}, Single{{0, 9}}},
      {"white space around value and sides", " \tbytes= 1 - 2 ", 1000, {}, Single{{1, 2}}},
      {"unicode space around the value",
       "\xc2\xa0"
       "bytes=1-2\xe3\x80\x80",
       1000,
       {},
       Single{{1, 2}}},
      {"the largest number", "bytes=0-18446744073709551615", 1000, {}, Single{{0, 999}}},

      {"first at the length", "bytes=1000-", 1000, {}, Unsatisfiable{}},
      {"last before first", "bytes=5-3", 1000, {}, Unsatisfiable{}},
      {"empty suffix", "bytes=-0", 1000, {}, Unsatisfiable{}},

      {"no header", std::nullopt, 1000, {}, Ignore{}},
      {"not a number", "bytes=abc", 1000, {}, Ignore{}},
      {"a lone dash", "bytes=-", 1000, {}, Ignore{}},
      {"no dash", "bytes=5", 1000, {}, Ignore{}},
      {"a lone plus", "bytes=+-5", 1000, {}, Ignore{}},
      {"a minus sign", "bytes=--5", 1000, {}, Ignore{}},
      {"a number above 64 bits", "bytes=0-18446744073709551616", 1000, {}, Ignore{}},
      {"capital unit", "Bytes=0-1", 1000, {}, Ignore{}},
      {"space before =", "bytes =0-1", 1000, {}, Ignore{}},
      {"another unit", "items=0-1", 1000, {}, Ignore{}},
      {"unit only", "bytes=", 1000, {}, Ignore{}},
      {"too short", "bytes", 1000, {}, Ignore{}},
      {"empty file", "bytes=0-0", 0, {}, Ignore{}},
      {"empty file, suffix", "bytes=-5", 0, {}, Ignore{}},
      {"ranges off", "bytes=0-1", 1000, 0, Ignore{}},
      {"ranges off, unsatisfiable", "bytes=5000-", 1000, 0, Ignore{}},

      {"list in header order, overlaps kept",
       "bytes=500-599, 0-99,50-60",
       1000,
       {},
       Multi{{{500, 599}, {0, 99}, {50, 60}}}},
      {"repeated range kept", "bytes=0-99,0-99", 1000, {}, Multi{{{0, 99}, {0, 99}}}},
      {"malformed element skipped", "bytes=0-0,abc", 1000, {}, Single{{0, 0}}},
      {"empty elements skipped", "bytes=,0-9,,", 1000, {}, Single{{0, 9}}},
      {"unsatisfiable element skipped", "bytes=2000-,0-9", 1000, {}, Single{{0, 9}}},
      {"every element malformed", "bytes=abc,def", 1000, {}, Unsatisfiable{}},
      {"every element beyond the file", "bytes=2000-,3000-", 1000, {}, Unsatisfiable{}},
      {"only commas", "bytes=,", 1000, {}, Unsatisfiable{}},
      {"more ranges than allowed", "bytes=0-99,200-299", 1000, 1, Ignore{}},
      {"as many ranges as allowed", "bytes=0-99,200-299", 1000, 2, Multi{{{0, 99}, {200, 299}}}},
      {"one of a list within a limit of one", "bytes=0-99,abc", 1000, 1, Single{{0, 99}}},
      {"multipart longer than the file", "bytes=0-0,2-2", 3, {}, Ignore{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(c.header, c.length, c.max_ranges), c.want);
  }
}

TEST(ResolveEncoded, AMultipartBodyAsLongAsTheFileIsStillMultipart) {
  const Range ranges[] = {{0, 0}, {10, 10}};
  // A total of 1 gives the shortest possible body, 184 bytes, as a starting point. The total is
  // written once per part, so each further digit adds two bytes. With three digits the body has
  // 188 bytes, and the search stops at a file of 188.
  const std::uint64_t exact = multipart_len(ranges, 1, TYPE, BOUNDARY);
  // The content-range texts name the total, so search the length whose body matches it.
  std::uint64_t length = exact;
  while (multipart_len(ranges, length, TYPE, BOUNDARY) != length) ++length;
  EXPECT_EQ(resolve("bytes=0-0,10-10", length), (RangeOutcome{Multi{{{0, 0}, {10, 10}}}}));
  // At 187 bytes the total still has three digits and the body still needs 188, one more than the
  // file. The comparison must therefore turn a list down only when its body is longer, not when it
  // is equal.
  EXPECT_EQ(resolve("bytes=0-0,10-10", length - 1), RangeOutcome{Ignore{}});
}

TEST(ResolveEncoded, AListOfMoreThanMaxRangesIsIgnoredWhole) {
  // Big enough for every part of 4096 one-byte ranges to be cheaper than the file.
  const std::uint64_t length = 1'000'000;
  // The last range starts at 2 * 4095 = 8190, well inside the file, so none is dropped for lying
  // beyond the end and the count is exactly the cap.
  const auto at_cap = resolve(spaced_ranges(MAX_RANGES), length);
  ASSERT_TRUE(std::holds_alternative<Multi>(at_cap));
  EXPECT_EQ(std::get<Multi>(at_cap).ranges.size(), MAX_RANGES);
  EXPECT_EQ(std::get<Multi>(at_cap).ranges.back(),
            (Range{2 * (MAX_RANGES - 1), 2 * (MAX_RANGES - 1)}));

  EXPECT_EQ(resolve(spaced_ranges(MAX_RANGES + 1), length), RangeOutcome{Ignore{}});
  // The cap counts ranges collected, and any further element, even a malformed one, is over.
  EXPECT_EQ(resolve(spaced_ranges(MAX_RANGES) + ",x", length), RangeOutcome{Ignore{}});
  // The trailing comma adds only an empty element, which is skipped in a shorter list. Here the
  // cap is already reached, so even that turns the whole header down.
  EXPECT_EQ(resolve(spaced_ranges(MAX_RANGES) + ",", length), RangeOutcome{Ignore{}});
  // Skipped elements do not count.
  EXPECT_TRUE(std::holds_alternative<Multi>(
      resolve("bytes=x,y,z," + spaced_ranges(MAX_RANGES).substr(6), length)));
}

TEST(ResolveEncoded, TinyRangesOnASmallFileAreTurnedDown) {
  // Each part would cost its header: the whole file is cheaper.
  EXPECT_EQ(resolve(spaced_ranges(50), 100), RangeOutcome{Ignore{}});
  // The suffix -1 is the last byte, 99-99. Two bytes of data would need two part headers and a
  // terminator, which together are longer than 100 bytes.
  EXPECT_EQ(resolve("bytes=0-0,-1", 100), RangeOutcome{Ignore{}});
}

TEST(ResolveOne, WellFormedButUnsatisfiableItems) {
  struct Case {
    std::string_view item;
    std::uint64_t length;
    std::optional<Range> want;
    bool wellformed;
  };
  // resolve_one gives no range both for a malformed item and for one that does not fit the file,
  // and is_wellformed tells the two apart without knowing the length. So "5-3" is well formed with
  // no range, and "5-a" is neither. With a length of 2^64 - 1 the last byte is at 2^64 - 2, which
  // leaves one byte for "18446744073709551614-".
  const Case cases[] = {
      {"0-0", 1, Range{0, 0}, true},
      {"-1", 1, Range{0, 0}, true},
      {"0-", 1, Range{0, 0}, true},
      {"1-", 1, std::nullopt, true},
      {"5-3", 1000, std::nullopt, true},
      {"500-", 100, std::nullopt, true},
      {"-0", 1000, std::nullopt, true},
      {"+5-+6", 1000, Range{5, 6}, true},
      {" 5 - 6 ", 1000, Range{5, 6}, true},
      {"-18446744073709551615", 1000, Range{0, 999}, true},
      {"18446744073709551614-", MAX_U64, Range{MAX_U64 - 1, MAX_U64 - 1}, true},
      {"0-", MAX_U64, Range{0, MAX_U64 - 1}, true},
      // An empty file has no range at all; a suffix must not wrap around its end.
      {"-5", 0, std::nullopt, true},
      {"0-0", 0, std::nullopt, true},
      {"-", 1000, std::nullopt, false},
      {"", 1000, std::nullopt, false},
      {"5", 1000, std::nullopt, false},
      {"a-5", 1000, std::nullopt, false},
      {"5-a", 1000, std::nullopt, false},
      {"+-5", 1000, std::nullopt, false},
      {"5-+", 1000, std::nullopt, false},
      {"1-2-3", 1000, std::nullopt, false},
      {"0x1-2", 1000, std::nullopt, false},
      {"1 2-3", 1000, std::nullopt, false},
      {"18446744073709551616-", 1000, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(resolve_one(c.item, c.length), c.want);
    EXPECT_EQ(is_wellformed(c.item), c.wellformed);
  }
}

TEST(RangeTexts, ContentRangesAndMultipartFraming) {
  // The last position is inclusive and the total is the full length, so the first 500 bytes of
  // 1000 are 0-499/1000.
  EXPECT_EQ(content_range({0, 499}, 1000), "bytes 0-499/1000");
  EXPECT_EQ(content_range({0, MAX_U64 - 1}, MAX_U64),
            "bytes 0-18446744073709551614/18446744073709551615");
  EXPECT_EQ(unsatisfied_range(1000), "bytes */1000");
  EXPECT_EQ(unsatisfied_range(0), "bytes */0");
  // Each part header starts with the line break that ends the data before it, and so does the
  // terminator. Parts can then be written one after the other without anything in between.
  EXPECT_EQ(multipart_part_header("B", "text/html", {2, 5}, 10),
            "\r\n--B\r\nContent-Type: text/html\r\nContent-Range: bytes 2-5/10\r\n\r\n");
  EXPECT_EQ(multipart_terminator("B"), "\r\n--B--\r\n");
}

TEST(RangeLengths, TheMultipartLengthIsTheBodyWrittenFromTheTexts) {
  const std::string file = "0123456789abcdefghijklmnopqrstuvwxyz";
  // The list mixes positions of one and two digits, a repeated range, the last byte and an order
  // that is not sorted. A length that assumed a fixed width or merged ranges would not match the
  // body.
  const std::vector<Range> ranges = {{0, 0}, {30, 35}, {5, 9}, {5, 9}, {35, 35}};
  std::string body;
  for (const Range& r : ranges) {
    body += multipart_part_header(BOUNDARY, TYPE, r, file.size());
    // Both ends are included, so {30, 35} takes 35 - 30 + 1 = 6 bytes.
    body += file.substr(r.first, part_len(r));
  }
  body += multipart_terminator(BOUNDARY);
  EXPECT_EQ(multipart_len(ranges, file.size(), TYPE, BOUNDARY), body.size());

  // The floor is the same body with an empty boundary and type.
  std::string floor_body;
  for (const Range& r : ranges) {
    floor_body += multipart_part_header("", "", r, file.size());
    floor_body += file.substr(r.first, part_len(r));
  }
  floor_body += multipart_terminator("");
  // The floor needs neither type nor boundary, so it can rule a list out before they are known:
  // the real body is at least this long.
  EXPECT_EQ(multipart_floor(ranges, file.size()), floor_body.size());
  EXPECT_EQ(multipart_len(ranges, file.size(), "", ""), floor_body.size());
}

TEST(RangeLengths, SaturateInsteadOfWrapping) {
  EXPECT_EQ(part_len({0, 0}), 1u);
  // With the last position before the first, the difference stops at 0 and the length is 1. Plain
  // unsigned arithmetic would give a number close to 2^64 that ends up wrong in every sum.
  EXPECT_EQ(part_len({5, 3}), 1u);
  EXPECT_EQ(part_len({1, MAX_U64}), MAX_U64);
  // The true length is 2^64, one more than the type can hold, so it stays at the maximum. The line
  // before reaches the same value exactly, without saturating.
  EXPECT_EQ(part_len({0, MAX_U64}), MAX_U64);

  const std::vector<Range> whole_twice = {{0, MAX_U64 - 1}, {0, MAX_U64 - 1}};
  EXPECT_EQ(multipart_floor(whole_twice, MAX_U64), MAX_U64);
  EXPECT_EQ(multipart_len(whole_twice, MAX_U64, TYPE, BOUNDARY), MAX_U64);
  // A single range already fills the whole number range with 2^64 - 1 bytes of data, so adding its
  // header must not wrap around to a small length.
  const std::vector<Range> whole_once = {{0, MAX_U64 - 1}};
  EXPECT_EQ(multipart_len(whole_once, MAX_U64, TYPE, BOUNDARY), MAX_U64);
  // Twice the whole of a 2^63-byte file: a wrapping sum would come out at a few hundred
  // bytes and let the list through as parts.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  EXPECT_EQ(resolve_encoded("bytes=0-,0-", huge, std::nullopt, TYPE, BOUNDARY),
            RangeOutcome{Ignore{}});
  // A saturated length is no length: not even a file of 2^64 - 1 bytes takes it.
  EXPECT_EQ(resolve_encoded("bytes=0-,0-0", MAX_U64, std::nullopt, TYPE, BOUNDARY),
            RangeOutcome{Ignore{}});
}

}  // namespace
}  // namespace kiv::engine::range
