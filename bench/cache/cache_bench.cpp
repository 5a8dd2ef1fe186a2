// Cost of the response cache store as request handling uses it: a hit (one `open` of a fresh
// key), and a miss that fills (one `open` and one `finish` that stores, evicting the least
// recently used entry once the store is full), on one thread and on several threads that
// share the store, as the serving threads of a generation do.
//
//   build/release/bench/cache/bench_cache

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <kiv/engine/cache_store.hpp>
#include <memory>
#include <string>
#include <vector>

namespace {

using kiv::engine::cache::CachePolicy;
using kiv::engine::cache_store::CacheStore;
using kiv::engine::cache_store::FillOutcome;
using kiv::engine::cache_store::Limits;
using kiv::engine::cache_store::Lookup;

std::vector<std::string> make_keys(std::size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    keys.push_back("https://www.example.test/articles/" + std::to_string(i) + "?page=1");
  }
  return keys;
}

FillOutcome storable(const std::shared_ptr<const std::string>& body) {
  return FillOutcome{
      FillOutcome::Response{3600, 200, {{"content-type", "text/html"}, {"etag", "\"abc\""}}, body}};
}

// range(0): keys in the store.
void BM_Hit(benchmark::State& state) {
  static std::shared_ptr<CacheStore> store;
  static std::vector<std::string> keys;
  const CachePolicy policy;
  if (state.thread_index() == 0) {
    Limits limits;
    limits.max_bytes = std::uint64_t{1} << 30;  // room for every key
    store = CacheStore::create(limits);
    keys = make_keys(static_cast<std::size_t>(state.range(0)));
    const auto body = std::make_shared<const std::string>(4096, 'x');
    for (const std::string& key : keys) {
      auto lookup = store->open(key, 0, policy, 0);
      auto* fill = std::get_if<Lookup::Fill>(&lookup.kind);
      if (fill == nullptr) std::abort();
      store->finish(std::move(fill->ticket), storable(body), policy, 0);
    }
  }
  std::size_t n = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto lookup = store->open(keys[n++ % keys.size()], 1, policy, 0);
    if (!std::holds_alternative<Lookup::Hit>(lookup.kind)) std::abort();
    benchmark::DoNotOptimize(lookup);
  }
  state.SetItemsProcessed(state.iterations());
}

// Every request is a new key whose answer is stored; the store holds range(0) entries, so
// from then on each store evicts one.
void BM_MissFillEvict(benchmark::State& state) {
  static std::shared_ptr<CacheStore> store;
  static std::atomic<std::uint64_t> serial{0};
  const CachePolicy policy;
  if (state.thread_index() == 0) {
    Limits limits;
    limits.max_entries = static_cast<std::uint64_t>(state.range(0));
    store = CacheStore::create(limits);
  }
  const auto body = std::make_shared<const std::string>(4096, 'x');
  std::string key;
  for (auto _ : state) {
    key = "https://www.example.test/articles/" + std::to_string(serial.fetch_add(1));
    auto lookup = store->open(key, 1, policy, 0);
    auto* fill = std::get_if<Lookup::Fill>(&lookup.kind);
    if (fill == nullptr) std::abort();
    benchmark::DoNotOptimize(store->finish(std::move(fill->ticket), storable(body), policy, 1));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Hit)->ArgName("keys")->Arg(16)->Arg(65536);
BENCHMARK(BM_Hit)->ArgName("keys")->Arg(65536)->Threads(4)->UseRealTime();
BENCHMARK(BM_MissFillEvict)->ArgName("entries")->Arg(1024)->Arg(65536);
BENCHMARK(BM_MissFillEvict)->ArgName("entries")->Arg(65536)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
