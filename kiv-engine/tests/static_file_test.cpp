/*
 * Checks how an answer for a static file is built and when a conditional request lets it be
 * skipped: the entity tag, the added headers, the two precondition functions and the decision on
 * Vary. MTIME, MTIME_DATE and TAG describe one file of 1024 bytes in three forms; the first test
 * ties the tag to etag(), and the later ones use it as a known value. Most tests are tables of
 * named cases run by one loop, with the name put in the trace so that a failure tells which row
 * broke.
 */
#include "kiv/engine/static_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::engine::response {
namespace {

using ir::IfModifiedSince;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t MTIME = 1700000000;
// The same instant as MTIME, in the date form that last-modified carries. The two must be changed
// together.
constexpr std::string_view MTIME_DATE = "Tue, 14 Nov 2023 22:13:20 GMT";
// 1700000000 is 6553f100 in hex and 1024 is 400; the double quotes are part of the tag.
constexpr std::string_view TAG = "\"6553f100-400\"";

TEST(Etag, MtimeAndSizeInLowerCaseHex) {
  EXPECT_EQ(etag({MTIME, 1024}), TAG);
  // No padding: zero is a single digit.
  EXPECT_EQ(etag({0, 0}), "\"0-0\"");
  // The largest values of a signed 64-bit time and an unsigned 64-bit size take 16 digits each, so
  // neither half may be narrowed or printed as negative.
  EXPECT_EQ(etag({0x7fffffffffffffff, 0xffffffffffffffff}),
            "\"7fffffffffffffff-ffffffffffffffff\"");
}

TEST(ServeFile, AddsOnlyTheHeadersTheConfigurationDidNotSet) {
  // The extension is stored in lower case, yet "/s/site.CSS" must find it, so the lookup ignores
  // letter case.
  const ir::TypeTable types = {{"css", "text/css"}};
  Presentation p;
  p.default_type = "application/octet-stream";
  p.types = types;

  struct Case {
    std::string_view name;
    std::optional<std::string_view> path;
    HeaderList added;
    std::optional<FileMeta> meta;
    HeaderList want;
  };
  // Expected lists start with the configured headers, followed by the computed ones in a fixed
  // order. Without FileMeta there is neither last-modified nor etag. For "/a.tar.gz" only a
  // default type is left, as "gz" is in no table consulted.
  const Case cases[] = {
      {"everything computed",
       "/s/site.CSS",
       {{"x-a", "1"}},
       FileMeta{MTIME, 1024},
       {{"x-a", "1"},
        {"content-type", "text/css"},
        {"accept-ranges", "bytes"},
        {"last-modified", std::string(MTIME_DATE)},
        {"etag", std::string(TAG)}}},
      {"built-in type",
       "/i/Logo.GIF",
       {},
       std::nullopt,
       {{"content-type", "image/gif"}, {"accept-ranges", "bytes"}}},
      {"default type without a known extension",
       "/a.tar.gz",
       {},
       std::nullopt,
       {{"content-type", "application/octet-stream"}, {"accept-ranges", "bytes"}}},
      {"default type without a path",
       std::nullopt,
       {},
       std::nullopt,
       {{"content-type", "application/octet-stream"}, {"accept-ranges", "bytes"}}},
      {"added headers win, in any letter case",
       "/a.css",
       {{"ETag", "\"mine\""},
        {"Content-Type", "text/x"},
        {"Last-Modified", "never"},
        {"Accept-Ranges", "none"}},
       FileMeta{MTIME, 1024},
       {{"ETag", "\"mine\""},
        {"Content-Type", "text/x"},
        {"Last-Modified", "never"},
        {"Accept-Ranges", "none"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case keeps one row's path from reaching the next.
    Presentation with_path = p;
    with_path.path = c.path;
    const EngineResponse r = serve_file(c.added, "file bytes", with_path, c.meta);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "file bytes");
    // The whole list is compared, so a duplicate of a configured header fails as surely as a
    // missing one.
    EXPECT_EQ(r.headers, c.want);
  }
}

TEST(NotModified, EntityTagsAndDatesUnderEachPolicy) {
  const std::string later = "Tue, 14 Nov 2023 22:13:21 GMT";
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string same(MTIME_DATE);
  // The older HTTP date form, with the weekday in full and a two-digit year. It names the same
  // second, so an exact match has to compare parsed times, not text.
  const std::string same_rfc850 = "Tuesday, 14-Nov-23 22:13:20 GMT";
  struct Case {
    std::string_view name;
    std::optional<std::string_view> none_match;
    std::optional<std::string_view> modified_since;
    IfModifiedSince policy;
    bool want;
  };
  // Exact wants the date equal to MTIME; Before also accepts a later one, so 22:13:21 passes for a
  // file changed at 22:13:20 while 22:13:19 does not. When both headers are present both must
  // pass: a matching tag cannot rescue an unreadable date or one under Off. Tags compare byte for
  // byte after an optional "W/", and a star counts only when it stands alone.
  const Case cases[] = {
      {"neither header", {}, {}, IfModifiedSince::Exact, false},

      {"the tag", TAG, {}, IfModifiedSince::Exact, true},
      {"a weak form of the tag", "W/\"6553f100-400\"", {}, IfModifiedSince::Exact, true},
      {"in a list with spaces",
       "\"a\" ,  W/\"6553f100-400\" , \"b\"",
       {},
       IfModifiedSince::Exact,
       true},
      {"star", " * ", {}, IfModifiedSince::Exact, true},
      {"a letter in another case", "\"6553F100-400\"", {}, IfModifiedSince::Exact, false},
      {"without quotes", "6553f100-400", {}, IfModifiedSince::Exact, false},
      {"lower-case weak prefix", "w/\"6553f100-400\"", {}, IfModifiedSince::Exact, false},
      {"star in a list", "*, \"a\"", {}, IfModifiedSince::Exact, false},
      {"an empty value", "", {}, IfModifiedSince::Exact, false},
      {"another tag", "\"6553f100-401\"", {}, IfModifiedSince::Exact, false},

      {"exact, same second", {}, same, IfModifiedSince::Exact, true},
      {"exact, in another date form", {}, same_rfc850, IfModifiedSince::Exact, true},
      {"exact, one second later", {}, later, IfModifiedSince::Exact, false},
      {"exact, one second earlier", {}, earlier, IfModifiedSince::Exact, false},
      {"before, same second", {}, same, IfModifiedSince::Before, true},
      {"before, one second later", {}, later, IfModifiedSince::Before, true},
      {"before, one second earlier", {}, earlier, IfModifiedSince::Before, false},
      {"off", {}, same, IfModifiedSince::Off, false},
      {"not a date", {}, "yesterday", IfModifiedSince::Before, false},

      {"both pass", TAG, same, IfModifiedSince::Exact, true},
      {"star and an older date", "*", earlier, IfModifiedSince::Exact, false},
      {"tag matches, date not a date", TAG, "yesterday", IfModifiedSince::Exact, false},
      {"tag matches, policy off", TAG, same, IfModifiedSince::Off, false},
      {"tag differs, date passes", "\"x\"", same, IfModifiedSince::Before, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(not_modified(c.none_match, c.modified_since, TAG, MTIME, c.policy), c.want);
  }
}

// Unlike not_modified, this function gets no date, only whether If-Modified-Since was present, and
// its presence alone makes the result false.
TEST(NoneMatchSatisfied, OnlyIfNoneMatchDecidesAnEngineMadeAnswer) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> none_match;
    bool has_modified_since;
    std::optional<std::string_view> tag;
    bool want;
  };
  // The answer's tag is optional here. A star is satisfied even without one, while a listed tag
  // then has nothing to match.
  const Case cases[] = {
      {"no header", {}, false, TAG, false},
      {"the tag", TAG, false, TAG, true},
      {"weak, in a list", "\"a\", W/\"6553f100-400\"", false, TAG, true},
      {"another tag", "\"a\"", false, TAG, false},
      {"star without a tag", "\t*\t", false, {}, true},
      {"a tag when the answer has none", TAG, false, {}, false},
      {"with If-Modified-Since", TAG, true, TAG, false},
      {"star with If-Modified-Since", "*", true, TAG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(none_match_satisfied(c.none_match, c.has_modified_since, c.tag), c.want);
  }
}

TEST(VaryApplies, WhenTheFirstGzipFilterHasVaryAndTheFileIsEligible) {
  ir::phase::body_filter::Gzip gzip;
  gzip.vary = true;
  // The limit is inclusive: 100 bytes qualify and 99 do not.
  gzip.min_length = 100;
  // text/html is not listed, yet the cases expect it to be eligible.
  gzip.types = {"text/css"};
  // Copied after the other fields are set, so the two filters differ in vary alone.
  ir::phase::body_filter::Gzip no_vary = gzip;
  no_vary.vary = false;
  ir::phase::body_filter::Sub sub;

  using Filters = std::vector<ir::phase::BodyFilter>;
  struct Case {
    std::string_view name;
    Filters filters;
    std::string_view type;
    std::uint64_t size;
    bool want;
  };
  // Filters of other kinds are skipped, as with sub before gzip, but the search ends at the first
  // gzip: {no_vary, gzip} gives false although the second would qualify. The type is compared
  // without its parameters and surrounding spaces, and as a whole, so "text/cssx" does not pass
  // for "text/css".
  const Case cases[] = {
      {"html", {gzip}, "text/html", 100, true},
      {"listed type with parameters, any case",
       {sub, gzip},
       " Text/CSS ; charset=utf-8",
       500,
       true},
      {"html shorter than min_length", {gzip}, "text/html", 99, false},
      {"type not listed", {gzip}, "image/png", 500, false},
      {"a type only starting like a listed one", {gzip}, "text/cssx", 500, false},
      {"vary off", {no_vary}, "text/html", 500, false},
      {"only the first gzip filter counts", {no_vary, gzip}, "text/html", 500, false},
      {"no gzip filter", {sub}, "text/html", 500, false},
      {"no filters", {}, "text/html", 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vary_applies(c.filters, c.type, c.size), c.want);
  }
}

}  // namespace
}  // namespace kiv::engine::response
