// Cost of the body filters over an HTML page of 64 KiB: gzip at the default level
// (`gzip_comp_level 1`) and sub_filter with a pattern that occurs on every line, each applied
// to the whole body at once and streamed in pieces as request handling feeds a file.
//
// The streamed cases send and clear their output after every piece, as a response does, and
// report the largest output of one piece (`out_max`) and, for sub_filter, the most bytes kept
// back between pieces (`kept_max`). For a body 256 times larger (16 MiB, body:16777216) both
// stay within the same bounds: the piece size, the pattern's length and the compressor's
// block size, never the body size.
//
//   build/release/bench/body-filters/bench_body_filters

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <kiv/engine/gzip.hpp>
#include <kiv/engine/subfilter.hpp>
#include <string>
#include <string_view>

namespace {

using kiv::engine::gzip::Compressor;
using kiv::engine::subfilter::SubFilter;

constexpr std::uint32_t DEFAULT_LEVEL = 1;
constexpr std::size_t PAGE_BYTES = 64 * 1024;
constexpr std::string_view PATTERN = "href=\"/";
constexpr std::string_view REPLACEMENT = "href=\"https://static.example.test/";

// A page with the mix of markup, links and varying text of a generated listing or article.
std::string html_page(std::size_t bytes) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">"
      "<title>Catalogue</title><link rel=\"stylesheet\" href=\"/css/site.css\"></head>\n"
      "<body>\n<main class=\"content\">\n<table>\n";
  std::uint64_t seed = 0x9E3779B97F4A7C15u;
  for (std::uint32_t row = 0; page.size() < bytes; ++row) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    page += "<tr><td><a href=\"/items/" + std::to_string(seed % 100000) + "\">Item " +
            std::to_string(row) + "</a></td><td class=\"price\">" + std::to_string(seed % 9973) +
            ".99</td><td>In stock: " + std::to_string(seed % 41) + "</td></tr>\n";
  }
  page.resize(bytes - 24);
  page += "\n</table></main></body>\n";
  return page;
}

const std::string& page_of(std::size_t bytes) {
  static const std::string small = html_page(PAGE_BYTES);
  static const std::string large = html_page(256 * PAGE_BYTES);
  return bytes == PAGE_BYTES ? small : large;
}

void BM_GzipWhole(benchmark::State& state) {
  const std::string& page = page_of(PAGE_BYTES);
  std::size_t compressed = 0;
  for (auto _ : state) {
    auto out = kiv::engine::gzip::compress(page, DEFAULT_LEVEL);
    if (!out) std::abort();
    compressed = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["ratio"] = static_cast<double>(page.size()) / static_cast<double>(compressed);
}
BENCHMARK(BM_GzipWhole);

// Args: body bytes, piece bytes.
void BM_GzipStream(benchmark::State& state) {
  const std::string& page = page_of(static_cast<std::size_t>(state.range(0)));
  const auto piece = static_cast<std::size_t>(state.range(1));
  std::string out;
  std::size_t out_max = 0;
  for (auto _ : state) {
    auto compressor = Compressor::create(DEFAULT_LEVEL);
    if (!compressor) std::abort();
    for (std::size_t at = 0; at < page.size(); at += piece) {
      out.clear();
      if (!compressor->push(std::string_view(page).substr(at, piece), out)) std::abort();
      out_max = std::max(out_max, out.size());
      benchmark::DoNotOptimize(out.data());
    }
    out.clear();
    if (!compressor->finish(out)) std::abort();
    out_max = std::max(out_max, out.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["out_max"] = static_cast<double>(out_max);
}
BENCHMARK(BM_GzipStream)
    ->ArgNames({"body", "piece"})
    ->Args({PAGE_BYTES, 16 * 1024})
    ->Args({256 * PAGE_BYTES, 16 * 1024});

void BM_SubFilterWhole(benchmark::State& state) {
  const std::string& page = page_of(PAGE_BYTES);
  for (auto _ : state) {
    std::string out = SubFilter::apply(page, PATTERN, REPLACEMENT, false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_SubFilterWhole);

// Args: body bytes, piece bytes.
void BM_SubFilterStream(benchmark::State& state) {
  const std::string& page = page_of(static_cast<std::size_t>(state.range(0)));
  const auto piece = static_cast<std::size_t>(state.range(1));
  std::string out;
  std::size_t out_max = 0;
  std::size_t kept_max = 0;
  for (auto _ : state) {
    SubFilter filter(PATTERN, REPLACEMENT, false);
    for (std::size_t at = 0; at < page.size(); at += piece) {
      out.clear();
      filter.push(std::string_view(page).substr(at, piece), out);
      out_max = std::max(out_max, out.size());
      kept_max = std::max(kept_max, filter.pending().size());
      benchmark::DoNotOptimize(out.data());
    }
    out.clear();
    filter.finish(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["out_max"] = static_cast<double>(out_max);
  state.counters["kept_max"] = static_cast<double>(kept_max);
}
BENCHMARK(BM_SubFilterStream)
    ->ArgNames({"body", "piece"})
    ->Args({PAGE_BYTES, 16 * 1024})
    ->Args({256 * PAGE_BYTES, 16 * 1024});

// sub_filter then gzip, as a filtered and compressed file goes out.
void BM_SubThenGzipStream(benchmark::State& state) {
  const std::string& page = page_of(PAGE_BYTES);
  constexpr std::size_t PIECE = 16 * 1024;
  std::string filtered;
  std::string out;
  for (auto _ : state) {
    SubFilter filter(PATTERN, REPLACEMENT, false);
    auto compressor = Compressor::create(DEFAULT_LEVEL);
    if (!compressor) std::abort();
    for (std::size_t at = 0; at < page.size(); at += PIECE) {
      filtered.clear();
      out.clear();
      filter.push(std::string_view(page).substr(at, PIECE), filtered);
      if (!compressor->push(filtered, out)) std::abort();
      benchmark::DoNotOptimize(out.data());
    }
    filtered.clear();
    out.clear();
    filter.finish(filtered);
    if (!compressor->push(filtered, out) || !compressor->finish(out)) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_SubThenGzipStream);

}  // namespace

BENCHMARK_MAIN();
