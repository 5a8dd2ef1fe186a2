/*
 * Tests how a request is matched to a location: LocationSet selection, the route form with guards,
 * the value tests and guards themselves, query and cookie lookup, and conditions. Many tests run a
 * table of cases, with the case's name or input put in the failure message. Facts, OwnedFacts and
 * Context stand in for the request: they supply method, headers, query and variable values, and
 * their owned values check that matching finishes while a temporary is alive. The lookup tables
 * behind precedence selection are also compared with reference_select, a plain walk over the same
 * lists, on random sets.
 */
#include "kiv/ir/matcher.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <kiv/common/text.hpp>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::ir::matcher {
namespace {

Pattern re(std::string_view source, bool caseless = false) {
  auto pattern = Pattern::config(source, caseless);
  if (!pattern) {
    // The message is recorded before the abort, since no pattern exists to return and the tests
    // could not go on without one.
    ADD_FAILURE() << pattern.error().message();
    std::abort();
  }
  return std::move(*pattern);
}

PathMatch exact(std::string text) { return {path_match::Exact{std::move(text)}}; }
PathMatch stop(std::string text) { return {path_match::PrefixStop{std::move(text)}}; }
PathMatch prefix(std::string text) { return {path_match::Prefix{std::move(text)}}; }
PathMatch regex(std::string_view source, bool caseless = false) {
  return {path_match::Regex{re(source, caseless)}};
}

struct Entry {
  PathMatch path;
  LocationId id;
};

// Pushes in list order, which decides between equal texts and between regexes. build is called on
// an rvalue, so the builder is used up afterwards.
LocationSet build(const std::vector<Entry>& entries) {
  LocationSetBuilder builder;
  for (const auto& entry : entries) builder.push(entry.path, entry.id);
  return std::move(builder).build();
}

constexpr std::optional<LocationId> NONE = std::nullopt;

// The request as guards see it. Header names compare without regard to case, as the engine's
// facts do.
struct Facts {
  // A default Facts is a GET with no headers and no query.
  std::string method_text = "GET";
  std::string query_text;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header with a matching name answers. The view points into headers, so it is valid
  // only while the Facts object lives and its list is unchanged.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (common::iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
  }
  std::string_view method() const { return method_text; }
  std::string_view query() const { return query_text; }
};

// Facts whose header values are owned temporaries (as when several fields are joined), so a
// view kept past the call would dangle.
struct OwnedFacts {
  Facts inner;
  std::optional<std::string> header(std::string_view name) const {
    const auto value = inner.header(name);
    if (!value) return std::nullopt;
    return std::string(*value);
  }
  std::string_view method() const { return inner.method(); }
  std::string_view query() const { return inner.query(); }
};

// An owned query would leave query arguments pointing into a dead temporary.
struct OwnedQueryFacts {
  std::optional<std::string_view> header(std::string_view) const { return std::nullopt; }
  std::string_view method() const { return "GET"; }
  std::string query() const { return "a=1"; }
};

static_assert(RequestFacts<Facts>);
static_assert(RequestFacts<OwnedFacts>);
// The concept must refuse an owned query at compile time; the two lines above show that an owned
// header value is accepted.
static_assert(!RequestFacts<OwnedQueryFacts>);

// ---------------------------------------------------------------------------------------------
// Precedence

