#include "kiv/http/keep_alive.hpp"

#include "kiv/http/limits.hpp"

namespace kiv::http {

AfterResponse after_response(const ExchangeFacts& f) noexcept {
  if (f.response_refused) return AfterResponse::Close;
  if (f.status == 101 && f.upgrade_offered) return AfterResponse::Upgrade;
  if (!f.keep_alive_enabled || f.draining || !f.request_keep_alive || f.response_close)
    return AfterResponse::Close;
  // After any 1xx but a granted upgrade the client waits on for the final answer, and would
  // take the answer to its next request for it.
  if (f.status < 200) return AfterResponse::Close;
  if (f.until_close) return AfterResponse::Close;
  if (f.body_done) return AfterResponse::NextRequest;
  // A client still waiting for "100 Continue" may send its body later or never: the
  // connection cannot tell which, so it ends. A failed body has no known end. A long
  // remainder is not worth receiving just to keep the connection.
  if (f.body_failed || f.continue_pending) return AfterResponse::Close;
  if (f.body_framing == BodyFraming::Length && f.body_unbuffered_bytes > MAX_DISCARD_BODY_BYTES)
    return AfterResponse::Close;
  return AfterResponse::DiscardBodyThenNext;
}

}  // namespace kiv::http
