#pragma once

// The CGI response head that a FastCGI application writes at the start of its output: where it
// ends in the bytes received so far, and its lines read into a status and an ordered header
// list. Pure functions over bytes; no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/expected.hpp"

namespace kiv::proxy::fastcgi::cgi_headers {

// Longest head accepted, its terminating blank line included.
inline constexpr std::size_t MAX_HEAD_BYTES = 65536;

class HeadError {
 public:
  enum class Kind : std::uint8_t {
    InvalidStatus,                     // "upstream sent invalid status \"{}\""
    ContentLengthAndTransferEncoding,  // both framing headers at once
    TooBig,                            // "upstream sent too big header"
    NoValidHeader,                     // the output ended before the head did
  };
  static HeadError invalid_status(std::string_view value);
  static HeadError content_length_and_transfer_encoding();
  static HeadError too_big();
  static HeadError no_valid_header();

  Kind kind() const noexcept { return kind_; }
  // The system's text, for the error log.
  std::string_view message() const noexcept { return text_; }

 private:
  HeadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// A parsed head. Names and values are views into the head's bytes, which the caller keeps
// until the head has been used.
struct Head {
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // in order, Status left out
  std::vector<std::string> warnings;  // one per ignored duplicate Status line
  std::uint16_t status = 200;
};

// The length of the head at the start of `bytes`, its blank line included; nothing while the
// head is not complete.
std::optional<std::size_t> find_end(std::string_view bytes) noexcept;

// The head: exactly the first find_end() bytes of the output.
kiv::Expected<Head, HeadError> parse(std::string_view head);
// The same into `out`, whose storage is reused; after a failure what `out` holds is not a head.
kiv::Expected<void, HeadError> parse(std::string_view head, Head& out);

// The head at the start of `output` read in the same pass as the search for its end, for an
// output that most often holds a whole, valid head: its length (what find_end() gives), with
// `out` holding what parse() gives for it. Nothing when the head is not complete, ends only with
// the blank line that starts the output, or is one that parse() refuses: find_end() and parse()
// then decide, and `out` holds nothing to use.
std::optional<std::size_t> parse_whole(std::string_view output, Head& out);

// The status code of a Status line's (trimmed) value.
kiv::Expected<std::uint16_t, HeadError> parse_status(std::string_view value);

}  // namespace kiv::proxy::fastcgi::cgi_headers
