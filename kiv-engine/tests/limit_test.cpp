#include "kiv/engine/limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kiv::engine::limit {
namespace {

using phases::LimitVerdict;
using Code = LimitVerdict::Code;

constexpr LimitVerdict PASS{Code::Pass, 0};
constexpr LimitVerdict REJECT{Code::Reject, 0};
constexpr LimitVerdict delay(std::uint64_t ms) { return {Code::Delay, ms}; }

// One request of a script, against one zone, on a fake clock.
struct Step {
  std::uint64_t now_ms;
  LimitVerdict expected;
  std::string_view key = "client";
};

struct Script {
  std::string_view name;
  std::uint64_t rate;
  std::uint32_t burst;
  bool nodelay;
  std::vector<Step> steps;
};

TEST(Zone, LeakyBucketScripts) {
  const Script scripts[] = {
      {"1r/s without burst",
       1000,
       0,
       false,
       {{0, PASS}, {0, REJECT}, {999, REJECT}, {1000, PASS}, {1000, REJECT}}},
      // A rejected request neither moves the key's time nor adds to its queue.
      {"rejections change nothing", 1000, 0, false, {{0, PASS}, {500, REJECT}, {1000, PASS}}},
      {"burst 5 delays by the queue in front",
       1000,
       5,
       false,
       {{0, PASS},
        {0, delay(1000)},
        {0, delay(2000)},
        {0, delay(3000)},
        {0, delay(4000)},
        {0, delay(5000)},
        {0, REJECT},
        // 2.5 requests have drained and 3.5 wait: two more fit, behind 3.5 and 4.5 of them.
        {2500, delay(3500)},
        {2500, delay(4500)},
        {2500, REJECT}}},
      {"burst 5 with nodelay",
       1000,
       5,
       true,
       {{0, PASS}, {0, PASS}, {0, PASS}, {0, PASS}, {0, PASS}, {0, PASS}, {0, REJECT}}},
      // 30r/m is 500 thousandths a second: one request drains in two seconds.
      {"30r/m", 500, 1, false, {{0, PASS}, {1000, delay(1000)}, {1000, REJECT}, {4000, PASS}}},
      {"2r/s with a partly drained queue",
       2000,
       3,
       false,
       {{0, PASS}, {0, delay(500)}, {0, delay(1000)}, {250, delay(1250)}, {250, REJECT}}},
      // A clock reading earlier than the key's last counts as no time elapsed.
      {"clock going back", 1000, 1, false, {{1000, PASS}, {500, delay(1000)}, {900, REJECT}}},
      {"keys are independent",
       1000,
       0,
       false,
       {{0, PASS, "a"}, {0, PASS, "b"}, {0, REJECT, "a"}, {0, REJECT, "b"}, {0, PASS, ""}}},
      // Draining saturates instead of wrapping: 2 ms at 2^63 drains everything.
      {"huge rate",
       std::uint64_t{1} << 63,
       0,
       false,
       {{0, PASS}, {0, REJECT}, {2, PASS}, {std::numeric_limits<std::uint64_t>::max(), PASS}}},
      {"rate 0 rejects everything", 0, 1000, true, {{0, REJECT}, {100000, REJECT}}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    Zone zone(script.rate, 16);
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i << " at " << step.now_ms << " ms");
      const LimitVerdict got = zone.check(step.key, step.now_ms, script.burst, script.nodelay);
      EXPECT_EQ(static_cast<int>(got.code), static_cast<int>(step.expected.code));
      EXPECT_EQ(got.delay_ms, step.expected.delay_ms);
    }
  }
  Zone off(0, 16);
  off.check("client", 0, 5, false);
  EXPECT_EQ(off.size(), 0u) << "a zone of rate 0 records nothing";
}

TEST(Zone, AFullZoneDropsOneKeyForANewOne) {
  Zone zone(1000, 3);
  for (int i = 0; i < 10; ++i) {
    const std::string key = "key" + std::to_string(i);
    ASSERT_EQ(zone.check(key, 0, 0, false), PASS);
    EXPECT_LE(zone.size(), 3u);
    // The new key is kept: at the same instant it has no room left.
    EXPECT_EQ(zone.check(key, 0, 0, false), REJECT);
  }
  EXPECT_EQ(zone.size(), 3u);

  // A rejected request for a key the zone holds drops nothing.
  Zone two(1000, 2);
  ASSERT_EQ(two.check("a", 0, 0, false), PASS);
  ASSERT_EQ(two.check("b", 0, 0, false), PASS);
  EXPECT_EQ(two.check("a", 0, 0, false), REJECT);
  EXPECT_EQ(two.check("b", 0, 0, false), REJECT);
  EXPECT_EQ(two.size(), 2u);
}

TEST(Zone, SizedFromTheConfiguredBytes) {
  EXPECT_EQ(max_entries_for_size(0), 1024u);
  EXPECT_EQ(max_entries_for_size(1024 * 128 - 1), 1024u);
  EXPECT_EQ(max_entries_for_size(2000 * 128 + 127), 2000u);
  EXPECT_EQ(max_entries_for_size(10 * 1024 * 1024), 81920u);
  EXPECT_EQ(max_entries_for_size(std::numeric_limits<std::uint64_t>::max()), 1000000u);
}

// Serving threads share a zone: the requests of one key at one instant are counted exactly.
TEST(Zone, ThreadsSharingAZoneAdmitExactlyTheBurst) {
  constexpr std::uint32_t BURST = 50;
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 100;
  Zone zone(1000, 1024);
  std::atomic<int> passed{0};
  std::atomic<int> rejected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < PER_THREAD; ++i) {
        const auto verdict = zone.check("shared", 7, BURST, true);
        (verdict.code == Code::Pass ? passed : rejected).fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), static_cast<int>(BURST) + 1);
  EXPECT_EQ(rejected.load(), THREADS * PER_THREAD - static_cast<int>(BURST) - 1);
}

}  // namespace
}  // namespace kiv::engine::limit
