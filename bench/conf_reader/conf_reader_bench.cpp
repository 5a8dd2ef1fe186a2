// Lexing and parsing speed of a large configuration (many servers and locations), the work a
// reload repeats for every file; and the steps whose cost grows with the size of the whole
// configuration: placing many errors at their lines, and interning many listeners.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lexer.hpp"
#include "kiv/facade_conf/load.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/resolver/system.hpp"

namespace {

std::string make_config(int servers) {
  std::string text = "worker_processes auto;\nevents { worker_connections 4096; }\nhttp {\n";
  for (int s = 0; s < servers; ++s) {
    text += fmt::format(
        "  server {{\n    listen 10.0.{}.{}:443 ssl;\n    server_name site{}.example.test "
        "\"*.site{}.example.test\";\n    # static files\n    location / {{ root /srv/site{}; "
        "try_files $uri $uri/ =404; }}\n    location ~ \\.php$ {{ fastcgi_pass "
        "unix:/run/php.sock; }}\n    location /api/ {{ proxy_pass http://backend; "
        "proxy_set_header Host $host; }}\n  }}\n",
        s / 250, s % 250, s, s, s);
  }
  text += "}\n";
  return text;
}

void BM_Lex(benchmark::State& state) {
  const std::string text = make_config(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tokens = kiv::facade_conf::lex(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Lex)->Arg(1000);

void BM_LexParse(benchmark::State& state) {
  const std::string text = make_config(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tree = kiv::facade_conf::parse(kiv::facade_conf::lex(text).value());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LexParse)->Arg(1000);

// A main file of `count` refused directives, one per line, and their errors: what `kivd -t`
// places when a configuration is wrong throughout.
void BM_LocateErrors(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += fmt::format("  bogus_{} on;\n", i);
  auto tree = kiv::facade_conf::parse(kiv::facade_conf::lex(text).value()).value();
  const kiv::facade_conf::SourceTable sources{{"kiv.conf", text}};
  auto lowered = kiv::facade_conf::lower::tree::lower_config(tree, kiv::resolver::no_lookup());
  const std::vector<kiv::facade_conf::lower::LowerError> errors = lowered.error();
  for (auto _ : state) {
    auto placed = errors;
    kiv::facade_conf::locate(sources, placed);
    benchmark::DoNotOptimize(placed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_LocateErrors)->Arg(20000)->Unit(benchmark::kMillisecond);

// `count` servers, each listening on an address of its own.
void BM_LowerListeners(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  std::string text = "http {\n";
  for (int i = 0; i < count; ++i) {
    text += fmt::format("  server {{ listen 10.{}.{}.1:{}; }}\n", i / 250, i % 250, 8000 + i % 7);
  }
  text += "}\n";
  const auto tree = kiv::facade_conf::parse(kiv::facade_conf::lex(text).value()).value();
  for (auto _ : state) {
    auto model = kiv::facade_conf::lower::tree::lower_config(tree, kiv::resolver::no_lookup());
    benchmark::DoNotOptimize(model);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_LowerListeners)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