TEST(Precedence, SelectsByExactPrefixStopAndRegexOrder) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* path;
    std::optional<LocationId> want;
  };
  // The order checked is: an exact text wins at once; otherwise the longest prefix is found; if it
  // is a stop it answers, else the first regex that matches does, and only when none matches is
  // the prefix used. For /static/x.png with stop /s as 1, plain prefix /static as 2 and a regex as
  // 3, the longest prefix is 2, which is no stop, so the regex wins and the answer is 3. Of two
  // equal texts the first pushed counts, and its kind decides whether the search stops.
  const Case cases[] = {
      {"exact beats everything", {{prefix("/"), 1}, {regex("^/a$"), 2}, {exact("/a"), 3}}, "/a", 3},
      {"exact is whole-path only", {{exact("/a"), 1}, {prefix("/"), 2}}, "/a/", 2},
      {"same exact text twice: first pushed", {{exact("/a"), 1}, {exact("/a"), 2}}, "/a", 1},
      {"exact before prefix of the same text", {{prefix("/a"), 1}, {exact("/a"), 2}}, "/a", 2},
      {"longest prefix, short pushed first", {{prefix("/a"), 1}, {prefix("/a/b"), 2}}, "/a/b/c", 2},
      {"longest prefix, long pushed first", {{prefix("/a/b"), 2}, {prefix("/a"), 1}}, "/a/b/c", 2},
      {"prefix equal to the path", {{prefix("/a"), 1}, {prefix("/a/b"), 2}}, "/a/b", 2},
      {"prefix longer than the path", {{prefix("/a/b"), 2}}, "/a/", NONE},
      {"plain byte prefix, not a segment", {{prefix("/image"), 1}}, "/images/a.png", 1},
      {"same prefix text twice: first pushed", {{prefix("/x"), 1}, {prefix("/x"), 2}}, "/x/y", 1},
      {"same text, stop pushed second does not count",
       {{prefix("/x"), 1}, {stop("/x"), 2}, {regex("y"), 3}},
       "/x/y",
       3},
      {"same text, stop pushed first stops",
       {{stop("/x"), 2}, {prefix("/x"), 1}, {regex("y"), 3}},
       "/x/y",
       2},
      {"^~ stops the regex search",
       {{stop("/static"), 1}, {regex("\\.png$"), 2}},
       "/static/x.png",
       1},
      {"plain prefix loses to a regex",
       {{prefix("/static"), 1}, {regex("\\.png$"), 2}},
       "/static/x.png",
       2},
      {"only the longest prefix's stop flag counts",
       {{stop("/s"), 1}, {prefix("/static"), 2}, {regex("\\.png$"), 3}},
       "/static/x.png",
       3},
      {"a longer ^~ stops even after a shorter plain one",
       {{prefix("/s"), 1}, {stop("/static"), 2}, {regex("\\.png$"), 3}},
       "/static/x.png",
       2},
      {"no regex matches: the longest prefix",
       {{prefix("/"), 1}, {prefix("/static"), 2}, {regex("\\.gif$"), 3}},
       "/static/x.png",
       2},
      {"first regex in order wins",
       {{regex("\\.png$"), 1}, {regex("^/static"), 2}, {regex("x"), 3}},
       "/static/x.png",
       1},
      {"a later regex when the first fails",
       {{regex("\\.gif$"), 1}, {regex("^/static"), 2}},
       "/static/x.png",
       2},
      {"caseless regex", {{regex("\\.PNG$", true), 1}}, "/a.png", 1},
      {"regex without any prefix", {{regex("^/api/"), 1}}, "/api/x", 1},
      {"nothing matches", {{exact("/a"), 1}, {prefix("/b"), 2}, {regex("^/c"), 3}}, "/d", NONE},
      {"empty prefix matches every path", {{prefix(""), 1}, {prefix("/a"), 2}}, "x", 1},
      {"empty set", {}, "/", NONE},
      {"empty path", {{prefix("/"), 1}, {exact(""), 2}}, "", 2},
      {"siblings share a stem",
       {{prefix("/api/v1"), 1}, {prefix("/api/v2"), 2}, {prefix("/api"), 3}, {prefix("/app"), 4}},
       "/api/v2/users",
       2},
      {"sibling diverging mid-label falls back to the stem",
       {{prefix("/api/v1"), 1}, {prefix("/api"), 3}},
       "/api/v3",
       3},
      {"high bytes in texts",
       {{prefix("/\xc3\xa9t\xc3\xa9"), 1}, {prefix("/\xc3\xa9"), 2}},
       "/\xc3\xa9t\xc3\xa9/x",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LocationSet set = build(c.entries);
    EXPECT_EQ(set.select(c.path), c.want);
    // The precedence form does not read the request.
    EXPECT_EQ(set.select_matching(c.path, Facts{}), c.want);
  }
}

TEST(Precedence, BuildSortsPrefixesLongestFirstAndKeepsPushOrder) {
  LocationSetBuilder builder;
  // The ids equal the push positions, so the expected lists show directly how entries were moved.
  builder.push(prefix("/b"), 0);
  builder.push(exact("/e2"), 1);
  builder.push(stop("/long"), 2);
  builder.push(regex("r1"), 3);
  builder.push(prefix("/a"), 4);
  builder.push(exact("/e1"), 5);
  builder.push(prefix("/b"), 6);
  builder.push(regex("r0"), 7);
  const LocationSet set = std::move(builder).build();
  const auto& p = std::get<Precedence>(set.rules);

  // /long has five bytes and moves to the front. The other three texts have two bytes each and
  // keep their push order 0, 4, 6, with the second /b kept in the list rather than dropped.
  const std::vector<PrefixEntry> prefixes = {
      {"/long", true, 2}, {"/b", false, 0}, {"/a", false, 4}, {"/b", false, 6}};
  EXPECT_EQ(p.prefixes(), prefixes);
  const std::vector<ExactEntry> exacts = {{"/e2", 1}, {"/e1", 5}};
  EXPECT_EQ(p.exact(), exacts);
  ASSERT_EQ(p.regexes().size(), 2u);
  EXPECT_EQ(p.regexes()[0].pattern.source(), "r1");
  EXPECT_EQ(p.regexes()[1].location, 7u);
}

