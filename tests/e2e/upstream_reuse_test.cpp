// Kept upstream connections against upstreams that misbehave the way real ones do: bytes after
// an answer (with its end, or some time later), a 408 on a kept connection before the upstream
// closes it, an upstream that closes a kept connection while it is idle, a broken answer on a
// kept connection, an early refusal of a large upload before the upstream reads it, and answer
// heads whose lines end in a bare LF. One client's answer never reaches another, and nothing
// lingers half closed.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/net.hpp"
#include "support/static_site.hpp"
#include "support/upstream.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class UpstreamReuseTest : public ProxySiteTest {
 protected:
  // A group that keeps idle connections, reached over HTTP/1.1 without asking to close.
  bool start_kept() {
    return start(R"(
      upstream kept { server UPSTREAM; keepalive 4; }
      server {
        LISTEN;
        error_log DIR/error.log;
        client_max_body_size 0;
        location / { proxy_pass http://kept; proxy_http_version 1.1;
                     proxy_set_header Connection ""; }
      })");
  }
};

// What an upstream sends that no request asked for, after an answer that lets the connection be
// kept, goes to nobody: the next request, from another client, gets its own answer on a
// connection of its own.
TEST_F(UpstreamReuseTest, StrayBytesFromTheUpstreamNeverAnswerTheNextClient) {
  ASSERT_TRUE(start_kept());
  const std::string stray = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nstray";
  const std::string timeout = "HTTP/1.1 408 Request Timeout\r\nconnection: close\r\n\r\n";
  struct Case {
    std::string name;
    Query first;
    bool wait_for_close;  // until the fixture has closed the first connection
    // Else how long the second request waits after the first answer.
    std::chrono::milliseconds pause = 300ms;
  };
  // The pool takes its oldest connection first: the first case finds it holding only the one
  // its first request left.
  const std::vector<Case> cases = {
      // Before the idle connection is watched: only the look taken when a request takes it
      // sees these.
      {"bytes shortly after a body, the next request soon after them",
       {{"surplus", stray}, {"late", "20"}},
       false,
       150ms},
      {"bytes with the end of a body of fixed length", {{"surplus", stray}}, false},
      {"bytes with the end of a chunked body", {{"frame", "chunked"}, {"surplus", stray}}, false},
      {"bytes some time after a body of fixed length",
       {{"surplus", stray}, {"late", "100"}},
       false},
      {"bytes some time after a chunked body",
       {{"frame", "chunked"}, {"surplus", stray}, {"late", "100"}},
       false},
      {"a 408 on the idle connection, then its end",
       {{"idle", "100"}, {"idlesend", timeout}},
       true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Query query = c.first;
    query.emplace_back("text", "first");
    const std::string first = fixture_target(fmt::format("/first{}", i), query);
    const auto one = get(first);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->status, 200) << one->head;
    EXPECT_EQ(one->body, "first");
    const auto port = peer_port_of(first);
    ASSERT_TRUE(port.has_value());
    if (c.wait_for_close) {
      ASSERT_TRUE(upstream_->wait_for_log("closed " + *port, 10s));
    } else {
      // The late bytes have come by then.
      std::this_thread::sleep_for(c.pause);
    }

    const std::string second = fmt::format("/second{}?text=second", i);
    const auto two = get(second);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->status, 200) << two->head;
    EXPECT_EQ(two->body, "second");
    const auto second_port = peer_port_of(second);
    ASSERT_TRUE(second_port.has_value());
    EXPECT_NE(*second_port, *port);
    // The connection that carried the stray bytes is closed by this side too.
    if (!c.wait_for_close) {
      EXPECT_TRUE(upstream_closed(first, "GET", 5s));
    }
  }
  EXPECT_TRUE(error_messages().empty()) << read_file(dir_ + "error.log");
}

// An upstream that ends a kept connection while it is idle finds it closed by this side at once,
// not left half closed until a request would take it.
TEST_F(UpstreamReuseTest, AnIdleConnectionTheUpstreamEndsIsClosedAtOnce) {
  ASSERT_TRUE(start_kept());
  const std::string first = "/idle?text=ok&idle=100&halfclose=1";
  const auto r = get(first);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->head;
  const auto port = peer_port_of(first);
  ASSERT_TRUE(port.has_value());
  // The fixture ends its side 0.1 s after the answer and waits up to 10 s for ours.
  EXPECT_TRUE(upstream_->wait_for_log("peer-closed " + *port, 3s));
}

// The peer ports of the fixture's connections that carried a request for `target` with `method`,
// in the order the requests came.
std::vector<std::string> request_ports(const Upstream& upstream, const std::string& target,
                                       const std::string& method) {
  std::vector<std::string> ports;
  for (const std::string& line : upstream.log()) {
    // "request PORT METHOD TARGET"
    if (!line.starts_with("request ")) continue;
    const std::size_t space = line.find(' ', 8);
    if (line.substr(space + 1) == method + " " + target) ports.push_back(line.substr(8, space - 8));
  }
  return ports;
}

