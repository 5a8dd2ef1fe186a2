// Proxying end to end, against an upstream of our own that echoes what it received: the
// request head the upstream gets for a client's request and the location's edits, the
// response head the client gets for an upstream's answer, the answers to an upstream that
// refuses the connection, stays silent, or answers what cannot be relayed safely, requests
// that would smuggle a control byte upstream, a client that leaves while its upstream is
// silent, and the upstream variables of the access log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/common/text.hpp"
#include "support/http.hpp"
#include "support/net.hpp"
#include "support/static_site.hpp"
#include "support/upstream.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The fields of an answer as the client got them, names in lower case, without the two that
// the serving core writes on every answer (its own date, and the connection's fate), and with
// the upstream's peer port, which differs on every connection, as "PORT".
Fields answer_fields(Fields fields) {
  Fields out;
  for (auto& [name, value] : fields) {
    name = common::to_ascii_lower(name);
    if (name == "date" || name == "connection") continue;
    if (name == "x-peer-port") value = "PORT";
    out.emplace_back(name, value);
  }
  return out;
}

// The directives of a location that passes a client's upgrade on to the upstream.
constexpr std::string_view UPGRADING = R"(
        proxy_pass http://UPSTREAM;
        proxy_http_version 1.1;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection "upgrade";)";

// Asks, on `client`, the fixture at `path` to switch to its echo protocol.
bool ask_upgrade(RawConnection& client, const std::string& path) {
  return client.send("GET " + path +
                     "?upgrade=echo HTTP/1.1\r\nHost: localhost\r\nUpgrade: echo\r\n"
                     "Connection: Upgrade\r\n\r\n");
}

// Receives on `client` into `got` until it holds `wanted`; false when it never does.
bool receive_until(RawConnection& client, std::string& got, std::string_view wanted) {
  return eventually([&] {
    client.receive(got, 1s);
    return got.find(wanted) != std::string::npos;
  });
}

using ProxyTest = ProxySiteTest;

// ---------------------------------------------------------------------------------------------
// The request head

