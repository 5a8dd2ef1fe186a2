#include "kiv/engine/retry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kiv::engine::retry {
namespace {

ir::NextUpstream all_statuses() {
  ir::NextUpstream next;
  next.invalid_header = next.http_500 = next.http_502 = next.http_503 = next.http_504 =
      next.http_403 = next.http_404 = next.http_429 = true;
  return next;
}

TryOutcome response(std::uint16_t status) {
  return TryOutcome{.kind = TryKind::Response, .status = status, .request_sent = true};
}

TEST(Retry, WhichOutcomesCountAndWhichMoveOn) {
  const ir::NextUpstream defaults;
  const ir::NextUpstream all = all_statuses();
  struct Case {
    const char* name;
    ir::NextUpstream conditions;
    TryOutcome outcome;
    bool counts;
    bool retried;
  };
  const Case cases[] = {
      {"error", defaults, {TryKind::Error}, true, true},
      {"timeout", defaults, {TryKind::Timeout}, true, true},
      // An unusable head always counts against the endpoint, retried or not.
      {"invalid header, switch off", defaults, {TryKind::InvalidHeader}, true, false},
      {"invalid header, switch on", all, {TryKind::InvalidHeader}, true, true},
      {"502 with the default switches", defaults, response(502), false, false},
      {"500", all, response(500), true, true},
      {"502", all, response(502), true, true},
      {"503", all, response(503), true, true},
      {"504", all, response(504), true, true},
      {"429", all, response(429), true, true},
      // 403 and 404 speak of the request, not the endpoint.
      {"403", all, response(403), false, true},
      {"404", all, response(404), false, true},
      {"501", all, response(501), false, false},
      {"200", all, response(200), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(counts_as_fail(c.conditions, c.outcome), c.counts);
    EXPECT_EQ(should_retry(c.conditions, c.outcome, true), c.retried);
  }

  ir::NextUpstream off = all;
  off.off = true;
  EXPECT_FALSE(should_retry(off, TryOutcome{TryKind::Error}, true));
}

TEST(Retry, ARequestThatCannotBeSentAgain) {
  ir::NextUpstream conditions;
  const TryOutcome not_sent{.kind = TryKind::Error};
  const TryOutcome sent{.kind = TryKind::Error, .request_sent = true};
  const TryOutcome body_consumed{.kind = TryKind::Error, .body_streamed = true};

  // A POST whose connection failed before anything went out goes on.
  EXPECT_TRUE(should_retry(conditions, not_sent, false));
  // Once sent, or once its streamed body was read, only with non_idempotent.
  EXPECT_FALSE(should_retry(conditions, sent, false));
  EXPECT_FALSE(should_retry(conditions, body_consumed, false));
  // An idempotent method may always be sent again.
  EXPECT_TRUE(should_retry(conditions, sent, true));
  conditions.non_idempotent = true;
  EXPECT_TRUE(should_retry(conditions, sent, false));
  EXPECT_TRUE(should_retry(conditions, body_consumed, false));
  // non_idempotent widens who may move on, not which outcomes do.
  conditions.error = false;
  EXPECT_FALSE(should_retry(conditions, sent, false));
}

TEST(Retry, IdempotentMethods) {
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "post", "Patch"}) {
    EXPECT_TRUE(method_is_idempotent(method)) << method;
  }
  for (const char* method : {"POST", "LOCK", "PATCH"}) {
    EXPECT_FALSE(method_is_idempotent(method)) << method;
  }
}

TEST(Retry, BudgetOfTriesAndTime) {
  RetryBudget two{.max_tries = 2, .start_ms = 100};
  EXPECT_TRUE(two.may_attempt(100));
  two.note_try();
  EXPECT_TRUE(two.may_attempt(100));
  two.note_try();
  EXPECT_FALSE(two.may_attempt(100));

  // No limits at all.
  RetryBudget unlimited{.start_ms = 100};
  for (int i = 0; i < 1000; ++i) unlimited.note_try();
  EXPECT_TRUE(unlimited.may_attempt(1'000'000'000));

  // The first try is always allowed; the time limit stops the later ones.
  RetryBudget timed{.timeout_ms = 500, .start_ms = 100};
  EXPECT_TRUE(timed.may_attempt(10'000));
  timed.note_try();
  EXPECT_TRUE(timed.may_attempt(599));
  EXPECT_FALSE(timed.may_attempt(600));
  // A clock reading from before the start counts as no time passed.
  EXPECT_TRUE(timed.may_attempt(50));

  RetryBudget full{.tries = std::numeric_limits<std::uint32_t>::max()};
  full.note_try();
  EXPECT_EQ(full.tries, std::numeric_limits<std::uint32_t>::max());
}

TEST(Retry, TriedSetHoldsEveryIndex) {
  TriedSet tried;
  for (std::uint32_t index : {0u, 63u, 64u, 255u, 256u, 299u, 100000u}) {
    EXPECT_FALSE(tried.contains(index)) << index;
    tried.insert(index);
    EXPECT_TRUE(tried.contains(index)) << index;
  }
  for (std::uint32_t index : {1u, 62u, 254u, 257u, 298u, 300u, 99999u, 200000u}) {
    EXPECT_FALSE(tried.contains(index)) << index;
  }
}

}  // namespace
}  // namespace kiv::engine::retry
