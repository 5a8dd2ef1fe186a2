// Cost of choosing a location for a request path among a few hundred locations of one server:
// exact, prefix, "^~" and regular-expression locations, for paths that each kind decides and
// for paths that no location matches; and of choosing the server for a Host header among a
// hundred servers of one listener with a few hundred names of every form (exact, leading and
// trailing wildcards, regular expressions), for hosts that each form decides and for hosts
// that fall to the default server. Reports selections per second (ns per selection is the
// inverse of items_per_second).
//
//   build/release/bench/matcher/bench_matcher

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <kiv/engine/router.hpp>
#include <kiv/ir/matcher.hpp>
#include <kiv/ir/model.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using kiv::ir::matcher::LocationId;
using kiv::ir::matcher::LocationSet;
using kiv::ir::matcher::LocationSetBuilder;
using kiv::ir::matcher::PathMatch;
using kiv::ir::matcher::Pattern;
using kiv::ir::matcher::Precedence;
namespace path_match = kiv::ir::matcher::path_match;

Pattern must_compile(std::string_view source, bool caseless) {
  auto pattern = Pattern::config(source, caseless);
  if (!pattern) std::abort();
  return std::move(*pattern);
}

constexpr std::array<std::string_view, 10> SECTIONS = {
    "api", "blog", "shop", "docs", "media", "account", "admin", "help", "news", "static"};

// 60 exact, 180 prefix, 40 "^~" and 12 regular-expression locations, shaped like a large
// site's configuration: sections with versioned and nested sub-trees.
const LocationSet& locations() {
  static const LocationSet set = [] {
    LocationSetBuilder builder;
    LocationId id = 0;
    builder.push({path_match::Prefix{"/"}}, id++);
    for (const auto section : SECTIONS) {
      const std::string base = "/" + std::string(section);
      builder.push({path_match::Prefix{base + "/"}}, id++);
      for (int i = 0; i < 6; ++i) {
        builder.push({path_match::Exact{base + "/page" + std::to_string(i) + ".html"}}, id++);
      }
      for (int v = 1; v <= 6; ++v) {
        const std::string versioned = base + "/v" + std::to_string(v) + "/";
        builder.push({path_match::Prefix{versioned}}, id++);
        builder.push({path_match::Prefix{versioned + "users/"}}, id++);
        builder.push({path_match::Prefix{versioned + "items/"}}, id++);
      }
      for (int k = 0; k < 4; ++k) {
        builder.push({path_match::PrefixStop{base + "/assets" + std::to_string(k) + "/"}}, id++);
      }
    }
    const char* regexes[] = {
        R"(\.php$)",
        R"(^/api/v[0-9]+/users/[0-9]+/orders)",
        R"(\.(gif|jpg|png)$)",
        R"(^/blog/[0-9]{4}/[0-9]{2}/)",
        R"(/\.)",
        R"(\.(css|js)$)",
        R"(^/shop/cart)",
        R"(^/download/.+\.zip$)",
        R"(\.json$)",
        R"(^/feed)",
        R"(\.xml$)",
        R"(~$)",
    };
    for (std::size_t i = 0; i < std::size(regexes); ++i) {
      builder.push({path_match::Regex{must_compile(regexes[i], i % 3 == 2)}}, id++);
    }
    return std::move(builder).build();
  }();
  return set;
}

// Which kind of location decides each group of paths.
constexpr std::array<std::string_view, 4> EXACT_PATHS = {"/api/page3.html", "/docs/page0.html",
                                                         "/news/page5.html", "/help/page1.html"};
constexpr std::array<std::string_view, 4> STOP_PATHS = {
    "/static/assets2/css/site.min.css", "/media/assets0/img/IMG_0042.JPG",
    "/shop/assets3/js/app.3f9c2b1e.js", "/blog/assets1/fonts/inter.woff2"};
constexpr std::array<std::string_view, 4> PREFIX_PATHS = {
    "/api/v3/users/123456", "/account/v2/items/settings/profile", "/docs/v6/guide/install",
    "/help/faq/shipping-and-returns"};
constexpr std::array<std::string_view, 4> REGEX_PATHS = {"/index.php", "/api/v2/users/42/orders",
                                                         "/images/logo.png", "/feed/rss"};
constexpr std::array<std::string_view, 4> MISS_PATHS = {"", "*", "relative/path", "?x"};

template <std::size_t N>
void select_paths(benchmark::State& state, const std::array<std::string_view, N>& paths) {
  const LocationSet& set = locations();
  for (auto _ : state) {
    for (const std::string_view path : paths) benchmark::DoNotOptimize(set.select(path));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N));
}

void BM_Exact(benchmark::State& state) { select_paths(state, EXACT_PATHS); }
void BM_PrefixStop(benchmark::State& state) { select_paths(state, STOP_PATHS); }
// The longest prefix decides after every regular expression has failed.
void BM_PrefixAfterRegexes(benchmark::State& state) { select_paths(state, PREFIX_PATHS); }
void BM_Regex(benchmark::State& state) { select_paths(state, REGEX_PATHS); }
void BM_NoLocation(benchmark::State& state) { select_paths(state, MISS_PATHS); }

void BM_Mixed(benchmark::State& state) {
  std::vector<std::string_view> mixed;
  for (const auto& group : {EXACT_PATHS, STOP_PATHS, PREFIX_PATHS, REGEX_PATHS}) {
    mixed.insert(mixed.end(), group.begin(), group.end());
  }
  const LocationSet& set = locations();
  for (auto _ : state) {
    for (const std::string_view path : mixed) benchmark::DoNotOptimize(set.select(path));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mixed.size()));
}

