// Bodies through the proxy, against an upstream of our own that echoes what it received:
// request bodies collected, streamed or spooled to the upstream byte for byte, the 413 and 408
// answers that come before any upstream connection, response bodies of every framing relayed
// whole, bodies of 64 MiB both ways in bounded memory, upstreams that stop in the middle of a
// body, clients that stop in the middle of one, kept upstream connections and their limit, and
// bodies sent again to the next endpoint of a group.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kiv/common/unique_fd.hpp"
#include "support/http.hpp"
#include "support/net.hpp"
#include "support/static_site.hpp"
#include "support/upstream.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

using ProxyBodyTest = ProxySiteTest;

// Compares bodies without printing hundreds of kilobytes when they differ.
void expect_same_body(const std::string& got, const std::string& want) {
  EXPECT_EQ(got.size(), want.size());
  if (got == want) return;
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  ADD_FAILURE() << "the bodies differ from byte " << at;
}

// Large enough that a daemon which gathered a body whole would show it plainly in its memory,
// and far beyond any buffer of its own.
constexpr std::size_t LARGE = std::size_t{64} << 20;

// The fixture writes large bodies in pieces of 1 MiB: its interpreter, not the daemon, would
// otherwise be the slowest part of these tests.
const std::string FIXTURE_PIECE = "1048576";

// How much the daemon's resident memory may grow while a large body passes through it. What it
// holds by design is small: two relayed pieces of 64 KiB, a spool buffer of as much, and the
// buffers of its connections. The rest of the allowance is for this sanitizer build's
// bookkeeping and allocator caches, which come to a few megabytes. A daemon that gathered a
// body of 64 MiB would exceed it nearly threefold.
constexpr std::uint64_t RESIDENT_GROWTH_LIMIT = std::uint64_t{24} << 20;

// The echo of a request: the head that the upstream got and the body it read.
struct Echo {
  std::string head;
  std::string body;
};

std::optional<Echo> split_echo(const std::string& echo) {
  const std::size_t end = echo.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  return Echo{echo.substr(0, end + 4), echo.substr(end + 4)};
}

// A `method` request with `body` to `target` on a connection of its own, with its length
// declared or in the chunked coding in pieces of 64 KiB; nothing when no answer came within
// `limit`.
std::optional<RawConnection::Response> upload(std::uint16_t port, const std::string& method,
                                              const std::string& target, const std::string& body,
                                              bool chunked_coding,
                                              std::chrono::milliseconds limit = 60s) {
  RawConnection connection(port);
  const std::string framing = chunked_coding ? "Transfer-Encoding: chunked\r\n"
                                             : fmt::format("Content-Length: {}\r\n", body.size());
  if (!connection.connected() ||
      !connection.send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + framing +
                       "Connection: close\r\n\r\n") ||
      !connection.send(chunked_coding ? chunked(body, 65536) : body)) {
    return std::nullopt;
  }
  return connection.response(false, limit);
}

// A POST, as upload() sends it.
std::optional<RawConnection::Response> post(std::uint16_t port, const std::string& target,
                                            const std::string& body, bool chunked_coding,
                                            std::chrono::milliseconds limit = 60s) {
  return upload(port, "POST", target, body, chunked_coding, limit);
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
    EXPECT_TRUE(upstream_closed("/streamed", "POST", 10s));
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

TEST_F(ProxyBodyTest, LargeRequestBodiesReachTheUpstreamByteForByte) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      client_max_body_size 0;
      location / { proxy_pass http://UPSTREAM; }
    })"));
  struct Case {
    std::string what;
    std::size_t size;
    bool chunked = false;
  };
  const std::vector<Case> cases = {
      {"a body of 64 MiB with its length, streamed", LARGE},
      {"a chunked body of 64 MiB, spooled to a file", LARGE, true},
      {"a chunked body past what is kept in memory", 300000, true},
  };
  std::uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = noise(c.size, ++seed);
    // The echo comes back relayed, so this also carries a large answer of known length.
    const auto r =
        post(port_.port(), fixture_target("/large", {{"chunk", FIXTURE_PIECE}}), body, c.chunked);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
    const auto echo = split_echo(r->body);
    ASSERT_TRUE(echo.has_value());
    EXPECT_THAT(echo->head, HasSubstr(fmt::format("\r\ncontent-length: {}\r\n", c.size)));
    EXPECT_THAT(echo->head, Not(HasSubstr("transfer-encoding")));
    expect_same_body(echo->body, body);
  }
}

