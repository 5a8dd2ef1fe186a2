#pragma once

// Whether a response is compressed with gzip, and the compressor itself.
//
// The decisions read a location's gzip settings (the gzip body filter), the request's facts
// and the response's facts; they are pure and allocate nothing. The compressor turns a body
// into one gzip member. It works on pieces: request handling pushes the body as it reads it
// and sends what comes out, so a response of any size needs only the compressor's fixed
// state; `compress` is the whole-body form for bodies already in memory.
//
// The response-level steps (the vary header, the content-encoding header, which filter of a
// location applies) are in response.hpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/ir/phase.hpp"

namespace kiv::engine::gzip {

// The gzip settings of one decision. It borrows the lists from the location's filter, which
// outlives the request.
struct GzipConfig {
  bool enabled = false;                           // the location has a gzip filter
  std::span<const std::string> types;             // lower-case content types
  std::span<const ir::pattern::Pattern> disable;  // user agents refused compressed answers
  ir::phase::GzipProxied proxied;
  std::uint64_t min_length = 0;  // bytes
  bool vary = false;
  bool http11_only = false;
  bool disable_msie6 = false;
  std::uint32_t comp_level = 1;  // 1 to 9
};

// The config of a location's gzip filter (`enabled` set).
GzipConfig config_of(const ir::phase::body_filter::Gzip& filter) noexcept;

// The request's facts, built by request handling. The texts borrow from the request.
struct GzipRequest {
  std::optional<std::string_view> accept_encoding;
  std::optional<std::string_view> user_agent;
  bool http11 = false;         // HTTP/1.1 or later, HTTP/2 included
  bool via = false;            // the request has a via header
  bool authorization = false;  // the request has an authorization header
  // The current time in seconds since the Unix epoch, against which an expires header is
  // read; the engine reads no clock of its own.
  std::int64_t now_unix_secs = 0;
};

// The facts of one decision. The texts borrow from the request and the response.
struct GzipFacts {
  std::optional<std::string_view> accept_encoding;
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> cache_control;
  std::optional<std::string_view> user_agent;
  std::uint64_t length = 0;  // body bytes
  std::uint16_t status = 0;
  bool length_unknown = false;
  bool encoded = false;  // the response already has a content-encoding
  bool http11 = false;
  bool via = false;
  bool authorization = false;
  bool expired = false;
  bool has_last_modified = false;
  bool has_etag = false;
};

// Whether the response may be compressed at all, whatever the client: the filter is on, the
// body is at least `min_length` long (or of unknown length), its media type is "text/html" or
// one of `types`, it is not encoded yet, and the status is 200, 403 or 404.
bool is_eligible(const GzipConfig& config, const GzipFacts& facts) noexcept;

// Whether this response is compressed for this request: eligible, accepted by the client, an
// HTTP version and user agent the settings allow, and for a request that came through a proxy
// (a via header) the `gzip_proxied` conditions.
bool should_compress(const GzipConfig& config, const GzipFacts& facts) noexcept;

// Whether an Accept-Encoding value accepts gzip: its first element naming gzip (in any letter
// case) decides, and accepts unless it carries a q-value of zero. "*" and "x-gzip" do not
// count.
bool accepts_gzip(std::string_view accept_encoding) noexcept;
// Whether a q-value (the text after "q=") is zero: not empty after trimming, only "0" and "."
// characters, and at least one "0". "0", "0.0", "00" are zero; "0.001" and "." are not.
bool is_zero_q(std::string_view value) noexcept;
// Whether a user agent is one of the old browsers that mishandle compressed answers: "MSIE "
// with a major version 4 or 5, or 6 without "SV1" later in the text.
bool msie6_disabled(std::string_view user_agent) noexcept;
// The position of the first `needle` in `haystack`.
std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view needle) noexcept;
// Whether an enabled `gzip_proxied` condition holds for the response; never with all off.
bool proxied_allows(const ir::phase::GzipProxied& proxied, const GzipFacts& facts) noexcept;

struct GzipError {
  std::string detail;  // the compression library's description
  // "gzip compression failed: {detail}"
  std::string message() const;
  friend bool operator==(const GzipError&, const GzipError&) = default;
};

// One gzip member (RFC 1952) built piece by piece: a fixed ten-byte header (no name, time 0,
// operating system "unknown"), the deflate stream, and the CRC-32 and length of the input.
//
// Lifecycle: request handling creates one per compressed response, on the serving thread that
// sends it, pushes the body's pieces in order and calls `finish` once; only that response's
// task uses it. Its memory is the compression library's fixed state (some 256 KiB at the
// default memory level), whatever the body's size.
class Compressor {
 public:
  // A compressor at `level`, clamped to 1..9.
  static Expected<Compressor, GzipError> create(std::uint32_t level);

  Compressor(Compressor&&) noexcept;
  Compressor& operator=(Compressor&&) noexcept;
  ~Compressor();

  // Compresses `bytes` and appends whatever output is ready to `out` (the header with the
  // first output). The library keeps back up to a block of input until it has enough to
  // compress well, so some pushes append nothing.
  Expected<void, GzipError> push(std::string_view bytes, std::string& out);
  // Appends the rest of the stream and the trailer. Nothing may be pushed afterwards.
  Expected<void, GzipError> finish(std::string& out);

  std::uint32_t level() const noexcept { return level_; }
  // The memory the compression library took for this stream when it was made, and keeps
  // until the compressor is dropped (some 256 KiB at the default memory level).
  std::size_t state_bytes() const noexcept;
  // The most that a fresh stream could give for `input_bytes` of input, header and trailer
  // included: room for a whole body compressed in one buffer.
  std::size_t max_output_bytes(std::size_t input_bytes) const noexcept;

 private:
  struct Stream;
  struct StreamEnd {
    void operator()(Stream* stream) const noexcept;
  };

  Compressor(std::unique_ptr<Stream, StreamEnd> stream, std::uint32_t level) noexcept;
  Expected<void, GzipError> run(std::string& out, bool finishing);
  void write_header(std::string& out) const;

  std::unique_ptr<Stream, StreamEnd> stream_;
  std::uint32_t level_ = 1;
  bool header_written_ = false;
  bool finished_ = false;
};

// The gzip member of `bytes` at `level` (clamped to 1..9), in one buffer.
Expected<std::string, GzipError> compress(std::string_view bytes, std::uint32_t level);

}  // namespace kiv::engine::gzip
