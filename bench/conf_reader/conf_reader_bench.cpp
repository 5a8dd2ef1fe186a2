// Lexing and parsing speed of a large configuration (many servers and locations), the work a
// reload repeats for every file.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lexer.hpp"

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

}  // namespace

BENCHMARK_MAIN();