TEST_F(ProxyBodyTest, LargeResponseBodiesArriveWhole) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      location / { proxy_pass http://UPSTREAM; }
    })"));
  const std::string want = generated_body(LARGE);
  for (const std::string frame : {"length", "chunked"}) {
    SCOPED_TRACE(frame);
    FetchOptions options;
    options.timeout = 60s;
    const HttpReply r = fetch(url(fixture_target("/large", {{"body", std::to_string(LARGE)},
                                                            {"frame", frame},
                                                            {"chunk", FIXTURE_PIECE}})),
                              options);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.error, "");
    expect_same_body(r.body, want);
  }
}

TEST_F(ProxyBodyTest, LargeUploadPassesThroughInBoundedMemory) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      client_max_body_size 0;
      location / { proxy_pass http://UPSTREAM; }
    })"));
  // A spooled upload first, so that the buffers and the allocator's caches of the path are in
  // place before the measure starts.
  const auto warm = post(port_.port(), "/warm?text=ok", noise(300000, 20), true);
  ASSERT_TRUE(warm.has_value());
  ASSERT_EQ(warm->status, 200) << warm->head;

  const auto before = resident_bytes(kivd_->pid());
  ASSERT_TRUE(before.has_value());
  PeakResident peak(kivd_->pid());
  // A short answer: only the upload goes through the daemon.
  const auto r = post(port_.port(), "/upload?text=ok", noise(LARGE, 21), true);
  const std::uint64_t highest = peak.finish();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->head;
  EXPECT_EQ(r->body, "ok");
  EXPECT_LE(highest, *before + RESIDENT_GROWTH_LIMIT)
      << "resident before " << *before << ", highest " << highest;
}

// A body kept in a temporary file is read back as files are: with a file-I/O time-out, on the
// blocking pool, each read waiting for a permit. A read that hangs is given up after the
// time-out (500) and keeps the only permit, so that the next upload gets none in time (503);
// neither is the upstream's doing.
TEST_F(ProxyBodyTest, SpooledUploadIsReadThroughTheFileGate) {
  ASSERT_TRUE(start(R"(
    kiv_file_io_timeout 1;
    kiv_file_io_concurrency 1;
    server {
      LISTEN;
      error_log DIR/error.log;
      client_max_body_size 0;
      location / { proxy_pass http://UPSTREAM; }
    })"));
  // Several pieces of the file, the last one short.
  const std::string body = noise(300001, 30);
  const auto upload = [&] { return post(port_.port(), "/spooled", body, true, 20s); };
  const auto arrived_whole = [&](const std::optional<RawConnection::Response>& r) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
    const auto echo = split_echo(r->body);
    ASSERT_TRUE(echo.has_value());
    EXPECT_THAT(echo->head, HasSubstr(fmt::format("\r\ncontent-length: {}\r\n", body.size())));
    expect_same_body(echo->body, body);
  };
  arrived_whole(upload());

  HeldFileCalls hung(kivd_->pid(), "kiv-blocking");
  ASSERT_GT(hung.found(), 0u) << "the body was not read on the blocking pool";
  if (hung.count() == 0) GTEST_SKIP() << "the blocking pool's threads cannot be held here";
  const auto failed = upload();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, 500) << failed->head;
  EXPECT_TRUE(hung.holding()) << "the read never reached the file system";
  const auto refused = upload();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503) << refused->head;
  EXPECT_THAT(error_messages(), Each(Not(HasSubstr("upstream"))));

  // Once the read has run its permit is back.
  hung.release();
  std::optional<RawConnection::Response> again;
  EXPECT_TRUE(eventually([&] {
    again = upload();
    return again.has_value() && again->status != 503;
  }));
  arrived_whole(again);
}

