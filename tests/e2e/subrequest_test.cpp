// Authorization and mirror subrequests end to end, against the upstream fixture and a FastCGI
// responder of our own: the status of an authorization upstream or application decides the
// client's answer; the upstream gets a GET without a body whatever the client's method, on a
// connection that is closed afterwards; a mirror reaches its target, and a mirror target that
// is down, silent or slow does not fail the client's request nor hold it up beyond the
// mirror's own time-outs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fastcgi.hpp"
#include "support/http.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/static_site.hpp"
#include "support/upstream.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class SubrequestTest : public ProxySiteTest {
 protected:
  // What the fixture logged of the request for `target` (sent with loghead=1): its head, the
  // line ends restored, and its body length; nothing when no such request came.
  struct Logged {
    std::string head;
    std::size_t body = 0;
  };
  std::optional<Logged> logged(const std::string& target) const {
    const std::optional<std::string> port = peer_port_of(target);
    if (!port) return std::nullopt;
    std::optional<Logged> found;
    for (const std::string& line : upstream_->log()) {
      if (line.starts_with("head " + *port + " ")) {
        found = Logged{
            replace_all(replace_all(line.substr(6 + port->size()), "\\r", "\r"), "\\n", "\n"), 0};
      } else if (found && line.starts_with("body " + *port + " ")) {
        found->body = std::stoul(line.substr(6 + port->size()));
      }
    }
    return found;
  }
};

TEST_F(SubrequestTest, TheAuthorizationUpstreamsStatusDecidesTheAnswer) {
  document("granted.txt", "granted");
  ASSERT_TRUE(start(R"(
    upstream auth { server UPSTREAM; keepalive 8; }
    server {
      LISTEN;
      root ROOT;
      location /s204 { auth_request /auth?status=204; try_files /granted.txt =404; }
      location /s200 { auth_request /auth?status=200&text=ignored; try_files /granted.txt =404; }
      location /s401 {
        auth_request /auth?status=401&h=WWW-Authenticate:%20Basic;
        try_files /granted.txt =404;
      }
      location /s403 { auth_request /auth?status=403; try_files /granted.txt =404; }
      location /s302 {
        auth_request /auth?status=302&h=Location:%20/elsewhere;
        try_files /granted.txt =404;
      }
      location /s500 { auth_request /auth?status=500; try_files /granted.txt =404; }
      location = /auth {
        internal;
        proxy_pass http://auth;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
      }
    })"));
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/s204", 200, "granted"},
      {"/s200", 200, "granted"},
      // The engine's own page for the refusal: nothing of the authorization response.
      {"/s401", 401, status_page(401, "Authorization Required")},
      {"/s403", 403, status_page(403, "Forbidden")},
      // Any other status, a redirect too, is an internal error of the parent.
      {"/s302", 500, status_page(500, "Internal Server Error")},
      {"/s500", 500, status_page(500, "Internal Server Error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = get(c.path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    EXPECT_EQ(r->body, c.body);
    EXPECT_THAT(r->head, Not(HasSubstr("Basic")));
    EXPECT_THAT(r->head, Not(HasSubstr("elsewhere")));
  }
  // The group keeps idle connections and the upstream would keep this one, yet the
  // subrequest's is closed once it has its status.
  EXPECT_TRUE(upstream_closed("/auth?status=204"));
}

TEST_F(SubrequestTest, TheAuthorizationUpstreamGetsAGetWithoutBodyWhateverTheClientSent) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      location /p { auth_request /auth?loghead=1&status=204; proxy_pass http://UPSTREAM; }
      location = /auth { internal; proxy_pass http://UPSTREAM; }
    })"));
  const std::string body = "name=value&more=1";
  const auto r = send(
      "POST /p/form HTTP/1.1\r\nHost: localhost\r\nX-Token: t1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->head;
  // The parent's own upstream still got the client's body: the subrequest read none of it.
  EXPECT_THAT(r->body, HasSubstr("POST /p/form HTTP/1.0\r\n"));
  EXPECT_TRUE(r->body.ends_with("\r\n\r\n" + body)) << r->body;

  const std::optional<Logged> auth = logged("/auth?loghead=1&status=204");
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->head, "GET /auth?loghead=1&status=204 HTTP/1.0\r\nhost: " + upstream_->address() +
                            "\r\nx-token: t1\r\ncontent-type: application/x-www-form-urlencoded\r\n"
                            "content-length: 0\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(auth->body, 0u);
}

TEST_F(SubrequestTest, InternalLocationsAnswerSubrequestsOnly) {
  document("granted.txt", "granted");
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      root ROOT;
      location /p { auth_request /auth?status=204; try_files /granted.txt =404; }
      location = /auth { internal; proxy_pass http://UPSTREAM; }
    })"));
  const auto through = get("/p");
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(through->status, 200);
  const auto direct = get("/auth?status=204");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->status, 404);
}

