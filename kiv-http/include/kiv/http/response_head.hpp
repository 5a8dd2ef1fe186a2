#pragma once

// The upstream side of HTTP/1.x: a strict, incremental, zero-copy parser of response heads,
// the framing of the response body that follows, and a decoder of that body.
//
// Lifecycle: one parser and one body decoder per upstream exchange, fed by the exchange as
// bytes arrive. The parser works like the request-head parser: the caller passes all bytes
// since the start of the head on each call and calls relocate() after moving them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/http/chunked.hpp"
#include "kiv/http/limits.hpp"
#include "kiv/http/request_head.hpp"

namespace kiv::http {

struct ResponseHead {
  std::uint8_t version_minor = 1;  // HTTP/1.0 or HTTP/1.1
  std::uint16_t status = 0;        // three digits as sent (000-999); the caller checks range
  std::string_view reason;
  std::span<const HeaderField> fields;
  std::size_t length = 0;  // bytes of the head including its empty line

  std::string_view find(std::string_view name) const noexcept;
};

class ResponseHeadError {
 public:
  enum class Kind : std::uint8_t {
    Malformed,      // the head does not parse
    TooManyFields,  // more than MAX_UPSTREAM_FIELDS header lines
    TooLarge,       // no complete head within MAX_UPSTREAM_HEAD_BYTES
  };
  ResponseHeadError() = default;
  ResponseHeadError(Kind kind, const char* detail) : kind_(kind), detail_(detail) {}
  Kind kind() const noexcept { return kind_; }
  std::string_view message() const noexcept { return detail_; }

 private:
  Kind kind_ = Kind::Malformed;
  const char* detail_ = "";
};

class ResponseHeadParser {
 public:
  enum class Status : std::uint8_t { Incomplete, Complete, Error };

  void reset() noexcept;
  Status parse(std::string_view data) noexcept;
  const ResponseHead& head() const noexcept { return head_; }
  const ResponseHeadError& error() const noexcept { return error_; }
  void relocate(const char* old_base, const char* new_base) noexcept;

 private:
  Status fail(ResponseHeadError::Kind kind, const char* detail) noexcept;
  Status parse_status_line(std::string_view line) noexcept;
  Status parse_field_line(std::string_view line) noexcept;
  Status add_field(const HeaderField& field) noexcept;

  std::size_t pos_ = 0;
  std::size_t field_count_ = 0;
  bool have_status_line_ = false;
  Status status_ = Status::Incomplete;
  ResponseHead head_;
  ResponseHeadError error_;
  std::array<HeaderField, MAX_UPSTREAM_FIELDS> fields_;
};

// How an upstream response body is delimited.
enum class ResponseFraming : std::uint8_t { None, Length, Chunked, UntilClose };

struct UpstreamFraming {
  ResponseFraming framing = ResponseFraming::UntilClose;
  std::uint64_t length = 0;                      // for Length
  std::optional<std::uint64_t> declared_length;  // the Content-Length, when one was sent
  bool chunked = false;                          // chunked is the final transfer coding
  bool close = false;                            // a Connection field lists "close"
  // The connection may carry another exchange after this body: the body is delimited, both
  // sides keep the connection (an HTTP/1.0 response only with keep-alive), and the framing
  // cannot be read two ways (Content-Length beside Transfer-Encoding, chunked not the final
  // coding or applied twice, a coding in an HTTP/1.0 response). Reading on otherwise could
  // take the rest of one response for the start of the next client's answer.
  bool reusable = false;
  // The framing can be read two ways (the cases above): a body framed so must not be relayed,
  // since this daemon and a client downstream could disagree on where it ends.
  bool ambiguous = false;
};

// Why the framing of an upstream response cannot be trusted at all (answered with 502).
class UpstreamFramingError {
 public:
  enum class Kind : std::uint8_t {
    InvalidLength,       // a Content-Length that is not a number
    ConflictingLengths,  // Content-Length values that differ
  };
  explicit UpstreamFramingError(Kind kind) noexcept : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  std::string_view message() const noexcept;

 private:
  Kind kind_;
};

// The framing of the body of `head`, answering a request whose method was HEAD when
// `head_request` is set. HEAD answers and 1xx, 204 and 304 responses have no body.
Expected<UpstreamFraming, UpstreamFramingError> upstream_framing(const ResponseHead& head,
                                                                 bool head_request) noexcept;

class UpstreamBodyError {
 public:
  enum class Kind : std::uint8_t { Chunked, ClosedEarly };
  explicit UpstreamBodyError(ChunkedError chunked) noexcept
      : kind_(Kind::Chunked), chunked_(chunked) {}
  static UpstreamBodyError closed_early() noexcept { return UpstreamBodyError(); }
  Kind kind() const noexcept { return kind_; }
  // "upstream closed mid-response" or the chunked decoder's text.
  std::string_view message() const noexcept;

 private:
  UpstreamBodyError() noexcept
      : kind_(Kind::ClosedEarly), chunked_(ChunkedError::Kind::BadChunkSize) {}
  Kind kind_;
  ChunkedError chunked_;
};

// Decodes an upstream response body of a given framing from bytes as they arrive.
class UpstreamBodyDecoder {
 public:
  using Step = ChunkedDecoder::Step;

  explicit UpstreamBodyDecoder(const UpstreamFraming& framing) noexcept;

  // Body data found in `in` (a view into it), how much of `in` was used, and whether the
  // body is complete. Bytes past the end of a delimited body are left unconsumed.
  Expected<Step, UpstreamBodyError> decode(std::string_view in) noexcept;
  // The upstream closed its side: completes an until-close body, fails any other body that
  // is not complete.
  Expected<void, UpstreamBodyError> finish_at_eof() noexcept;
  bool done() const noexcept { return done_; }

 private:
  ResponseFraming framing_;
  std::uint64_t remaining_ = 0;
  bool done_ = false;
  ChunkedDecoder chunked_{ChunkedDecoder::Mode::Tolerant};
};

}  // namespace kiv::http
