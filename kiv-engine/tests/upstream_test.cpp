#include "kiv/engine/upstream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <latch>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::engine::upstream {
namespace {

using health::EndpointSpec;
using health::UpstreamHealth;
using retry::TryKind;
using retry::TryOutcome;

constexpr TryOutcome ERROR{.kind = TryKind::Error};
constexpr TryOutcome OK{.kind = TryKind::Response, .status = 200, .request_sent = true};

struct Opts {
  std::uint32_t weight = 1;
  std::uint32_t max_fails = 1;
  std::uint64_t fail_timeout_secs = 10;
  bool down = false;
  bool backup = false;
};

// Members on 10.0.0.1 with ports 8000, 8001, ...
UpstreamHealth group(const std::vector<Opts>& members) {
  std::vector<EndpointSpec> specs;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Opts& o = members[i];
    specs.push_back(EndpointSpec{
        .addr = common::SocketAddr(*common::IpAddr::parse("10.0.0.1"),
                                   static_cast<std::uint16_t>(8000 + i)),
        .weight = o.weight,
        .fail = {o.max_fails, o.fail_timeout_secs},
        .down = o.down,
        .backup = o.backup,
    });
  }
  return UpstreamHealth(specs);
}

UpstreamHealth group_of(std::size_t n, Opts opts = {}) { return group(std::vector<Opts>(n, opts)); }

struct Request {
  ir::LbPolicy policy = ir::lb_policy::RoundRobin{};
  ir::NextUpstream conditions{};
  std::uint64_t timeout_ms = 0;
  std::uint32_t max_tries = 0;
  std::string_view method = "GET";
};

Attempts start(const UpstreamHealth& health, std::uint64_t now_ms, const Request& r = {}) {
  return Attempts(r.policy, health, r.conditions, r.timeout_ms, r.max_tries, r.method, now_ms);
}

// The member of a new request's first try; -1 for none.
int first_pick(const UpstreamHealth& health, lb::Selector& selector, std::uint64_t now_ms,
               const Request& r = {}, const lb::Inputs& inputs = {}) {
  Attempts attempts = start(health, now_ms, r);
  const auto chosen = attempts.next(selector, now_ms, inputs);
  return chosen ? static_cast<int>(chosen->index) : -1;
}

// Runs one request whose every try fails; gives the members tried, in order.
std::vector<int> failing_request(const UpstreamHealth& health, lb::Selector& selector,
                                 std::uint64_t now_ms, const Request& r = {},
                                 const lb::Inputs& inputs = {}) {
  Attempts attempts = start(health, now_ms, r);
  std::vector<int> tried;
  // A guard against a request that never ends; no correct run comes near it.
  for (int guard = 0; guard < 10000; ++guard) {
    const auto chosen = attempts.next(selector, now_ms, inputs);
    if (!chosen) return tried;
    tried.push_back(static_cast<int>(chosen->index));
    if (!attempts.record(chosen->index, ERROR, now_ms)) return tried;
  }
  ADD_FAILURE() << "the request never ran out of tries";
  return tried;
}

std::uint32_t in_flight(const UpstreamHealth& health, std::uint32_t index) {
  return health.endpoints()->members[index].health->in_flight();
}

TEST(Attempts, RoundRobinPositionCarriesAcrossRequests) {
  const UpstreamHealth health = group({{.weight = 5}, {.weight = 1}, {.weight = 1}});
  lb::Selector selector;
  std::vector<int> picks;
  for (int i = 0; i < 14; ++i) picks.push_back(first_pick(health, selector, 1000));
  EXPECT_EQ(picks, (std::vector<int>{0, 0, 1, 0, 2, 0, 0, 0, 0, 1, 0, 2, 0, 0}));
}

TEST(Attempts, ChosenNamesTheMember) {
  std::vector<EndpointSpec> specs(2);
  specs[0].addr = specs[1].addr = common::SocketAddr(*common::IpAddr::parse("::1"), 9000);
  specs[0].down = true;
  const UpstreamHealth health(specs);
  lb::Selector selector;
  Attempts attempts = start(health, 0);
  const auto chosen = attempts.next(selector, 0, {});
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, (Chosen{specs[1].addr, 1, health::EndpointId{specs[1].addr, 1}}));
}