// An answer on a kept connection that cannot be used (a head with more lines than the proxy
// takes, or one the upstream cuts short by closing) has reached nothing of the client yet: a GET,
// which may reach an upstream twice, goes out again on a new connection within the same try, and
// the client gets that connection's answer with nothing in the error log; a POST, which the
// upstream may have acted on, is not sent twice: 502.
TEST_F(UpstreamReuseTest, ABrokenAnswerOnAKeptConnectionIsTriedAgainWhereTheMethodAllows) {
  ASSERT_TRUE(start_kept());
  std::string many_lines = "HTTP/1.1 200 OK\r\n";
  for (int i = 1; i <= 70; ++i) many_lines += fmt::format("x-line-{}: {}\r\n", i, i);
  many_lines += "content-length: 5\r\n\r\nbroke";
  const std::string cut_short = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nx-a: b";
  struct Case {
    const char* name;
    std::string method;
    std::string broken;  // what the kept connection answers the request with
    int status;
  };
  const std::vector<Case> cases = {
      {"a GET answered with 70 header lines", "GET", many_lines, 200},
      {"a GET answered with a head cut short", "GET", cut_short, 200},
      {"a POST answered with 70 header lines", "POST", many_lines, 502},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // An answer after which the fixture keeps the connection, and answers the next request on
    // it with the broken bytes.
    const std::string first =
        fixture_target(fmt::format("/kept{}", i), {{"text", "kept"}, {"nextraw", c.broken}});
    const auto kept = get(first);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->status, 200) << kept->head;
    EXPECT_EQ(kept->body, "kept");
    const auto kept_port = peer_port_of(first);
    ASSERT_TRUE(kept_port.has_value());
    const std::size_t accepted = upstream_events("accept ");
    const std::size_t errors = error_messages().size();

    const std::string next = fmt::format("/next{}?text=fine", i);
    const auto answer = c.method == "GET"
                            ? get(next)
                            : send("POST " + next +
                                   " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n"
                                   "Connection: close\r\n\r\nbody");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status) << answer->head;
    // The fixture logs a request before it answers, so both are in its log by now.
    const std::vector<std::string> ports = request_ports(*upstream_, next, c.method);
    ASSERT_FALSE(ports.empty());
    EXPECT_EQ(ports.front(), *kept_port);
    if (c.status == 200) {
      EXPECT_EQ(answer->body, "fine");
      EXPECT_EQ(ports.size(), 2U);
      if (ports.size() == 2) {
        EXPECT_NE(ports[1], *kept_port);
      }
      EXPECT_EQ(upstream_events("accept "), accepted + 1);
      EXPECT_EQ(error_messages().size(), errors) << read_file(dir_ + "error.log");
    } else {
      EXPECT_EQ(ports.size(), 1U);
      EXPECT_EQ(upstream_events("accept "), accepted);
      EXPECT_THAT(wait_for_error("upstream exchange failed"),
                  HasSubstr("err=malformed upstream response"));
    }
  }
}

// A client that sends `body` after `head`, as far as the daemon takes it within a few seconds,
// and then reads the answer.
std::optional<RawConnection::Response> upload(std::uint16_t port, const std::string& head,
                                              const std::string& body) {
  RawConnection connection(port);
  if (!connection.connected()) return std::nullopt;
  // A daemon that stops reading after an early answer must not hold the client in its send.
  const timeval limit{2, 0};
  ::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (!connection.send(head)) return std::nullopt;
  connection.send(body);
  return connection.response(false, 20s);
}

// An upstream that refuses a large upload as soon as it has the head, and closes without reading
// the body, is heard: its answer reaches the client, whether the body went through as it came
// (a declared length over 64 KiB) or was gathered into a file first (chunked). The write that
// the upstream's end breaks is no failure of the request.
TEST_F(UpstreamReuseTest, AnEarlyRefusalOfALargeUploadReachesTheClient) {
  ASSERT_TRUE(start_kept());
  const std::string body(8 << 20, 'u');
  struct Case {
    const char* name;
    bool chunked_coding;
  };
  for (const Case& c : {Case{"a declared length", false}, Case{"chunked, gathered first", true}}) {
    SCOPED_TRACE(c.name);
    const std::string target = "/upload?status=413&text=too%20large&early=1";
    const std::string framing = c.chunked_coding
                                    ? "Transfer-Encoding: chunked\r\n"
                                    : fmt::format("Content-Length: {}\r\n", body.size());
    const auto r = upload(port_.port(),
                          "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" + framing +
                              "Connection: close\r\n\r\n",
                          c.chunked_coding ? chunked(body, 65536) : body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413) << r->head;
    EXPECT_EQ(r->body, "too large");
  }
  EXPECT_TRUE(error_messages().empty()) << read_file(dir_ + "error.log");
}

// Answer heads whose lines end in a bare LF are read as they come, not waited on until the read
// time-out; a bare CR is refused.
TEST_F(UpstreamReuseTest, AnswerHeadsWithBareLineFeeds) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      proxy_read_timeout 30s;
      location / { proxy_pass http://UPSTREAM; }
    })"));
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"every line", "HTTP/1.1 200 OK\nx-a: b\ncontent-length: 2\n\nok", 200, "ok"},
      {"mixed with CR LF", "HTTP/1.1 201 OK\r\nx-a: b\ncontent-length: 2\r\n\nok", 201, "ok"},
      {"a bare CR", "HTTP/1.1 200 OK\rx-a: b\ncontent-length: 2\n\nok", 502, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto r = get(fixture_target("/bare", {{"raw", c.raw}}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    if (c.status == 200 || c.status == 201) {
      EXPECT_EQ(r->body, c.body);
      EXPECT_TRUE(r->has("X-A: b")) << r->head;
    }
  }
}

}  // namespace
}  // namespace kiv::e2e
