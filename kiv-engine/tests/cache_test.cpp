/*
 * Table-driven checks of the functions that decide what the cache may do: which methods use it,
 * how long an answer is kept, whether it may be shared between requests and when a stale one may
 * stand in for a failure. Each test builds its own policies and inputs and compares returned
 * values, so no state passes between tests and their order does not matter. Lifetimes are optional
 * seconds throughout: an empty optional means no lifetime was found or storing is refused, which
 * is different from a lifetime of zero.
 */
#include "kiv/engine/cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::engine::cache {
namespace {

// The codes are what the access log keeps; the texts what it shows.
TEST(CacheStatus, CodesAndTexts) {
  // The position in this list is the numeric code, so the order matters: code 4 must give "STALE".
  // Inserting a status in the middle would shift the codes after it.
  const std::vector<std::string_view> texts = {"MISS",  "HIT",      "EXPIRED",    "BYPASS",
                                               "STALE", "UPDATING", "REVALIDATED"};
  for (std::size_t code = 0; code < texts.size(); ++code) {
    EXPECT_EQ(as_str(static_cast<CacheStatus>(code)), texts[code]);
  }
  // The loop above only casts bare numbers; this line ties a named enumerator to its number and to
  // the end of the list.
  EXPECT_EQ(static_cast<int>(CacheStatus::Revalidated), 6);
}

TEST(MethodAllowed, GetAndHeadByDefaultElseExactlyTheListedMethods) {
  struct Case {
    std::vector<std::string> methods;
    std::string_view method;
    bool allowed;
  };
  // A non-empty list replaces the default instead of adding to it, so {"GET", "PUT"} refuses HEAD.
  // Matching is case-sensitive against both the default and the list.
  const std::vector<Case> cases = {
      {{}, "GET", true},
      {{}, "HEAD", true},
      {{}, "POST", false},
      {{}, "get", false},
      {{}, "", false},
      {{"POST"}, "POST", true},
      {{"POST"}, "GET", false},
      {{"POST"}, "post", false},
      {{"GET", "PUT"}, "PUT", true},
      {{"GET", "PUT"}, "HEAD", false},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ does not stop the loop on a mismatch, so the trace tells which row a failure
    // belongs to.
    SCOPED_TRACE(std::string(c.method));
    EXPECT_EQ(method_allowed(c.methods, c.method), c.allowed);
  }
}

TEST(ParseMaxAge, DigitsAfterTheFirstMaxAgeOnly) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> secs;
  };
  // The directive name matches in any case, and digits are read up to the first other character,
  // so "12abc" gives 12. "s-maxage" has no hyphen before "age" and is passed over. The largest
  // 64-bit value is still accepted; one more gives nothing, with no wrapping or clamping.
  const std::vector<Case> cases = {
      {"max-age=60", 60},
      {"public, max-age=0", 0},
      {"max-age=12abc", 12},
      {"MAX-AGE=7", 7},
      {"s-maxage=5, max-age=9", 9},
      {"max-age=18446744073709551615", UINT64_MAX},
      {"max-age=18446744073709551616", std::nullopt},  // does not fit
      {"max-age=99999999999999999999999", std::nullopt},
      {"public, max-age=abc", std::nullopt},
      {"max-age=", std::nullopt},
      {"max-age= 60", std::nullopt},
      {"max-age=abc, max-age=5", std::nullopt},  // a later one is never looked at
      {"no-store", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(parse_max_age(c.value), c.secs);
  }
}