// The selection straight from the lists: the reference the lookup tables must agree with.
std::optional<LocationId> reference_select(const Precedence& p, std::string_view path) {
  for (const auto& e : p.exact()) {
    if (e.text == path) return e.location;
  }
  const PrefixEntry* found = nullptr;
  // prefixes() is ordered longest first, so the first hit is the longest match, and among equal
  // texts the first pushed.
  for (const auto& e : p.prefixes()) {
    if (path.starts_with(e.text)) {
      found = &e;
      break;
    }
  }
  if (found && found->stop) return found->location;
  // Reached when there is no prefix or the prefix is not a stop; the prefix found above is kept as
  // the fallback below.
  for (const auto& e : p.regexes()) {
    if (e.pattern.is_match(path)) return e.location;
  }
  if (found) return found->location;
  return std::nullopt;
}

// Compares select with reference_select on 200 random sets of up to 24 entries, 60 paths each,
// which makes 12000 comparisons.
TEST(Precedence, LookupTablesAgreeWithTheListsOnRandomSets) {
  // A small alphabet makes texts share stems, repeat and nest, which is where a trie errs.
  std::mt19937 rng(20240611);
  const std::string alphabet = "/ab";
  // The length runs from 0 to max_len inclusive, so empty texts can occur too. The index range 0
  // to 2 must follow the three letters of alphabet.
  auto random_text = [&](std::size_t max_len) {
    std::string text;
    const std::size_t len = std::uniform_int_distribution<std::size_t>(0, max_len)(rng);
    for (std::size_t i = 0; i < len; ++i) {
      text.push_back(alphabet[std::uniform_int_distribution<std::size_t>(0, 2)(rng)]);
    }
    return text;
  };
  const Pattern regexes[] = {re("b$"), re("^/a/"), re("aa")};
  for (int round = 0; round < 200; ++round) {
    LocationSetBuilder builder;
    const int count = std::uniform_int_distribution<int>(0, 24)(rng);
    for (int i = 0; i < count; ++i) {
      // The push index serves as id, so a mismatch shows even between two entries with the same
      // text.
      const auto id = static_cast<LocationId>(i);
      // Ten equally likely draws: one gives an exact text, one a regex, three a stop and five a
      // plain prefix.
      switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
        case 0:
          builder.push(exact(random_text(5)), id);
          break;
        case 1:
          builder.push({path_match::Regex{regexes[rng() % 3]}}, id);
          break;
        case 2:
        case 3:
        case 4:
          builder.push(stop(random_text(6)), id);
          break;
        default:
          builder.push(prefix(random_text(6)), id);
          break;
      }
    }
    const LocationSet set = std::move(builder).build();
    const auto& p = std::get<Precedence>(set.rules);
    for (int i = 0; i < 60; ++i) {
      // Paths may reach nine letters while pushed prefixes stop at six, so lookups can also run
      // past the longest text.
      const std::string path = random_text(9);
      SCOPED_TRACE(::testing::Message() << "round " << round << " path \"" << path << "\"");
      ASSERT_EQ(p.select(path), reference_select(p, path));
    }
  }
}

TEST(Precedence, CopyKeepsWorkingLookups) {
  std::optional<LocationSet> original =
      build({{exact("/e"), 1}, {prefix("/p"), 2}, {stop("/p/s"), 3}, {regex("\\.x$"), 4}});
  const LocationSet copy = *original;
  original.reset();  // the copy must not lean on the original's storage
  EXPECT_EQ(copy.select("/e"), 1u);
  // The longest prefix is /p, not a stop, so the regex answers with 4; one line down /p/s is a
  // stop and answers with 3 for the same suffix.
  EXPECT_EQ(copy.select("/p/a.x"), 4u);
  EXPECT_EQ(copy.select("/p/s/a.x"), 3u);
  EXPECT_EQ(copy.select("/p/a"), 2u);
  EXPECT_EQ(copy.select("/q.x"), 4u);
}

