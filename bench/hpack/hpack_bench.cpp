// Cost of header compression per block: decoding the request block a browser sends first on a
// connection (literals with indexing, Huffman-coded) and the one it sends next (mostly indexes
// into the dynamic table), and encoding a typical static-file response (status, server, date,
// content-type, length, validators) once the connection's table holds its repeating values.
// Each is measured for our coder and for nghttp2's on the same bytes and fields; the time per
// iteration is the time per block.
//
//   build/release/bench/hpack/bench_hpack
//   BENCH_ITERATIONS=20000 valgrind --tool=callgrind build/release/bench/hpack/bench_hpack

#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <kiv/http/h2/hpack.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using kiv::http::h2::DecodedField;
using kiv::http::h2::FieldToken;
using kiv::http::h2::HpackDecoder;
using kiv::http::h2::HpackEncoder;
using Bytes = std::vector<std::uint8_t>;

constexpr std::pair<std::string_view, std::string_view> REQUEST[] = {
    {":method", "GET"},
    {":authority", "www.example.com"},
    {":scheme", "https"},
    {":path", "/assets/app.3f2a9c71.js"},
    {"sec-ch-ua", "\"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\""},
    {"sec-ch-ua-mobile", "?0"},
    {"user-agent",
     "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/131.0.0.0 Safari/537.36"},
    {"sec-ch-ua-platform", "\"Linux\""},
    {"accept", "*/*"},
    {"sec-fetch-site", "same-origin"},
    {"sec-fetch-mode", "no-cors"},
    {"sec-fetch-dest", "script"},
    {"referer", "https://www.example.com/"},
    {"accept-encoding", "gzip, deflate, br, zstd"},
    {"accept-language", "en-US,en;q=0.9"},
    {"cookie", "session=8f14e45fceea167a5a36dedd4bea2543; theme=dark"},
    {"priority", "u=1"},
};

nghttp2_nv nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The blocks a browser's encoder writes: the first request, then the next one with another path.
std::pair<Bytes, Bytes> browser_blocks() {
  nghttp2_hd_deflater* deflater = nullptr;
  if (nghttp2_hd_deflate_new(&deflater, 4096) != 0) std::abort();
  std::vector<nghttp2_nv> fields;
  for (const auto& [name, value] : REQUEST) fields.push_back(nv(name, value));
  const auto deflate = [&] {
    Bytes out(nghttp2_hd_deflate_bound(deflater, fields.data(), fields.size()));
    const auto n =
        nghttp2_hd_deflate_hd(deflater, out.data(), out.size(), fields.data(), fields.size());
    if (n < 0) std::abort();
    out.resize(static_cast<std::size_t>(n));
    return out;
  };
  Bytes first = deflate();
  fields[3] = nv(":path", "/assets/vendor.91c2e0aa.js");
  Bytes next = deflate();
  nghttp2_hd_deflate_del(deflater);
  return {std::move(first), std::move(next)};
}

const std::pair<Bytes, Bytes>& blocks() {
  static const auto b = browser_blocks();
  return b;
}

void ours_decode(benchmark::State& state, const Bytes& block, bool prime) {
  HpackDecoder d;
  std::size_t sum = 0;
  const auto sink = [&](const DecodedField& f) {
    sum += f.value.size() + static_cast<int>(f.token);
  };
  if (prime && !d.decode(blocks().first, 65536, sink)) std::abort();
  for (auto _ : state) {
    if (!d.decode(block, 65536, sink)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetLabel(std::to_string(block.size()) + " bytes");
}

std::size_t nghttp2_inflate(nghttp2_hd_inflater* inflater, const Bytes& block) {
  std::size_t sum = 0;
  const std::uint8_t* in = block.data();
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv out;
    int flags = 0;
    const auto n = nghttp2_hd_inflate_hd2(inflater, &out, &flags, in, left, 1);
    if (n < 0) std::abort();
    in += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) sum += out.valuelen;
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
  }
  nghttp2_hd_inflate_end_headers(inflater);
  return sum;
}

void nghttp2_decode(benchmark::State& state, const Bytes& block, bool prime) {
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) std::abort();
  if (prime) nghttp2_inflate(inflater, blocks().first);
  for (auto _ : state) benchmark::DoNotOptimize(nghttp2_inflate(inflater, block));
  nghttp2_hd_inflate_del(inflater);
}

// The first block decoded again and again adds its entries again each time, as a new
// connection's first request does.
void BM_DecodeFirstRequest_Ours(benchmark::State& s) { ours_decode(s, blocks().first, false); }
void BM_DecodeFirstRequest_Nghttp2(benchmark::State& s) {
  nghttp2_decode(s, blocks().first, false);
}
void BM_DecodeNextRequest_Ours(benchmark::State& s) { ours_decode(s, blocks().second, true); }
void BM_DecodeNextRequest_Nghttp2(benchmark::State& s) { nghttp2_decode(s, blocks().second, true); }