TEST_F(SubrequestTest, AnAuthorizationUpstreamThatCannotAnswerMakesTheAnswer500) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      proxy_connect_timeout 2s;
      proxy_read_timeout 1s;
      location /refused { auth_request /a/refused; try_files /none =204; }
      location /silent { auth_request /a/silent?hold=1; try_files /none =204; }
      location /upgrade { auth_request /a/upgrade?upgrade=echo; try_files /none =204; }
      location /tls { auth_request /a/tls; try_files /none =204; }
      location = /a/refused { internal; proxy_pass http://CLOSED; }
      location = /a/silent { internal; proxy_pass http://UPSTREAM; }
      location = /a/upgrade { internal; proxy_pass http://UPSTREAM; }
      location = /a/tls { internal; proxy_pass https://UPSTREAM; }
    })"));
  for (const std::string path : {"/refused", "/silent", "/upgrade", "/tls"}) {
    SCOPED_TRACE(path);
    const auto r = get(path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
  }
  // A subrequest's failures are not the error log's.
  EXPECT_EQ(count_messages("upstream", 0), 0u);
  // Of them, only the failed TLS handshake is reported, as an event with the server's address:
  // nothing else would tell the operator that the authorization location cannot work.
  const std::string event =
      " WARN kiv_proxy::server: authorizer TLS handshake failed addr=" + upstream_->address() +
      "\n";
  EXPECT_TRUE(kivd_->wait_for_output(Stream::Out, event, 5s)) << kivd_->output(Stream::Out);
  EXPECT_EQ(count(kivd_->output(Stream::Out), "authorizer TLS handshake failed"), 1u);
}

TEST_F(SubrequestTest, OneTryOnTheChosenServerWhateverTheNextUpstreamSettings) {
  // The group's first server refuses; round robin starts there on the daemon's one serving
  // thread. The subrequest fails at once instead of moving on, and the refusing server is not
  // counted as failed (one failure would take it out for a minute), so it keeps its turn.
  ASSERT_TRUE(start(R"(
    upstream two { server CLOSED max_fails=1 fail_timeout=60s; server UPSTREAM; }
    server {
      LISTEN;
      location /p { auth_request /auth?status=204; try_files /none =204; }
      location = /auth { internal; proxy_pass http://two; proxy_next_upstream error timeout; }
    })"));
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    const auto r = get("/p");
    ASSERT_TRUE(r.has_value());
    statuses.push_back(r->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{500, 204, 500, 204}));
}

TEST_F(SubrequestTest, AFastCgiAuthorizationGivesTheApplicationsStatus) {
  auto app = FastcgiFixture::start(dir_ + "app.log");
  ASSERT_TRUE(app.has_value()) << app.error();
  document("granted.txt", "granted");
  std::string conf = R"(
    server {
      LISTEN;
      root ROOT;
      location /f204 { auth_request /app?case=status&status=204; try_files /granted.txt =404; }
      location /f403 { auth_request /app?case=status&status=403; try_files /granted.txt =404; }
      location /f302 { auth_request /app?case=status&status=302; try_files /granted.txt =404; }
      location = /app {
        internal;
        fastcgi_pass APP;
        fastcgi_param REQUEST_METHOD $request_method;
        fastcgi_param QUERY_STRING $args;
      }
    })";
  conf.replace(conf.find("APP"), 3, (*app)->address());
  ASSERT_TRUE(start(conf));
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST /f204 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n"
       "Connection: close\r\n\r\nbody",
       200},
      {"GET /f204 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 200},
      {"GET /f403 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 403},
      {"GET /f302 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto r = send(c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
  }
  // A GET with an empty standard input each time, also under the client's POST.
  std::vector<std::string> requests;
  for (const std::string& line : (*app)->log()) {
    if (line.starts_with("request ")) requests.push_back(line);
  }
  ASSERT_EQ(requests.size(), cases.size());
  const char* const queries[] = {"status=204", "status=204", "status=403", "status=302"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    EXPECT_THAT(requests[i], HasSubstr("\"REQUEST_METHOD\": \"GET\""));
    EXPECT_THAT(requests[i],
                HasSubstr(std::string("\"QUERY_STRING\": \"case=status&") + queries[i] + "\""));
    EXPECT_THAT(requests[i], HasSubstr("\"stdin_bytes\": 0"));
  }
}

TEST_F(SubrequestTest, MirrorsReachTheirTargetsInTurnBeforeTheRequestGoesOn) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      location /m {
        mirror /copy?loghead=1&status=503;
        mirror /copy?second=1;
        proxy_pass http://UPSTREAM;
      }
      location = /copy { internal; proxy_pass http://UPSTREAM; }
    })"));
  const auto r = send(
      "POST /m HTTP/1.1\r\nHost: localhost\r\nX-Trace: m1\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\nbody");
  ASSERT_TRUE(r.has_value());
  // The client's own answer, whatever the mirrors got; its body went to its own upstream.
  EXPECT_EQ(r->status, 200) << r->head;
  EXPECT_TRUE(r->body.starts_with("POST /m HTTP/1.0\r\n")) << r->body;
  EXPECT_TRUE(r->body.ends_with("\r\n\r\nbody")) << r->body;
  // Each mirror a GET without the client's body.
  const std::optional<Logged> first = logged("/copy?loghead=1&status=503");
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(first->head, HasSubstr("GET /copy?loghead=1&status=503 HTTP/1.0\r\n"));
  EXPECT_THAT(first->head, HasSubstr("x-trace: m1\r\ncontent-length: 0\r\n"));
  EXPECT_EQ(first->body, 0u);
  // The mirrors in their order, each done before the next and before the request itself.
  std::vector<std::string> order;
  for (const std::string& line : upstream_->log()) {
    if (line.starts_with("request ")) order.push_back(line.substr(line.find(' ', 8) + 1));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"GET /copy?loghead=1&status=503", "GET /copy?second=1",
                                             "POST /m"}));
}

