// Bodies through the proxy, against an upstream of our own that echoes what it received:
// request bodies collected or streamed to the upstream byte for byte, the 413 and 408 answers
// that come before any upstream connection, response bodies of every framing relayed whole,
// upstreams that stop in the middle of a body, and kept upstream connections reused by
// sequential requests.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/static_site.hpp"
#include "support/upstream.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using ProxyBodyTest = ProxySiteTest;

// A request body as a client sends it in pieces of `piece` bytes in the chunked coding.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    out += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Compares bodies without printing hundreds of kilobytes when they differ.
void expect_same_body(const std::string& got, const std::string& want) {
  EXPECT_EQ(got.size(), want.size());
  if (got == want) return;
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  ADD_FAILURE() << "the bodies differ from byte " << at;
}

TEST_F(ProxyBodyTest, RequestBodiesReachTheUpstreamByteForByte) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      client_max_body_size 1m;
      location / { proxy_pass http://UPSTREAM; }
    })"));
  struct Case {
    std::string what;
    std::string body;
    bool chunked = false;
  };
  const std::vector<Case> cases = {
      {"an empty body", ""},
      {"a short body", "hello world"},
      {"the largest body collected before the exchange", noise(65536, 1)},
      {"the smallest body streamed through", noise(65537, 2)},
      {"a large streamed body, which also comes back relayed", noise(300000, 3)},
      {"a chunked body, sent on with its length", noise(1000, 4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string framing = c.chunked ? "Transfer-Encoding: chunked\r\n"
                                          : fmt::format("Content-Length: {}\r\n", c.body.size());
    const auto r = send("POST /b HTTP/1.1\r\nHost: localhost\r\n" + framing +
                        "Connection: close\r\n\r\n" + (c.chunked ? chunked(c.body, 100) : c.body));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
    // The echo: the head the upstream got, then the body it read.
    const std::size_t head_end = r->body.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = r->body.substr(0, head_end + 4);
    EXPECT_THAT(head, HasSubstr(fmt::format("\r\ncontent-length: {}\r\n", c.body.size())));
    EXPECT_THAT(head, Not(HasSubstr("transfer-encoding")));
    expect_same_body(r->body.substr(head_end + 4), c.body);
  }
}

TEST_F(ProxyBodyTest, BodiesOverTheLimitAreRefusedBeforeAnyUpstreamConnection) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      client_max_body_size 1k;
      location /pass/ { proxy_pass http://UPSTREAM; }
      location /unsent/ { proxy_pass http://UPSTREAM; proxy_pass_request_body off; }
    })"));
  struct Case {
    std::string what;
    std::string path;
    std::string framing;
    std::string body;  // sent after the head; a declared length over the limit sends none
    int status;
    std::string upstream_length;  // the content-length the upstream gets, for a 200
  };
  const std::string body1024(1024, 'b');
  const std::vector<Case> cases = {
      {"a declared length over the limit", "/pass/a", "Content-Length: 1025\r\n", "", 413, ""},
      {"the same when the body would not be sent", "/unsent/a", "Content-Length: 1025\r\n", "", 413,
       ""},
      {"a chunked body that grows over the limit", "/pass/a", "Transfer-Encoding: chunked\r\n",
       chunked(std::string(1025, 'c'), 100), 413, ""},
      {"a body of the limit", "/pass/a", "Content-Length: 1024\r\n", body1024, 200, "1024"},
      {"a chunked body of the limit", "/pass/a", "Transfer-Encoding: chunked\r\n",
       chunked(body1024, 100), 200, "1024"},
      {"a body not sent on", "/unsent/a", "Content-Length: 10\r\n", "0123456789", 200, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t accepted_before = upstream_events("accept ");
    const auto r = send("POST " + c.path + " HTTP/1.1\r\nHost: localhost\r\n" + c.framing +
                        "Connection: close\r\n\r\n" + c.body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    if (c.status == 413) {
      EXPECT_EQ(r->body, status_page(413, "Request Entity Too Large"));
      EXPECT_EQ(upstream_events("accept "), accepted_before);
    } else {
      EXPECT_THAT(r->body, HasSubstr("\r\ncontent-length: " + c.upstream_length + "\r\n"));
      EXPECT_TRUE(r->body.ends_with(c.upstream_length == "0" ? "\r\n\r\n" : body1024));
    }
  }
}

TEST_F(ProxyBodyTest, StalledClientBodyEndsTheRequest) {
  ASSERT_TRUE(start(R"(
    client_body_timeout 1s;
    server {
      LISTEN;
      location / { proxy_pass http://UPSTREAM; proxy_read_timeout 60s; }
    })"));

  // A collected body: the upstream never hears of the request.
  {
    RawConnection client(port_.port());
    ASSERT_TRUE(client.connected());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(
        "POST /collected HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789"));
    const auto r = client.response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->body, status_page(408, "Request Time-out"));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms);
    EXPECT_EQ(upstream_events("accept "), 0u);
  }

  // A streamed body: its head has gone upstream; the stall is the upstream exchange's timeout,
  // and the connection that carried the part of the body is closed.
  {
    RawConnection client(port_.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(
        client.send("POST /streamed HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000"
                    "\r\n\r\n" +
                    std::string(1000, 's')));
    const auto r = client.response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 504);
    const auto peer = peer_port_of("/streamed", "POST");
    ASSERT_TRUE(peer.has_value());
    EXPECT_TRUE(upstream_->wait_for_log("peer-closed " + *peer, 10s));
  }
}

TEST_F(ProxyBodyTest, ResponseBodiesOfEveryFramingArriveWhole) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      LISTEN_TLS;
      location / { proxy_pass http://UPSTREAM; }
    })"));
  struct Case {
    std::string what;
    Query query;
    std::size_t size;
    bool length_known;  // whether the client is told the length up front
  };
  const std::vector<Case> cases = {
      {"an empty body", {{"body", "0"}}, 0, true},
      {"the largest body read whole", {{"body", "65536"}}, 65536, true},
      {"the smallest body relayed", {{"body", "65537"}}, 65537, true},
      {"a large body with a length", {{"body", "300000"}}, 300000, true},
      {"a large chunked body",
       {{"body", "300000"}, {"frame", "chunked"}, {"chunk", "1000"}},
       300000,
       false},
      {"chunks of one byte", {{"body", "50"}, {"frame", "chunked"}, {"chunk", "1"}}, 50, false},
      {"an empty chunked body", {{"body", "0"}, {"frame", "chunked"}}, 0, false},
      {"a large body that ends with the connection",
       {{"body", "300000"}, {"frame", "close"}},
       300000,
       false},
      {"an empty body that ends with the connection",
       {{"body", "0"}, {"frame", "close"}},
       0,
       false},
      {"pieces that come with pauses",
       {{"body", "12"}, {"frame", "chunked"}, {"chunk", "4"}, {"gap", "100"}},
       12,
       false},
  };
  for (const Transport& t : transports()) {
    SCOPED_TRACE(t.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const HttpReply r = fetch(t.url(fixture_target("/body", c.query)), t.options);
      ASSERT_EQ(r.status, 200) << r.error;
      EXPECT_EQ(r.error, "");
      expect_same_body(r.body, generated_body(c.size));
      // HTTP/2 may end an empty answer with its head and no length at all.
      if (c.length_known && !(t.options.http2 && c.size == 0)) {
        EXPECT_EQ(r.header("content-length"), std::to_string(c.size));
      } else if (!c.length_known) {
        EXPECT_EQ(r.header("content-length"), std::nullopt);
      }
    }
  }
}

