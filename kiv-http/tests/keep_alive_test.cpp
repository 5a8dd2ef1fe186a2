/*
 * Checks what becomes of a connection once a response is over: read the next request, discard the
 * rest of the body first, close, or pass to an upgrade. after_response picks one of these from an
 * ExchangeFacts, and keeps_connection reduces that pick to whether HTTP goes on. Table rows start
 * from default facts and alter a few, so that a row shows which fact outweighs the others.
 */
#include "kiv/http/keep_alive.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kiv/http/limits.hpp"

namespace kiv::http {
namespace {

using A = AfterResponse;

TEST(KeepAlive, Table) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; a row that captured
    // a local would not compile.
    void (*adjust)(ExchangeFacts&);
    A expected;
  };
  const std::vector<Case> cases = {
      {"plain request", [](ExchangeFacts&) {}, A::NextRequest},
      {"keep-alive off", [](ExchangeFacts& f) { f.keep_alive_enabled = false; }, A::Close},
      {"draining", [](ExchangeFacts& f) { f.draining = true; }, A::Close},
      {"client asked to close", [](ExchangeFacts& f) { f.request_keep_alive = false; }, A::Close},
      {"handler asked to close", [](ExchangeFacts& f) { f.response_close = true; }, A::Close},
      {"refused response", [](ExchangeFacts& f) { f.response_refused = true; }, A::Close},
      {"until-close body", [](ExchangeFacts& f) { f.until_close = true; }, A::Close},
      {"interim status as the answer", [](ExchangeFacts& f) { f.status = 103; }, A::Close},
      {"101 without an upgrade handle", [](ExchangeFacts& f) { f.status = 101; }, A::Close},
      {"101 granting an upgrade",
       [](ExchangeFacts& f) {
         f.status = 101;
         f.upgrade_offered = true;
       },
       A::Upgrade},
      {"upgrade offered, not taken",
       [](ExchangeFacts& f) {
         f.status = 200;
         f.upgrade_offered = true;
       },
       A::NextRequest},
      {"refused 101 with handle",
       [](ExchangeFacts& f) {
         f.status = 101;
         f.upgrade_offered = true;
         // Without this fact the row equals the granted upgrade above, so a refusal has to
         // outweigh the upgrade.
         f.response_refused = true;
       },
       A::Close},
      {"unread chunked body",
       [](ExchangeFacts& f) {
         f.body_done = false;
         f.body_framing = BodyFraming::Chunked;
       },
       A::DiscardBodyThenNext},
      {"unread short length body",
       [](ExchangeFacts& f) {
         f.body_done = false;
         f.body_framing = BodyFraming::Length;
         // Exactly the limit is still discarded; one byte more, in the next row, closes.
         f.body_unbuffered_bytes = MAX_DISCARD_BODY_BYTES;
       },
       A::DiscardBodyThenNext},
      {"unread long length body",
       [](ExchangeFacts& f) {
         f.body_done = false;
         f.body_framing = BodyFraming::Length;
         f.body_unbuffered_bytes = MAX_DISCARD_BODY_BYTES + 1;
       },
       A::Close},
      {"failed body",
       [](ExchangeFacts& f) {
         f.body_done = false;
         f.body_failed = true;
         // Chunked framing alone leads to a discard, so here the Close comes from body_failed.
         f.body_framing = BodyFraming::Chunked;
       },
       A::Close},
      {"client still waiting for 100 Continue",
       [](ExchangeFacts& f) {
         f.body_done = false;
         // A client told nothing yet may never send its body, so waiting to discard it could hang.
         f.continue_pending = true;
         f.body_framing = BodyFraming::Length;
       },
       A::Close},
      {"unread body on a closing connection",
       [](ExchangeFacts& f) {
         f.body_done = false;
         f.body_framing = BodyFraming::Chunked;
         f.request_keep_alive = false;
       },
       A::Close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh facts for each row keep one adjustment from leaking into the next.
    ExchangeFacts facts;
    c.adjust(facts);
    EXPECT_EQ(after_response(facts), c.expected);
  }
}

TEST(KeepAlive, OnlyKeptConnectionsSayNotClose) {
  EXPECT_TRUE(keeps_connection(A::NextRequest));
  EXPECT_TRUE(keeps_connection(A::DiscardBodyThenNext));
  EXPECT_FALSE(keeps_connection(A::Close));
  // After an upgrade the connection speaks another protocol, so it does not count as kept.
  EXPECT_FALSE(keeps_connection(A::Upgrade));
}

}  // namespace
}  // namespace kiv::http