TEST_F(ProxyTest, UpstreamReceivesTheHeadThatTheClientsHeadersAndTheEditsMake) {
  struct Case {
    std::string what;
    std::string location;  // the block's directives; "/hN/" is its path
    std::string method;
    std::string target;  // after "/hN"
    std::string fields;  // the client's lines after its Host line
    std::string want;    // the head the upstream gets; "{up}" is the fixture's address
  };
  const std::string close = "Connection: close\r\n";
  const std::vector<Case> cases = {
      {"no edits: the group's name as host, the hop-by-hop fields dropped, a length of 0",
       "proxy_pass http://UPSTREAM;", "GET", "/x?q=1",
       "Accept: */*\r\nUser-Agent: t/1\r\nX-Mixed-Case: V  a\r\nTE: trailers\r\n"
       "Keep-Alive: 300\r\nUpgrade: foo/1\r\nContent-Length: 0\r\n" +
           close,
       "GET /h0/x?q=1 HTTP/1.0\r\nhost: {up}\r\naccept: */*\r\nuser-agent: t/1\r\n"
       "x-mixed-case: V  a\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"values of one name together, in the order of the names' first appearance",
       "proxy_pass http://UPSTREAM;", "GET", "/x",
       "Cookie: a=1\r\nX-A: 1\r\nCookie: b=2\r\n" + close,
       "GET /h1/x HTTP/1.0\r\nhost: {up}\r\ncookie: a=1\r\ncookie: b=2\r\nx-a: 1\r\n"
       "content-length: 0\r\nconnection: close\r\n\r\n"},
      {"edits first, in their order and case, a Host edit in place of the host line",
       "proxy_pass http://UPSTREAM; proxy_set_header Host $host:1; "
       "proxy_set_header X-Real-IP $remote_addr;",
       "GET", "/x", "Accept: */*\r\n" + close,
       "GET /h2/x HTTP/1.0\r\nHost: localhost:1\r\nX-Real-IP: 127.0.0.1\r\naccept: */*\r\n"
       "content-length: 0\r\nconnection: close\r\n\r\n"},
      {"a Host edit that renders empty: no host line at all",
       "proxy_pass http://UPSTREAM; proxy_http_version 1.1; proxy_set_header Host $arg_none;",
       "GET", "/x", close, "GET /h3/x HTTP/1.1\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"an edit displaces the client's field of any case; an empty edit removes it",
       "proxy_pass http://UPSTREAM; proxy_set_header user-agent kiv; proxy_set_header Accept '';",
       "GET", "/x", "User-Agent: t/1\r\nAccept: */*\r\nX-B: b\r\n" + close,
       "GET /h4/x HTTP/1.0\r\nuser-agent: kiv\r\nhost: {up}\r\nx-b: b\r\n"
       "content-length: 0\r\nconnection: close\r\n\r\n"},
      {"two edits of one name both go; a Content-Length edit never does",
       "proxy_pass http://UPSTREAM; proxy_set_header X-A 1; proxy_set_header X-A 2; "
       "proxy_set_header Content-Length 7;",
       "GET", "/x", "X-A: client\r\n" + close,
       "GET /h5/x HTTP/1.0\r\nX-A: 1\r\nX-A: 2\r\nhost: {up}\r\ncontent-length: 0\r\n"
       "connection: close\r\n\r\n"},
      {"HTTP/1.1 toward the upstream still asks it to close",
       "proxy_pass http://UPSTREAM; proxy_http_version 1.1;", "GET", "/x", close,
       "GET /h6/x HTTP/1.1\r\nhost: {up}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"an empty Connection edit leaves the connection line out",
       "proxy_pass http://UPSTREAM; proxy_http_version 1.1; proxy_set_header Connection '';", "GET",
       "/x", close, "GET /h7/x HTTP/1.1\r\nhost: {up}\r\ncontent-length: 0\r\n\r\n"},
      {"the last Connection edit decides, its line last and in lower case",
       "proxy_pass http://UPSTREAM; proxy_set_header Connection a; "
       "proxy_set_header CONNECTION b;",
       "GET", "/x", close,
       "GET /h8/x HTTP/1.0\r\nhost: {up}\r\ncontent-length: 0\r\nconnection: b\r\n\r\n"},
      {"an upgrade passes only through edits",
       "proxy_pass http://UPSTREAM; proxy_http_version 1.1; "
       "proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection upgrade;",
       "GET", "/x", "Upgrade: websocket\r\n" + close,
       "GET /h9/x HTTP/1.1\r\nUpgrade: websocket\r\nhost: {up}\r\ncontent-length: 0\r\n"
       "connection: upgrade\r\n\r\n"},
      {"fields that the client's Connection names, and Proxy-Connection, stay with the hop",
       "proxy_pass http://UPSTREAM;", "GET", "/x",
       "X-Hop: secret\r\nProxy-Connection: keep-alive\r\nX-Kept: k\r\n"
       "Connection: close, X-Hop\r\n",
       "GET /h10/x HTTP/1.0\r\nhost: {up}\r\nx-kept: k\r\ncontent-length: 0\r\n"
       "connection: close\r\n\r\n"},
      {"a method of the client's own, byte for byte", "proxy_pass http://UPSTREAM;", "PURGE", "/x",
       close,
       "PURGE /h11/x HTTP/1.0\r\nhost: {up}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"an upstream block's name as host", "proxy_pass http://backend;", "GET", "/x", close,
       "GET /h12/x HTTP/1.0\r\nhost: backend\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"a URI part takes the place of the location's path, escaped again",
       "proxy_pass http://UPSTREAM/new/;", "GET", "/a%20b?q=%41", close,
       "GET /new/a%20b?q=%41 HTTP/1.0\r\nhost: {up}\r\ncontent-length: 0\r\n"
       "connection: close\r\n\r\n"},
  };
  std::string http = "upstream backend { server UPSTREAM; }\nserver {\n  LISTEN;\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    http += "  location /h" + std::to_string(i) + "/ { " + cases[i].location + " }\n";
  }
  ASSERT_TRUE(start(http + "}\n"));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto r = send(c.method + " /h" + std::to_string(i) + c.target +
                        " HTTP/1.1\r\nHost: localhost\r\n" + c.fields + "\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
    EXPECT_EQ(r->body, replace_all(c.want, "{up}", upstream_->address()));
  }
}

