// Cost of the endpoint choice of a proxied request: one `Attempts` created, one `next`, one
// `record`, per balancing method and group size, on one thread and on several threads that
// share the group's health (as serving threads do). The retry case fails the first try and
// picks a second endpoint, which rebuilds the retry state.
//
//   build/release/bench/upstream/bench_upstream

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <kiv/engine/upstream.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using kiv::common::IpAddr;
using kiv::common::SocketAddr;
using kiv::engine::health::EndpointSpec;
using kiv::engine::health::UpstreamHealth;
using kiv::engine::lb::Inputs;
using kiv::engine::lb::Selector;
using kiv::engine::retry::TryKind;
using kiv::engine::retry::TryOutcome;
using kiv::engine::upstream::Attempts;
namespace lb_policy = kiv::ir::lb_policy;

// One shared group per size, built before the threads start and kept for the whole run.
const UpstreamHealth& group(std::size_t members) {
  static std::mutex lock;  // guards `groups` while benchmark threads look a size up
  static std::map<std::size_t, UpstreamHealth> groups;
  std::lock_guard guard(lock);
  auto it = groups.find(members);
  if (it == groups.end()) {
    std::vector<EndpointSpec> specs;
    for (std::size_t i = 0; i < members; ++i) {
      specs.push_back(EndpointSpec{
          .addr = SocketAddr(*IpAddr::parse("10.0.0.1"), static_cast<std::uint16_t>(8000 + i)),
          .weight = static_cast<std::uint32_t>(1 + i % 3),
          // Failures in the retry case must not take endpoints out for the rest of the run.
          .fail = {.max_fails = 0, .fail_timeout_secs = 10},
      });
    }
    it = groups.emplace(members, UpstreamHealth(specs)).first;
  }
  return it->second;
}

kiv::ir::LbPolicy policy(int code) {
  switch (code) {
    case 0:
      return lb_policy::Random{false};
    case 1:
      return lb_policy::Random{true};
    case 3:
      return lb_policy::LeastConn{};
    case 4:
      return lb_policy::IpHash{};
    case 5:
      return lb_policy::Hash{};
    default:
      return lb_policy::RoundRobin{};
  }
}

const std::array<std::string, 8> KEYS = {
    "/index.html",   "/api/v1/users/17", "/img/a.png", "/img/b.png",
    "/css/site.css", "/js/app.js",       "/feed.xml",  "/about"};
const std::array<IpAddr, 4> CLIENTS = {*IpAddr::parse("192.0.2.10"), *IpAddr::parse("198.51.100.7"),
                                       *IpAddr::parse("203.0.113.99"),
                                       *IpAddr::parse("2001:db8::1")};

// range(0): method code; range(1): members; range(2): tries per request (1 or 2).
void BM_Pick(benchmark::State& state) {
  const kiv::ir::LbPolicy chosen_policy = policy(static_cast<int>(state.range(0)));
  const UpstreamHealth& health = group(static_cast<std::size_t>(state.range(1)));
  const bool retry = state.range(2) > 1;
  const kiv::ir::NextUpstream conditions;
  const TryOutcome ok{.kind = TryKind::Response, .status = 200, .request_sent = true};
  const TryOutcome failed{.kind = TryKind::Error};
  Selector selector;  // per thread, as serving threads keep theirs
  std::uint64_t now_ms = 1000;
  std::size_t n = 0;
  for (auto _ : state) {
    const Inputs inputs{.hash_key = KEYS[n % KEYS.size()], .client = CLIENTS[n % CLIENTS.size()]};
    ++n;
    Attempts attempts(chosen_policy, health, conditions, 0, 0, "GET", now_ms);
    auto pick = attempts.next(selector, now_ms, inputs);
    if (!pick) std::abort();
    if (retry) {
      attempts.record(pick->index, failed, now_ms);
      pick = attempts.next(selector, now_ms, inputs);
      if (!pick) std::abort();
    }
    benchmark::DoNotOptimize(attempts.record(pick->index, ok, now_ms));
    ++now_ms;
  }
  state.SetItemsProcessed(state.iterations());
}

void methods(benchmark::internal::Benchmark* b) {
  b->ArgNames({"method", "members", "tries"});
  for (const int method : {2, 3, 1, 4, 5}) {
    for (const int members : {4, 32}) b->Args({method, members, 1});
  }
  b->Args({2, 4, 2});
  b->Args({5, 32, 2});
}

}  // namespace

BENCHMARK(BM_Pick)->Apply(methods);
BENCHMARK(BM_Pick)->Apply(methods)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