constexpr std::string_view DATE = "Mon, 14 Dec 2026 03:00:00 GMT";

// The per-file values of the responses: a connection fetches several files of a page.
struct File {
  std::string_view content_type, length, last_modified, etag;
};
constexpr File FILES[] = {
    {"text/html; charset=utf-8", "18344", "Sun, 13 Dec 2026 10:00:00 GMT", "\"6575f1a2-47a8\""},
    {"text/css", "9120", "Sun, 13 Dec 2026 10:00:02 GMT", "\"6575f1a4-23a0\""},
    {"application/javascript", "48213", "Sun, 13 Dec 2026 10:00:03 GMT", "\"6575f1a5-bc55\""},
    {"image/webp", "120833", "Sat, 12 Dec 2026 22:41:17 GMT", "\"65749a2d-1d801\""},
    {"image/svg+xml", "2210", "Fri, 11 Dec 2026 08:13:55 GMT", "\"6572c5a3-8a2\""},
    {"font/woff2", "31744", "Thu, 10 Dec 2026 16:05:40 GMT", "\"6571e2b4-7c00\""},
    {"application/javascript", "7342", "Sun, 13 Dec 2026 10:00:03 GMT", "\"6575f1a5-1cae\""},
    {"image/png", "6533", "Wed, 09 Dec 2026 12:00:00 GMT", "\"65705700-1985\""},
};
constexpr std::size_t FILE_COUNT = std::size(FILES);

// One response per iteration, the files in turn: the repeating values (status, server,
// content-type, accept-ranges) come from the dynamic table, the per-file ones are literals.
void BM_EncodeResponse_Ours(benchmark::State& state) {
  HpackEncoder e;
  Bytes out;
  out.reserve(512);
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const File& f = FILES[i++ % FILE_COUNT];
    out.clear();
    e.begin_block(out);
    e.status(out, 200);
    e.field(out, FieldToken::Server, "kivd");
    e.field(out, FieldToken::Date, DATE);
    e.field(out, FieldToken::ContentType, f.content_type);
    e.field(out, FieldToken::ContentLength, f.length);
    e.field(out, FieldToken::LastModified, f.last_modified);
    e.field(out, FieldToken::ETag, f.etag);
    e.field(out, FieldToken::AcceptRanges, "bytes");
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_block"] = static_cast<double>(bytes) / static_cast<double>(i);
}

// nghttp2's deflater chooses for itself what to index.
void BM_EncodeResponse_Nghttp2(benchmark::State& state) {
  nghttp2_hd_deflater* deflater = nullptr;
  if (nghttp2_hd_deflate_new(&deflater, 4096) != 0) std::abort();
  Bytes out(512);
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const File& f = FILES[i++ % FILE_COUNT];
    const nghttp2_nv fields[] = {
        nv(":status", "200"),
        nv("server", "kivd"),
        nv("date", DATE),
        nv("content-type", f.content_type),
        nv("content-length", f.length),
        nv("last-modified", f.last_modified),
        nv("etag", f.etag),
        nv("accept-ranges", "bytes"),
    };
    const auto n =
        nghttp2_hd_deflate_hd(deflater, out.data(), out.size(), fields, std::size(fields));
    if (n < 0) std::abort();
    bytes += static_cast<std::size_t>(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_block"] = static_cast<double>(bytes) / static_cast<double>(i);
  nghttp2_hd_deflate_del(deflater);
}

}  // namespace

// BENCH_ITERATIONS=N runs each benchmark exactly N times, for counting instructions under
// callgrind (two counts apart give the instructions per block).
int main(int argc, char** argv) {
  const char* fixed = std::getenv("BENCH_ITERATIONS");
  const std::pair<const char*, void (*)(benchmark::State&)> all[] = {
      {"BM_DecodeFirstRequest_Ours", BM_DecodeFirstRequest_Ours},
      {"BM_DecodeFirstRequest_Nghttp2", BM_DecodeFirstRequest_Nghttp2},
      {"BM_DecodeNextRequest_Ours", BM_DecodeNextRequest_Ours},
      {"BM_DecodeNextRequest_Nghttp2", BM_DecodeNextRequest_Nghttp2},
      {"BM_EncodeResponse_Ours", BM_EncodeResponse_Ours},
      {"BM_EncodeResponse_Nghttp2", BM_EncodeResponse_Nghttp2},
  };
  for (const auto& [name, fn] : all) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    if (fixed != nullptr) b->Iterations(std::atoll(fixed));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
