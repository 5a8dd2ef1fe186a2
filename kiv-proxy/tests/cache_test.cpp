/*
 * Tests both directions between a client response and the cache store: `split_for_cache` derives a
 * `FillOutcome` from an upstream's answer, and `cached_response` rebuilds a client response from a
 * `StoredResponse`. The split tests pair a `Forwarded`, which says how the exchange ended, with
 * the response built for the client, and the outcome is an answer, a confirmation of the stored
 * copy, or a failure with its cause. The rebuilding tests share a fixture that pins the server
 * signature, because the expected `server` header depends on it.
 */
#include "kiv/proxy/upstream/cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/proxy/server/signature.hpp"
#include "response_support.hpp"

namespace kiv::proxy::upstream {

using server::set_signature;
using server::signature;
namespace {

using engine::HeaderList;
using engine::cache_store::FillOutcome;
using engine::cache_store::StoredResponse;
using ::testing::ElementsAre;
using ::testing::Pair;

using test_support::headers_of;

using test_support::body_of;

// An upstream's answer as the exchange leaves it for the client: headers in order, then
// content-length and server.
http::Response upstream_answer(std::uint16_t status, const HeaderList& headers, http::Body body) {
  http::Response out;
  out.status = status;
  for (const auto& [name, value] : headers) out.headers.add(name, value);
  // Added after the given headers, so the order test expects it as the last entry.
  out.headers.add("server", "kiv");
  out.body = std::move(body);
  return out;
}

Forwarded answered(std::uint16_t status) {
  Forwarded f;
  f.outcome = engine::retry::TryKind::Response;
  f.status = status;
  return f;
}

// Whether, and for how long, the store may keep an answer: the engine's rules over the
// upstream's headers, and what only the proxy knows (the request's credentials, an internal
// redirect, a body the exchange did not hold whole).
TEST(SplitForCache, StoresWhatMayReachEveryClientOnly) {
  engine::cache::CachePolicy policy;
  // Only 200 has a rule, so the 404 case can get its 60 seconds from nowhere but its own max-age.
  policy.valid = {{{200}, 600}};
  struct Case {
    std::string_view name;
    std::uint16_t status;
    HeaderList headers;
    bool streamed = false;
    bool authorized = false;
    std::string_view method = "GET";
    // Empty means the answer must not be stored; 0 is a real lifetime and differs from empty.
    std::optional<std::uint64_t> ttl;
  };
  // Where a directive stands matters: `max-age=60, private` in one header gives no lifetime, while
  // `max-age=60` followed by a separate `no-store` header gives 60.
  const std::vector<Case> cases = {
      {"a valid rule", 200, {}, false, false, "GET", 600},
      {"max-age whatever the rules say",
       404,
       {{"cache-control", "public, max-age=60"}},
       false,
       false,
       "GET",
       60},
      {"private",
       200,
       {{"cache-control", "max-age=60, private"}},
       false,
       false,
       "GET",
       std::nullopt},
      {"max-age without digits leaves it to the rules",
       200,
       {{"cache-control", "max-age=ab"}},
       false,
       false,
       "GET",
       600},
      {"the first usable max-age decides",
       200,
       {{"cache-control", "max-age=60"}, {"cache-control", "no-store"}},
       false,
       false,
       "GET",
       60},
      {"max-age 0 is stored already expired",
       200,
       {{"cache-control", "max-age=0"}},
       false,
       false,
       "GET",
       0},
      {"a cookie", 200, {{"set-cookie", "a=1"}}, false, false, "GET", std::nullopt},
      {"a HEAD answer", 200, {}, false, false, "HEAD", std::nullopt},
      {"an answer that varies",
       200,
       {{"vary", "accept-encoding"}},
       false,
       false,
       "GET",
       std::nullopt},
      {"credentials", 200, {{"cache-control", "max-age=60"}}, false, true, "GET", std::nullopt},
      {"credentials, public",
       200,
       {{"cache-control", "public, max-age=60"}},
       false,
       true,
       "GET",
       60},
      {"an internal redirect",
       200,
       {{"x-accel-redirect", "/inner"}},
       false,
       false,
       "GET",
       std::nullopt},
      {"a relayed body", 200, {}, true, false, "GET", std::nullopt},
      {"a 304 to a request that does not revalidate", 304, {}, false, false, "GET", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const http::Response out = upstream_answer(
        c.status, c.headers,
        c.streamed ? http::Body(http::StreamBody{nullptr, 70000}) : http::full("payload"));
    // The third input says whether the request revalidates a stored copy. It is false throughout
    // this table, which is why the 304 case comes back as an unstorable answer and not as a
    // confirmation.
    const FillOutcome split = split_for_cache(
        answered(c.status), out, CacheSplitInput{c.method, policy, false, c.authorized});
    // A refused answer is still of the `Response` kind, with its status kept; only the missing
    // lifetime marks it as not to be stored.
    const auto* response = std::get_if<FillOutcome::Response>(&split.kind);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->ttl_secs, c.ttl);
    EXPECT_EQ(response->status, c.status);
    // The max-age 0 case enters here too, since the optional holds a value: an answer that is
    // already expired must still bring its whole body.
    if (c.ttl) {
      ASSERT_NE(response->body, nullptr);
      EXPECT_EQ(*response->body, "payload");
    }
  }
}

TEST(SplitForCache, KeepsTheHeadersInOrderWithHiddenBytesEmptied) {
  engine::cache::CachePolicy policy;
  policy.valid = {{{}, 60}};
  const http::Response out =
      upstream_answer(200, {{"x-a", "1"}, {"x-odd", "caf\xc3\xa9"}, {"x-a", "2"}}, http::full("b"));
  const FillOutcome split =
      split_for_cache(answered(200), out, CacheSplitInput{"GET", policy, false, false});
  const auto& response = std::get<FillOutcome::Response>(split.kind);
  // The value with bytes outside ASCII becomes empty but its name keeps its place, and the two
  // `x-a` entries stay separate, neither merged nor moved together.
  EXPECT_THAT(response.headers, ElementsAre(Pair("x-a", "1"), Pair("x-odd", ""), Pair("x-a", "2"),
                                            Pair("server", "kiv")));
  // The client's copy is left as it was.
  EXPECT_EQ(headers_of(out)[1].second, "caf\xc3\xa9");
  EXPECT_EQ(body_of(out), "b");
}

TEST(SplitForCache, FailuresAndRevalidationsCarryNoAnswer) {
  engine::cache::CachePolicy policy;
  // The 301 rule comes first so that picking the first rule would give 5; the expected 90 shows
  // that the lookup goes by status 200.
  policy.valid = {{{301}, 5}, {{200}, 90}};
  const http::Response not_modified =
      upstream_answer(304, {{"cache-control", "no-store"}}, http::EmptyBody{});

  // A 304 confirms the stored copy for what the rules give 200, whatever its own headers say.
  const FillOutcome confirmed =
      split_for_cache(answered(304), not_modified, CacheSplitInput{"GET", policy, true, false});
  ASSERT_TRUE(std::holds_alternative<FillOutcome::NotModified>(confirmed.kind));
  EXPECT_EQ(std::get<FillOutcome::NotModified>(confirmed.kind).ttl_secs, 90u);
  // With no rule for 200 the outcome is still a confirmation, but with a lifetime of 0, so the
  // copy gains no fresh time.
  engine::cache::CachePolicy no_rules;
  const FillOutcome stays_expired =
      split_for_cache(answered(304), not_modified, CacheSplitInput{"GET", no_rules, true, false});
  EXPECT_EQ(std::get<FillOutcome::NotModified>(stays_expired.kind).ttl_secs, 0u);

  struct Case {
    engine::retry::TryKind kind;
    engine::cache::StaleCause cause;
  };
  for (const Case& c :
       {Case{engine::retry::TryKind::Error, engine::cache::StaleCause::error()},
        Case{engine::retry::TryKind::Timeout, engine::cache::StaleCause::timeout()},
        Case{engine::retry::TryKind::InvalidHeader, engine::cache::StaleCause::invalid_header()}}) {
    Forwarded f;
    f.outcome = c.kind;
    // The status is the same 502 in all three cases, so the cause can only come from `outcome`.
    f.status = 502;
    const http::Response error = upstream_answer(502, {}, http::full("error page"));
    const FillOutcome split =
        split_for_cache(f, error, CacheSplitInput{"GET", policy, true, false});
    // Stops the test before `std::get`, which throws when the variant holds another kind.
    ASSERT_TRUE(std::holds_alternative<FillOutcome::Failed>(split.kind));
    EXPECT_EQ(std::get<FillOutcome::Failed>(split.kind).cause, c.cause);
  }
}

class CachedResponseTest : public ::testing::Test {
 protected:
  // The signature setting lives outside the fixture, so it is set before each test and put back
  // afterwards for whatever runs next in the same process.
  void SetUp() override { set_signature(true); }
  void TearDown() override { set_signature(true); }
  engine::response::Presentation presentation;
};

TEST_F(CachedResponseTest, StoredHeadersInOrderThenServerAndLength) {
  StoredResponse stored;
  stored.status = 404;
  // Of these, `date`, `content-length`, `x-pad` and `Server` must not be replayed. `Server` is
  // capitalised to show that the match ignores case, and the empty `x-b` shows that a header
  // without a value is kept.
  stored.headers = {{"content-type", "text/plain"},
                    {"date", "then"},
                    {"content-length", "99"},
                    {"x-pad", "p"},
                    {"Server", "up"},
                    {"x-b", ""}};
  stored.body = std::make_shared<const std::string>("hello");
  http::Response out;
  // A header already in the output must be gone afterwards: the response is replaced, not added
  // to.
  out.headers.add("x-left-over", "1");
  ASSERT_TRUE(cached_response(stored, presentation, out));
  EXPECT_EQ(out.status, 404);
  // The length is computed from the stored body, 5 for "hello", and not taken from the stored 99.
  EXPECT_THAT(headers_of(out),
              ElementsAre(Pair("content-type", "text/plain"), Pair("x-b", ""),
                          Pair("server", std::string(signature())), Pair("content-length", "5")));
  EXPECT_EQ(http::body_size(out.body), 5u);
  const auto* body = std::get_if<http::BufferBody>(&out.body);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->bytes(), "hello");
}

// Each response has one defect: a status that is not three digits, a space in a header name, or a
// line break in a value, which would end the header line early on the wire.
TEST_F(CachedResponseTest, AnswerThatCannotBeSentBecomesA500) {
  StoredResponse bad_status;
  bad_status.status = 42;
  StoredResponse bad_name;
  bad_name.headers = {{"bad name", "v"}};
  StoredResponse bad_value;
  bad_value.headers = {{"x-a", "line\r\nbreak"}};
  for (const StoredResponse* stored : {&bad_status, &bad_name, &bad_value}) {
    http::Response out;
    // False reports the failure, yet `out` is still filled in with a 500 that the caller can send.
    EXPECT_FALSE(cached_response(*stored, presentation, out));
    EXPECT_EQ(out.status, 500);
  }
}

}  // namespace
}  // namespace kiv::proxy::upstream
