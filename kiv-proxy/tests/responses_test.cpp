/*
 * Builds HTTP responses from engine answers, bare status codes and a bad-request detail, then
 * compares the status, the ordered header list and the body. Builders write into a response passed
 * in by reference, often one already filled by an earlier request, so leftovers would show in the
 * comparison. The server header follows a signature switch that outlives a single test, which is
 * why the fixture sets it around each one.
 */
#include "kiv/proxy/server/responses.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kiv/proxy/server/signature.hpp"
#include "response_support.hpp"

namespace kiv::proxy::server {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

using test_support::headers_of;

using test_support::body_of;

class ResponsesTest : public ::testing::Test {
 protected:
  // With true the server header reads kiv/0.1.0, as most expectations spell it; with false it is
  // plain kiv. A test that switches it off must not change what the next one sees.
  void SetUp() override { set_signature(true); }
  void TearDown() override { set_signature(true); }
  // A response left over from an earlier request of the connection: every builder starts over.
  http::Response reused() {
    http::Response r;
    r.status = 201;
    r.headers.add("x-old", "1");
    r.body = http::full("old");
    return r;
  }
};

TEST_F(ResponsesTest, BuildKeepsTheHeadersInOrderThenAddsServerAndLength) {
  engine::response::EngineResponse in;
  in.status = 200;
  // The repeated name must stay as two entries around the other header, the mixed-case name comes
  // out in lower case, and the answer's own server header is kept beside the added one instead of
  // being replaced.
  in.headers = {{"set-cookie", "a=1"},
                {"Content-Type", "text/plain"},
                {"set-cookie", "b=2"},
                {"server", "mine"}};
  in.body = "hello";
  http::Response out = reused();
  build(std::move(in), out);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(headers_of(out), (Pairs{{"set-cookie", "a=1"},
                                    {"content-type", "text/plain"},
                                    {"set-cookie", "b=2"},
                                    {"server", "mine"},
                                    {"server", "kiv/0.1.0"},
                                    {"content-length", "5"}}));
  EXPECT_EQ(body_of(out), "hello");
}

TEST_F(ResponsesTest, WhatCannotBeSentBecomesABare500) {
  struct Case {
    const char* what;
    std::uint16_t status;
    std::pair<std::string, std::string> header;
  };
  // Each row breaks one rule and keeps the rest valid. 99 and 1000 sit just outside the
  // three-digit status codes, and a line feed in a value would end the header line early. The
  // result drops everything, even the server and content-length headers a normal answer gets.
  const Case cases[] = {
      {"status 99", 99, {"x", "y"}},
      {"status 1000", 1000, {"x", "y"}},
      {"line feed in a value", 200, {"x", "a\nb"}},
      {"DEL in a value", 200, {"x", "a\x7f"}},
      {"space in a name", 200, {"x y", "v"}},
      {"empty name", 200, {"", "v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine::response::EngineResponse in;
    in.status = c.status;
    in.headers = {c.header};
    in.body = "body";
    http::Response out = reused();
    build(std::move(in), out);
    EXPECT_EQ(out.status, 500);
    EXPECT_EQ(out.headers.size(), 0u);
    EXPECT_EQ(body_of(out), "");
  }
  // Tabs and bytes above 0x7F are values like any other.
  engine::response::EngineResponse in;
  // The status is not set here, yet the answer goes out as 200.
  in.headers = {{"x", "a\tb\xc3\xa9"}};
  http::Response out;
  build(std::move(in), out);
  EXPECT_EQ(out.status, 200);
}

TEST_F(ResponsesTest, BuildStatusGivesTheErrorPageOnlyWhereOneBelongs) {
  engine::response::Presentation presentation;
  presentation.signature = "kiv";
  // HTTP gives these two statuses no content, so there is no page and no content-type, only a
  // length of 0.
  for (const std::uint16_t status : {204, 304}) {
    SCOPED_TRACE(status);
    http::Response out = reused();
    build_status(status, presentation, out);
    EXPECT_EQ(out.status, status);
    EXPECT_EQ(headers_of(out), (Pairs{{"server", "kiv/0.1.0"}, {"content-length", "0"}}));
    EXPECT_EQ(body_of(out), "");
  }
  http::Response out;
  build_status(502, presentation, out);
  // The page carries the signature of the presentation, kiv, while the server header follows the
  // global switch and still shows the version.
  const std::string page = engine::response::error_page(502, "kiv");
  EXPECT_EQ(headers_of(out), (Pairs{{"content-type", "text/html"},
                                    {"server", "kiv/0.1.0"},
                                    {"content-length", std::to_string(page.size())}}));
  EXPECT_EQ(body_of(out), page);
}

// A built answer lends its header list to the thread's next one, emptied: the next answer shows
// none of the earlier one's headers, and a plain answer allocates no list of its own.
TEST_F(ResponsesTest, TheNextAnswerTakesTheLastOnesHeaderListEmptied) {
  engine::response::Presentation presentation;
  presentation.signature = "kiv";
  presentation.default_type = "text/plain";
  using engine::response::respond;
  http::Response out;
  build(respond(200, {{"set-cookie", "a=1"}, {"x-a", "1"}}, std::string("one"), std::nullopt,
                presentation),
        out);
  engine::response::EngineResponse plain =
      respond(200, {}, std::string("two"), std::nullopt, presentation);
  EXPECT_EQ(plain.headers, (engine::HeaderList{{"content-type", "text/plain"}}));
  // The address is noted before build moves the answer away. It is only compared later, never read
  // through: finding it again in the next answer proves that the same storage was handed on.
  const engine::Header* room = plain.headers.data();
  build(std::move(plain), out);
  EXPECT_EQ(headers_of(out), (Pairs{{"content-type", "text/plain"},
                                    {"server", "kiv/0.1.0"},
                                    {"content-length", "3"}}));
  engine::response::EngineResponse again =
      respond(404, {}, std::nullopt, std::nullopt, presentation);
  // One header fits the room already there; a list that had to grow would have moved to another
  // address.
  EXPECT_EQ(again.headers.data(), room);
  EXPECT_EQ(again.headers, (engine::HeaderList{{"content-type", "text/html"}}));
}

TEST_F(ResponsesTest, BadRequestNamesTheDetailInTheTitleAndBelowTheHeading) {
  for (const bool publish : {true, false}) {
    set_signature(publish);
    const std::string signature = publish ? "kiv/0.1.0" : "kiv";
    http::Response out = reused();
    bad_request("invalid request path", out);
    EXPECT_EQ(out.status, 400);
    // Both the header and the foot of the page follow the switch, and this builder lists no
    // content-length, unlike build and build_status.
    EXPECT_EQ(headers_of(out), (Pairs{{"content-type", "text/html"}, {"server", signature}}));
    EXPECT_EQ(body_of(out),
              "<html>\r\n<head><title>400 invalid request path</title></head>\r\n<body>\r\n"
              "<center><h1>400 Bad Request</h1></center>\r\n<center>invalid request path"
              "</center>\r\n<hr><center>" +
                  signature + "</center>\r\n</body>\r\n</html>\r\n");
  }
}

}  // namespace
}  // namespace kiv::proxy::server
