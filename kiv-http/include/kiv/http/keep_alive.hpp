#pragma once

// What a connection does once it has answered a request: read the next request, first read
// and drop what is left of this request's body, end with a lingering close, or hand the
// stream to the holder of the request's upgrade handle. A pure decision over facts the
// connection gathers, so that every combination can be checked in a table.

#include <cstdint>

#include "kiv/http/request_head.hpp"

namespace kiv::http {

struct ExchangeFacts {
  bool keep_alive_enabled = true;  // the connection's options allow keep-alive
  bool draining = false;           // shutdown() was called
  bool request_keep_alive = true;  // the request allows another one after it
  bool response_close = false;     // the response's Connection field lists "close"
  bool response_refused = false;   // the handler's response could not be sent as given
  std::uint16_t status = 200;
  bool upgrade_offered = false;  // the request held an upgrade handle
  bool until_close = false;      // the response body ends with the connection
  // The request body, as the handler left it.
  bool body_done = true;
  bool body_failed = false;       // a read of it failed (malformed, timed out, closed)
  bool continue_pending = false;  // "100 Continue" was asked for and never sent
  BodyFraming body_framing = BodyFraming::None;
  std::uint64_t body_unbuffered_bytes = 0;  // of a Length body: bytes not yet received
};

enum class AfterResponse : std::uint8_t {
  NextRequest,          // keep the connection
  DiscardBodyThenNext,  // read and drop the rest of the body (bounded), then keep it
  Close,                // lingering close after the response
  Upgrade,              // hand the stream over after the 101
};

AfterResponse after_response(const ExchangeFacts& facts) noexcept;

// Whether the response head tells the client that the connection stays open.
constexpr bool keeps_connection(AfterResponse next) noexcept {
  return next == AfterResponse::NextRequest || next == AfterResponse::DiscardBodyThenNext;
}

}  // namespace kiv::http
