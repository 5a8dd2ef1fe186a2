#pragma once

// One HTTP/1 request and response on one upstream connection: the head and body written, the
// response head read and checked, the client's response head made from it, and how the rest of
// the body reaches the client and whether the connection may carry another exchange.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/http/message.hpp"
#include "kiv/http/response_head.hpp"
#include "kiv/proxy/server/body.hpp"
#include "kiv/proxy/upstream/connection.hpp"
#include "kiv/proxy/upstream/request_body.hpp"

namespace kiv::proxy::upstream {

using server::BodySender;

// A body of at most this many declared bytes is read whole by the exchange; longer ones and
// bodies without a length are relayed as they arrive.
inline constexpr std::uint64_t MAX_WHOLE_BODY_BYTES = 65536;
// Pieces of a relayed body the client side may hold before the relay waits for it.
inline constexpr std::size_t RELAY_CHANNEL_PIECES = 2;

// How an exchange that read a response head ends.
struct BodyOutcome {
  enum class Kind : std::uint8_t {
    Reusable,  // the response is complete; the connection may go back to the pool
    Complete,  // the response is complete; the connection was closed
    Upgrade,   // the upstream switched protocols (101)
    Relay,     // the body is still to be read, into `sender`
  };
  Kind kind = Kind::Complete;
  Connection connection;  // Reusable, Upgrade, Relay
  // Upgrade: the bytes read past the head. Relay: the read buffer the head came in, handed on
  // whole so that the bytes read past the head (from `leftover_from` on) reach the relay's first
  // room with one copy and no string of their own; empty when none came.
  std::string leftover;
  std::size_t leftover_from = 0;
  // Relay only: the framing of the rest, the declared length for Length, whether the
  // connection may be pooled once the body has been read whole, and the channel's sending end
  // (the response's body is its receiving end).
  http::ResponseFraming framing = http::ResponseFraming::UntilClose;
  std::uint64_t length = 0;
  bool reusable = false;
  std::optional<BodySender> sender;
};

// What an exchange is asked to do besides its connection.
struct ExchangeRequest {
  std::string_view head;     // the upstream request head
  bool head_method = false;  // the client's method is HEAD
  bool upgrade = false;      // the client asked to switch protocols
  // The connection was reused and the request may go out again: an answer that comes before
  // the request has been written whole is taken for one left from an earlier exchange, and the
  // exchange fails as one that got no answer. Otherwise such an answer is the upstream's early
  // word on this request (a 413 to an upload it will not read) and is relayed.
  bool retry_early_answer = false;
};

// Runs the exchange on `conn` (moved in) and fills `out` with the client's response: the
// status, the upstream's headers in order (names in lower case; date, x-pad, server,
// transfer-encoding, connection and, but for HEAD, content-length dropped), then
// content-length and server. Interim (1xx) responses other than 101 are read past. The answer
// is read while a body still goes out: a final answer that comes first ends the write, and the
// connection is not used again. Neither is it after a request head that asked the upstream to
// close. Fails with the upstream error; the connection is then closed. One exchange on one
// connection: whether the request goes out again after a failure is the caller's to decide.
// Borrows `request`, `timeouts` and `out` until it completes.
http::Task<kiv::Expected<BodyOutcome, UpstreamError>> exchange(Connection conn, OutgoingBody body,
                                                               const ExchangeRequest& request,
                                                               const ProxyTimeouts& timeouts,
                                                               http::Response& out);

// Gives a read buffer that an exchange handed on (a relay's BodyOutcome::leftover) back to the
// serving thread, for its next exchange to read into.
void give_back_read_buffer(std::string buffer) noexcept;

// Reads once into the room of 8192 bytes it adds to `buffer`; the count read (0 at the end).
http::Task<kiv::Expected<std::size_t, UpstreamError>> read_more(Connection& conn,
                                                                std::string& buffer,
                                                                UpstreamTimeout timeout);
// Reads until `buffer` holds at least `target` bytes; the end of the stream first fails with
// "upstream closed mid-response".
http::Task<kiv::Expected<void, UpstreamError>> fill_to(Connection& conn, std::string& buffer,
                                                       std::size_t target, UpstreamTimeout timeout);

}  // namespace kiv::proxy::upstream
