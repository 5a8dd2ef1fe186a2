// The daemon serving HTTP/1.1 to real clients: the engine's own answers (return, redirects,
// error pages, error_page with replacement statuses), the 400 answers for unusable hosts and
// paths, keep-alive limits, worker_connections, pipelining, a client that stops reading, and
// the graceful stop with a request in flight.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"

namespace kiv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class HttpServingTest : public KivdTest {
 protected:
  // Starts kivd with `main` in the main context and `http` in the http context, where each
  // "LISTEN" is the listen directive of the test's port. False when it does not serve.
  bool serve(const std::string& http, const std::string& main = "worker_processes 1;") {
    std::string body = http;
    for (std::size_t at; (at = body.find("LISTEN")) != std::string::npos;) {
      body.replace(at, 6, "listen " + port_.address() + ";");
    }
    const std::string path =
        temp_dir().write("kiv.conf", main + "\nevents {}\nhttp {\n" + body + "\n}\n");
    kivd_ = start_kivd({"-c", path}, SINGLE);
    return kivd_ != nullptr && wait_until_serving(*kivd_);
  }

  std::string url(const std::string& path) const { return "http://" + port_.address() + path; }

  ReservedPort port_;
  Process* kivd_ = nullptr;
};

TEST_F(HttpServingTest, ReturnAndRedirects) {
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN
      location = /text { return 200 "hello\n"; }
      location = /code { return 204; }
      location = /abs { return 301 /elsewhere?a=1; }
      location = /relative { absolute_redirect off; return 302 /elsewhere; }
      location = /noport { port_in_redirect off; return 307 /elsewhere; }
      location = /url { return 308 https://example.com/a; }
    })"));
  const std::string here = port_.address();
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::optional<std::string> location;
  };
  const std::vector<Case> cases = {
      {"/abs", {}, 301, "http://" + here + "/elsewhere?a=1"},
      // The request's host names the redirect, lower case and without its port; the port is
      // the listener's.
      {"/abs",
       {"Host: WWW.Example.COM:9999"},
       301,
       "http://www.example.com:" + std::to_string(port_.port()) + "/elsewhere?a=1"},
      {"/relative", {}, 302, "/elsewhere"},
      {"/noport", {}, 307, "http://127.0.0.1/elsewhere"},
      {"/url", {}, 308, "https://example.com/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpReply r = fetch(url(c.path), {.headers = c.headers});
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.header("location"), c.location);
    EXPECT_EQ(r.header("content-type"), "text/html");
    EXPECT_THAT(r.body, HasSubstr("<hr><center>kiv/0.1.0</center>"));
  }

  const HttpReply text = fetch(url("/text"));
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, "hello\n");
  EXPECT_EQ(text.header("content-type"), "text/plain");
  EXPECT_EQ(text.header("content-length"), "6");
  EXPECT_EQ(text.header("server"), "kiv/0.1.0");
  EXPECT_TRUE(text.header("date").has_value());

  const HttpReply none = fetch(url("/code"));
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(none.header("content-type"), std::nullopt);

  // A HEAD request gets the head of the answer, with the length of the body it leaves out.
  const HttpReply head = fetch(url("/text"), {.method = "HEAD"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "6");
  EXPECT_EQ(head.body, "");

  // An HTTP/1.0 request without a host is served, and its redirects name the listener.
  RawConnection raw(port_.port());
  ASSERT_TRUE(raw.send("GET /abs HTTP/1.0\r\n\r\n"));
  const auto old = raw.response();
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->status, 301);
  EXPECT_TRUE(old->has("Location: http://" + here + "/elsewhere?a=1")) << old->head;
}

TEST_F(HttpServingTest, ErrorPagesAndReplacementStatuses) {
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN
      error_page 404 /custom;
      location = /custom { return 200 "custom page\n"; }
      location = /gone { return 403; }
      location = /missing { return 404; }
      location = /ok { error_page 404 =200 /custom; return 404; }
      location = /teapot { error_page 404 =418 /custom; return 404; }
      location = /redirected { error_page 404 =418 /moved; return 404; }
      location = /moved { return 302 /there; }
    })"));
  // A status without a body of its own gets the default page.
  const HttpReply gone = fetch(url("/gone"));
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(gone.header("content-type"), "text/html");
  EXPECT_EQ(gone.body,
            "<html>\r\n<head><title>403 Forbidden</title></head>\r\n<body>\r\n<center><h1>403 "
            "Forbidden</h1></center>\r\n<hr><center>kiv/0.1.0</center>\r\n</body>\r\n</html>\r\n");

  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      // error_page without a code keeps the error's status, with the page's body.
      {"/missing", 404, "custom page\n"},
      {"/nowhere", 404, "custom page\n"},
      {"/ok", 200, "custom page\n"},
      {"/teapot", 418, "custom page\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpReply r = fetch(url(c.path));
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "text/plain");
  }
  // A replacement code leaves a redirect as it is.
  const HttpReply redirected = fetch(url("/redirected"));
  EXPECT_EQ(redirected.status, 302);
  EXPECT_EQ(redirected.header("location"), "http://" + port_.address() + "/there");
}