TEST_F(ProxyBodyTest, SlowClientOfALargeAnswerHoldsBoundedMemory) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      location / { proxy_pass http://UPSTREAM; proxy_read_timeout 60s; }
    })"));
  // A relayed answer first, for the same reason as with the upload.
  const HttpReply warm = fetch(url(fixture_target("/warm", {{"body", "300000"}})));
  ASSERT_EQ(warm.status, 200) << warm.error;

  const auto before = resident_bytes(kivd_->pid());
  ASSERT_TRUE(before.has_value());
  // A small receive window, so that the kernel holds little of the answer for the client and
  // the daemon has to wait for it.
  RawConnection client(port_.port(), 16384);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(
      "GET " +
      fixture_target("/slow", {{"body", std::to_string(LARGE)}, {"chunk", FIXTURE_PIECE}}) +
      " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  PeakResident peak(kivd_->pid());
  std::string got;
  // Two seconds of reading a little and pausing: long enough for the upstream to have sent its
  // whole body many times over, had the daemon read it all.
  ASSERT_TRUE(client.receive_slowly(got, 40, 50ms));
  const std::uint64_t highest = peak.finish();
  EXPECT_LE(highest, *before + RESIDENT_GROWTH_LIMIT)
      << "resident before " << *before << ", highest " << highest;
  EXPECT_LT(got.size(), LARGE);

  // The rest, as fast as it comes: the pauses lost nothing.
  while (client.receive(got, 20s)) {
  }
  // The answer as the client got it: the daemon's head, then the body.
  const auto answer = split_echo(got);
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(answer->head, HasSubstr(fmt::format("\r\nContent-Length: {}\r\n", LARGE)));
  expect_same_body(answer->body, generated_body(LARGE));
}