// The longest-prefix step alone, against a scan of the sorted prefix list: what the trie saves.
void BM_LongestPrefixTrie(benchmark::State& state) {
  const auto& precedence = std::get<Precedence>(locations().rules);
  for (auto _ : state) {
    for (const auto& group : {STOP_PATHS, PREFIX_PATHS}) {
      for (const std::string_view path : group) {
        benchmark::DoNotOptimize(precedence.longest_prefix(path));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 8);
}

void BM_LongestPrefixScan(benchmark::State& state) {
  const auto& prefixes = std::get<Precedence>(locations().rules).prefixes();
  for (auto _ : state) {
    for (const auto& group : {STOP_PATHS, PREFIX_PATHS}) {
      for (const std::string_view path : group) {
        std::size_t found = prefixes.size();
        for (std::size_t i = 0; i < prefixes.size(); ++i) {
          if (path.starts_with(prefixes[i].text)) {
            found = i;
            break;
          }
        }
        benchmark::DoNotOptimize(found);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 8);
}

// ---------------------------------------------------------------------------------------------
// Server choice

namespace sn = kiv::ir::server_name;

constexpr int SERVERS = 100;

// 100 servers on listener 0, each with two exact names, a leading and a trailing wildcard;
// every eighth one also has a regular expression: 412 names. The last server is the default.
const kiv::ir::IrConfig& servers() {
  static const kiv::ir::IrConfig config = [] {
    kiv::ir::IrConfig c;
    c.listeners.resize(1);
    for (int i = 0; i < SERVERS; ++i) {
      kiv::ir::Server server;
      const std::string site = "site" + std::to_string(i);
      server.names.emplace_back(sn::Exact{site + ".example.com"});
      server.names.emplace_back(sn::Exact{"www." + site + ".example.com"});
      server.names.emplace_back(sn::LeadingWildcard{"." + site + ".example.net"});
      server.names.emplace_back(sn::TrailingWildcard{site + ".example."});
      if (i % 8 == 0) {
        server.names.emplace_back(
            sn::Regex{must_compile("^app[0-9]+\\." + site + "\\.example\\.io$", i % 16 == 0)});
      }
      server.listeners.push_back(0);
      server.id = static_cast<kiv::ir::ServerRef>(i);
      c.servers.push_back(std::move(server));
    }
    c.listeners[0].default_server = SERVERS - 1;
    return c;
  }();
  return config;
}

constexpr std::array<std::string_view, 4> EXACT_HOSTS = {
    "site3.example.com", "www.site42.example.com", "site77.example.com", "site99.example.com"};
constexpr std::array<std::string_view, 4> LEADING_HOSTS = {
    "a.site5.example.net", "cdn.site50.example.net", "x.y.site63.example.net",
    "img.site98.example.net"};
constexpr std::array<std::string_view, 4> TRAILING_HOSTS = {
    "site5.example.org", "site50.example.de", "site63.example.co.uk", "site98.example.info"};
constexpr std::array<std::string_view, 4> REGEX_HOSTS = {
    "app1.site0.example.io", "app22.site40.example.io", "app7.site88.example.io",
    "app3.site96.example.io"};
constexpr std::array<std::string_view, 4> DEFAULT_HOSTS = {"unknown.test", "", "a..b",
                                                           "203.0.113.5"};
// As clients send them: with a port, in capitals, with a trailing dot.
constexpr std::array<std::string_view, 4> RAW_HOSTS = {
    "Site3.Example.COM:8080", "www.site42.example.com.", "A.SITE5.example.net:443",
    "site99.example.com.:80"};

template <std::size_t N>
void select_hosts(benchmark::State& state, const std::array<std::string_view, N>& hosts) {
  const kiv::ir::IrConfig& config = servers();
  for (auto _ : state) {
    for (const std::string_view host : hosts) {
      benchmark::DoNotOptimize(kiv::engine::router::select_server(config, 0, host));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N));
}

void BM_ServerExact(benchmark::State& state) { select_hosts(state, EXACT_HOSTS); }
void BM_ServerLeadingWildcard(benchmark::State& state) { select_hosts(state, LEADING_HOSTS); }
void BM_ServerTrailingWildcard(benchmark::State& state) { select_hosts(state, TRAILING_HOSTS); }
void BM_ServerRegex(benchmark::State& state) { select_hosts(state, REGEX_HOSTS); }
void BM_ServerDefault(benchmark::State& state) { select_hosts(state, DEFAULT_HOSTS); }
void BM_ServerRawHost(benchmark::State& state) { select_hosts(state, RAW_HOSTS); }

}  // namespace

BENCHMARK(BM_Exact);
BENCHMARK(BM_PrefixStop);
BENCHMARK(BM_PrefixAfterRegexes);
BENCHMARK(BM_Regex);
BENCHMARK(BM_NoLocation);
BENCHMARK(BM_Mixed);
BENCHMARK(BM_Mixed)->Threads(4)->UseRealTime();
BENCHMARK(BM_LongestPrefixTrie);
BENCHMARK(BM_LongestPrefixScan);
BENCHMARK(BM_ServerExact);
BENCHMARK(BM_ServerLeadingWildcard);
BENCHMARK(BM_ServerTrailingWildcard);
BENCHMARK(BM_ServerRegex);
BENCHMARK(BM_ServerDefault);
BENCHMARK(BM_ServerRawHost);
BENCHMARK(BM_ServerRawHost)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
