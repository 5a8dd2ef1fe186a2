#pragma once

// The FastCGI wire format, version 1, responder role, one request per connection: the records
// this client writes (BEGIN_REQUEST, PARAMS, STDIN) and a decoder of the records an application
// writes back. No I/O here: the client reads and writes, the codec sees bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/common/expected.hpp"

namespace kiv::proxy::fastcgi::record {

inline constexpr std::uint8_t VERSION = 1;
inline constexpr std::uint16_t REQUEST_ID = 1;
inline constexpr std::size_t HEADER_BYTES = 8;
inline constexpr std::size_t MAX_CONTENT_BYTES = 65535;
// Longest record, padding included.
inline constexpr std::size_t MAX_RECORD_BYTES = HEADER_BYTES + MAX_CONTENT_BYTES + 255;

enum Type : std::uint8_t {
  BEGIN_REQUEST = 1,
  END_REQUEST = 3,
  PARAMS = 4,
  STDIN = 5,
  STDOUT = 6,
  STDERR = 7,
};

// BEGIN_REQUEST for the responder role, without keep-connection: the application closes the
// connection after its answer.
inline constexpr std::string_view BEGIN_RESPONDER{
    "\x01\x01\x00\x01\x00\x08\x00\x00"
    "\x00\x01\x00\x00\x00\x00\x00\x00",
    16};

// The empty STDIN record that ends the request body: written for nearly every request, so it
// is copied whole rather than put together.
inline constexpr std::string_view END_STDIN{"\x01\x05\x00\x01\x00\x00\x00\x00", 8};

class RecordError {
 public:
  enum class Kind : std::uint8_t {
    Closed,     // the connection ended at a record boundary
    Truncated,  // the connection ended inside a record
    Version,    // a version other than 1
    RequestId,  // a request id other than this client's
    Io,         // the connection's read failed
  };
  static RecordError closed();
  static RecordError truncated();
  static RecordError version(std::uint8_t version);
  static RecordError request_id(std::uint16_t id);
  static RecordError io(std::string text);

  Kind kind() const noexcept { return kind_; }
  std::string_view message() const noexcept { return text_; }

 private:
  RecordError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The 8-byte header of a record this client writes: version 1, request id 1, no padding.
std::array<char, HEADER_BYTES> header(std::uint8_t type, std::size_t content_len) noexcept;

// Appends one record of `content` (at most MAX_CONTENT_BYTES) to `out`.
void push(std::string& out, std::uint8_t type, std::string_view content);

// One record as decoded: its content is a view into the bytes handed to the decoder.
struct Record {
  std::uint8_t type = 0;
  std::uint16_t request_id = 0;
  std::string_view content;
};

// Cuts records out of the bytes that arrive. Holds no bytes itself. Inline: the exchange cuts
// each record once or twice, and most of the work is a few loads and compares.
class Decoder {
 public:
  // Bytes a record at the start of `bytes` needs in all, padding included, when its header is
  // there and valid; 0 while the header is incomplete.
  static kiv::Expected<std::size_t, RecordError> record_size(std::string_view bytes) {
    if (bytes.size() < HEADER_BYTES) return std::size_t{0};
    if (byte_at(bytes, 0) != VERSION || request_id(bytes) != REQUEST_ID) {
      return std::unexpected(header_error(bytes));
    }
    return HEADER_BYTES + content_len(bytes) + byte_at(bytes, 6);
  }

  // The record at the start of `bytes` and the bytes it takes, or nothing while it has not
  // arrived whole.
  static kiv::Expected<std::optional<std::pair<Record, std::size_t>>, RecordError> next(
      std::string_view bytes) {
    const std::size_t size = KIV_TRY(record_size(bytes));
    if (size == 0 || bytes.size() < size) return std::nullopt;
    const Record record{.type = byte_at(bytes, 1),
                        .request_id = REQUEST_ID,
                        .content = bytes.substr(HEADER_BYTES, content_len(bytes))};
    return std::make_pair(record, size);
  }

  // What the end of the stream means with `pending` bytes of an unfinished record.
  static RecordError at_end(std::size_t pending) noexcept {
    return pending == 0 ? RecordError::closed() : RecordError::truncated();
  }

 private:
  static std::uint8_t byte_at(std::string_view bytes, std::size_t i) noexcept {
    return static_cast<std::uint8_t>(bytes[i]);
  }
  static std::uint16_t request_id(std::string_view bytes) noexcept {
    return static_cast<std::uint16_t>(byte_at(bytes, 2) << 8 | byte_at(bytes, 3));
  }
  static std::size_t content_len(std::string_view bytes) noexcept {
    return static_cast<std::size_t>(byte_at(bytes, 4)) << 8 | byte_at(bytes, 5);
  }
  // The failure of a complete header with a version or request id other than ours.
  static RecordError header_error(std::string_view bytes);
};

// Follows the records of an output as its bytes arrive, split anywhere, without holding them:
// each step takes a record's header (kept here while it arrives in parts), or as much of its
// content as the bytes given hold (a view into them), or its padding. A body streams through it
// straight from the buffers it is read into.
class StreamDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;  // of the bytes given
    bool began = false;        // a header completed: type() and content_length() describe it
    std::string_view content;  // part of the current record's content
    bool ended = false;        // the current record is complete, padding included
  };

  // The next step in `bytes` (not empty). Failure: a header with another version or request id.
  kiv::Expected<Step, RecordError> next(std::string_view bytes);

  std::uint8_t type() const noexcept { return type_; }
  std::size_t content_length() const noexcept { return content_length_; }
  // Whether the bytes so far stop inside a record: the end of the stream there cuts it.
  bool inside() const noexcept { return header_have_ != 0 || in_record_; }
  // What the end of the stream means here.
  RecordError at_end() const noexcept {
    return inside() ? RecordError::truncated() : RecordError::closed();
  }

 private:
  std::array<char, HEADER_BYTES> header_{};
  std::size_t header_have_ = 0;
  bool in_record_ = false;
  std::uint8_t type_ = 0;
  std::size_t content_length_ = 0;
  std::size_t content_left_ = 0;
  std::size_t padding_left_ = 0;
};

}  // namespace kiv::proxy::fastcgi::record