TEST(Attempts, FailoverTriesEachMemberOnce) {
  lb::Selector selector;
  {
    const UpstreamHealth health = group_of(4);
    EXPECT_EQ(failing_request(health, selector, 0), (std::vector<int>{0, 1, 2, 3}));
  }
  {
    // Backups come last, once every primary has been tried.
    const UpstreamHealth health =
        group({{.backup = true}, {}, {.down = true}, {.backup = true}, {}});
    lb::Selector own;
    EXPECT_EQ(failing_request(health, own, 0), (std::vector<int>{1, 4, 0, 3}));
  }
  {
    // A hashed request moves off its member, then a new request with the same key finds it
    // again once it is healthy.
    const UpstreamHealth health = group_of(5, {.max_fails = 0});
    lb::Selector own;
    const Request hashed{.policy = ir::lb_policy::Hash{}};
    const lb::Inputs key{.hash_key = "k0"};
    const std::vector<int> tried = failing_request(health, own, 0, hashed, key);
    ASSERT_EQ(tried.size(), 5u);
    EXPECT_EQ(tried[0], 2);
    EXPECT_EQ(tried[1], 1);
    EXPECT_EQ(first_pick(health, own, 0, hashed, key), 2);
  }
}

TEST(Attempts, TryAndTimeLimits) {
  const UpstreamHealth health = group_of(6, {.max_fails = 0});
  struct Case {
    const char* name;
    Request request;
    std::size_t tries;
  };
  const Case cases[] = {
      {"two tries", {.max_tries = 2}, 2},
      {"one try", {.max_tries = 1}, 1},
      {"no limit", {.max_tries = 0}, 6},
      {"switches off", {.conditions = {.off = true}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lb::Selector selector;
    EXPECT_EQ(failing_request(health, selector, 0, c.request).size(), c.tries);
  }

  // The time limit counts from the request's start.
  lb::Selector selector;
  Attempts timed = start(health, 1000, {.timeout_ms = 500});
  ASSERT_TRUE(timed.next(selector, 1400, {}));
  EXPECT_TRUE(timed.record(0, ERROR, 1400));
  ASSERT_TRUE(timed.next(selector, 1499, {}));
  EXPECT_TRUE(timed.record(1, ERROR, 1499));
  EXPECT_FALSE(timed.next(selector, 1500, {}));
  EXPECT_EQ(timed.count(), 2u);
}

TEST(Attempts, AGroupOfThreeHundredEndsWhenEveryMemberFails) {
  // No try limit and no time limit: only the record of tried members ends the request, so it
  // must hold members beyond the 256th as well.
  const UpstreamHealth health = group_of(300);
  lb::Selector selector;
  const std::vector<int> tried = failing_request(health, selector, 0);
  ASSERT_EQ(tried.size(), 300u);
  EXPECT_EQ(std::set<int>(tried.begin(), tried.end()).size(), 300u);
  // Once half the group is ejected, ejection is ignored: only the tried set keeps the request
  // from going back to members it has already tried.
  const auto& members = health.endpoints()->members;
  EXPECT_TRUE(std::all_of(members.begin(), members.end(),
                          [](const health::Member& m) { return m.health->fails() == 1; }));
}

TEST(Attempts, FailuresEjectUntilTheTimeoutPasses) {
  const UpstreamHealth health = group_of(4);
  lb::Selector selector;

  Attempts failing = start(health, 0);
  const auto chosen = failing.next(selector, 0, {});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->index, 0u);
  failing.record(0, ERROR, 0);

  // For the next 10 s member 0 is out of rotation.
  std::vector<int> picks;
  for (int i = 0; i < 6; ++i) picks.push_back(first_pick(health, selector, 5000));
  EXPECT_EQ(picks, (std::vector<int>{1, 2, 3, 1, 2, 3}));

  // Then it is back.
  picks.clear();
  for (int i = 0; i < 4; ++i) picks.push_back(first_pick(health, selector, 10000));
  EXPECT_NE(std::find(picks.begin(), picks.end(), 0), picks.end());
}

TEST(Attempts, TooFewHealthyMembersIgnoreEjection) {
  // Three members, two ejected: fewer than two left, so every member that is not down is a
  // candidate again.
  const UpstreamHealth health = group({{}, {}, {}, {.down = true}});
  lb::Selector selector;
  health.endpoints()->record_failure(0, 0);
  EXPECT_EQ(
      std::vector<int>({first_pick(health, selector, 100), first_pick(health, selector, 100)}),
      (std::vector<int>{1, 2}));
  health.endpoints()->record_failure(1, 0);
  // Two of four ejected: two remain, which is half, so ejection still holds.
  EXPECT_EQ(first_pick(health, selector, 100), 2);
  EXPECT_EQ(first_pick(health, selector, 100), 2);

  const UpstreamHealth three = group_of(3);
  three.endpoints()->record_failure(0, 0);
  three.endpoints()->record_failure(1, 0);
  std::set<int> seen;
  for (int i = 0; i < 6; ++i) seen.insert(first_pick(three, selector, 100));
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
}

TEST(Attempts, OutcomesUpdateHealthAndAnswerWhetherToMoveOn) {
  ir::NextUpstream conditions;
  conditions.http_404 = true;
  const UpstreamHealth health = group_of(3, {.max_fails = 5});
  lb::Selector selector;
  Attempts attempts = start(health, 0, {.conditions = conditions, .method = "POST"});
  const auto& members = health.endpoints()->members;

  // A 404 moves on when switched on, but never counts against the endpoint.
  ASSERT_TRUE(attempts.next(selector, 0, {}));
  EXPECT_TRUE(attempts.record(0, {.kind = TryKind::Response, .status = 404}, 0));
  EXPECT_EQ(members[0].health->fails(), 0u);

  // A POST whose connection failed before sending moves on; one that was sent does not.
  ASSERT_TRUE(attempts.next(selector, 0, {}));
  EXPECT_TRUE(attempts.record(1, ERROR, 0));
  EXPECT_EQ(members[1].health->fails(), 1u);
  ASSERT_TRUE(attempts.next(selector, 0, {}));
  EXPECT_FALSE(attempts.record(2, {.kind = TryKind::Timeout, .request_sent = true}, 0));
  EXPECT_EQ(members[2].health->fails(), 1u);

  // A member index the group does not have is refused without touching anything.
  EXPECT_FALSE(attempts.record(7, ERROR, 0));
}

TEST(Attempts, InFlightMarksAreReleasedOnce) {
  const UpstreamHealth health = group_of(3, {.max_fails = 0});
  lb::Selector selector;
  {
    Attempts attempts = start(health, 0);
    ASSERT_TRUE(attempts.next(selector, 0, {}));
    EXPECT_EQ(in_flight(health, 0), 1u);
    // Picking again without a record moves the mark.
    ASSERT_TRUE(attempts.next(selector, 0, {}));
    EXPECT_EQ(in_flight(health, 0), 0u);
    EXPECT_EQ(in_flight(health, 1), 1u);
    // A record releases it; a second record of the same try does not release again.
    attempts.record(1, ERROR, 0);
    EXPECT_EQ(in_flight(health, 1), 0u);
    Attempts other = start(health, 0);
    ASSERT_TRUE(other.next(selector, 0, {}));
    const std::uint32_t held = in_flight(health, 2) + in_flight(health, 0) + in_flight(health, 1);
    attempts.record(1, ERROR, 0);
    EXPECT_EQ(in_flight(health, 2) + in_flight(health, 0) + in_flight(health, 1), held);
  }
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(in_flight(health, i), 0u);

  // A request that ends with a try still out releases its mark, once, wherever it moved.
  {
    Attempts attempts = start(health, 0);
    ASSERT_TRUE(attempts.next(selector, 0, {}));
    Attempts moved = std::move(attempts);
    Attempts assigned = start(health, 0);
    assigned = std::move(moved);
  }
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(in_flight(health, i), 0u);
}

TEST(Attempts, LeastConnectionsSeesOtherRequestsTries) {
  const UpstreamHealth health = group_of(3);
  lb::Selector selector;
  const Request least{.policy = ir::lb_policy::LeastConn{}};
  Attempts a = start(health, 0, least);
  Attempts b = start(health, 0, least);
  ASSERT_EQ(a.next(selector, 0, {})->index, 0u);
  ASSERT_EQ(b.next(selector, 0, {})->index, 1u);
  // Members 0 and 1 are busy; 2 is the only idle one.
  EXPECT_EQ(first_pick(health, selector, 0, least), 2);
  a.record(0, OK, 0);
  // Member 1 is still busy.
  EXPECT_NE(first_pick(health, selector, 0, least), 1);
}

TEST(Attempts, AnEjectionEndSeenLateByOneThreadDoesNotStick) {
  // Two threads' selectors. Thread A reads the clock at the ejection's end and announces it;
  // thread B's request read the clock a moment earlier, sees the announcement, and still
  // computes the member as ejected. B's later requests must bring the member back.
  const UpstreamHealth health = group_of(4);
  lb::Selector a;
  lb::Selector b;
  health.endpoints()->record_failure(0, 0);
  EXPECT_NE(first_pick(health, a, 10000), -1);  // ticks: the ejection has ended
  EXPECT_NE(first_pick(health, b, 9999), 0);    // a lagging clock: still ejected
  std::set<int> seen;
  for (int i = 0; i < 8; ++i) seen.insert(first_pick(health, b, 10001));
  EXPECT_TRUE(seen.contains(0));
}

TEST(Attempts, ASelectorMovedToAnotherGroupStartsAfresh) {
  // Both groups are at generation 1 with three members and nothing excluded; in the second,
  // two of them are backups.
  const UpstreamHealth first = group_of(3);
  const UpstreamHealth second = group({{.backup = true}, {.backup = true}, {}});
  lb::Selector selector;
  EXPECT_EQ(first_pick(first, selector, 0), 0);
  EXPECT_EQ(first_pick(second, selector, 0), 2);
  EXPECT_EQ(first_pick(second, selector, 0), 2);
}

TEST(Attempts, ConcurrentRequestsLoseNoCount) {
  constexpr int THREADS = 4;
  constexpr int REQUESTS = 20000;
  constexpr std::uint32_t MEMBERS = 5;
  // max_fails 0 keeps every member in rotation, so the counts are exact; a long timeout keeps
  // successes from clearing them.
  const UpstreamHealth health = group_of(MEMBERS, {.max_fails = 0, .fail_timeout_secs = 3600});
  // A second group whose members are ejected and return while the threads run.
  const UpstreamHealth churning = group_of(MEMBERS, {.max_fails = 1, .fail_timeout_secs = 1});

  std::vector<std::vector<std::uint32_t>> failures(THREADS, std::vector<std::uint32_t>(MEMBERS, 0));
  std::latch go(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      lb::Selector selector;
      lb::Selector churn_selector;
      const Request least{.policy = ir::lb_policy::LeastConn{}};
      go.arrive_and_wait();
      for (int i = 0; i < REQUESTS; ++i) {
        Attempts attempts = start(health, 1000, i % 2 ? least : Request{});
        const auto chosen = attempts.next(selector, 1000, {});
        if (!chosen) {
          ADD_FAILURE() << "no member chosen";
          return;
        }
        if (i % 3 == 0) {
          ++failures[t][chosen->index];
          attempts.record(chosen->index, ERROR, 1000);
        } else if (i % 3 == 1) {
          attempts.record(chosen->index, OK, 1000);
        }  // else the request ends with its try still marked in flight

        const std::uint64_t now = static_cast<std::uint64_t>(i) * 7;
        Attempts churn = start(churning, now);
        for (int k = 0; k < 2; ++k) {
          const auto next = churn.next(churn_selector, now, {});
          if (!next) break;
          churn.record(next->index, (i + k) % 4 ? OK : ERROR, now);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (std::uint32_t m = 0; m < MEMBERS; ++m) {
    std::uint32_t expected = 0;
    for (int t = 0; t < THREADS; ++t) expected += failures[t][m];
    EXPECT_EQ(health.endpoints()->members[m].health->fails(), expected) << m;
    EXPECT_EQ(in_flight(health, m), 0u) << m;
    EXPECT_EQ(in_flight(churning, m), 0u) << m;
  }
}

}  // namespace
}  // namespace kiv::engine::upstream
