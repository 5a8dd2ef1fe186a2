// Cost of one access-log line in the default (combined) format for a typical browser request
// answered 200: the variable context built (or reset), every variable of the format computed,
// escaped and appended to the line buffer, as the serving core does for each logged request;
// and the cost of appending lines to one file's writer from several threads at once.
// The "allocs/line" counter is the number of heap allocations per line inside the timed loop.
//
//   build/release/bench/access_log/bench_access_log

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <kiv/engine/vars.hpp>
#include <kiv/facade_conf/template.hpp>
#include <kiv/proxy/accesslog.hpp>
#include <kiv/proxy/server/request_log.hpp>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Every allocation of the process goes through here, so the loop's own can be counted. GCC
// takes the free() inside a replaced operator delete for a mismatch with new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using kiv::common::IpAddr;
using kiv::common::SocketAddr;
using kiv::engine::phases::HeaderField;
using kiv::engine::phases::HeaderMap;
using kiv::engine::vars::RequestState;
using kiv::engine::vars::VarContext;

constexpr std::string_view COMBINED =
    "$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent "
    "\"$http_referer\" \"$http_user_agent\"";

// The configuration's side: the variable table and the parsed default format.
struct Format {
  kiv::ir::VarTable table;
  kiv::ir::Template format;
  std::vector<kiv::ir::MapTable> maps;

  Format() {
    auto parsed = kiv::facade_conf::parse_template(COMBINED, table);
    if (!parsed) std::abort();
    format = std::move(*parsed);
  }
};

// The request's side: a browser's GET of a page, answered 200 with 5 KiB.
struct Request {
  std::vector<HeaderField> headers = {
      {"Host", "www.example.com"},
      {"User-Agent",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Referer", "https://www.example.com/blog/"},
      {"Cookie", "session=8f14e45fceea167a5a36dedd4bea2543; theme=dark"},
  };
  std::vector<HeaderField> response_headers = {
      {"Content-Type", "text/html"},
      {"Content-Length", "5123"},
      {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"},
  };
  RequestState state;

  Request() {
    state.uri = "/blog/2023/11/14/a-post-about-logs.html";
    state.method = "GET";
    state.request_uri = "/blog/2023/11/14/a-post-about-logs.html?utm_source=feed";
    state.args = "utm_source=feed";
    state.protocol = "HTTP/1.1";
    state.host = "www.example.com";
    state.server_name = "www.example.com";
    state.scheme = "https";
    state.headers = HeaderMap(headers);
    state.response_headers = HeaderMap(response_headers);
    state.client = SocketAddr(*IpAddr::parse("203.0.113.77"), 52814);
    state.server_addr = *IpAddr::parse("0.0.0.0");
    state.server_port = 443;
    state.status = 200;
    state.body_bytes_sent = 5123;
    state.bytes_sent = 5400;
    state.request_length = 612;
    state.request_time_ms = 3;
    state.connection = 1042;
    state.connection_requests = 3;
    state.start_unix_ms = 1700000000123;
  }
};

void report(benchmark::State& state, std::uint64_t allocs, std::size_t line_bytes) {
  state.counters["allocs/line"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["line_bytes"] = static_cast<double>(line_bytes);
  state.SetItemsProcessed(state.iterations());
}

// The serving core's way: one context and one line buffer per serving thread, reset for each
// request.
void BM_CombinedLineReusedContext(benchmark::State& state) {
  const Format format;
  const Request request;
  VarContext ctx(request.state, format.table, format.maps);
  std::string line;
  ctx.render_log_into(format.format, kiv::ir::LogEscape::Default, line);  // grow the buffers
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    ctx.reset(request.state, format.table, format.maps);
    ctx.render_log_into(format.format, kiv::ir::LogEscape::Default, line);
    benchmark::DoNotOptimize(line.data());
  }
  report(state, allocations.load(std::memory_order_relaxed) - before, line.size());
}
BENCHMARK(BM_CombinedLineReusedContext);

// A context built for each line.
void BM_CombinedLineFreshContext(benchmark::State& state) {
  const Format format;
  const Request request;
  std::string line;
  line.reserve(512);
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    VarContext ctx(request.state, format.table, format.maps);
    ctx.render_log_into(format.format, kiv::ir::LogEscape::Default, line);
    benchmark::DoNotOptimize(line.data());
  }
  report(state, allocations.load(std::memory_order_relaxed) - before, line.size());
}
BENCHMARK(BM_CombinedLineFreshContext);

// The same line in a `json`-escaped format, reused context.
void BM_CombinedLineJsonEscape(benchmark::State& state) {
  const Format format;
  const Request request;
  VarContext ctx(request.state, format.table, format.maps);
  std::string line;
  ctx.render_log_into(format.format, kiv::ir::LogEscape::Json, line);
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    ctx.reset(request.state, format.table, format.maps);
    ctx.render_log_into(format.format, kiv::ir::LogEscape::Json, line);
    benchmark::DoNotOptimize(line.data());
  }
  report(state, allocations.load(std::memory_order_relaxed) - before, line.size());
}
BENCHMARK(BM_CombinedLineJsonEscape);