TEST_F(SubrequestTest, AMirrorTargetThatFailsOrDragsOnDoesNotFailTheRequest) {
  // Each mirror's time-outs are one second: a silent target is given up after its read
  // time-out, and one that sends its answer a byte at a time, each within that time-out, after
  // the mirror's time-outs together (three seconds) rather than when it is done (eight).
  document("served.txt", "served");
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      proxy_connect_timeout 1s;
      proxy_send_timeout 1s;
      proxy_read_timeout 1s;
      root ROOT;
      location /down { mirror /to/closed; try_files /served.txt =404; }
      location /silent { mirror /to/fixture?hold=1; try_files /served.txt =404; }
      location /slow { mirror /to/fixture?body=20&chunk=1&gap=400; try_files /served.txt =404; }
      location = /to/closed { internal; proxy_pass http://CLOSED; }
      location = /to/fixture { internal; proxy_pass http://UPSTREAM; }
    })"));
  struct Case {
    std::string path;
    std::string target;  // what the fixture is asked, when it is
  };
  const std::vector<Case> cases = {
      {"/silent", "/to/fixture?hold=1"},
      {"/down", ""},
      {"/slow", "/to/fixture?body=20&chunk=1&gap=400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    const auto r = get(c.path);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "served");
    EXPECT_LT(elapsed, 6s);
    if (!c.target.empty()) {
      EXPECT_TRUE(upstream_closed(c.target));
    }
  }
  EXPECT_EQ(count_messages("upstream", 0), 0u);
}

}  // namespace
}  // namespace kiv::e2e
