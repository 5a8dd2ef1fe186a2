#include "kiv/engine/lb.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/engine/siphash.hpp"

// Expected picks of the random and hash methods below were worked out with a separate model
// of the methods (its SipHash checked against another implementation), not with this code.

namespace kiv::engine::lb {
namespace {

using common::IpAddr;

struct T {
  std::uint32_t weight = 1;
  bool excluded = false;
  bool backup = false;
};

TargetSet targets(const std::vector<T>& list, std::vector<std::uint32_t> in_flight = {}) {
  TargetSet set;
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    set.targets.push_back(Target{i, list[i].weight, list[i].excluded, list[i].backup});
  }
  in_flight.resize(list.size(), 0);
  set.in_flight = std::move(in_flight);
  return set;
}

// `n` picks with one state and a fixed key; -1 stands for no pick.
std::vector<int> picks(Method method, const TargetSet& set, int n, const Inputs& inputs = {}) {
  LbState state;
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    const auto pick = select(method, set, state, 1, inputs);
    out.push_back(pick ? static_cast<int>(*pick) : -1);
  }
  return out;
}

IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

TEST(Balancing, PolicyOfEachModelPolicy) {
  EXPECT_EQ(policy_of(ir::lb_policy::Random{false}), Method::Random);
  EXPECT_EQ(policy_of(ir::lb_policy::Random{true}), Method::RandomTwo);
  EXPECT_EQ(policy_of(ir::lb_policy::RoundRobin{}), Method::RoundRobin);
  EXPECT_EQ(policy_of(ir::lb_policy::LeastConn{}), Method::LeastConn);
  EXPECT_EQ(policy_of(ir::lb_policy::IpHash{}), Method::IpHash);
  EXPECT_EQ(policy_of(ir::lb_policy::Hash{}), Method::Hash);
}

TEST(Balancing, SmoothRoundRobinInterleavesByWeight) {
  // a, a, b, a, c, a, a, and again.
  EXPECT_EQ(picks(Method::RoundRobin, targets({{5}, {1}, {1}}), 14),
            (std::vector<int>{0, 0, 1, 0, 2, 0, 0, 0, 0, 1, 0, 2, 0, 0}));
  // Excluded and weight-0 members take no turn; nothing eligible means no pick.
  EXPECT_EQ(picks(Method::RoundRobin, targets({{2}, {0}, {1, true}, {1}}), 6),
            (std::vector<int>{0, 3, 0, 0, 3, 0}));
  EXPECT_EQ(picks(Method::RoundRobin, targets({{0}, {0}}), 2), (std::vector<int>{-1, -1}));
  EXPECT_EQ(picks(Method::RoundRobin, targets({}), 1), (std::vector<int>{-1}));
}

TEST(Balancing, RunningWeightsCarryOverARebuild) {
  const TargetSet set = targets({{5}, {1}, {1}});
  LbState state;
  std::vector<int> seen;
  // A new key every pick rebuilds the eligible list, but the interleaving goes on.
  for (std::uint64_t key = 1; key <= 7; ++key) {
    seen.push_back(static_cast<int>(*select(Method::RoundRobin, set, state, key, {})));
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 0, 2, 0, 0}));
}

