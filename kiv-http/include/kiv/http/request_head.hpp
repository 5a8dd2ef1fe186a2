#pragma once

// Strict, incremental, zero-copy parser of HTTP/1.1 request heads. Every view it produces
// points into the caller's read buffer; the parser itself never allocates.
//
// Lifecycle: one parser per connection, reset before each head. The caller passes all bytes
// received since the start of the head on every call (the same buffer, grown at its end);
// the parser resumes after the last complete line. When the caller moves the buffer it calls
// relocate() so that the views already produced follow the bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kiv/http/fields.hpp"
#include "kiv/http/limits.hpp"

namespace kiv::http {

enum class Version : std::uint8_t { Http10, Http11, Http2 };

// How the request's body is delimited. A request has at most one framing: a head that
// declares two (Content-Length with Transfer-Encoding) is refused. On HTTP/2, Chunked stands
// for a body of unknown length (DATA frames without a content-length).
enum class BodyFraming : std::uint8_t { None, Length, Chunked };

struct RequestHead {
  std::string_view method;
  std::string_view target;
  // Any HTTP/1.x of a minor version above 0 is served as HTTP/1.1.
  Version version = Version::Http11;
  // On HTTP/2 the fields are as they arrived (names in lower case), with the cookies in one
  // field and a "host" made from :authority when the client sent none.
  std::span<const HeaderField> fields;
  // Bytes of the head, from its first byte (leading empty lines included) to its empty line;
  // on HTTP/2, the bytes of the HEADERS and CONTINUATION frames that carried it.
  std::size_t length = 0;

  BodyFraming framing = BodyFraming::None;
  std::uint64_t content_length = 0;  // the declared length when framing is Length
  bool keep_alive = true;            // the client allows another request after this one
  bool expect_continue = false;      // "Expect: 100-continue"
  // The client asks to switch protocols: an "Upgrade" field, and "upgrade" listed in
  // Connection (without it the Upgrade field is for the next hop to ignore).
  bool upgrade = false;
  bool is_head = false;  // the method is HEAD

  // The first value of the field `name` (ASCII case-insensitive), or an empty view.
  std::string_view find(std::string_view name) const noexcept;
};

// Why a head was refused, and the status the engine answers with.
class RequestHeadError {
 public:
  enum class Kind : std::uint8_t {
    BadRequest,           // 400
    TargetTooLong,        // 414
    HeadTooLarge,         // 431: the head exceeds the read buffer or has too many fields
    VersionNotSupported,  // 505: an HTTP major version other than 1
    Http2Preface,         // no answer: the connection is closed
  };

  RequestHeadError() = default;
  RequestHeadError(Kind kind, const char* detail) : kind_(kind), detail_(detail) {}

  Kind kind() const noexcept { return kind_; }
  // 400, 414, 431, 505, or 0 when the connection is closed without an answer.
  std::uint16_t status() const noexcept;
  std::string_view message() const noexcept { return detail_; }

 private:
  Kind kind_ = Kind::BadRequest;
  const char* detail_ = "";
};

class RequestHeadParser {
 public:
  enum class Status : std::uint8_t { Incomplete, Complete, Error };

  explicit RequestHeadParser(std::size_t max_head_bytes = READ_BUFFER_MAX_BYTES) noexcept
      : max_head_bytes_(max_head_bytes) {}

  // Forgets the previous head; the next parse() starts a new one.
  void reset() noexcept;

  // Parses `data`, all bytes received since the start of this head. Incomplete asks for
  // more bytes; the answer stays Complete or Error until reset().
  Status parse(std::string_view data) noexcept {
    // Nothing new to read and the head limit not reached: the usual call on a keep-alive
    // connection whose next request has not arrived yet, answered without the full parse.
    if (status_ == Status::Incomplete && pos_ == data.size() && data.size() < max_head_bytes_)
      return Status::Incomplete;
    return parse_more(data);
  }

  // Valid after Complete.
  const RequestHead& head() const noexcept { return head_; }
  // Valid after Error.
  const RequestHeadError& error() const noexcept { return error_; }
  // True once at least one byte of a request line (not a leading empty line) was seen.
  bool started() const noexcept { return started_; }

  // The caller copied the buffer from `old_base` to `new_base`; moves every view along.
  void relocate(const char* old_base, const char* new_base) noexcept;

 private:
  Status fail(RequestHeadError::Kind kind, const char* detail) noexcept;
  Status parse_more(std::string_view data) noexcept;
  Status parse_request_line(std::string_view line) noexcept;
  Status parse_field_line(std::string_view line) noexcept;
  // Records a well-formed field and what the head's framing and connection depend on.
  Status add_field(HeaderField field) noexcept;
  Status finish() noexcept;
  Status check_incomplete(std::string_view data) noexcept;

  std::size_t max_head_bytes_;
  std::size_t pos_ = 0;  // start of the next unparsed line
  std::size_t field_count_ = 0;
  bool have_request_line_ = false;
  bool started_ = false;
  bool content_length_seen_ = false;
  bool transfer_encoding_seen_ = false;
  bool chunked_ = false;
  bool conn_close_ = false;
  bool conn_keep_alive_ = false;
  bool conn_upgrade_ = false;
  bool upgrade_field_ = false;
  Status status_ = Status::Incomplete;
  RequestHead head_;
  RequestHeadError error_;
  std::array<HeaderField, MAX_REQUEST_FIELDS> fields_;
};

}  // namespace kiv::http