TEST_F(ProxyBodyTest, UpstreamThatStopsInTheMiddleOfABodyGivesNoWholeAnswer) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      LISTEN_TLS;
      error_log DIR/error.log;
      location / { proxy_pass http://UPSTREAM; }
    })"));

  // A body small enough to be read before the answer starts: the answer is 502.
  const auto small = get(fixture_target("/small", {{"body", "1000"}, {"cut", "100"}}));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->status, 502);
  EXPECT_EQ(small->body, status_page(502, "Bad Gateway"));
  EXPECT_EQ(wait_for_error("upstream exchange failed"),
            "upstream exchange failed addr=" + upstream_->address() +
                " err=upstream closed mid-response");

  // A relayed body: the head has gone out, so the client must see the answer break off rather
  // than end as if it were whole, on every protocol.
  struct Case {
    std::string what;
    Query query;
  };
  for (const Case& c :
       {Case{"with a length", {{"body", "300000"}, {"cut", "100000"}}},
        Case{"chunked", {{"body", "300000"}, {"frame", "chunked"}, {"cut", "100000"}}}}) {
    SCOPED_TRACE(c.what);
    for (const Transport& t : transports()) {
      SCOPED_TRACE(t.name);
      const HttpReply r = fetch(t.url(fixture_target("/large", c.query)), t.options);
      EXPECT_NE(r.error, "") << r.status;
      EXPECT_LT(r.body.size(), 300000u);
    }
  }
}