TEST(Balancing, BackupsServeOnlyWhenNoPrimaryCan) {
  struct Case {
    const char* name;
    std::vector<T> list;
    Method method;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"a primary is eligible",
       {{1}, {1, false, true}, {1, false, true}},
       Method::RoundRobin,
       {0, 0, 0, 0}},
      {"every primary excluded",
       {{1, true}, {1, false, true}, {1, false, true}},
       Method::RoundRobin,
       {1, 2, 1, 2}},
      // A primary of weight 0 is still a primary: the backups stay out.
      {"primary of weight 0", {{0}, {1, false, true}}, Method::RoundRobin, {-1, -1}},
      {"least connections",
       {{1, true}, {2, false, true}, {1, false, true}},
       Method::LeastConn,
       {1, 2, 1, 1}},
      {"hash over the backup tier", {{1, true}, {1, true}, {1, false, true}}, Method::Hash, {2, 2}},
      {"everything excluded", {{1, true}, {1, true, true}}, Method::Hash, {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(picks(c.method, targets(c.list), static_cast<int>(c.expected.size()),
                    Inputs{.hash_key = "alpha"}),
              c.expected);
  }
}

TEST(Balancing, LeastConnectionsPrefersTheIdleAndInterleavesEquals) {
  // b (weight 2) and c (weight 1) share the fewest tries in flight; the winner gives back the
  // weight of both, so they interleave 2:1.
  EXPECT_EQ(picks(Method::LeastConn, targets({{1}, {2}, {1}, {1}}, {2, 0, 0, 1}), 6),
            (std::vector<int>{1, 2, 1, 1, 2, 1}));
  // An idle member of weight 0 takes no tries, and does not keep the busy ones from taking
  // them either.
  EXPECT_EQ(picks(Method::LeastConn, targets({{0}, {1}, {1}}, {0, 3, 5}), 2),
            (std::vector<int>{1, 1}));
  EXPECT_EQ(picks(Method::LeastConn, targets({{0}, {0}}, {0, 0}), 1), (std::vector<int>{-1}));
}

TEST(Balancing, WeightedRandomSequenceFromTheSeed) {
  EXPECT_EQ(picks(Method::Random, targets({{1}, {2}, {3}}), 12),
            (std::vector<int>{2, 0, 0, 0, 1, 2, 1, 0, 1, 2, 1, 2}));
  // The same draws, each paired with the next: the second wins only when it is strictly less
  // busy (in flight 2, 0, 1).
  EXPECT_EQ(picks(Method::Random, targets({{1}, {1}, {1}}, {2, 0, 1}), 12),
            (std::vector<int>{0, 0, 0, 0, 2, 0, 1, 0, 1, 1, 1, 2}));
  EXPECT_EQ(picks(Method::RandomTwo, targets({{1}, {1}, {1}}, {2, 0, 1}), 12),
            (std::vector<int>{0, 0, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(picks(Method::Random, targets({{1, true}, {0}}), 1), (std::vector<int>{-1}));
}

TEST(Balancing, HashInputsAreSipHashOfTheDocumentedBytes) {
  // 8-byte little-endian length 16, then the first three IPv4 octets and thirteen zeros.
  EXPECT_EQ(client_hash(ip("10.1.2.3")), 0x0ea87364a3de3404ULL);
  EXPECT_EQ(client_hash(ip("10.1.2.200")), client_hash(ip("10.1.2.3")));
  // IPv6 addresses count with all sixteen bytes.
  EXPECT_EQ(client_hash(ip("2001:db8::1")), 0xb20f2f34d7ebefb2ULL);
  EXPECT_EQ(client_hash(ip("2001:db8::2")), 0xd9bc08d3a21982eeULL);
  // The key, then one 0xff byte.
  EXPECT_EQ(key_hash("abc"), 0xef09e0f4895a251dULL);
  EXPECT_EQ(key_hash("abc"), siphash::sip13("abc\xff"));
}

TEST(Balancing, IpHashKeepsANetworkOnOneEndpoint) {
  const TargetSet set = targets({{1}, {2}, {1}});
  struct Case {
    const char* client;
    int expected;
  };
  const Case cases[] = {
      {"10.1.2.3", 0}, {"10.1.2.200", 0}, {"10.1.3.3", 1}, {"192.168.0.1", 1}, {"172.16.5.4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(picks(Method::IpHash, set, 3, Inputs{.client = ip(c.client)}),
              (std::vector<int>(3, c.expected)));
  }
  // Without a client address: round robin.
  EXPECT_EQ(picks(Method::IpHash, set, 4), (std::vector<int>{1, 0, 2, 1}));
}

TEST(Balancing, KeyHashPicksAndRehashesPastExcludedMembers) {
  struct Case {
    const char* key;
    std::vector<T> list;
    int expected;
  };
  const std::vector<T> four(4, T{});
  const std::vector<T> five(5, T{});
  std::vector<T> five_without_2 = five;
  five_without_2[2].excluded = true;
  const Case cases[] = {
      {"alpha", four, 2},
      {"beta", four, 0},
      {"/img/1.png", four, 2},
      {"/img/2.png", four, 3},
      // These keys land on member 2 first; once it is excluded, one more round moves them.
      {"k0", five, 2},
      {"k0", five_without_2, 1},
      {"k5", five_without_2, 0},
      {"k22", five_without_2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(picks(Method::Hash, targets(c.list), 3, Inputs{.hash_key = c.key}),
              (std::vector<int>(3, c.expected)));
  }
  // An empty key: round robin.
  EXPECT_EQ(picks(Method::Hash, targets(four), 4), (std::vector<int>{0, 1, 2, 3}));
}

TEST(Balancing, KeyHashFallsBackToRoundRobinAfterTwentyMisses) {
  // Nearly the whole weight line belongs to an excluded member: twenty rounds miss, and round
  // robin alternates between the other two (a hit would stay on one).
  const TargetSet set = targets({{1000000, true}, {1}, {1}});
  for (const char* key : {"alpha", "beta"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(picks(Method::Hash, set, 4, Inputs{.hash_key = key}), (std::vector<int>{1, 2, 1, 2}));
  }
}

}  // namespace
}  // namespace kiv::engine::lb
