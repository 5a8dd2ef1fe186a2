// Matching cost of typical location and rewrite expressions, per dialect, on one thread and on
// several threads matching the same shared patterns (as serving threads do).
//
//   build/release/bench/pattern/bench_pattern

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <kiv/ir/pattern.hpp>
#include <string>
#include <string_view>

namespace {

using kiv::ir::pattern::CaptureList;
using kiv::ir::pattern::Dialect;
using kiv::ir::pattern::Pattern;

// Request paths as a site of static files, scripts and an API sees them.
constexpr std::array<std::string_view, 8> PATHS = {
    "/index.php",
    "/static/css/site.min.css",
    "/images/gallery/2023/IMG_0042.JPG",
    "/api/v2/users/123456/orders?page=3",
    "/blog/2024/05/why-we-moved-to-http2/",
    "/assets/app.3f9c2b1e.js",
    "/favicon.ico",
    "/wp-content/uploads/2022/11/banner-wide.png",
};

Pattern must_compile(std::string_view source, bool caseless, Dialect dialect) {
  auto pattern = Pattern::compile(source, caseless, dialect);
  if (!pattern) std::abort();
  return std::move(*pattern);
}

Dialect dialect_of(const benchmark::State& state) {
  return state.range(0) == 0 ? Dialect::Pcre : Dialect::Builtin;
}

void set_label(benchmark::State& state) {
  state.SetLabel(std::string(kiv::ir::pattern::dialect_name(dialect_of(state))));
}

// Both dialects of one expression, compiled once and shared by every benchmark thread as
// serving threads share a configuration.
struct Compiled {
  Pattern pcre;
  Pattern builtin;
  const Pattern& operator[](const benchmark::State& state) const {
    return dialect_of(state) == Dialect::Pcre ? pcre : builtin;
  }
};

Compiled compile_both(std::string_view source, bool caseless) {
  return {must_compile(source, caseless, Dialect::Pcre),
          must_compile(source, caseless, Dialect::Builtin)};
}

// One location expression against every path; reports paths per second.
void match_paths(benchmark::State& state, const Pattern& pattern) {
  for (auto _ : state) {
    for (const std::string_view path : PATHS) {
      benchmark::DoNotOptimize(pattern.is_match(path));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(PATHS.size()));
  set_label(state);
}

void BM_ExtensionCaseless(benchmark::State& state) {
  static const Compiled patterns = compile_both(R"(\.(php|jpg|png)$)", true);
  match_paths(state, patterns[state]);
}
void BM_StaticPrefix(benchmark::State& state) {
  static const Compiled patterns = compile_both(R"(^/(static|assets|images)/)", false);
  match_paths(state, patterns[state]);
}
void BM_ApiVersion(benchmark::State& state) {
  static const Compiled patterns = compile_both(R"(^/api/v[0-9]+/users/[0-9]+)", false);
  match_paths(state, patterns[state]);
}

// A rewrite-style expression with captures, as the rewrite phase runs it.
void BM_CaptureRanges(benchmark::State& state) {
  static const Compiled patterns = compile_both(R"(^/blog/(\d{4})/(\d{2})/([^/]+)/?$)", false);
  const Pattern& pattern = patterns[state];
  CaptureList out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pattern.capture_ranges("/blog/2024/05/why-we-moved-to-http2/", out));
    benchmark::DoNotOptimize(pattern.capture_ranges("/static/css/site.min.css", out));
  }
  state.SetItemsProcessed(state.iterations() * 2);
  set_label(state);
}

// The worst a request can make one attempt of a Pcre expression cost: nested repeats over a run
// that does not match, stopped by the step limit and counted as no match. A subject with more
// such runs costs this once per position where an attempt starts.
void BM_BacktrackingStoppedAtTheLimit(benchmark::State& state) {
  static const Pattern pattern = must_compile("(a|aa)+$", false, Dialect::Pcre);
  const std::string subject = std::string(state.range(0), 'a') + "!";
  for (auto _ : state) benchmark::DoNotOptimize(pattern.is_match(subject));
}

}  // namespace

BENCHMARK(BM_BacktrackingStoppedAtTheLimit)->Arg(40)->Unit(benchmark::kMillisecond);

// Argument 0 is Pcre, 1 is Builtin.
BENCHMARK(BM_ExtensionCaseless)->Arg(0)->Arg(1);
BENCHMARK(BM_StaticPrefix)->Arg(0)->Arg(1);
BENCHMARK(BM_ApiVersion)->Arg(0)->Arg(1);
BENCHMARK(BM_CaptureRanges)->Arg(0)->Arg(1);
// Every thread matches the same shared patterns.
BENCHMARK(BM_ExtensionCaseless)->Arg(0)->Arg(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_CaptureRanges)->Arg(0)->Arg(1)->Threads(4)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