TEST_F(HttpServingTest, UnusableHostsAndPathsAreAnswered400) {
  ASSERT_TRUE(serve("server { LISTEN location / { return 200 \"ok\"; } }"));
  struct Case {
    std::string request;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", "missing Host header"},
      {"GET http://a.example/ HTTP/1.1\r\n\r\n", "missing Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "duplicate Host header"},
      {"GET / HTTP/1.1\r\nHost: a..b\r\n\r\n", "invalid Host header"},
      {"GET / HTTP/1.1\r\nHost: :80\r\n\r\n", "invalid Host header"},
      {"GET http://a..b/ HTTP/1.1\r\nHost: a\r\n\r\n", "invalid host in request target"},
      {"GET /a/../../b HTTP/1.1\r\nHost: a\r\n\r\n", "invalid request path"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "invalid request path"},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "invalid request path"},
  };
  // All on one connection: a 400 of the request handler keeps the connection.
  RawConnection raw(port_.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(raw.send(c.request));
    const auto r = raw.response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(r->has("Content-Type: text/html")) << r->head;
    EXPECT_TRUE(r->has("Server: kiv/0.1.0")) << r->head;
    EXPECT_EQ(r->body, "<html>\r\n<head><title>400 " + c.detail +
                           "</title></head>\r\n<body>\r\n<center><h1>400 Bad Request</h1>"
                           "</center>\r\n<center>" +
                           c.detail +
                           "</center>\r\n<hr><center>kiv/0.1.0</center>\r\n</body>\r\n</html>\r\n");
  }
  // The target's host stands in for the Host header's.
  ASSERT_TRUE(raw.send("GET http://user@Other.Example:81/x HTTP/1.1\r\nHost: a..b.c\r\n\r\n"));
  const auto refused = raw.response();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  ASSERT_TRUE(raw.send("GET http://user@Other.Example:81/x HTTP/1.1\r\nHost: a.b\r\n\r\n"));
  const auto served = raw.response();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
}

TEST_F(HttpServingTest, KeepaliveRequestsEndsTheConnection) {
  ASSERT_TRUE(serve("keepalive_requests 3;\nserver { LISTEN location / { return 200 \"ok\"; } }"));
  RawConnection raw(port_.port());
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(raw.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto r = raw.response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->has("Connection: close"), i == 3) << r->head;
  }
  EXPECT_TRUE(raw.closed());
}

// A location expression that would backtrack for ages on a hostile path gives up at its match
// limit: the request goes on as if the expression had not matched, the serving thread stays
// free, and the operator is told once for that pattern on that thread.
TEST_F(HttpServingTest, AnExpressionAtItsMatchLimitCountsAsNoMatchAndIsReported) {
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN
      location ~ ^/(a+)+$ { return 200 "expression"; }
      location / { return 200 "prefix"; }
    })"));
  EXPECT_EQ(fetch(url("/aaaa")).body, "expression");
  const std::string hostile = "/" + std::string(40, 'a') + "!";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(url(hostile)).body, "prefix");
  EXPECT_EQ(fetch(url("/aaaa")).body, "expression");
  const std::string report =
      "WARN kivd: regular expression reached its match limit; the subject counted as no match "
      "pattern=\"^/(a+)+$\" limit=\"steps\"\n";
  // The event reaches the daemon's output through a pipe: wait for it, within reason.
  std::string out = kivd_->output(Stream::Out);
  for (int i = 0; i < 300 && out.find(report) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    out = kivd_->output(Stream::Out);
  }
  ASSERT_NE(out.find(report), std::string::npos) << out;
  EXPECT_EQ(out.find(report), out.rfind(report)) << "reported once per pattern and thread:\n" << out;
}

TEST_F(HttpServingTest, WithoutAKeepaliveLimitTheConnectionStays) {
  ASSERT_TRUE(serve("keepalive_requests 0;\nserver { LISTEN location / { return 200 \"ok\"; } }"));
  RawConnection raw(port_.port());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(raw.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto r = raw.response();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has("Connection: close")) << i;
  }
}