TEST_F(ProxyBodyTest, KeptConnectionsCarrySequentialRequests) {
  // A group for each case, so that no case finds a connection that another left in a pool.
  ASSERT_TRUE(start(R"(
    upstream kept { server UPSTREAM; keepalive 4; }
    upstream ending { server UPSTREAM; keepalive 4; }
    upstream closing { server UPSTREAM; keepalive 4; }
    upstream unkept { server UPSTREAM; }
    server {
      LISTEN;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      location /kept/ { proxy_pass http://kept; }
      location /ending/ { proxy_pass http://ending; }
      location /closing/ {
        proxy_pass http://closing;
        proxy_set_header Connection close;
      }
      location /unkept/ { proxy_pass http://unkept; }
    })"));
  struct Case {
    std::string what;
    std::vector<std::string> targets;  // fetched one after the other on one client connection
    std::size_t connections;           // upstream connections they take
  };
  const std::vector<Case> cases = {
      {"answers of every kind that leave the connection reusable",
       {fixture_target("/kept/1", {{"text", "a"}}), fixture_target("/kept/2", {{"body", "300000"}}),
        fixture_target("/kept/3", {{"body", "70000"}, {"frame", "chunked"}}),
        fixture_target("/kept/4", {{"status", "204"}, {"frame", "none"}}),
        fixture_target("/kept/5", {{"text", "b"}})},
       1},
      {"an answer that ends with its connection",
       {fixture_target("/ending/1", {{"text", "a"}, {"frame", "close"}}),
        fixture_target("/ending/2", {{"text", "b"}})},
       2},
      {"requests that ask the upstream to close",
       {fixture_target("/closing/1", {{"text", "a"}}),
        fixture_target("/closing/2", {{"text", "b"}})},
       2},
      {"a group that keeps no connections",
       {fixture_target("/unkept/1", {{"text", "a"}}), fixture_target("/unkept/2", {{"text", "b"}})},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t accepted_before = upstream_events("accept ");
    std::vector<std::string> urls;
    for (const std::string& target : c.targets) urls.push_back(url(target));
    std::set<std::string> ports;
    for (const HttpReply& r : fetch_all(urls)) {
      EXPECT_TRUE(r.status == 200 || r.status == 204) << r.status << " " << r.error;
      if (const auto port = r.header("x-peer-port")) ports.insert(*port);
    }
    EXPECT_EQ(ports.size(), c.connections);
    EXPECT_EQ(upstream_events("accept ") - accepted_before, c.connections);
  }
}

}  // namespace
}  // namespace kiv::e2e
