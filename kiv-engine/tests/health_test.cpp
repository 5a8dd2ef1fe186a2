#include "kiv/engine/health.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace kiv::engine::health {
namespace {

using common::SocketAddr;

SocketAddr addr(std::string_view ip, std::uint16_t port) {
  return SocketAddr(*common::IpAddr::parse(ip), port);
}

EndpointSpec spec(std::uint32_t max_fails, std::uint64_t fail_timeout_secs,
                  std::uint16_t port = 80) {
  return EndpointSpec{.addr = addr("10.0.0.1", port), .fail = {max_fails, fail_timeout_secs}};
}

TEST(Health, MembersFromTheModel) {
  std::vector<ir::Endpoint> endpoints(4);
  endpoints[0].addr = addr("10.0.0.1", 80);
  endpoints[1].addr = addr("10.0.0.2", 80);
  endpoints[1].weight = 3;
  endpoints[1].down = true;
  endpoints[2].addr = addr("10.0.0.1", 80);
  endpoints[2].backup = true;
  endpoints[2].max_fails = 0;
  endpoints[3].addr = addr("10.0.0.1", 80);
  endpoints[3].fail_timeout_secs = std::numeric_limits<std::uint64_t>::max() / 999;

  const UpstreamHealth health = UpstreamHealth::for_upstream(endpoints);
  const auto& members = health.endpoints()->members;
  ASSERT_EQ(members.size(), 4u);
  // A repeated address is a member of its own, told apart by its occurrence.
  EXPECT_EQ(members[0].id, (EndpointId{addr("10.0.0.1", 80), 0}));
  EXPECT_EQ(members[1].id, (EndpointId{addr("10.0.0.2", 80), 0}));
  EXPECT_EQ(members[2].id, (EndpointId{addr("10.0.0.1", 80), 1}));
  EXPECT_EQ(members[3].id, (EndpointId{addr("10.0.0.1", 80), 2}));
  EXPECT_EQ(members[1].weight, 3u);
  EXPECT_TRUE(members[1].down);
  EXPECT_TRUE(members[2].backup);
  EXPECT_EQ(members[0].health->fail_timeout_ms(), 10000u);
  EXPECT_EQ(members[0].health->max_fails(), 1u);
  EXPECT_EQ(members[2].health->max_fails(), 0u);
  // A timeout too long for milliseconds saturates instead of wrapping to a short one.
  EXPECT_EQ(members[3].health->fail_timeout_ms(), NO_CHANGE_MS);
  // Each member has its own counters.
  EXPECT_NE(members[0].health, members[2].health);
  EXPECT_EQ(health.pool().generation(), 1u);
  EXPECT_EQ(health.pool().next_change_ms(), NO_CHANGE_MS);
}

TEST(Health, OneFailureEjectsForTheTimeoutAndTimeAloneEndsIt) {
  const std::vector<EndpointSpec> specs = {spec(1, 10), spec(1, 10, 81)};
  const UpstreamHealth health(specs);
  const EndpointSet& set = *health.endpoints();
  Pool& pool = health.pool();

  set.record_failure(0, 1000);
  EXPECT_TRUE(set.ejected(0, 1000));
  EXPECT_FALSE(set.ejected(1, 1000));
  EXPECT_EQ(pool.generation(), 2u);
  EXPECT_EQ(pool.next_change_ms(), 11000u);

  // A success 5 s later leaves the count as it is.
  set.record_success(0, 6000);
  EXPECT_EQ(set.members[0].health->fails(), 1u);
  EXPECT_TRUE(set.ejected(0, 6000));

  // Before the ejection ends, ticks change nothing.
  set.tick(10999);
  EXPECT_TRUE(set.ejected(0, 10999));
  EXPECT_EQ(pool.generation(), 2u);

  // At its end the endpoint is back, and the tick announces it.
  EXPECT_FALSE(set.ejected(0, 11000));
  set.tick(11000);
  EXPECT_EQ(pool.generation(), 3u);
  EXPECT_EQ(pool.next_change_ms(), NO_CHANGE_MS);
  set.tick(12000);
  EXPECT_EQ(pool.generation(), 3u);

  // Now a success clears the count.
  set.record_success(0, 12000);
  EXPECT_EQ(set.members[0].health->fails(), 0u);
}

TEST(Health, FailuresBelowTheLimitAndALimitOfZero) {
  const std::vector<EndpointSpec> specs = {spec(3, 10), spec(0, 10, 81)};
  const UpstreamHealth health(specs);
  const EndpointSet& set = *health.endpoints();

  set.record_failure(0, 100);
  set.record_failure(0, 200);
  EXPECT_FALSE(set.ejected(0, 200));
  EXPECT_EQ(health.pool().generation(), 1u);
  set.record_failure(0, 300);
  EXPECT_TRUE(set.ejected(0, 300));
  EXPECT_EQ(health.pool().next_change_ms(), 10300u);
  // The ejection runs from the last failure.
  EXPECT_TRUE(set.ejected(0, 10299));

  // max_fails 0: failures are counted but never eject, and never announce a change.
  for (int i = 0; i < 5; ++i) set.record_failure(1, 400);
  EXPECT_EQ(set.members[1].health->fails(), 5u);
  EXPECT_FALSE(set.ejected(1, 400));
  EXPECT_EQ(health.pool().next_change_ms(), 10300u);
}

TEST(Health, AFailureAfterAnEjectionEndedEjectsAgain) {
  const std::vector<EndpointSpec> specs = {spec(1, 10)};
  const UpstreamHealth health(specs);
  const EndpointSet& set = *health.endpoints();

  set.record_failure(0, 0);
  set.tick(10000);
  EXPECT_FALSE(set.ejected(0, 10000));
  const std::uint64_t generation = health.pool().generation();

  // No success came in between, so the count already stands above the limit.
  set.record_failure(0, 10500);
  EXPECT_EQ(set.members[0].health->fails(), 2u);
  EXPECT_TRUE(set.ejected(0, 10500));
  EXPECT_GT(health.pool().generation(), generation);
  EXPECT_EQ(health.pool().next_change_ms(), 20500u);
}

TEST(Health, TheNextChangeIsTheEarliestPendingEnd) {
  const std::vector<EndpointSpec> specs = {spec(1, 10), spec(1, 30, 81), spec(1, 5, 82)};
  const UpstreamHealth health(specs);
  const EndpointSet& set = *health.endpoints();

  set.record_failure(0, 0);     // ends at 10000
  set.record_failure(1, 0);     // ends at 30000
  set.record_failure(2, 1000);  // ends at 6000
  EXPECT_EQ(health.pool().next_change_ms(), 6000u);
  set.tick(6000);
  EXPECT_EQ(health.pool().next_change_ms(), 10000u);
  // A late tick skips ends already past.
  set.tick(20000);
  EXPECT_EQ(health.pool().next_change_ms(), 30000u);
  set.tick(30000);
  EXPECT_EQ(health.pool().next_change_ms(), NO_CHANGE_MS);
}

TEST(Health, ClockReadingsFromBeforeTheLastFailure) {
  // Threads read the clock at slightly different moments: a reading older than the failure
  // counts as no time passed, not as a huge one.
  const std::vector<EndpointSpec> specs = {spec(1, 10)};
  const UpstreamHealth health(specs);
  const EndpointSet& set = *health.endpoints();
  set.record_failure(0, 5000);
  EXPECT_TRUE(set.ejected(0, 4999));
  set.record_success(0, 4999);
  EXPECT_EQ(set.members[0].health->fails(), 1u);
}

TEST(Health, InFlightNeverGoesBelowZero) {
  EndpointHealth health(1, 10000);
  health.acquire();
  health.acquire();
  health.release();
  EXPECT_EQ(health.in_flight(), 1u);
  health.release();
  health.release();
  EXPECT_EQ(health.in_flight(), 0u);
}

TEST(Health, EveryPoolHasItsOwnSerial) {
  const std::vector<EndpointSpec> specs = {spec(1, 10)};
  const UpstreamHealth a(specs);
  const UpstreamHealth b(specs);
  EXPECT_NE(a.pool().serial(), b.pool().serial());
}

}  // namespace
}  // namespace kiv::engine::health
