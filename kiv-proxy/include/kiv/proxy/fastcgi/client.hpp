#pragma once

// One FastCGI exchange: connect to an application (TCP or a Unix-domain socket), write the
// request, read records until the CGI response head is complete, and hand the rest of the
// output to the client as the response body.
//
// Lifecycle: the exchange runs in the request's task on its serving thread. A connection is
// never reused: it closes when the exchange fails, or when the body ends. An output that has
// arrived whole with its head becomes a complete body; otherwise a body task, started detached
// on the same thread and bound to the cancellation of the response body's channel, reads the
// remaining records and feeds them to the client in record-sized pieces. It owns the
// connection until it ends and is never awaited.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/engine/headers.hpp"
#include "kiv/engine/response.hpp"
#include "kiv/http/message.hpp"
#include "kiv/ir/location.hpp"
#include "kiv/proxy/fastcgi/cgi_headers.hpp"
#include "kiv/proxy/fastcgi/params.hpp"
#include "kiv/proxy/fastcgi/record.hpp"
#include "kiv/proxy/upstream/connection.hpp"
#include "kiv/proxy/upstream/request_body.hpp"

namespace kiv::proxy::fastcgi::client {

using upstream::UpstreamTimeout;

// One endpoint: a TCP address or the path of a Unix-domain socket.
struct Target {
  std::variant<common::SocketAddr, std::string_view> where;
  // "fastcgi://127.0.0.1:9000", "fastcgi://[::1]:9000", "fastcgi://unix:/run/php.sock".
  std::string display() const;
};

struct Timeouts {
  UpstreamTimeout connect{60};
  UpstreamTimeout send{60};
  UpstreamTimeout read{60};
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    Connect,            // "connect() to upstream failed ({})": the next endpoint is tried
    Timeout,            // "upstream timed out while {}": the next endpoint is tried
    Record,             // a record error
    Head,               // a head error
    InvalidRecordType,  // "upstream sent invalid FastCGI record type: {}"
    NoResponse,         // "upstream sent no FastCGI response"
    // The client's body failed on its way (413, 408 or 502), or could not be read back from
    // its temporary file (500, 503); not logged here.
    ClientBody,
    Cancelled,  // the request was given up; not logged
  };
  static Error connect(std::string_view text);
  static Error timeout(std::string_view phase);
  static Error record(const record::RecordError& error);
  static Error head(const cgi_headers::HeadError& error);
  static Error invalid_record_type(std::uint8_t type);
  static Error no_response();
  static Error client_body(std::uint16_t status);
  static Error cancelled();

  Kind kind() const noexcept { return kind_; }
  std::string_view message() const noexcept { return text_; }
  // The answer when no endpoint does better: 504 after a time-out, else 502 (the client body's
  // own status for its failures).
  std::uint16_t status() const noexcept;
  // The record error behind a Record failure.
  std::optional<record::RecordError::Kind> record_kind() const noexcept { return record_kind_; }
  // Whether the next endpoint may be tried.
  bool next_endpoint() const noexcept { return kind_ == Kind::Connect || kind_ == Kind::Timeout; }

 private:
  Error(Kind kind, std::string text, std::uint16_t status = 502)
      : kind_(kind), text_(std::move(text)), status_(status) {}
  Kind kind_;
  std::string text_;
  std::uint16_t status_;
  std::optional<record::RecordError::Kind> record_kind_;
};

// A request body that goes to the application after the request's buffer, in STDIN records,
// rather than complete in that buffer: the client's body as it arrives (`reader`), or a body
// gathered into a file, too long to hold in memory (`spooled`).
struct BodyStream {
  http::BodyReader* reader = nullptr;
  std::uint64_t limit = 0;  // bytes the client may send; 0: no limit
  std::uint64_t read = 0;   // bytes taken from the client so far
  // A body kept in a file; read from its start at every try.
  const upstream::OutgoingBody* spooled = nullptr;
  // Once any of the client's body has been taken it cannot go to another endpoint.
  bool touched() const noexcept { return read > 0; }
};

// What the location does to the application's response head.
struct ResponseEdits {
  ResponseEdits(const ir::HeaderNames& hidden, const engine::HeaderList& added,
                bool head_only = false) noexcept
      : hidden(hidden), added(added), head_only(head_only) {}
  const ir::HeaderNames& hidden;
  const engine::HeaderList& added;
  // The request is a HEAD: the client gets no body, and the application sends none whatever
  // length it announces.
  bool head_only;
};

// BEGIN_REQUEST, the PARAMS records and the STDIN records of `body`, with the empty ones that
// end both streams: a whole request in one buffer. Fails only when a parameter is too long
// for the record format.
// The failure names the parameter.
kiv::Expected<std::string, std::string> encode_request(const engine::phases::FastCgiParams& params,
                                                       std::string_view body);
// BEGIN_REQUEST and the PARAMS records alone, into `out`, for a body sent as a stream.
kiv::Expected<void, std::string> encode_head(const engine::phases::FastCgiParams& params,
                                             std::string& out);
// The same with CONTENT_LENGTH `content_length`, in place of the value `params` has for it or
// after them: for a body whose length only its end told, which the application reads by it.
kiv::Expected<void, std::string> encode_head(const engine::phases::FastCgiParams& params,
                                             std::uint64_t content_length, std::string& out);
// The STDIN records of `body` and the empty one that ends the stream.
void append_stdin(std::string& out, std::string_view body);

// One exchange with `target`: writes `request`, then, when `stream` is given, its body as
// STDIN records and the empty one (else `request` holds the whole request). Fills
// `out` (status, headers, body) on success. Borrows everything until it completes; the
// response body it makes owns what it needs.
http::Task<kiv::Expected<void, Error>> serve(const Target& target, std::string_view request,
                                             BodyStream* stream, const Timeouts& timeouts,
                                             const ResponseEdits& edits, http::Response& out);

// serve() for a request without a body to pass on, whose one endpoint `target` is, answered in
// the exchange's own task: the answer is made from the outcome as serve::answer_outcome() makes
// it, so that no task of the caller's sits around this one. Takes its own copies of what it is
// given by value; borrows `request`, `presentation` and `out` until it completes.
http::Task<void> serve_answering(Target target, std::string_view request, Timeouts timeouts,
                                 ResponseEdits edits,
                                 const engine::response::Presentation& presentation,
                                 std::optional<std::uint16_t> replacement, http::Response& out);

// Reports one STDERR record.
void log_stderr(std::string_view bytes);

}  // namespace kiv::proxy::fastcgi::client