// ---------------------------------------------------------------------------------------------
// Route rules

TEST(PathMatch, MatchesAsRoutePaths) {
  struct Case {
    PathMatch path;
    const char* subject;
    bool want;
  };
  // A plain prefix here ends at a segment boundary, unlike in the precedence tests, where /image
  // takes /images/a.png: /docs accepts /docs and /docs/a but not /docsx. A stop is still compared
  // byte by byte, so /image accepts /images. The prefix / reduces to an empty base yet still asks
  // for a leading slash, which is why "relative" fails.
  const Case cases[] = {
      {exact("/a"), "/a", true},
      {exact("/a"), "/a/", false},
      {stop("/image"), "/images", true},
      {stop("/image"), "/im", false},
      // Segment-boundary prefixes: trailing slashes do not matter, a partial segment fails.
      {prefix("/docs/"), "/docs", true},
      {prefix("/docs/"), "/docs/", true},
      {prefix("/docs/"), "/docs/a", true},
      {prefix("/docs/"), "/docsx", false},
      {prefix("/docs"), "/docs", true},
      {prefix("/docs"), "/docs/a", true},
      {prefix("/docs"), "/docsx", false},
      {prefix("/docs//"), "/docs/a", true},
      {prefix("/docs"), "/doc", false},
      {prefix("/"), "/anything", true},
      {prefix(""), "/", true},
      {prefix("/"), "relative", false},
      {regex("\\.php$"), "/x/index.php", true},
      {regex("^/x$"), "/x/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path.kind.index() << " " << c.subject);
    EXPECT_EQ(c.path.matches(c.subject), c.want);
    EXPECT_EQ(c.path.match_len(c.subject).has_value(), c.want);
  }
  EXPECT_EQ(segment_base("/docs//"), "/docs");
  EXPECT_EQ(segment_base("/"), "");
  // The length is that of the base without trailing slashes, /docs, hence 5 and not 6.
  EXPECT_EQ(prefix("/docs/").match_len("/docs/a"), 5u);
}

// An empty list accepts no method; the /never route below relies on it.
Guard method_guard(std::vector<std::string> methods) { return {guard::Method{std::move(methods)}}; }

TEST(LocationSet, RouteRulesWithGuards) {
  // Routes are tried in list order, and one is taken when its path and all its guards match. The
  // third /api/ route has no guards and catches what the first two refuse, so it must come after
  // them.
  const LocationSet set{rules::Routes{{
      {prefix("/api/"), {method_guard({"POST", "PUT"})}, 1},
      {prefix("/api/"), {method_guard({"GET"})}, 2},
      {prefix("/api/"), {}, 3},
      {exact("/never"), {method_guard({})}, 4},
      {exact("/both"),
       {method_guard({"GET"}),
        {guard::Header{"x-mode", {value_test::Equal{"fast"}, false, false}}}},
       5},
      {regex("\\.png$"), {}, 6},
  }}};
  struct Case {
    const char* path;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<LocationId> plain;     // select
    std::optional<LocationId> matching;  // select_matching
  };
  // select has no request to show the guards, so it passes over guarded routes: for /api it gives
  // 3. With a GET, select_matching finds that route 1 wants POST or PUT and route 2 accepts, so it
  // gives 2. For /both the method and the header must both hold; one alone gives NONE.
  const Case cases[] = {
      {"/api", "GET", {}, 3, 2},
      {"/api/users", "PUT", {}, 3, 1},
      {"/api/users", "DELETE", {}, 3, 3},
      {"/api/users", "get", {}, 3, 3},  // methods compare case-sensitively
      {"/apix", "GET", {}, NONE, NONE},
      {"/never", "GET", {}, NONE, NONE},
      {"/both", "GET", {{"X-Mode", "fast"}}, NONE, 5},
      {"/both", "GET", {{"X-Mode", "slow"}}, NONE, NONE},
      {"/both", "POST", {{"X-Mode", "fast"}}, NONE, NONE},
      {"/img/a.png", "GET", {}, 6, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << " " << c.path);
    Facts facts;
    facts.method_text = c.method;
    facts.headers = c.headers;
    EXPECT_EQ(set.select(c.path), c.plain);
    EXPECT_EQ(set.select_matching(c.path, facts), c.matching);
  }
}

// ---------------------------------------------------------------------------------------------
// Value tests and guards

ValueMatch vm(ValueTest test, bool caseless = false, bool negate = false) {
  // The two flags are easy to mix up at the call: the first is caseless, the second negate.
  return {std::move(test), caseless, negate};
}

TEST(ValueMatch, EveryTestWithCaselessAndNegate) {
  using namespace value_test;
  // A value of nullopt means the value is absent, which differs from a present but empty text.
  struct Case {
    const char* name;
    ValueMatch match;
    std::optional<std::string_view> value;
    bool want;
  };
  // An absent value fails a test, and negate is applied last, so a negated test holds for an
  // absent value and for text that is no number. A regex follows the flag it was compiled with,
  // not the caseless flag of the match. Range includes its minimum and excludes its maximum: 1 to
  // 10 accepts 1 and refuses 10. Blanks around the number are dropped, one sign is allowed, and a
  // value that does not fit 64 bits fails: 9223372036854775808 is one too large, while the same
  // digits with a minus are the lowest value and pass.
  const Case cases[] = {
      {"equal", vm(Equal{"abc"}), "abc", true},
      {"equal case differs", vm(Equal{"abc"}), "ABC", false},
      {"equal caseless", vm(Equal{"abc"}, true), "AbC", true},
      {"equal is whole value", vm(Equal{"abc"}), "abcd", false},
      {"prefix", vm(Prefix{"ab"}), "abc", true},
      {"prefix caseless", vm(Prefix{"AB"}, true), "abc", true},
      {"prefix longer than value", vm(Prefix{"abcd"}), "abc", false},
      {"suffix", vm(Suffix{"bc"}), "abc", true},
      {"suffix case differs", vm(Suffix{"BC"}), "abc", false},
      {"suffix caseless", vm(Suffix{"BC"}, true), "abc", true},
      {"contains", vm(Contains{"b"}), "abc", true},
      {"contains caseless", vm(Contains{"gZ"}, true), "deflate, GZIP", true},
      {"contains absent", vm(Contains{"x"}), "abc", false},
      {"contains empty", vm(Contains{""}), "", true},
      {"regex", vm(Regex{re("^a.c$")}), "abc", true},
      {"regex ignores caseless flag", vm(Regex{re("^abc$")}, true), "ABC", false},
      {"regex caseless pattern", vm(Regex{re("^abc$", true)}), "ABC", true},
      {"present", vm(Present{}), "", true},
      {"present missing", vm(Present{}), std::nullopt, false},
      {"present negated missing", vm(Present{}, false, true), std::nullopt, true},
      {"present negated", vm(Present{}, false, true), "x", false},
      {"missing value fails", vm(Equal{""}), std::nullopt, false},
      {"missing value negated holds", vm(Equal{"x"}, false, true), std::nullopt, true},
      {"negated equal", vm(Equal{"abc"}, false, true), "abc", false},
      {"negated mismatch", vm(Equal{"abc"}, false, true), "abd", true},
      {"range inside", vm(Range{1, 10}), "7", true},
      {"range min inclusive", vm(Range{1, 10}), "1", true},
      {"range max exclusive", vm(Range{1, 10}), "10", false},
      {"range below", vm(Range{1, 10}), "0", false},
      {"range spaces", vm(Range{1, 10}), " 7 ", true},
      {"range unicode spaces", vm(Range{1, 10}), "\xc2\xa0\t7\xe3\x80\x80", true},
      {"range plus", vm(Range{1, 10}), "+7", true},
      {"range negative", vm(Range{-10, 0}), "-7", true},
      {"range trailing letter", vm(Range{1, 10}), "7a", false},
      {"range empty", vm(Range{1, 10}), "", false},
      {"range only spaces", vm(Range{1, 10}), "  ", false},
      {"range lone minus", vm(Range{1, 10}), "-", false},
      {"range lone plus", vm(Range{1, 10}), "+", false},
      {"range two signs", vm(Range{-10, 10}), "+-7", false},
      {"range double minus", vm(Range{-10, 10}), "--7", false},
      {"range inner space", vm(Range{0, 100}), "1 2", false},
      {"range overflow", vm(Range{0, std::numeric_limits<std::int64_t>::max()}),
       "9223372036854775808", false},
      {"range lowest", vm(Range{std::numeric_limits<std::int64_t>::min(), 0}),
       "-9223372036854775808", true},
      {"range leading zeros", vm(Range{1, 10}), "007", true},
      {"range negated missing", vm(Range{1, 10}, false, true), std::nullopt, true},
      {"range negated bad", vm(Range{1, 10}, false, true), "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.match.holds(c.value), c.want);
  }
}

TEST(Guard, ReadsMethodHeaderQueryAndCookie) {
  Facts facts;
  facts.method_text = "POST";
  // page has a value, debug is present without an equals sign and so has an empty one, and q keeps
  // its escape as written.
  facts.query_text = "page=3&debug&q=a%20b";
  facts.headers = {{"User-Agent", "curl/8.0"}, {"Cookie", "sid=abc; theme=\"dark\""}};
  // Same request through owned header values, so each guard below runs against both forms.
  const OwnedFacts owned{facts};

  struct Case {
    const char* name;
    Guard guard;
    bool want;
  };
  const Case cases[] = {
      {"method listed", method_guard({"GET", "POST"}), true},
      {"method not listed", method_guard({"GET"}), false},
      {"header caseless name",
       {guard::Header{"user-agent", vm(value_test::Prefix{"curl/"})}},
       true},
      {"header missing", {guard::Header{"x-none", vm(value_test::Present{})}}, false},
      {"header missing negated",
       {guard::Header{"x-none", vm(value_test::Equal{"a"}, false, true)}},
       true},
      {"query value", {guard::Query{"page", vm(value_test::Range{1, 5})}}, true},
      {"query without value", {guard::Query{"debug", vm(value_test::Equal{""})}}, true},
      {"query not decoded", {guard::Query{"q", vm(value_test::Equal{"a%20b"})}}, true},
      {"query missing", {guard::Query{"x", vm(value_test::Present{})}}, false},
      {"cookie value", {guard::Cookie{"sid", vm(value_test::Equal{"abc"})}}, true},
      {"cookie keeps quotes", {guard::Cookie{"theme", vm(value_test::Equal{"\"dark\""})}}, true},
      {"cookie missing", {guard::Cookie{"x", vm(value_test::Present{})}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.guard.holds(facts), c.want);
    // Owned header values are matched while they are still alive.
    EXPECT_EQ(c.guard.holds(owned), c.want);
  }
  // With no Cookie header the cookie counts as absent, so the negated presence test holds.
  const Guard no_cookie{guard::Cookie{"sid", vm(value_test::Present{}, false, true)}};
  EXPECT_TRUE(no_cookie.holds(Facts{}));
}

TEST(QueryParam, FirstPieceWithTheNameGivesItsValue) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string_view> want;
  };
  // Pieces are split at & and the first one with the name ends the search: a&a=2 gives an empty
  // value, not 2. The name ends at the first equals sign, so a=x=y gives x=y. An empty piece has
  // an empty name, as x& shows, and does not end the search in b=1&&a=3.
  const Case cases[] = {
      {"a&a=2", "a", ""},
      {"b=1&&a=3", "a", "3"},
      {"a=1&a=2", "a", "1"},
      {"a=x=y", "a", "x=y"},
      {"a=", "a", ""},
      {"ab=1", "a", std::nullopt},
      {"=1", "", "1"},
      {"x&", "", ""},  // the empty last piece counts
      {"", "a", std::nullopt},
      {"A=1", "a", std::nullopt},
      {"a%41=1", "aA", std::nullopt},  // keys are not decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.query << " / " << c.name);
    EXPECT_EQ(query_param_in(c.query, c.name), c.want);
    Facts facts;
    facts.query_text = c.query;
    EXPECT_EQ(query_param(facts, c.name), c.want);
  }
}

TEST(Cookie, PiecesSplitOnSemicolonsUntilOneLacksAnEqualsSign) {
  struct Case {
    std::optional<std::string> header;
    const char* name;
    std::optional<std::string> want;
  };
  // In "a; b=2" the piece a has no equals sign and ends the search, so b is not found though it is
  // there. Blanks before a name are dropped, but those after a value stay: in one case b is 2 with
  // a trailing space. Quotes and further equals signs belong to the value.
  const Case cases[] = {
      {"a=1; b=2", "b", "2"},      {"a; b=2", "b", std::nullopt},     {"a=1;b=2", "b", "2"},
      {"a=1;  \tb=2 ", "b", "2 "}, {"a=\"q v\"", "a", "\"q v\""},     {"a=1=2", "a", "1=2"},
      {"a=1; a=2", "a", "1"},      {"a=1;", "b", std::nullopt},       {"B=1", "b", std::nullopt},
      {"", "a", std::nullopt},     {std::nullopt, "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.header.value_or("(none)") << " / " << c.name);
    Facts facts;
    if (c.header) facts.headers = {{"Cookie", *c.header}};
    EXPECT_EQ(cookie(facts, c.name), c.want);
    EXPECT_EQ(cookie(OwnedFacts{facts}, c.name), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Conditions

// Variable values by slot; templates render their literals and variables; matches record the
// captures of the last success.
struct Context {
  std::map<VarRef, std::string> values;
  std::vector<std::string> captured;  // subjects of successful matches, in order
  // Counts failed matches as well, which lets a test see whether a later member was tried.
  int match_calls = 0;

  // An owned value, as a context that computes values on demand gives: evaluation must keep
  // it alive while it compares.
  std::string value(VarRef var) const {
    const auto it = values.find(var);
    return it == values.end() ? std::string() : it->second;
  }
  std::string render(const Template& tmpl) const {
    std::string out;
    for (const auto& part : tmpl.parts()) {
      if (const auto* lit = std::get_if<var::template_part::Literal>(&part)) {
        out += lit->text;
      } else {
        out += value(std::get<var::template_part::Var>(part).ref);
      }
    }
    return out;
  }
  bool match_and_capture(const Pattern& pattern, VarRef var) {
    // Counted before the pattern is tried; captured grows only on success, so a failure leaves
    // earlier captures in place.
    ++match_calls;
    const std::string subject(value(var));
    if (!pattern.is_match(subject)) return false;
    captured.push_back(subject);
    return true;
  }
};
static_assert(ConditionContext<Context>);

constexpr VarRef A = 0;
constexpr VarRef B = 1;
// No test gives this slot a value, so it reads as empty.
constexpr VarRef EMPTY = 7;

// This function shares its name with the namespace var. Lookup of a name before :: skips
// functions, so var::template_part below still finds the namespace.
Condition var(VarRef v) { return {condition::Var{v}}; }
// The underscore is needed because C++ reserves not as another spelling of the ! operator.
Condition not_(Condition c) { return {condition::Not{std::move(c)}}; }
Template lit(std::string text) { return Template::literal(std::move(text)); }
Template var_tmpl(VarRef v) { return Template({var::template_part::Var{v}}); }

TEST(Condition, EvaluatesEachVariant) {
  struct Case {
    const char* name;
    Condition condition;
    std::map<VarRef, std::string> values;
    bool want;
  };
  // A variable counts as true unless it is empty or exactly 0, so 00 and the text false are both
  // true. Eq and Ne compare bytes against the rendered template. The file tests are expected to be
  // false, even for /, and their negations true. All without members holds and Any without members
  // does not.
  const Case cases[] = {
      {"var set", var(A), {{A, "yes"}}, true},
      {"var empty", var(EMPTY), {}, false},
      {"var zero", var(A), {{A, "0"}}, false},
      {"var double zero", var(A), {{A, "00"}}, true},
      {"var false text", var(A), {{A, "false"}}, true},
      {"eq literal", {condition::Eq{A, lit("x")}}, {{A, "x"}}, true},
      {"eq is byte exact", {condition::Eq{A, lit("X")}}, {{A, "x"}}, false},
      {"eq rendered variable", {condition::Eq{A, var_tmpl(B)}}, {{A, "v"}, {B, "v"}}, true},
      {"eq empty against empty", {condition::Eq{EMPTY, Template{}}}, {}, true},
      {"ne", {condition::Ne{A, lit("x")}}, {{A, "y"}}, true},
      {"ne equal", {condition::Ne{A, lit("x")}}, {{A, "x"}}, false},
      {"match", {condition::Match{A, re("^/img/")}}, {{A, "/img/a"}}, true},
      {"match fails", {condition::Match{A, re("^/img/")}}, {{A, "/css/a"}}, false},
      {"match caseless", {condition::Match{A, re("msie", true)}}, {{A, "MSIE 6"}}, true},
      {"not match", {condition::NotMatch{A, re("^/img/")}}, {{A, "/css/a"}}, true},
      {"not match matched", {condition::NotMatch{A, re("^/img/")}}, {{A, "/img/a"}}, false},
      {"-f", {condition::IsFile{lit("/etc/hostname")}}, {}, false},
      {"-d", {condition::IsDir{lit("/")}}, {}, false},
      {"-e", {condition::Exists{lit("/")}}, {}, false},
      {"-x", {condition::IsExecutable{lit("/bin/sh")}}, {}, false},
      {"!-f", not_({condition::IsFile{lit("/etc/hostname")}}), {}, true},
      {"!-d", not_({condition::IsDir{lit("/")}}), {}, true},
      {"not not", not_(not_(var(A))), {{A, "1"}}, true},
      {"triple not", not_(not_(not_(var(A)))), {{A, "1"}}, false},
      {"all empty", {condition::All{}}, {}, true},
      {"any empty", {condition::Any{}}, {}, false},
      {"all true", {condition::All{{var(A), var(B)}}}, {{A, "1"}, {B, "1"}}, true},
      {"all one false", {condition::All{{var(A), var(B)}}}, {{A, "1"}}, false},
      {"any one true", {condition::Any{{var(A), var(B)}}}, {{B, "1"}}, true},
      {"any none true", {condition::Any{{var(A), var(B)}}}, {}, false},
      {"not inside all", {condition::All{{not_(var(A)), var(B)}}}, {{B, "1"}}, true},
      {"not around any", not_({condition::Any{{var(A), var(B)}}}), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx{c.values, {}, 0};
    EXPECT_EQ(evaluate(c.condition, ctx), c.want);
  }
}

TEST(Condition, CapturesAndShortCircuit) {
  // A matches ^/img/ and B does not; the steps below share this context, so captures build up
  // across them.
  Context ctx{{{A, "/img/a"}, {B, "/css/b"}}, {}, 0};

  // A `!~` whose expression matched still records its captures.
  EXPECT_FALSE(evaluate({condition::NotMatch{A, re("^/img/(.*)")}}, ctx));
  EXPECT_EQ(ctx.captured, std::vector<std::string>{"/img/a"});

  // A failed match leaves the earlier captures alone.
  EXPECT_FALSE(evaluate({condition::Match{B, re("^/img/")}}, ctx));
  EXPECT_EQ(ctx.captured.size(), 1u);

  // The first deciding member ends `All` and `Any`: later members are not matched, so they
  // cannot overwrite captures.
  ctx.match_calls = 0;
  // B is tried first and fails, which settles All with a single match call. The second member
  // would have matched and recorded a capture.
  const Condition all{
      condition::All{{{condition::Match{B, re("^/img/")}}, {condition::Match{A, re("^/img/")}}}}};
  EXPECT_FALSE(evaluate(all, ctx));
  EXPECT_EQ(ctx.match_calls, 1);
  ctx.match_calls = 0;
  // Here A matches first and settles Any, although B would match its own pattern too.
  const Condition any{
      condition::Any{{{condition::Match{A, re("^/img/")}}, {condition::Match{B, re("^/css/")}}}}};
  EXPECT_TRUE(evaluate(any, ctx));
  EXPECT_EQ(ctx.match_calls, 1);
}

TEST(Condition, CopiesDeeplyAndComparesByValue) {
  std::optional<Condition> original = Condition{condition::All{{
      not_({condition::Match{A, re("^/a", true)}}),
      {condition::Eq{B, lit("x")}},
      {condition::Any{{var(A)}}},
  }}};
  const Condition copy = *original;
  EXPECT_EQ(copy, *original);
  original.reset();  // the copy holds its own patterns and boxes

  // Member 0 is the Not, whose inner holds the Match; std::get throws if the copy changed a kind.
  const auto& members = std::get<condition::All>(copy.kind).conditions;
  const auto& inner = *std::get<condition::Not>(members[0].kind).inner;
  const auto& match = std::get<condition::Match>(inner.kind);
  // /A/b matches ^/a only without regard to case, so the copied pattern kept its flag.
  EXPECT_TRUE(match.pattern.is_match("/A/b"));

  struct Case {
    const char* name;
    Condition a;
    Condition b;
    bool equal;
  };
  // Patterns compare by source and flag, so two separate compilations of x are equal. Not is
  // compared through its box: A and B inside make the two unequal. Lists must agree in length, and
  // All differs from Any with the same members.
  const Case cases[] = {
      {"same pattern", {condition::Match{A, re("x")}}, {condition::Match{A, re("x")}}, true},
      {"caseless differs",
       {condition::Match{A, re("x")}},
       {condition::Match{A, re("x", true)}},
       false},
      {"source differs", {condition::Match{A, re("x")}}, {condition::Match{A, re("y")}}, false},
      {"slot differs", var(A), var(B), false},
      {"variant differs", {condition::IsFile{lit("/")}}, {condition::IsDir{lit("/")}}, false},
      {"boxed differs", not_(var(A)), not_(var(B)), false},
      {"lists differ", {condition::All{{var(A)}}}, {condition::All{{var(A), var(A)}}}, false},
      {"all vs any", {condition::All{{var(A)}}}, {condition::Any{{var(A)}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
  }
}

}  // namespace
}  // namespace kiv::ir::matcher