TEST_F(ProxyBodyTest, StreamedBodyThatEndsShortClosesItsUpstreamConnection) {
  ASSERT_TRUE(start(R"(
    upstream kept { server UPSTREAM; keepalive 4; }
    server {
      LISTEN;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      location / { proxy_pass http://kept; }
    })"));
  struct Case {
    std::string what;
    int how;  // shutdown()'s argument
  };
  for (const Case& c : {Case{"the client closes its write side", SHUT_WR},
                        Case{"the client closes the connection", SHUT_RDWR}}) {
    SCOPED_TRACE(c.what);
    const std::string id = std::to_string(c.how);
    // A kept connection, which the streamed body must not take and which stays good after.
    const HttpReply warm = fetch(url("/warm" + id + "?text=a"));
    ASSERT_EQ(warm.status, 200) << warm.error;
    const auto kept = warm.header("x-peer-port");
    ASSERT_TRUE(kept.has_value());

    RawConnection client(port_.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /short" + id +
                            " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" +
                            noise(50000, 30)));
    const auto carried = peer_port_of("/short" + id, "POST");
    ASSERT_TRUE(carried.has_value());
    EXPECT_NE(*carried, *kept);
    ::shutdown(client.fd(), c.how);
    EXPECT_TRUE(upstream_->wait_for_log("peer-closed " + *carried, 10s));
    if (c.how == SHUT_WR) {
      // Whatever the client is told, it is not an answer to a body it never finished.
      const auto r = client.response();
      if (r.has_value()) {
        EXPECT_NE(r->status, 200) << r->head;
      }
    }

    const HttpReply after = fetch(url("/after" + id + "?text=b"));
    ASSERT_EQ(after.status, 200) << after.error;
    EXPECT_EQ(after.header("x-peer-port"), kept);
  }
}

TEST_F(ProxyBodyTest, ClientThatLeavesALargeAnswerClosesItsUpstreamConnection) {
  ASSERT_TRUE(start(R"(
    upstream kept { server UPSTREAM; keepalive 4; }
    server {
      LISTEN;
      LISTEN_TLS;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      location / { proxy_pass http://kept; proxy_read_timeout 60s; }
    })"));
  const std::vector<Transport> all = transports();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    // 64 pieces of 1 MiB a fifth of a second apart: the whole body takes the upstream about
    // 13 s to send, so a close within a few seconds shows that the daemon let go of the
    // connection rather than read the body to its end.
    const std::string target =
        fixture_target("/leave" + std::to_string(i),
                       {{"body", std::to_string(LARGE)}, {"chunk", FIXTURE_PIECE}, {"gap", "200"}});
    FetchOptions options = all[i].options;
    options.abort_after_bytes = std::size_t{1} << 20;
    const HttpReply r = fetch(all[i].url(target), options);
    EXPECT_NE(r.error, "");
    EXPECT_TRUE(upstream_closed(target, "GET", 4s));
  }
}

TEST_F(ProxyBodyTest, KeepaliveLimitClosesTheConnectionsBeyondIt) {
  ASSERT_TRUE(start(R"(
    upstream one { server UPSTREAM; keepalive 1; }
    server {
      LISTEN;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      location / { proxy_pass http://one; }
    })"));
  // Two requests at once, each held by the upstream long enough for the other to need a
  // connection of its own.
  HttpReply first;
  HttpReply second;
  {
    std::jthread a([&] { first = fetch(url("/slow1?delay=500&text=a")); });
    std::jthread b([&] { second = fetch(url("/slow2?delay=500&text=b")); });
  }
  ASSERT_EQ(first.status, 200) << first.error;
  ASSERT_EQ(second.status, 200) << second.error;
  const std::vector<std::string> ports = {first.header("x-peer-port").value_or(""),
                                          second.header("x-peer-port").value_or("")};
  ASSERT_NE(ports[0], ports[1]);

  // The one beyond the limit is closed, the other kept.
  std::vector<std::string> closed;
  eventually([&] {
    closed.clear();
    for (const std::string& port : ports) {
      if (upstream_events("peer-closed " + port) != 0) closed.push_back(port);
    }
    return !closed.empty();
  });
  ASSERT_EQ(closed.size(), 1u);
  const std::string kept = closed[0] == ports[0] ? ports[1] : ports[0];
  EXPECT_FALSE(upstream_->wait_for_log("peer-closed " + kept, 300ms));

  const HttpReply next = fetch(url("/next?text=c"));
  ASSERT_EQ(next.status, 200) << next.error;
  EXPECT_EQ(next.header("x-peer-port"), kept);
  EXPECT_EQ(upstream_events("accept "), 2u);
}

// An upstream that reads the first `limit` bytes of every connection (head and body) and then
// resets it: a try that fails once part of its body has gone out.
class CuttingUpstream {
 public:
  explicit CuttingUpstream(std::size_t limit) : limit_(limit) {
    fd_ = common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t connections() const { return connections_.load(); }

 private:
  // Waits for `fd` to be readable, a tenth of a second at a time, until `stop`.
  static bool readable(int fd, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  void serve(const std::stop_token& stop) {
    while (readable(fd_.get(), stop)) {
      const common::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      ++connections_;
      std::size_t total = 0;
      char buffer[16384];
      while (total < limit_ && readable(conn.get(), stop)) {
        const ssize_t n = ::read(conn.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
      }
      const linger reset{1, 0};
      ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }

  std::size_t limit_;
  common::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::jthread thread_;  // last: stopped and joined before the socket closes
};

// An upload no try has read from goes on to the next endpoint when one refuses its connection:
// a body held whole (here spooled, having no declared length) as much as one streamed from the
// client with its length declared, a POST as much as a PUT, since nothing of it reached an
// upstream. With the refusing endpoint kept in the rotation, no upload of a series fails.
TEST_F(ProxyBodyTest, UploadsNoTryHasReadGoToTheNextEndpointWhenOneRefuses) {
  // A group for each case, so that each starts with the refusing endpoint rather than skip it
  // after another case's failure.
  ASSERT_TRUE(start(R"(
    log_format up '$upstream_addr $upstream_status';
    upstream spooled { server CLOSED; server UPSTREAM; }
    upstream streamed { server CLOSED; server UPSTREAM; }
    upstream put { server CLOSED; server UPSTREAM; }
    upstream rotation { server CLOSED max_fails=0; server UPSTREAM; }
    server {
      LISTEN;
      client_max_body_size 0;
      access_log DIR/access.log up;
      location /spooled/ { proxy_pass http://spooled; }
      location /streamed/ { proxy_pass http://streamed; }
      location /put/ { proxy_pass http://put; }
      location /rotation/ { proxy_pass http://rotation; }
    })"));
  struct Case {
    std::string what;
    std::string method;
    std::string path;
    bool chunked;
    std::string logged;  // the access-log line: {closed} and {upstream} stand for the addresses
  };
  const std::string moved_on = "{closed}, {upstream} 502, 200";
  const std::vector<Case> cases = {
      {"a chunked body, spooled", "POST", "/spooled/a", true, moved_on},
      {"a body with its length, streamed", "POST", "/streamed/a", false, moved_on},
      {"a PUT with its length, streamed", "PUT", "/put/a", false, moved_on},
      // Round robin starts every other request at the refusing endpoint.
      {"a series of uploads, 1", "POST", "/rotation/1", false, ""},
      {"a series of uploads, 2", "POST", "/rotation/2", false, ""},
      {"a series of uploads, 3", "POST", "/rotation/3", false, ""},
      {"a series of uploads, 4", "POST", "/rotation/4", false, ""},
  };
  std::uint32_t seed = 40;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string body = noise(200000, ++seed);
    const auto r = upload(port_.port(), c.method, c.path, body, c.chunked);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
    if (const auto echo = split_echo(r->body)) {
      EXPECT_THAT(echo->head, HasSubstr("\r\ncontent-length: 200000\r\n"));
      expect_same_body(echo->body, body);
    } else {
      ADD_FAILURE() << "no echo: " << r->head;
    }
    const std::vector<std::string> lines = access_lines(i + 1);
    ASSERT_GT(lines.size(), i);
    std::string logged = replace_all(c.logged, "{closed}", closed_.address());
    logged = replace_all(logged, "{upstream}", upstream_->address());
    if (!logged.empty()) {
      EXPECT_EQ(lines[i], logged);
    }
    refused += lines[i].starts_with(closed_.address()) ? 1 : 0;
  }
  // The series met the refusing endpoint too.
  EXPECT_GT(refused, 3u);
}

// A try that failed once part of the body went out: a body held whole goes again, from its
// first byte, where the retry rules allow (a PUT after an error); a body streamed from the
// client is partly gone and goes nowhere else, so the first try's failure is the answer.
TEST_F(ProxyBodyTest, BodyPartlySentGoesAgainOnlyWhenHeldWhole) {
  CuttingUpstream cutting(100000);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(start(replace_all(R"(
    log_format up '$upstream_addr $upstream_status';
    upstream spooled { server CUTTING; server UPSTREAM; }
    upstream streamed { server CUTTING; server UPSTREAM; }
    server {
      LISTEN;
      client_max_body_size 0;
      access_log DIR/access.log up;
      location /spooled/ { proxy_pass http://spooled; }
      location /streamed/ { proxy_pass http://streamed; }
    })",
                                "CUTTING", cutting.address())));
  struct Case {
    std::string what;
    std::string path;
    bool chunked;
    int status;
    std::string logged;  // {cutting} and {upstream} stand for the addresses
  };
  const std::vector<Case> cases = {
      {"a chunked body, spooled: sent again whole", "/spooled/a", true, 200,
       "{cutting}, {upstream} 502, 200"},
      {"a body with its length, streamed: not sent again", "/streamed/a", false, 502,
       "{cutting} 502"},
  };
  std::uint32_t seed = 60;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string body = noise(200000, ++seed);
    const auto r = upload(port_.port(), "PUT", c.path, body, c.chunked);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    EXPECT_EQ(cutting.connections(), i + 1);
    if (c.status == 200) {
      if (const auto echo = split_echo(r->body)) {
        expect_same_body(echo->body, body);
      } else {
        ADD_FAILURE() << "no echo: " << r->head;
      }
    } else {
      EXPECT_EQ(upstream_events("request "), 1u);
    }
    const std::vector<std::string> lines = access_lines(i + 1);
    ASSERT_GT(lines.size(), i);
    std::string logged = replace_all(c.logged, "{cutting}", cutting.address());
    logged = replace_all(logged, "{upstream}", upstream_->address());
    EXPECT_EQ(lines[i], logged);
  }
}

// A kept connection that the upstream closed while it sat idle: a GET may go out on it and,
// when that fails, again on a new connection; a POST, which must not reach an upstream twice,
// takes only a kept connection that is still open, and so goes out once, on a new one.
TEST_F(ProxyBodyTest, KeptConnectionClosedWhileIdleCostsNoRequest) {
  ASSERT_TRUE(start(R"(
    upstream kept { server UPSTREAM; keepalive 2; }
    server {
      LISTEN;
      error_log DIR/error.log;
      location / { proxy_pass http://kept; proxy_http_version 1.1;
                   proxy_set_header Connection ""; }
    })"));
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    // An answer that lets the connection be kept, after which the fixture closes it.
    const std::string first = fixture_target(
        "/first-" + method, {{"raw", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"}});
    const auto kept = get(first);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->status, 200);
    const auto port = peer_port_of(first);
    ASSERT_TRUE(port.has_value());
    ASSERT_TRUE(upstream_->wait_for_log("closed " + *port, 10s));

    const std::size_t requests = upstream_events("request ");
    const auto next = method == "GET" ? get("/next-get?text=fine")
                                      : post(port_.port(), "/next-post?text=fine", "body", false);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 200) << next->head;
    EXPECT_EQ(next->body, "fine");
    // The request reached the upstream once.
    EXPECT_EQ(upstream_events("request "), requests + 1);
  }
  EXPECT_TRUE(error_messages().empty()) << read_file(dir_ + "error.log");
}

// A kept connection that the upstream gives up just as a request comes on it, having read the
// request: a GET, which may reach an upstream twice, goes out again on a new connection within
// the same try, so that the client gets the answer, the access log shows one try and the error
// log nothing; a POST, which the upstream may have acted on, is not sent again: 502.
TEST_F(ProxyBodyTest, KeptConnectionGivenUpUnderARequestIsRetriedWhereTheMethodAllows) {
  ASSERT_TRUE(start(R"(
    log_format up '$request_method $status $upstream_addr $upstream_status';
    upstream kept { server UPSTREAM; keepalive 2; }
    server {
      LISTEN;
      error_log DIR/error.log;
      access_log DIR/access.log up;
      location / { proxy_pass http://kept; proxy_http_version 1.1;
                   proxy_set_header Connection ""; }
    })"));
  struct Case {
    std::string method;
    int status;
    std::size_t requests;  // that reached the upstream, the given up one included
    std::string error;     // the start of the error log's message, or none
  };
  const Case cases[] = {
      {"GET", 200, 2, ""},
      {"POST", 502, 1, "upstream exchange failed"},
  };
  std::size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // An answer after which the fixture keeps the connection, and gives it up under the next
    // request.
    const std::string first =
        fixture_target("/first-" + c.method, {{"text", "ok"}, {"dropnext", "1"}});
    const auto kept = get(first);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->status, 200);
    const std::size_t requests = upstream_events("request ");
    const std::size_t accepted = upstream_events("accept ");
    const auto next = c.method == "GET" ? get("/next-get?text=fine")
                                        : post(port_.port(), "/next-post?text=fine", "body", false);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, c.status) << next->head;
    if (c.status == 200) {
      EXPECT_EQ(next->body, "fine");
    }
    EXPECT_EQ(upstream_events("request "), requests + c.requests);
    EXPECT_EQ(upstream_events("accept "), accepted + c.requests - 1);
    logged += 2;
    const std::vector<std::string> lines = access_lines(logged);
    ASSERT_EQ(lines.size(), logged);
    EXPECT_EQ(lines.back(), c.method + " " + std::to_string(c.status) + " " + upstream_->address() +
                                " " + std::to_string(c.status));
    if (c.error.empty()) {
      EXPECT_TRUE(error_messages().empty()) << read_file(dir_ + "error.log");
    } else {
      EXPECT_THAT(wait_for_error(c.error), HasSubstr(upstream_->address()));
    }
  }
}

}  // namespace
}  // namespace kiv::e2e