// Requests on one client connection, sent on over one kept upstream connection, whose edits
// render other values each time (longer and shorter than the last, empty, and beside a value
// without a variable): every head carries its own request's values, never an earlier one's.
TEST_F(ProxyTest, EditsOfRequestsOnOneKeptConnectionCarryEachRequestsOwnValues) {
  ASSERT_TRUE(start(R"(
    upstream kept { server UPSTREAM; keepalive 2; }
    server {
      LISTEN;
      location / { proxy_pass http://kept; proxy_http_version 1.1;
                   proxy_set_header Connection "";
                   proxy_set_header X-V $arg_v;
                   proxy_set_header X-Lit literal;
                   proxy_set_header X-Mixed "<$arg_w|$arg_v>"; }
    })"));
  const std::string long_value(200, 'l');
  const std::vector<std::pair<std::string, std::string>> values = {
      {"a", "b"}, {long_value, "c"}, {"", ""}, {"z", long_value}, {"q", "r"}};
  std::vector<std::string> urls;
  for (const auto& [v, w] : values) urls.push_back(url("/e?v=" + v + "&w=" + w));
  const std::vector<HttpReply> replies = fetch_all(urls);
  ASSERT_EQ(replies.size(), values.size());
  std::optional<std::string> upstream_port;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto& [v, w] = values[i];
    SCOPED_TRACE(i);
    const HttpReply& r = replies[i];
    ASSERT_EQ(r.status, 200) << r.error;
    if (i > 0) {
      EXPECT_EQ(r.new_connections, 0);
    }
    // An edit whose value renders empty writes no line.
    const std::string edits = (v.empty() ? "" : "X-V: " + v + "\r\n") +
                              "X-Lit: literal\r\nX-Mixed: <" + w + "|" + v + ">\r\n";
    EXPECT_THAT(r.body, StartsWith("GET /e?v=" + v + "&w=" + w + " HTTP/1.1\r\n" + edits +
                                   "host: kept\r\n"));
    const std::optional<std::string> port = r.header("x-peer-port");
    ASSERT_TRUE(port.has_value());
    if (!upstream_port) upstream_port = port;
    EXPECT_EQ(port, upstream_port);
  }
}

TEST_F(ProxyTest, EveryClientProtocolMakesTheSameUpstreamHead) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      LISTEN_TLS;
      location / { proxy_pass http://UPSTREAM; }
    })"));
  const std::string want = "GET /p/x?a=1 HTTP/1.0\r\nhost: " + upstream_->address() +
                           "\r\naccept: */*\r\nx-trace: t\r\ncontent-length: 0\r\n"
                           "connection: close\r\n\r\n";
  for (const Transport& t : transports()) {
    SCOPED_TRACE(t.name);
    FetchOptions options = t.options;
    options.headers = {"X-Trace: t"};
    const HttpReply r = fetch(t.url("/p/x?a=1"), options);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, want);
  }
}

// ---------------------------------------------------------------------------------------------
// The response head