TEST(Cacheability, HeadersThenValidRulesDecide) {
  const CachePolicy no_rules;
  CachePolicy policy;
  // Rules are tried in order, and an empty status list matches any status: 301 gets 600 from the
  // first rule, 404 falls through to the second and gets 5.
  policy.valid = {{{200, 301}, 600}, {{}, 5}};
  CachePolicy only_200;
  only_200.valid = {{{200}, 600}};
  CachePolicy post;
  post.methods = {"POST"};
  post.valid = {{{}, 30}};

  struct Case {
    std::string_view name;
    // A reference, so the policies have to be named locals that outlive the table; a temporary
    // written inside a row would be gone before the loop reads it.
    const CachePolicy& policy;
    std::string_view method;
    std::uint16_t status;
    HeaderList headers;
    std::optional<std::uint64_t> secs;
  };
  // The rows fix an order of precedence. The method must be allowed and not HEAD, and a Set-Cookie
  // at any position forbids storing. Then the first cache-control header that decides wins, and
  // the valid rules apply only if none does. Inside one header a forbidding directive beats
  // max-age even when it comes later ("max-age=60, private"), but across headers a later
  // "no-store" cannot undo an earlier "max-age=60". Vary has no effect here; it counts in
  // shareable.
  const std::vector<Case> cases = {
      {"first rule for the status", policy, "GET", 301, {}, 600},
      {"a rule without statuses takes the rest", policy, "GET", 404, {}, 5},
      {"no rule for the status", only_200, "GET", 404, {}, std::nullopt},
      {"no rules at all", no_rules, "GET", 200, {}, std::nullopt},
      {"headers that decide nothing",
       only_200,
       "GET",
       200,
       {{"content-type", "text/html"}, {"expires", "0"}, {"vary", "*"}},
       600},
      {"max-age beats the rules",
       only_200,
       "GET",
       200,
       {{"cache-control", "public, max-age=60"}},
       60},
      {"max-age applies to a status no rule names",
       only_200,
       "GET",
       404,
       {{"cache-control", "max-age=600"}},
       600},
      {"max-age=0 is kept, expired at once",
       only_200,
       "GET",
       200,
       {{"cache-control", "max-age=0"}},
       0},
      {"unreadable max-age leaves it to the rules",
       only_200,
       "GET",
       200,
       {{"cache-control", "public, max-age=abc"}},
       600},
      {"private forbids",
       only_200,
       "GET",
       200,
       {{"cache-control", "max-age=60, private"}},
       std::nullopt},
      {"no-store forbids, in any case",
       only_200,
       "GET",
       200,
       {{"Cache-Control", "No-Store"}},
       std::nullopt},
      {"no-cache forbids", only_200, "GET", 200, {{"cache-control", "no-cache"}}, std::nullopt},
      {"the first decisive cache-control wins",
       only_200,
       "GET",
       200,
       {{"cache-control", "max-age=60"}, {"cache-control", "no-store"}},
       60},
      {"a forbidding first cache-control wins",
       only_200,
       "GET",
       200,
       {{"cache-control", "no-cache"}, {"cache-control", "max-age=60"}},
       std::nullopt},
      {"an undecisive cache-control lets a later one decide",
       only_200,
       "GET",
       200,
       {{"cache-control", "public"}, {"cache-control", "max-age=7"}},
       7},
      {"set-cookie before cache-control",
       only_200,
       "GET",
       200,
       {{"set-cookie", "id=1"}, {"cache-control", "max-age=60"}},
       std::nullopt},
      {"set-cookie after a decisive cache-control",
       only_200,
       "GET",
       200,
       {{"cache-control", "max-age=60"}, {"set-cookie", "id=1"}},
       std::nullopt},
      {"set-cookie without cache-control",
       only_200,
       "GET",
       200,
       {{"content-type", "text/html"}, {"Set-Cookie", "id=1"}},
       std::nullopt},
      {"a header that merely starts like set-cookie",
       only_200,
       "GET",
       200,
       {{"set-cookie2", "id=1"}},
       600},
      {"HEAD is never stored", only_200, "HEAD", 200, {}, std::nullopt},
      {"HEAD is never stored, even with max-age",
       only_200,
       "HEAD",
       200,
       {{"cache-control", "max-age=60"}},
       std::nullopt},
      {"a method that may not use the cache",
       only_200,
       "POST",
       200,
       {{"cache-control", "max-age=60"}},
       std::nullopt},
      {"a listed method", post, "POST", 200, {}, 30},
      {"GET when only POST is listed", post, "GET", 200, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(cacheability(c.policy, c.method, c.status, c.headers), c.secs);
  }
}

// What the key cannot tell apart must not be shared: an answer that varies with request
// headers never, one to a request with credentials only when its origin says so.
TEST(Shareable, VaryNeverAndCredentialsOnlyWhenTheOriginAllows) {
  struct Case {
    std::string_view name;
    HeaderList headers;
    // True when the request carried credentials.
    bool authorized;
    bool shareable;
  };
  // Vary refuses before anything else is weighed. With credentials, one of public, s-maxage or
  // must-revalidate is needed, and max-age alone is not enough. Unlike in cacheability, a first
  // cache-control header with max-age does not end the search: a later "public" still grants
  // permission.
  const std::vector<Case> cases = {
      {"a plain answer", {{"cache-control", "max-age=60"}}, false, true},
      {"vary, for anyone", {{"Vary", "Accept-Encoding"}}, false, false},
      {"vary, even when public", {{"cache-control", "public"}, {"vary", "*"}}, true, false},
      {"credentials without a word from the origin",
       {{"cache-control", "max-age=60"}},
       true,
       false},
      {"credentials and no cache-control at all", {}, true, false},
      {"credentials, public", {{"Cache-Control", "Public, max-age=60"}}, true, true},
      {"credentials, s-maxage", {{"cache-control", "s-maxage=30"}}, true, true},
      {"credentials, must-revalidate",
       {{"cache-control", "max-age=5, must-revalidate"}},
       true,
       true},
      {"credentials, proxy-revalidate is not must-revalidate",
       {{"cache-control", "max-age=5, proxy-revalidate"}},
       true,
       false},
      {"credentials, allowed by a later cache-control",
       {{"cache-control", "max-age=5"}, {"cache-control", "public"}},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(shareable(c.headers, c.authorized), c.shareable);
  }
}

TEST(TtlFor, FirstRuleThatNamesTheStatusOrNamesNone) {
  // The rule for 200 can never be reached behind the catch-all, so 200 gets 5 and not 600: order
  // decides, not the closest match.
  const std::vector<ir::CacheValid> valid = {{{301}, 60}, {{}, 5}, {{200}, 600}};
  EXPECT_EQ(ttl_for(valid, 301), 60u);
  EXPECT_EQ(ttl_for(valid, 200), 5u);  // the catch-all comes first
  EXPECT_EQ(ttl_for(std::vector<ir::CacheValid>{{{200}, 600}}, 404), std::nullopt);
  EXPECT_EQ(ttl_for({}, 200), std::nullopt);
}

TEST(UseStalePermits, EachCauseByItsOwnCondition) {
  // With nothing set, no cause permits a stale answer.
  const ir::CacheUseStale none;
  ir::CacheUseStale all;
  all.error = all.timeout = all.invalid_header = true;
  // Status codes match one by one, not as a range: 502 is permitted, 503 is not, even with the
  // three flags set.
  all.codes = {500, 502};
  ir::CacheUseStale only_timeout;
  only_timeout.timeout = true;

  struct Case {
    const ir::CacheUseStale& use_stale;
    StaleCause cause;
    bool permitted;
  };
  const std::vector<Case> cases = {
      {none, StaleCause::error(), false},
      {none, StaleCause::with_status(500), false},
      {all, StaleCause::error(), true},
      {all, StaleCause::timeout(), true},
      {all, StaleCause::invalid_header(), true},
      {all, StaleCause::with_status(502), true},
      {all, StaleCause::with_status(503), false},
      {only_timeout, StaleCause::timeout(), true},
      {only_timeout, StaleCause::error(), false},
      {only_timeout, StaleCause::invalid_header(), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // These rows have no name, so the zero-based index identifies them: 6 is the 503 row.
    SCOPED_TRACE(i);
    EXPECT_EQ(use_stale_permits(cases[i].use_stale, cases[i].cause), cases[i].permitted);
  }
}

}  // namespace
}  // namespace kiv::engine::cache
