#pragma once

// Serialization of HTTP/1.1 response heads: status line, header fields in title case, the
// Date field when the response has none, the framing field and the Connection field. The
// engine owns the framing: Content-Length and Transfer-Encoding come from the body, not
// from the handler's fields, except where no body follows (HEAD, 304), in which case a
// handler's Content-Length describes the representation and passes through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/http/fields.hpp"
#include "kiv/http/request_head.hpp"

namespace kiv::http {

struct ResponsePlan {
  enum class Framing : std::uint8_t {
    None,        // no framing field (1xx, 204; HEAD or 304 of unknown size)
    Length,      // Content-Length: length
    Chunked,     // Transfer-Encoding: chunked
    UntilClose,  // the body ends when the connection closes (HTTP/1.0 client, unknown length)
    PassThrough  // the handler's own Content-Length is written (HEAD, 304)
  };
  Framing framing = Framing::Length;
  std::uint64_t length = 0;
  bool send_body = true;  // false: the body is never read nor sent
};

// How a response of `status` with `fields` and a body of `body_size` bytes (nothing: not
// known before it is sent) is framed as the answer to a request with `version` and `is_head`.
ResponsePlan plan_response(std::uint16_t status, const Fields& fields,
                           std::optional<std::uint64_t> body_size, Version version,
                           bool is_head) noexcept;

// Appends the head to `out`; `status` lies in 100-999. `keep_alive` decides the Connection
// field: "close" when the connection ends after this response, "keep-alive" for an HTTP/1.0
// client that keeps it. A 101 keeps the handler's Connection field. A field whose name is not
// a token or whose value holds a control character other than tab (a line break above all)
// is left out.
void write_response_head(std::string& out, std::uint16_t status, const Fields& fields,
                         const ResponsePlan& plan, Version version, bool keep_alive,
                         std::string_view date);

// The reason phrase of a status code, or "" when there is no standard one.
std::string_view reason_phrase(std::uint16_t status) noexcept;

}  // namespace kiv::http