// All the serving core does for one logged request: the list chosen, the byte counts and the
// request state made from the request's facts and its response head, the line rendered and
// appended to the file's buffer, which goes to /dev/null whenever 32 KiB have gathered.
void BM_CombinedLineServingCore(benchmark::State& state) {
  const Format format;
  const Request request;
  auto model = std::make_shared<kiv::ir::IrConfig>();
  model->vars = std::make_shared<const kiv::ir::VarTable>(format.table);
  model->listeners.emplace_back().addr = SocketAddr(*IpAddr::parse("0.0.0.0"), 443);
  kiv::ir::AccessLog log;
  log.path = "/dev/null";
  log.format = format.format;
  model->globals.access_logs.push_back(log);
  auto logs = kiv::proxy::accesslog::AccessLogs::open(*model);
  if (!logs) std::abort();

  std::vector<kiv::http::HeaderField> headers;
  for (const HeaderField& f : request.headers) headers.push_back({f.name, f.value});
  kiv::http::Fields response;
  for (const HeaderField& f : request.response_headers) response.add(f.name, f.value);
  response.add("server", "kiv");
  kiv::proxy::server::LogFacts facts;
  facts.headers = headers;
  facts.method = request.state.method;
  facts.target = request.state.request_uri;
  facts.valid_host = request.state.host;
  facts.client = request.state.client;
  facts.protocol = request.state.protocol;
  facts.head_len = kiv::proxy::server::request_head_len(facts.method, facts.target, facts.headers);
  const kiv::proxy::server::LoggedRequest logged{.facts = facts,
                                                 .status = 200,
                                                 .response_headers = response,
                                                 .elapsed = std::chrono::milliseconds(3),
                                                 .scheme = "https",
                                                 .conn_id = 1042,
                                                 .request_no = 3,
                                                 .request_length = 612,
                                                 .start_ms = 1700000000123,
                                                 .framed_body_len = std::nullopt};
  kiv::proxy::server::write_access_lines(*logs, *model, 0, logged);  // grow the buffers
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) kiv::proxy::server::write_access_lines(*logs, *model, 0, logged);
  report(state, allocations.load(std::memory_order_relaxed) - before, 0);
}
BENCHMARK(BM_CombinedLineServingCore);

// Appending a rendered line to one file's writer from several serving threads at once: what
// the writer costs a request when every thread logs to the same file. The lines go to
// /dev/null whenever 32 KiB have gathered.
void BM_AppendLineFromThreads(benchmark::State& state) {
  static const auto logs = [] {
    auto model = std::make_shared<kiv::ir::IrConfig>();
    kiv::ir::AccessLog log;
    log.path = "/dev/null";
    model->globals.access_logs.push_back(log);
    auto opened = kiv::proxy::accesslog::AccessLogs::open(*model);
    if (!opened) std::abort();
    return std::make_shared<const kiv::proxy::accesslog::AccessLogs>(std::move(*opened));
  }();
  const std::string line(200, 'x');
  for (auto _ : state) logs->write("/dev/null", line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendLineFromThreads)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