TEST_F(HttpServingTest, AHeadTimeOutOfZeroIsNoLimit) {
  struct Case {
    std::string timeouts;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"client_header_timeout 0;", true},
      {"keepalive_timeout 0;", true},
      // The smaller of the two applies: one second is too short for this client.
      {"client_header_timeout 1;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeouts);
    ASSERT_TRUE(serve(c.timeouts + "\nserver { LISTEN location / { return 200 \"ok\"; } }"));
    {
      // A client that takes its time over its request head.
      RawConnection slow(port_.port());
      ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
      std::this_thread::sleep_for(1500ms);
      slow.send("Host: a\r\n\r\n");
      EXPECT_EQ(slow.response().has_value(), c.answered);
    }
    EXPECT_TRUE(stop_kivd(*kivd_).exited_with(0));
  }
}

TEST_F(HttpServingTest, WorkerConnectionsDropsWhatIsOverTheLimit) {
  const std::string main = "worker_processes 1;\n";
  std::string conf = main + "events { worker_connections 2; }\nhttp { server { listen " +
                     port_.address() + "; location / { return 200 \"ok\"; } } }\n";
  Process* kivd = start_kivd({"-c", temp_dir().write("kiv.conf", conf)}, SINGLE);
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(wait_until_serving(*kivd));
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<RawConnection>(port_.port()));
    ASSERT_TRUE(open.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(open.back()->response().has_value());
  }
  RawConnection third(port_.port());
  ASSERT_TRUE(third.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(third.closed());
  open.pop_back();
  // Once one has gone, there is room again (the daemon sees the close a moment later).
  bool admitted = false;
  for (int attempt = 0; attempt < 200 && !admitted; ++attempt) {
    RawConnection next(port_.port());
    admitted = next.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n") && next.response().has_value();
  }
  EXPECT_TRUE(admitted);
}

TEST_F(HttpServingTest, PipelinedRequestsAreAnsweredInOrder) {
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN
      location = /1 { return 200 "one"; }
      location = /2 { return 404; }
      location = /3 { return 200 "three"; }
    })"));
  RawConnection raw(port_.port());
  ASSERT_TRUE(
      raw.send("GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n"
               "HEAD /3 HTTP/1.1\r\nHost: a\r\n\r\nGET /3 HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto one = raw.response();
  const auto two = raw.response();
  const auto head = raw.response(true);
  const auto three = raw.response();
  ASSERT_TRUE(one && two && head && three);
  EXPECT_EQ(one->body, "one");
  EXPECT_EQ(two->status, 404);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->has("Content-Length: 5")) << head->head;
  EXPECT_EQ(three->body, "three");
}

TEST_F(HttpServingTest, AClientThatStopsReadingIsDroppedAfterSendTimeout) {
  const std::string big(65536, 'x');
  ASSERT_TRUE(
      serve("send_timeout 1;\nserver { LISTEN location / { return 200 \"" + big + "\"; } }"));
  // Small buffers on the client's side, and far more answers asked for than it reads: the
  // daemon's writes block, and a second later it gives up on the connection.
  RawConnection raw(port_.port(), 4096);
  std::string requests;
  for (int i = 0; i < 2000; ++i) requests += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ::fcntl(raw.fd(), F_SETFL, O_NONBLOCK);
  std::string_view pending = requests;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() < deadline) {
    if (!pending.empty()) {
      const ssize_t n = ::send(raw.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
    }
    // Never reading: the end shows as a reset or a hang-up of the connection.
    pollfd p{raw.fd(), POLLRDHUP, 0};
    ::poll(&p, 1, 50);
    dropped = (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
  }
  EXPECT_TRUE(dropped);
  // The daemon keeps serving others.
  EXPECT_EQ(fetch(url("/")).status, 200);
}

TEST_F(HttpServingTest, AGracefulStopLetsARequestInFlightFinish) {
  ASSERT_TRUE(serve(R"(
    limit_req_zone $host zone=slow:1m rate=30r/m;
    server {
      LISTEN
      location / { limit_req zone=slow burst=5; try_files /nothing =204; }
    })"));
  // The zone's first request for a host passes at once; the next one waits two seconds, and
  // the stop comes while it waits.
  {
    RawConnection first(port_.port());
    ASSERT_TRUE(first.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(first.response().has_value());
  }
  auto slow_connection = std::make_unique<RawConnection>(port_.port());
  RawConnection& slow = *slow_connection;
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  kivd_->send(SIGQUIT);
  const auto r = slow.response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(r->has("Connection: close")) << r->head;
  EXPECT_TRUE(slow.closed()) << r->head;
  slow_connection.reset();  // the daemon's lingering close ends with it
  const auto status = kivd_->wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0)) << status->describe();
  EXPECT_THAT(kivd_->output(Stream::Out), HasSubstr(" INFO kivd: shutdown complete\n"));
}

}  // namespace
}  // namespace kiv::e2e