TEST_F(ProxyTest, ClientGetsTheUpstreamsFieldsInOrderWithoutItsHopByHopOnes) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      LISTEN_TLS;
      location / { proxy_pass http://UPSTREAM; }
    })"));
  const Query mixed = {{"h", "X-B: 2"},
                       {"h", "Date: Mon, 01 Jan 2001 00:00:00 GMT"},
                       {"h", "Server: upstream/1"},
                       {"h", "X-Pad: avoid browser bug"},
                       {"h", "X-A: 1"},
                       {"h", "Connection: keep-alive"},
                       {"h", "Set-Cookie: a=1"},
                       {"h", "Set-Cookie: b=2"},
                       {"h", "Content-Type: text/plain"},
                       {"h", "X-Odd: a  b"},
                       {"h", "X-Latin: caf\xE9"},
                       {"text", "hello"}};
  const Fields mixed_fields = {
      {"x-peer-port", "PORT"}, {"x-b", "2"},           {"x-a", "1"},
      {"set-cookie", "a=1"},   {"set-cookie", "b=2"},  {"content-type", "text/plain"},
      {"x-odd", "a  b"},       {"x-latin", "caf\xE9"}, {"content-length", "5"},
      {"server", "kiv/0.1.0"}};
  struct Case {
    std::string what;
    std::string method;
    Query query;
    int status;
    Fields fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"fields in order, date, server, x-pad and connection dropped", "GET", mixed, 200,
       mixed_fields, "hello"},
      {"the upstream's own error answer, not the daemon's page",
       "GET",
       {{"status", "404"}, {"text", "gone"}},
       404,
       {{"x-peer-port", "PORT"}, {"content-length", "4"}, {"server", "kiv/0.1.0"}},
       "gone"},
      {"a server error with its own fields",
       "GET",
       {{"status", "503"}, {"h", "Retry-After: 5"}, {"text", "busy"}},
       503,
       {{"x-peer-port", "PORT"},
        {"retry-after", "5"},
        {"content-length", "4"},
        {"server", "kiv/0.1.0"}},
       "busy"},
      {"HEAD keeps the length the upstream announced",
       "HEAD",
       {{"body", "1000"}},
       200,
       {{"x-peer-port", "PORT"}, {"content-length", "1000"}, {"server", "kiv/0.1.0"}},
       ""},
      {"204 drops a length and has no body",
       "GET",
       {{"status", "204"}, {"frame", "none"}, {"h", "Content-Length: 0"}, {"h", "X-A: 1"}},
       204,
       {{"x-peer-port", "PORT"}, {"x-a", "1"}, {"server", "kiv/0.1.0"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = fixture_target("/r", c.query);
    const auto r = get(target, c.method);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    EXPECT_EQ(answer_fields(fields_of(r->head)), c.fields) << r->head;
    EXPECT_EQ(r->body, c.body);
    // The date the client gets is the daemon's own.
    EXPECT_THAT(r->head, Not(HasSubstr("2001"))) << r->head;
  }

  // HTTP/2 shows the names as they are kept, in lower case.
  for (const Transport& t : transports()) {
    SCOPED_TRACE(t.name);
    const HttpReply r = fetch(t.url(fixture_target("/r", mixed)), t.options);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(answer_fields(r.headers), mixed_fields);
    EXPECT_EQ(r.body, "hello");
  }
}

TEST_F(ProxyTest, HiddenPassedAndRedirectedFieldsFollowTheLocation) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      location /hide/ { proxy_pass http://UPSTREAM; proxy_hide_header X-Secret; }
      location /pass/ { proxy_pass http://UPSTREAM; proxy_pass_header X-Accel-Buffering; }
      location /r/ { proxy_pass http://UPSTREAM/u/; }
      location /e/ { proxy_pass http://UPSTREAM; proxy_redirect http://old.example/ /new/; }
      location /off/ { proxy_pass http://UPSTREAM/u/; proxy_redirect off; }
    })"));
  const std::string up = "http://" + upstream_->address();
  const std::string self = "http://localhost:" + std::to_string(port_.port());
  const Query secrets = {{"h", "X-Secret: s"}, {"h", "X-Accel-Buffering: no"}, {"h", "X-Kept: k"}};
  struct Case {
    std::string what;
    std::string path;
    Query query;
    Fields want;  // the fields named in the query, as the client gets them
  };
  const std::vector<Case> cases = {
      {"hidden by name, and the x-accel fields by default", "/hide/x", secrets, {{"x-kept", "k"}}},
      {"passed: an x-accel field let through, nothing hidden",
       "/pass/x",
       secrets,
       {{"x-secret", "s"}, {"x-accel-buffering", "no"}, {"x-kept", "k"}}},
      {"the default rule maps the proxied URI back to the location",
       "/r/x",
       {{"status", "302"},
        {"h", "Location: " + up + "/u/next"},
        {"h", "Refresh: 5; url=" + up + "/u/a"}},
       {{"location", self + "/r/next"}, {"refresh", "5; url=/r/a"}}},
      {"a rule of the location's own",
       "/e/x",
       {{"status", "302"}, {"h", "Location: http://old.example/a/b"}},
       {{"location", self + "/new/a/b"}}},
      {"a location that matches no rule is left as it is",
       "/e/x",
       {{"status", "302"}, {"h", "Location: http://other.example/a"}},
       {{"location", "http://other.example/a"}}},
      {"redirects off",
       "/off/x",
       {{"status", "302"}, {"h", "Location: " + up + "/u/next"}},
       {{"location", up + "/u/next"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = get(fixture_target(c.path, c.query));
    ASSERT_TRUE(r.has_value());
    Fields got;
    for (const auto& [name, value] : answer_fields(fields_of(r->head))) {
      if (name.starts_with("x-") && name != "x-peer-port") got.emplace_back(name, value);
      if (name == "location" || name == "refresh") got.emplace_back(name, value);
    }
    EXPECT_EQ(got, c.want) << r->head;
  }
}

TEST_F(ProxyTest, AddedFieldsReplaceTheUpstreamsOnKeptStatusesOnly) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      location / { proxy_pass http://UPSTREAM; add_header X-Added yes; add_header X-Up mine; }
    })"));
  struct Case {
    std::string status;
    Fields want;
  };
  for (const Case& c :
       {Case{"200", {{"x-up", "mine"}, {"x-added", "yes"}}}, Case{"404", {{"x-up", "theirs"}}}}) {
    SCOPED_TRACE(c.status);
    const auto r = get(fixture_target("/a", {{"status", c.status}, {"h", "X-Up: theirs"}}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::to_string(r->status), c.status);
    Fields got;
    for (const auto& field : answer_fields(fields_of(r->head))) {
      if (field.first == "x-up" || field.first == "x-added") got.push_back(field);
    }
    // A replaced field keeps no place of its own: only the set of values is checked.
    std::ranges::sort(got);
    std::vector<std::pair<std::string, std::string>> want = c.want;
    std::ranges::sort(want);
    EXPECT_EQ(got, want) << r->head;
  }
}

// ---------------------------------------------------------------------------------------------
// Upstreams that fail

TEST_F(ProxyTest, RefusedConnectionIsBadGatewayLoggedWithItsAddress) {
  ASSERT_TRUE(start(R"(
    log_format up '$upstream_addr $upstream_status';
    server {
      LISTEN;
      error_log DIR/error.log;
      access_log DIR/access.log up;
      location /down/ { proxy_pass http://CLOSED; }
      location /up/ { proxy_pass http://UPSTREAM; }
    })"));
  const auto down = get("/down/x");
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->status, 502);
  EXPECT_EQ(down->body, status_page(502, "Bad Gateway"));
  const std::string line = wait_for_error("upstream connect failed");
  EXPECT_THAT(line, StartsWith("upstream connect failed addr=" + closed_.address() + " err="));
  EXPECT_GT(line.size(), ("upstream connect failed addr=" + closed_.address() + " err=").size());

  const auto up = get("/up/x");
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->status, 200);
  EXPECT_THAT(access_lines(2),
              ElementsAre(closed_.address() + " 502", upstream_->address() + " 200"));
}

// Without a request-time error_log the lines become diagnostic events. Every failed try of an
// upstream has its own, however many come in a second, so that an operator sees which servers
// fail; what a client alone causes (here a target that cannot be sent) is limited, and the line
// that passes counts those held back before it: lines and counts add up to the requests.
TEST_F(ProxyTest, WithoutAnErrorLogEveryFailedTryHasItsLineAndLimitedLinesCountTheRest) {
  ASSERT_TRUE(start(R"(
    upstream down { server CLOSED max_fails=0; }
    server {
      LISTEN;
      location /down/ { proxy_pass http://down; }
      location /host/ { proxy_pass http://UPSTREAM$uri; }
    })"));
  constexpr std::size_t BURST = 40;
  for (std::size_t i = 0; i < BURST; ++i) {
    const auto down = get("/down/" + std::to_string(i));
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->status, 502);
    const auto refused = get("/host/a%0D%0Ab" + std::to_string(i));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 500);
  }
  // The next period of the limit: this one passes, with the count of those held back.
  std::this_thread::sleep_for(1100ms);
  const auto last = get("/host/a%0D%0Alast");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, 500);

  const std::string failed =
      "ERROR kiv_proxy::server: upstream connect failed addr=" + closed_.address() + " err=";
  const std::string refused = "ERROR kiv_proxy::server: upstream host holds a control byte";
  std::size_t failed_lines = 0;
  std::size_t refused_lines = 0;
  std::size_t refused_events = 0;
  ASSERT_TRUE(eventually(
      [&] {
        failed_lines = refused_lines = refused_events = 0;
        for (const std::string& line : text_lines(kivd_->output(Stream::Out))) {
          if (line.find(failed) != std::string::npos) ++failed_lines;
          if (line.find(refused) == std::string::npos) continue;
          ++refused_lines;
          ++refused_events;
          // "... (12 similar events suppressed)"
          const std::size_t open = line.find(" (", line.find(refused) + refused.size());
          if (open != std::string::npos) {
            refused_events += std::stoul(line.substr(open + 2));
            EXPECT_THAT(line.substr(open), StartsWith(" (")) << line;
            EXPECT_THAT(line, HasSubstr(" similar events suppressed)")) << line;
          }
        }
        return failed_lines >= BURST && refused_events >= BURST + 1;
      },
      5s))
      << kivd_->output(Stream::Out);
  EXPECT_EQ(failed_lines, BURST);
  EXPECT_EQ(refused_events, BURST + 1);
  EXPECT_LT(refused_lines, BURST + 1) << "the client's lines were not limited";
}

TEST_F(ProxyTest, SilentUpstreamIsGatewayTimeoutAfterTheReadTimeout) {
  ASSERT_TRUE(start(R"(
    log_format up '$upstream_addr $upstream_status';
    server {
      LISTEN;
      error_log DIR/error.log;
      access_log DIR/access.log up;
      location / { proxy_pass http://UPSTREAM; proxy_read_timeout 1s; }
    })"));
  const auto started = std::chrono::steady_clock::now();
  const auto r = get("/s?hold=1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body, status_page(504, "Gateway Time-out"));
  // Not before the timeout: the answer is about the upstream's silence.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(wait_for_error("upstream timed out"),
            "upstream timed out addr=" + upstream_->address());
  EXPECT_THAT(access_lines(1), ElementsAre(upstream_->address() + " 504"));
  // The connection that timed out is closed, not kept.
  EXPECT_TRUE(upstream_closed("/s?hold=1", "GET", 10s));
}

TEST_F(ProxyTest, ClientThatLeavesClosesItsUpstreamConnection) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      LISTEN_TLS;
      location / { proxy_pass http://UPSTREAM; proxy_read_timeout 60s; }
    })"));
  // The upstream would wait a minute: a close well before shows that the client's going away
  // reached the upstream side.
  {
    RawConnection client(port_.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET /raw?hold=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const auto peer = peer_port_of("/raw?hold=1");
    ASSERT_TRUE(peer.has_value());
    EXPECT_FALSE(upstream_->wait_for_log("peer-closed " + *peer, 200ms));
    ::shutdown(client.fd(), SHUT_RDWR);
  }
  EXPECT_TRUE(upstream_closed("/raw?hold=1", "GET", 10s));

  // A client that gives up on its stream or connection the way libcurl does, on each protocol.
  const std::vector<Transport> all = transports();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    const std::string target = "/t" + std::to_string(i) + "?hold=1";
    FetchOptions options = all[i].options;
    options.timeout = 1s;
    const HttpReply r = fetch(all[i].url(target), options);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(upstream_closed(target, "GET", 10s));
  }
}

TEST_F(ProxyTest, ControlBytesNeverReachTheUpstream) {
  ASSERT_TRUE(start(R"(
    map $uri $group { default backend; }
    upstream backend { server UPSTREAM; }
    server {
      LISTEN;
      error_log DIR/error.log;
      location /host/ { proxy_pass http://UPSTREAM$uri; }
      location /path/ { proxy_pass http://$group/t$uri; }
      location /field/ { proxy_pass http://UPSTREAM; proxy_set_header X-A $uri; }
    })"));
  struct Case {
    std::string what;
    std::string target;  // as the client sends it
    int status;
    std::string upstream_line;  // the line the upstream gets, or empty when it gets nothing
    std::string logged;         // the start of the error-log line of a refusal
  };
  // Most such values are refused already as the request is matched to its location; what
  // passes that (a space in a target that goes out unescaped) is refused before the head is
  // written. Either way the error log says why.
  const std::vector<Case> cases = {
      {"a line break decoded into the proxied host", "/host/a%0D%0AX-Injected:%201", 500, "",
       "upstream host holds a control byte"},
      {"a line break decoded into the proxied target", "/path/a%0D%0AX-Injected:%201", 500, "",
       "upstream request target holds a control byte"},
      {"a space decoded into the proxied target", "/path/a%20b", 500, "",
       "upstream request refused: invalid character in request target"},
      {"the target location with a plain path", "/path/a", 200, "GET /t/path/a HTTP/1.0", ""},
      {"a control byte decoded into an edited field", "/field/a%01b", 500, "",
       "value of request header \"X-A\" holds a control byte"},
      {"the field location with a plain path", "/field/a", 200, "X-A: /field/a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto requests_before = upstream_events("request ");
    const auto r = get(c.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    if (c.status == 500) {
      EXPECT_EQ(upstream_events("request "), requests_before);
      EXPECT_EQ(count_messages(c.logged, 1), 1u) << read_file(dir_ + "error.log");
    } else {
      EXPECT_THAT(r->body, HasSubstr(c.upstream_line + "\r\n"));
    }
  }
}

TEST_F(ProxyTest, AnswersThatCannotBeRelayedSafelyAreBadGateway) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      error_log DIR/error.log;
      location / { proxy_pass http://UPSTREAM; proxy_read_timeout 10s; }
    })"));
  struct Case {
    std::string what;
    Query query;
    int status;
    std::string body;  // checked for answers other than 502
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::vector<Case> cases = {
      {"two different lengths",
       {{"raw", ok + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde"}},
       502,
       ""},
      {"a transfer coding other than chunked",
       {{"raw", ok + "Transfer-Encoding: gzip\r\n\r\nabc"}},
       502,
       ""},
      {"chunked, but not as the last coding",
       {{"raw", ok + "Transfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}},
       502,
       ""},
      {"both a length and chunked",
       {{"raw",
         ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}},
       502,
       ""},
      {"chunked alone is relayed",
       {{"raw", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}},
       200,
       "abc"},
      {"an interim 100 is skipped",
       {{"raw", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 5\r\n\r\nfinal"}},
       200,
       "final"},
      {"an interim 103 with fields is skipped",
       {{"raw", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + ok +
                    "Content-Length: 5\r\n\r\nfinal"}},
       200,
       "final"},
      {"101 to a request that asked for no upgrade",
       {{"raw",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\n\r\n"}},
       502,
       ""},
      {"a status code below 100",
       {{"raw", "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n"}},
       502,
       ""},
      {"a field value with a control byte",
       {{"raw", ok + "X-A: a\x01z\r\nContent-Length: 0\r\n\r\n"}},
       502,
       ""},
      {"a head cut off by the close", {{"raw", ok + "X-A: 1\r\n"}}, 502, ""},
      {"no answer at all before the close", {{"raw", ""}}, 502, ""},
      // The generated head has the peer-port, length and connection lines besides.
      {"65 header lines", {{"lines", "62"}, {"text", "x"}}, 502, ""},
      {"64 header lines", {{"lines", "61"}, {"text", "x"}}, 200, "x"},
      // The limit is checked before each read, so a head may end in the read that passes
      // 64 KiB; this one is longer than any such read reaches.
      {"a head well over 64 KiB", {{"fill", "100000"}, {"text", "x"}}, 502, ""},
      {"a head of 60000 bytes", {{"fill", "60000"}, {"text", "x"}}, 200, "x"},
  };
  std::size_t failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = get(fixture_target("/m", c.query));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    if (c.status == 502) {
      ++failed;
      EXPECT_EQ(r->body, status_page(502, "Bad Gateway"));
    } else {
      EXPECT_EQ(r->body, c.body);
    }
  }
  // Each refused answer says so in the error log, naming the upstream.
  EXPECT_EQ(
      count_messages("upstream exchange failed addr=" + upstream_->address() + " err=", failed),
      failed)
      << read_file(dir_ + "error.log");
}

// An https target whose upstream speaks plain HTTP never gets the request in plain text: the
// handshake stalls (the upstream waits for a request head that never comes) until the connect
// time-out, which bounds the handshake afresh.
TEST_F(ProxyTest, AnHttpsTargetIsNeverSentInPlainText) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      error_log DIR/error.log;
      location / { proxy_pass https://UPSTREAM; proxy_connect_timeout 1s; }
    })"));
  const auto r = get("/secret?text=x");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(wait_for_error("upstream TLS handshake timed out"),
            "upstream TLS handshake timed out addr=" + upstream_->address());
  EXPECT_EQ(upstream_events("request "), 0u);
}

// An upstream answer with "x-accel-redirect" is replaced by what the server itself answers for
// that URI, in a pass that may reach `internal` locations: a file is served whole, streamed like
// any static file; a target that would step out of its location is refused.
TEST_F(ProxyTest, InternalRedirectsServeTheServersOwnAnswer) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      LISTEN_TLS;
      location / { proxy_pass http://UPSTREAM; }
      location /protected/ { internal; root ROOT; }
      location /again/ { internal; proxy_pass http://UPSTREAM; }
      location /made/ { internal; return 200 "made here"; }
    })"));
  const std::string small = "the protected file\n";
  const std::string large = noise(300000, 7);
  document("protected/small.txt", small);
  document("protected/large.bin", large);
  document("secret.txt", "not for clients\n");

  struct Case {
    std::string what;
    std::string redirect;  // the x-accel-redirect value the upstream sends
    int status;
    std::string body;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"a file of an internal location", "/protected/small.txt", 200, small},
      {"a file of 300 kB, whole", "/protected/large.bin", 200, large},
      {"with a query the engine sees", "/protected/small.txt?x=1", 200, small},
      {"an answer the engine makes", "/made/x", 200, "made here"},
      {"a location that proxies again", "/again/x", 500, ""},
      {"a missing file", "/protected/none.txt", 404, ""},
      {"a dot-dot segment", "/protected/../secret.txt", 500, ""},
      {"an escaped dot-dot segment", "/protected/%2e%2E/secret.txt", 500, ""},
      {"a dot segment", "/protected/./small.txt", 500, ""},
  };
  for (const Transport& t : transports()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(t.name + ": " + c.what);
      const HttpReply r =
          fetch(t.url(fixture_target("/up", {{"h", "X-Accel-Redirect: " + c.redirect},
                                             {"text", "the upstream's own body"}})),
                t.options);
      EXPECT_EQ(r.status, c.status);
      if (!c.body.empty()) {
        EXPECT_TRUE(r.body == c.body) << r.body.size();
      }
      EXPECT_THAT(r.body, Not(HasSubstr("the upstream's own body")));
      EXPECT_FALSE(r.header("x-accel-redirect").has_value());
      EXPECT_FALSE(r.header("x-peer-port").has_value());
    }
  }
  // The file's answer is a static file's, field for field.
  const auto raw = get(fixture_target("/up", {{"h", "X-Accel-Redirect: /protected/small.txt"}}));
  ASSERT_TRUE(raw.has_value());
  std::vector<std::string> names;
  for (const auto& [name, value] : fields_of(raw->head)) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("Content-Type", "Accept-Ranges", "Last-Modified", "Etag", "Server",
                                 "Content-Length", "Date", "Connection"))
      << raw->head;
  // A client's own request never reaches an internal location.
  const auto direct = get("/protected/small.txt");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->status, 404);
}

// A 101 to a client that asked to switch protocols joins the two connections: the bytes the
// upstream sent right after its head come first, then bytes pass both ways until one side
// closes or nothing moves for the read time-out.
TEST_F(ProxyTest, UpgradedConnectionsAreTunnelled) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      location / {)" +
                    std::string(UPGRADING) + R"(
        proxy_read_timeout 2s;
      }
    })"));
  // The upstream's 101 with its first bytes, then an echo both ways; then silence past the
  // time-out ends the tunnel.
  RawConnection client(port_.port());
  ASSERT_TRUE(ask_upgrade(client, "/ws"));
  std::string got;
  ASSERT_TRUE(receive_until(client, got, "hello from upstream"));
  const std::size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string head = got.substr(0, end + 4);
  EXPECT_THAT(head, StartsWith("HTTP/1.1 101 "));
  std::vector<std::string> names;
  for (const auto& [name, value] : fields_of(got.substr(0, end))) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("Upgrade", "Connection", "Server", "Date")) << head;
  EXPECT_TRUE(head.find("Connection: upgrade\r\n") != std::string::npos) << head;
  EXPECT_EQ(got.substr(end + 4), "hello from upstream");

  got.clear();
  ASSERT_TRUE(client.send("ping"));
  ASSERT_TRUE(receive_until(client, got, "ping"));
  EXPECT_EQ(got, "ping");
  const auto quiet_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closed(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - quiet_from, 1500ms);
  EXPECT_TRUE(upstream_closed("/ws?upgrade=echo"));

  // A client that closes its side ends the tunnel at once, and the upstream's connection with it.
  {
    RawConnection leaving(port_.port());
    ASSERT_TRUE(ask_upgrade(leaving, "/ws2"));
    std::string first;
    ASSERT_TRUE(receive_until(leaving, first, "hello from upstream"));
  }
  EXPECT_TRUE(upstream_closed("/ws2?upgrade=echo", "GET", 1500ms));
}

// A tunnel counts as an open connection of its generation: a graceful stop waits for it (the
// bytes still pass), and ends as soon as the tunnel does.
TEST_F(ProxyTest, AGracefulStopWaitsForItsTunnels) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      location / {)" +
                    std::string(UPGRADING) + R"(
      }
    })"));
  RawConnection client(port_.port());
  ASSERT_TRUE(ask_upgrade(client, "/ws"));
  std::string got;
  ASSERT_TRUE(receive_until(client, got, "hello from upstream"));

  kivd_->send(SIGQUIT);
  ASSERT_TRUE(kivd_->wait_for_output(Stream::Out, " INFO kivd: shutting down gracefully\n", 20s));
  // Well into the stop, the daemon still runs and the tunnel still carries bytes.
  EXPECT_FALSE(kivd_->wait(1500ms).has_value());
  got.clear();
  ASSERT_TRUE(client.send("still here"));
  EXPECT_TRUE(receive_until(client, got, "still here"));
  EXPECT_EQ(got, "still here");
  // Once the tunnel ends, the stop completes.
  ::shutdown(client.fd(), SHUT_RDWR);
  const auto ended = kivd_->wait(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->exited_with(0)) << ended->describe();
}

}  // namespace
}  // namespace kiv::e2e
