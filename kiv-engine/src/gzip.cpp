/*
 * Decides whether a response is to be gzipped and produces the gzip data with zlib.
 * should_compress first asks is_eligible about the response itself, then weighs what the request
 * says: accepted encodings, HTTP version, user agent and proxy. A Compressor comes from create,
 * takes input through push and is closed by one finish, all output being appended to the caller's
 * string. Its Stream gathers the CRC and length of the input along the way, because finish writes
 * them after the compressed data. compress runs that whole sequence over a single buffer.
 */
#include "kiv/engine/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

#include "kiv/common/text.hpp"

namespace kiv::engine::gzip {

namespace {

using common::iequals;
using common::trim_ascii_space;

// The stream is raw deflate, so zlib's own bound leaves out these bytes and max_output_bytes adds
// them.
constexpr std::size_t HEADER_BYTES = 10;
constexpr std::size_t TRAILER_BYTES = 8;
// Output room asked for when the caller's buffer has less spare capacity than this.
constexpr std::size_t MIN_OUTPUT_ROOM = 16 * 1024;
// zlib counts input in 32-bit units; larger pieces are fed in slices.
constexpr std::size_t MAX_SLICE = std::size_t{1} << 30;

// Level 0 becomes 1 and 12 becomes 9, so zlib is not asked for mere storing or for a level it
// rejects.
std::uint32_t clamp_level(std::uint32_t level) noexcept {
  return std::clamp<std::uint32_t>(level, 1, 9);
}

// The media type of a content type: the part before the first ";", trimmed.
std::string_view media_type(std::string_view content_type) noexcept {
  // Without a ";" find gives npos and substr keeps the whole text. "text/html; charset=utf-8"
  // gives "text/html".
  return trim_ascii_space(content_type.substr(0, content_type.find(';')));
}

// Whether a comma-separated list holds an element equal to `word` (ASCII case-insensitive,
// each element trimmed).
bool has_list_element(std::string_view list, std::string_view word) noexcept {
  while (true) {
    const std::size_t comma = list.find(',');
    // The whole element has to match: "no-cache, private" holds "private", but an element with an
    // argument after the word does not count.
    if (iequals(trim_ascii_space(list.substr(0, comma)), word)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Lowest byte first, as the gzip trailer requires: 0x01020304 is written as 04 03 02 01.
void put_le32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 24) & 0xFF);
}

}  // namespace

GzipConfig config_of(const ir::phase::body_filter::Gzip& filter) noexcept {
  GzipConfig c;
  c.enabled = true;
  c.types = filter.types;
  c.disable = filter.disable;
  c.proxied = filter.proxied;
  c.min_length = filter.min_length;
  c.vary = filter.vary;
  c.http11_only = filter.http11_only;
  c.disable_msie6 = filter.disable_msie6;
  c.comp_level = filter.comp_level;
  return c;
}

bool is_eligible(const GzipConfig& config, const GzipFacts& facts) noexcept {
  if (!config.enabled) return false;
  // A response of unknown length passes whatever the minimum is, and one of exactly min_length
  // passes too.
  if (!facts.length_unknown && facts.length < config.min_length) return false;
  if (!facts.content_type) return false;
  const std::string_view media = media_type(*facts.content_type);
  // text/html qualifies even when the configured types do not name it.
  if (!iequals(media, "text/html") &&
      std::ranges::none_of(config.types, [&](const std::string& t) { return iequals(media, t); })) {
    return false;
  }
  if (facts.encoded) return false;
  return facts.status == 200 || facts.status == 403 || facts.status == 404;
}

bool should_compress(const GzipConfig& config, const GzipFacts& facts) noexcept {
  if (!is_eligible(config, facts)) return false;
  if (!facts.accept_encoding || !accepts_gzip(*facts.accept_encoding)) return false;
  if (config.http11_only && !facts.http11) return false;
  if (facts.user_agent) {
    const std::string_view ua = *facts.user_agent;
    if (config.disable_msie6 && ua.size() > 4 && msie6_disabled(ua)) return false;
    for (const auto& pattern : config.disable) {
      if (pattern.is_match(ua)) return false;
    }
  }
  // The proxied rules matter only for a request with a Via fact; any other is settled by the
  // checks above.
  if (!facts.via) return true;
  if (config.proxied.any) return true;
  return proxied_allows(config.proxied, facts);
}

bool accepts_gzip(std::string_view accept_encoding) noexcept {
  std::string_view rest = accept_encoding;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view element = rest.substr(0, comma);
    const std::size_t semi = element.find(';');
    // Only an element spelled "gzip" counts, in either case. For "gzip;q=0, gzip" the answer is
    // false, as the second element is not reached.
    if (iequals(trim_ascii_space(element.substr(0, semi)), "gzip")) {
      // The first element naming gzip decides.
      std::string_view params =
          semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
      while (!params.empty()) {
        const std::size_t next = params.find(';');
        const std::string_view param = trim_ascii_space(params.substr(0, next));
        // Only a zero weight refuses. "gzip;q=0.5" is accepted, and so is a weight that is not a
        // number, since is_zero_q returns false for it.
        if ((param.starts_with("q=") || param.starts_with("Q=")) && is_zero_q(param.substr(2))) {
          return false;
        }
        if (next == std::string_view::npos) break;
        params.remove_prefix(next + 1);
      }
      return true;
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool is_zero_q(std::string_view value) noexcept {
  value = trim_ascii_space(value);
  if (value.empty()) return false;
  // At least one "0" is needed besides the dots: "0" and "0.000" are zero, "." is not, and "0.001"
  // fails at the "1".
  bool zero = false;
  for (const char c : value) {
    if (c == '0') {
      zero = true;
    } else if (c != '.') {
      return false;
    }
  }
  return zero;
}

bool msie6_disabled(std::string_view ua) noexcept {
  const auto p = find_bytes(ua, "MSIE ");
  if (!p) return false;
  const std::size_t at = *p;
  // Counted from the "M", the major digit is at 5, the dot at 6 and a minor digit has to exist at
  // 7. "MSIE 10.0" has "0" at 6 and is not matched. The size check also keeps the substr from at +
  // 8 within the text.
  if (ua.size() <= at + 7 || ua[at + 6] != '.') return false;
  switch (ua[at + 5]) {
    case '4':
    case '5':
      return true;
    case '6':
      // Version 6 is spared when "SV1" appears anywhere after the version number.
      return !find_bytes(ua.substr(at + 8), "SV1");
    default:
      return false;
  }
}

std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view needle) noexcept {
  const std::size_t at = haystack.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

bool proxied_allows(const ir::phase::GzipProxied& proxied, const GzipFacts& facts) noexcept {
  // A missing Cache-Control is read as an empty list, which matches none of the three words. The
  // conditions are alternatives, so one configured condition that holds is enough.
  const std::string_view cache_control = facts.cache_control.value_or(std::string_view());
  if (proxied.expired && facts.expired) return true;
  if (proxied.no_cache && has_list_element(cache_control, "no-cache")) return true;
  if (proxied.no_store && has_list_element(cache_control, "no-store")) return true;
  if (proxied.private_ && has_list_element(cache_control, "private")) return true;
  if (proxied.no_last_modified && !facts.has_last_modified) return true;
  if (proxied.no_etag && !facts.has_etag) return true;
  return proxied.auth && facts.authorization;
}

std::string GzipError::message() const { return "gzip compression failed: " + detail; }

// The zlib stream, kept at a fixed address: zlib's state points back to it.
struct Compressor::Stream {
  z_stream z{};
  // Both totals cover the input before compression, not the output.
  std::uint32_t crc = 0;
  std::uint64_t total_in = 0;
  std::size_t state_bytes = 0;  // what zlib allocated for it
};

namespace {

// zlib's allocation, counted in the stream it is made for (`opaque` is its count): the library
// allocates its whole state when the stream is made and frees it when it ends, so the sum is
// what the stream holds.
voidpf counted_alloc(voidpf opaque, uInt items, uInt size) {
  // Widened before the multiplication, so the product is not computed in zlib's narrower uInt.
  const std::size_t bytes = std::size_t{items} * size;
  void* p = std::malloc(bytes);
  if (p != nullptr) *static_cast<std::size_t*>(opaque) += bytes;
  return p;
}

void counted_free(voidpf, voidpf address) { std::free(address); }

}  // namespace

void Compressor::StreamEnd::operator()(Stream* stream) const noexcept {
  // deflateEnd has to come first: it frees zlib's state through pointers kept inside the Stream.
  // This deleter is only for streams that deflateInit2 accepted.
  deflateEnd(&stream->z);
  delete stream;
}

Compressor::Compressor(std::unique_ptr<Stream, StreamEnd> stream, std::uint32_t level) noexcept
    : stream_(std::move(stream)), level_(level) {}
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;
Compressor::~Compressor() = default;

Expected<Compressor, GzipError> Compressor::create(std::uint32_t level) {
  level = clamp_level(level);
  auto* raw = new (std::nothrow) Stream;
  if (raw == nullptr) return std::unexpected(GzipError{"out of memory"});
  // Set before deflateInit2, which already allocates through them. The count's address stays good
  // when the Compressor is moved, since only the pointer to the heap-held Stream changes hands.
  raw->z.zalloc = counted_alloc;
  raw->z.zfree = counted_free;
  raw->z.opaque = &raw->state_bytes;
  // Negative window bits: a raw deflate stream, framed here with the fixed header.
  const int rc =
      deflateInit2(&raw->z, static_cast<int>(level), Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    // The message is taken before the delete, as the z_stream it is read from is part of raw.
    // Plain delete is used because no deflate state exists to be ended.
    GzipError error{raw->z.msg != nullptr ? raw->z.msg : zError(rc)};
    delete raw;
    return std::unexpected(std::move(error));
  }
  raw->crc = static_cast<std::uint32_t>(crc32_z(0, Z_NULL, 0));
  return Compressor(std::unique_ptr<Stream, StreamEnd>(raw), level);
}

void Compressor::write_header(std::string& out) const {
  // Extra flags: 2 for the slowest level, 4 for the fastest, 0 between.
  const char xfl = level_ == 9 ? 2 : level_ == 1 ? 4 : 0;
  // No optional fields follow and the time is left at zero, so the header has a fixed size and
  // depends on the level alone.
  const char header[HEADER_BYTES] = {'\x1F', '\x8B', 8, 0, 0, 0, 0, 0, xfl, '\xFF'};
  out.append(header, HEADER_BYTES);
}

Expected<void, GzipError> Compressor::run(std::string& out, bool finishing) {
  z_stream& z = stream_->z;
  const int flush = finishing ? Z_FINISH : Z_NO_FLUSH;
  int rc = Z_OK;
  do {
    const std::size_t old = out.size();
    const std::size_t spare = out.capacity() - old;
    // Spare capacity is used up first when it is large enough; with 10 bytes spare the string
    // grows to offer 16 KiB instead. The cap is there because avail_out is an unsigned int.
    const std::size_t room = std::min<std::size_t>(std::max(spare, MIN_OUTPUT_ROOM), UINT_MAX);
    // The new room is not filled with zeros first. The returned size keeps the old text plus what
    // deflate wrote and cuts off the unused rest.
    out.resize_and_overwrite(old + room, [&](char* data, std::size_t) noexcept {
      z.next_out = reinterpret_cast<Bytef*>(data + old);
      z.avail_out = static_cast<uInt>(room);
      rc = deflate(&z, flush);
      return old + (room - z.avail_out);
    });
    // Z_BUF_ERROR only says that no progress was possible, as when the previous round filled the
    // buffer exactly and nothing was left to write.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return std::unexpected(GzipError{z.msg != nullptr ? z.msg : zError(rc)});
    }
    if (finishing && rc != Z_STREAM_END && z.avail_out != 0) {
      // Room was left and still the stream did not end: it never will.
      return std::unexpected(GzipError{"the stream did not end"});
    }
    // A full output buffer may hold back more; a finishing stream runs to its end.
  } while (z.avail_out == 0 || (finishing && rc != Z_STREAM_END));
  return {};
}

// Zero after the compressor was moved from, as its stream is gone. Other methods that use the
// stream need it to be present.
std::size_t Compressor::state_bytes() const noexcept { return stream_ ? stream_->state_bytes : 0; }

std::size_t Compressor::max_output_bytes(std::size_t input_bytes) const noexcept {
  return HEADER_BYTES + deflateBound(&stream_->z, input_bytes) + TRAILER_BYTES;
}

Expected<void, GzipError> Compressor::push(std::string_view bytes, std::string& out) {
  if (finished_) return std::unexpected(GzipError{"the stream is already finished"});
  // Done before the loop, so even an empty push writes the header.
  if (!header_written_) {
    write_header(out);
    header_written_ = true;
  }
  while (!bytes.empty()) {
    const std::string_view slice = bytes.substr(0, MAX_SLICE);
    const auto* in = reinterpret_cast<const Bytef*>(slice.data());
    stream_->crc = static_cast<std::uint32_t>(crc32_z(stream_->crc, in, slice.size()));
    stream_->total_in += slice.size();
    // The cast only satisfies the field's type: deflate reads the input and does not write to it.
    stream_->z.next_in = const_cast<Bytef*>(in);
    stream_->z.avail_in = static_cast<uInt>(slice.size());
    // run returns success only once the slice is consumed, so the caller's bytes need not outlive
    // the call.
    KIV_TRY(run(out, false));
    bytes.remove_prefix(slice.size());
  }
  return {};
}

Expected<void, GzipError> Compressor::finish(std::string& out) {
  if (finished_) return std::unexpected(GzipError{"the stream is already finished"});
  // Without an earlier push the header is written here, so empty input still gives a complete gzip
  // stream.
  if (!header_written_) {
    write_header(out);
    header_written_ = true;
  }
  stream_->z.next_in = Z_NULL;
  stream_->z.avail_in = 0;
  // zlib may still hold input from earlier pushes; this writes it out and ends the deflate data,
  // which has to precede the trailer.
  KIV_TRY(run(out, true));
  finished_ = true;
  // The CRC comes first, then the length. An input of 4 GiB plus 5 bytes records a length of 5.
  put_le32(out, stream_->crc);
  // The length modulo 2^32, as the format defines it.
  put_le32(out, static_cast<std::uint32_t>(stream_->total_in));
  return {};
}

Expected<std::string, GzipError> compress(std::string_view bytes, std::uint32_t level) {
  auto compressor = KIV_TRY(Compressor::create(level));
  std::string out;
  // Reserves the upper bound for the whole result, which needs the stream made above. run may
  // still enlarge the string, since it asks for at least 16 KiB of room each time.
  out.reserve(compressor.max_output_bytes(bytes.size()));
  KIV_TRY(compressor.push(bytes, out));
  KIV_TRY(compressor.finish(out));
  return out;
}

}  // namespace kiv::engine::gzip
