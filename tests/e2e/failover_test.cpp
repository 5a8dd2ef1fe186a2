// Failover over the endpoints of a group, end to end: three fixture upstreams on 127.0.0.1,
// 127.0.0.2 and 127.0.0.3 (and an address that refuses connections) make a group whose
// endpoints answer one request differently ("status@127.0.0.1=503"). Shown here: which
// outcomes move a request on to the next endpoint and which end it, the limits on tries,
// requests that must not reach an upstream twice, the spread of round robin, the ejection of
// a failing endpoint, and the access log's view of every try.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http.hpp"
#include "support/net.hpp"
#include "support/static_site.hpp"
#include "support/upstream.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The access-log format of these tests: every upstream variable, '|' between them.
constexpr std::string_view LOG_FORMAT =
    "log_format tries '$upstream_addr|$upstream_status|$upstream_response_time|"
    "$upstream_connect_time|$upstream_header_time';\n";

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string::npos;
       start = end + separator.size()) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// One access-log line of LOG_FORMAT, each variable split into its tries.
struct Tries {
  std::vector<std::string> addrs;
  std::vector<std::string> statuses;
  std::vector<std::string> response_times;
  std::vector<std::string> connect_times;
  std::vector<std::string> header_times;
};

Tries parse_tries(const std::string& line) {
  std::vector<std::string> fields = split(line, "|");
  fields.resize(5);
  return Tries{split(fields[0], ", "), split(fields[1], ", "), split(fields[2], ", "),
               split(fields[3], ", "), split(fields[4], ", ")};
}

// A time as the log writes it: seconds with three decimals.
bool is_time(const std::string& text) {
  const std::size_t dot = text.find('.');
  const auto digits = [&](std::size_t from, std::size_t to) {
    return from < to && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                                    text.begin() + static_cast<std::ptrdiff_t>(to),
                                    [](char c) { return c >= '0' && c <= '9'; });
  };
  return dot != std::string::npos && dot + 4 == text.size() && digits(0, dot) &&
         digits(dot + 1, text.size());
}

double seconds(const std::string& text) { return is_time(text) ? std::stod(text) : -1; }

class FailoverTest : public ProxySiteTest {
 protected:
  void SetUp() override {
    ProxySiteTest::SetUp();
    if (HasFatalFailure()) return;
    for (const std::string host : {"127.0.0.2", "127.0.0.3"}) {
      auto started = Upstream::start(dir_ + "upstream-" + host + ".log", host);
      ASSERT_TRUE(started.has_value()) << started.error();
      others_.push_back(*std::move(started));
    }
  }

  void TearDown() override {
    ProxySiteTest::TearDown();
    others_.clear();
  }

  // The fixture on 127.0.0.1 is "A" (UPSTREAM), those on .2 and .3 "B" and "C" (UP2, UP3), and
  // the address that refuses connections "X" (CLOSED).
  bool start(std::string http) {
    http = replace_all(std::move(http), "UP2", others_[0]->address());
    http = replace_all(std::move(http), "UP3", others_[1]->address());
    return ProxySiteTest::start(std::string(LOG_FORMAT) + http);
  }

  // The letters of a log line's addresses, joined by ", ", so that a case reads "X, B".
  std::string letters(const std::vector<std::string>& addrs) const {
    const std::map<std::string, std::string> names = {{upstream_->address(), "A"},
                                                      {others_[0]->address(), "B"},
                                                      {others_[1]->address(), "C"},
                                                      {closed_.address(), "X"}};
    std::string out;
    for (const std::string& addr : addrs) {
      const auto name = names.find(addr);
      out += (out.empty() ? "" : ", ") + (name == names.end() ? addr : name->second);
    }
    return out;
  }

  // The requests for `target` that the fixture behind `letter` received.
  std::size_t received(char letter, const std::string& method, const std::string& target) const {
    const Upstream& u = letter == 'A' ? *upstream_ : *others_[letter == 'B' ? 0 : 1];
    return std::ranges::count_if(u.log(), [&](const std::string& line) {
      // "request PORT METHOD TARGET"
      return line.starts_with("request ") && line.ends_with(" " + method + " " + target);
    });
  }

  std::vector<std::unique_ptr<Upstream>> others_;
};

// ---------------------------------------------------------------------------------------------
// Which outcomes move on

TEST_F(FailoverTest, ListedConditionsMoveOnAndOthersEndTheRequest) {
  struct Case {
    std::string what;
    std::string group;     // the group's servers
    std::string next;      // the proxy_next_upstream directive, or empty for the default
    std::string query;     // what the endpoints answer
    int status;            // what the client gets
    std::string addrs;     // $upstream_addr in letters
    std::string statuses;  // $upstream_status
  };
  const std::string both = "server UPSTREAM; server UP2;";
  const std::string refusing = "server CLOSED; server UP2;";
  const std::string every =
      "error timeout invalid_header http_500 http_502 http_503 http_504 http_403 http_404 "
      "http_429 non_idempotent";
  const std::vector<Case> cases = {
      {"refused connection, under the default", refusing, "", "", 200, "X, B", "502, 200"},
      {"refused connection, error listed", refusing, "error", "", 200, "X, B", "502, 200"},
      {"refused connection, only timeout listed", refusing, "timeout", "", 502, "X", "502"},
      {"refused connection, off", refusing, "off", "", 502, "X", "502"},
      {"malformed head is an error", both, "error", "raw@127.0.0.1=junk%0D%0A%0D%0A", 200, "A, B",
       "502, 200"},
      {"silence past the read timeout", both, "timeout", "hold@127.0.0.1=1", 200, "A, B",
       "504, 200"},
      {"silence with only error listed", both, "error", "hold@127.0.0.1=1", 504, "A", "504"},
      {"500", both, "http_500", "status@127.0.0.1=500", 200, "A, B", "500, 200"},
      {"502", both, "http_502", "status@127.0.0.1=502", 200, "A, B", "502, 200"},
      {"503", both, "http_503", "status@127.0.0.1=503", 200, "A, B", "503, 200"},
      {"504", both, "http_504", "status@127.0.0.1=504", 200, "A, B", "504, 200"},
      {"403", both, "http_403", "status@127.0.0.1=403", 200, "A, B", "403, 200"},
      {"404", both, "http_404", "status@127.0.0.1=404", 200, "A, B", "404, 200"},
      {"429", both, "http_429", "status@127.0.0.1=429", 200, "A, B", "429, 200"},
      {"503 is a response, not an error", both, "error timeout", "status@127.0.0.1=503", 503, "A",
       "503"},
      {"404 with every status but its own", both,
       "http_500 http_502 http_503 http_504 http_403 http_429", "status@127.0.0.1=404", 404, "A",
       "404"},
      {"501 never, whatever is listed", both, every, "status@127.0.0.1=501", 501, "A", "501"},
      {"every condition and off: one try", both, every + " off", "status@127.0.0.1=503", 503, "A",
       "503"},
      {"the last try's answer when every try fails", both, "http_503", "status=503", 503, "A, B",
       "503, 503"},
  };
  // A group for each case, so that each starts at its first endpoint.
  std::string http;
  std::string locations;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    http += "upstream g" + n + " { " + cases[i].group + " }\n";
    locations += "  location /c" + n + "/ { proxy_pass http://g" + n + "; " +
                 (cases[i].next.empty() ? "" : "proxy_next_upstream " + cases[i].next + "; ") +
                 "}\n";
  }
  ASSERT_TRUE(start(http + "server {\n  LISTEN;\n  access_log DIR/access.log tries;\n" +
                    "  proxy_read_timeout 1s;\n" + locations + "}\n"));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string target = "/c" + std::to_string(i) + "/x?" + c.query;
    const auto r = get(target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    const std::vector<std::string> lines = access_lines(i + 1);
    ASSERT_GT(lines.size(), i);
    const Tries tries = parse_tries(lines[i]);
    EXPECT_EQ(letters(tries.addrs), c.addrs) << lines[i];
    EXPECT_EQ(split(lines[i], "|").at(1), c.statuses) << lines[i];
  }
}

TEST_F(FailoverTest, TriesAndTimeOutLimitTheTries) {
  struct Case {
    std::string what;
    std::string directives;
    std::string query;
    std::string addrs;
  };
  const std::vector<Case> cases = {
      {"no limit: every endpoint once", "", "status=503", "A, B, C"},
      {"two tries", "proxy_next_upstream_tries 2;", "status=503", "A, B"},
      {"one try", "proxy_next_upstream_tries 1;", "status=503", "A"},
      // Each try takes at least 1.1 s: the second starts within the two seconds, the third
      // cannot; a loaded machine that slows the first try has 0.9 s before it counts.
      {"two seconds for all tries", "proxy_next_upstream_timeout 2s;", "status=503&delay=1100",
       "A, B"},
  };
  std::string http;
  std::string locations;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    http += "upstream g" + n + " { server UPSTREAM; server UP2; server UP3; }\n";
    locations += "  location /t" + n + "/ { proxy_pass http://g" + n +
                 "; proxy_next_upstream http_503; " + cases[i].directives + " }\n";
  }
  ASSERT_TRUE(start(http + "server {\n  LISTEN;\n  access_log DIR/access.log tries;\n" + locations +
                    "}\n"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto r = get("/t" + std::to_string(i) + "/x?" + c.query);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 503) << r->head;
    const std::vector<std::string> lines = access_lines(i + 1);
    ASSERT_GT(lines.size(), i);
    EXPECT_EQ(letters(parse_tries(lines[i]).addrs), c.addrs) << lines[i];
  }
}

// ---------------------------------------------------------------------------------------------
// The access log's view of each try

TEST_F(FailoverTest, AccessLogShowsTheAddressStatusAndTimesOfEveryTry) {
  ASSERT_TRUE(start(R"(
    upstream refusing { server CLOSED; server UP2; }
    upstream silent { server UPSTREAM; server UP2; }
    upstream one { server UP2; }
    server {
      LISTEN;
      access_log DIR/access.log tries;
      proxy_read_timeout 1s;
      location /refused/ { proxy_pass http://refusing; }
      location /silent/ { proxy_pass http://silent; }
      location /slow/ { proxy_pass http://one; }
    })"));

  // A refused connection has neither a connect time nor a header time.
  auto r = get("/refused/x");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->head;
  // The first endpoint connects and sends, then hears nothing for the read timeout.
  r = get("/silent/x?hold@127.0.0.1=1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->head;
  // The head comes after 0.3 s.
  r = get("/slow/x?delay=300&text=abcdef");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->head;
  EXPECT_EQ(r->body, "abcdef");

  const std::vector<std::string> lines = access_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  {
    SCOPED_TRACE(lines[0]);
    const Tries t = parse_tries(lines[0]);
    EXPECT_EQ(letters(t.addrs), "X, B");
    EXPECT_THAT(t.statuses, ElementsAre("502", "200"));
    ASSERT_EQ(t.connect_times.size(), 2u);
    EXPECT_EQ(t.connect_times[0], "-");
    EXPECT_TRUE(is_time(t.connect_times[1]));
    ASSERT_EQ(t.header_times.size(), 2u);
    EXPECT_EQ(t.header_times[0], "-");
    EXPECT_TRUE(is_time(t.header_times[1]));
    ASSERT_EQ(t.response_times.size(), 2u);
    EXPECT_THAT(t.response_times, Each(::testing::Truly(is_time)));
  }
  {
    SCOPED_TRACE(lines[1]);
    const Tries t = parse_tries(lines[1]);
    EXPECT_EQ(letters(t.addrs), "A, B");
    EXPECT_THAT(t.statuses, ElementsAre("504", "200"));
    ASSERT_EQ(t.connect_times.size(), 2u);
    EXPECT_THAT(t.connect_times, Each(::testing::Truly(is_time)));
    ASSERT_EQ(t.header_times.size(), 2u);
    EXPECT_EQ(t.header_times[0], "-");
    EXPECT_TRUE(is_time(t.header_times[1]));
    ASSERT_EQ(t.response_times.size(), 2u);
    // The silent try lasted the read timeout; the next one was quick.
    EXPECT_GE(seconds(t.response_times[0]), 0.9);
    EXPECT_LT(seconds(t.response_times[1]), 0.9);
  }
  {
    SCOPED_TRACE(lines[2]);
    const Tries t = parse_tries(lines[2]);
    EXPECT_EQ(letters(t.addrs), "B");
    EXPECT_THAT(t.statuses, ElementsAre("200"));
    ASSERT_EQ(t.header_times.size(), 1u);
    ASSERT_EQ(t.connect_times.size(), 1u);
    ASSERT_EQ(t.response_times.size(), 1u);
    // Connected at once, the head after its delay.
    EXPECT_TRUE(is_time(t.connect_times[0]));
    EXPECT_LT(seconds(t.connect_times[0]), 0.3);
    EXPECT_GE(seconds(t.header_times[0]), 0.3);
    EXPECT_GE(seconds(t.response_times[0]), seconds(t.header_times[0]));
  }
}

// ---------------------------------------------------------------------------------------------
// Requests that must not reach an upstream twice

TEST_F(FailoverTest, NonIdempotentRequestIsNotSentAgainOnceItMayHaveArrived) {
  struct Case {
    std::string what;
    std::string method;
    std::string group;
    std::string next;
    std::string query;
    int status;
    std::string addrs;
  };
  const std::string both = "server UPSTREAM; server UP2;";
  const std::vector<Case> cases = {
      {"POST answered 502", "POST", both, "http_502", "status@127.0.0.1=502", 502, "A"},
      {"POST answered 502, non_idempotent allows it", "POST", both, "http_502 non_idempotent",
       "status@127.0.0.1=502", 200, "A, B"},
      {"POST that timed out reading", "POST", both, "timeout", "hold@127.0.0.1=1", 504, "A"},
      {"POST with a malformed answer", "POST", both, "error", "raw@127.0.0.1=junk%0D%0A%0D%0A", 502,
       "A"},
      {"PATCH answered 503", "PATCH", both, "http_503", "status@127.0.0.1=503", 503, "A"},
      {"LOCK that timed out reading", "LOCK", both, "timeout", "hold@127.0.0.1=1", 504, "A"},
      {"PUT is idempotent", "PUT", both, "http_502", "status@127.0.0.1=502", 200, "A, B"},
      {"a lower-case post is a method of its own, and idempotent", "post", both, "http_502",
       "status@127.0.0.1=502", 200, "A, B"},
      {"POST whose connection was refused: nothing was sent", "POST", "server CLOSED; server UP2;",
       "error", "", 200, "X, B"},
  };
  std::string http;
  std::string locations;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    http += "upstream g" + n + " { " + cases[i].group + " }\n";
    locations += "  location /n" + n + "/ { proxy_pass http://g" + n + "; proxy_next_upstream " +
                 cases[i].next + "; }\n";
  }
  ASSERT_TRUE(start(http + "server {\n  LISTEN;\n  access_log DIR/access.log tries;\n" +
                    "  proxy_read_timeout 1s;\n" + locations + "}\n"));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string target = "/n" + std::to_string(i) + "/x?" + c.query;
    const auto r = send(c.method + " " + target +
                        " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                        "Content-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    if (c.status == 200) {
      EXPECT_THAT(r->body, HasSubstr("\r\n\r\nhello"));
    }
    const std::vector<std::string> lines = access_lines(i + 1);
    ASSERT_GT(lines.size(), i);
    EXPECT_EQ(letters(parse_tries(lines[i]).addrs), c.addrs) << lines[i];
    // What the upstreams themselves saw: each endpoint tried got the request once, and the
    // second one nothing when the request ended at the first.
    const bool first_is_a = c.addrs.starts_with("A");
    EXPECT_EQ(received('A', c.method, target), first_is_a ? 1u : 0u);
    EXPECT_EQ(received('B', c.method, target), c.addrs.ends_with("B") ? 1u : 0u);
  }
}

// A pooled connection that the upstream ended while it was idle carried nothing of the
// request: the request goes out again on a new connection, POST included.
TEST_F(FailoverTest, PostOnAPooledConnectionTheUpstreamClosedIsSentOnANewOne) {
  ASSERT_TRUE(start(R"(
    upstream pooled { server UPSTREAM; keepalive 2; }
    server {
      LISTEN;
      access_log DIR/access.log tries;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      location / { proxy_pass http://pooled; }
    })"));
  const auto warm = get("/warm?text=ok&idle=300");
  ASSERT_TRUE(warm.has_value());
  ASSERT_EQ(warm->status, 200) << warm->head;
  const auto warm_port = peer_port_of("/warm?text=ok&idle=300");
  ASSERT_TRUE(warm_port.has_value());
  // The fixture ends the kept connection once it has been idle for 0.3 s.
  ASSERT_TRUE(upstream_->wait_for_log("closed " + *warm_port, 10s));

  const auto r = send(
      "POST /p HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 5\r\n\r\n"
      "hello");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->head;
  EXPECT_THAT(r->body, HasSubstr("\r\n\r\nhello"));
  EXPECT_EQ(upstream_events("request "), 2u);
  const auto post_port = peer_port_of("/p", "POST");
  ASSERT_TRUE(post_port.has_value());
  EXPECT_NE(*post_port, *warm_port);
}

// ---------------------------------------------------------------------------------------------
// Balancing and health

TEST_F(FailoverTest, RoundRobinSpreadsSequentialRequestsOverEveryEndpoint) {
  ASSERT_TRUE(start(R"(
    upstream three { server UPSTREAM; server UP2; server UP3; }
    server {
      LISTEN;
      access_log DIR/access.log tries;
      location / { proxy_pass http://three; }
    })"));
  // One client connection, so that one serving thread's balancer picks every time.
  RawConnection client(port_.port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(
        client.send("GET /rr" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const auto r = client.response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
  }
  const std::vector<std::string> lines = access_lines(6);
  ASSERT_EQ(lines.size(), 6u);
  std::vector<std::string> picked;
  for (const std::string& line : lines) picked.push_back(letters(parse_tries(line).addrs));
  for (const std::string letter : {"A", "B", "C"}) {
    EXPECT_EQ(std::ranges::count(picked, letter), 2) << letter;
  }
  // In turn: no endpoint twice in a row, the same order in each round.
  for (std::size_t i = 0; i + 1 < picked.size(); ++i) EXPECT_NE(picked[i], picked[i + 1]) << i;
  for (std::size_t i = 0; i + 3 < picked.size(); ++i) EXPECT_EQ(picked[i], picked[i + 3]) << i;
}

TEST_F(FailoverTest, FailuresUpToMaxFailsEjectAnEndpointForFailTimeout) {
  struct Case {
    std::string what;
    std::string first;  // the parameters of the first server
    std::string next;
    std::string query;  // the first request's
    bool ejected;
  };
  const std::vector<Case> cases = {
      {"max_fails=1: one failure ejects", "max_fails=1 fail_timeout=2s", "http_502",
       "status@127.0.0.1=502", true},
      {"max_fails=3: one failure does not", "max_fails=3 fail_timeout=30s", "http_502",
       "status@127.0.0.1=502", false},
      {"max_fails=0: never counted", "max_fails=0", "http_502", "status@127.0.0.1=502", false},
      {"a 404 moves on but is no failure", "max_fails=1 fail_timeout=30s", "http_404",
       "status@127.0.0.1=404", false},
  };
  std::string http;
  std::string locations;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    http += "upstream g" + n + " { server UPSTREAM " + cases[i].first + "; server UP2; }\n";
    locations += "  location /e" + n + "/ { proxy_pass http://g" + n + "; proxy_next_upstream " +
                 cases[i].next + "; }\n";
  }
  ASSERT_TRUE(start(http + "server {\n  LISTEN;\n  access_log DIR/access.log tries;\n" + locations +
                    "}\n"));

  // One client connection, so that one serving thread's balancer picks every time.
  RawConnection client(port_.port());
  ASSERT_TRUE(client.connected());
  std::size_t logged = 0;
  // The letters of the endpoints that `count` requests for `path` reached, one try each.
  const auto run = [&](const std::string& path, int count, const std::string& query = "") {
    std::vector<std::string> picked;
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(
          client.send("GET " + path + "?" + query + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      const auto r = client.response();
      if (!r) {
        ADD_FAILURE() << "no answer";
        return picked;
      }
      EXPECT_EQ(r->status, 200) << r->head;
      const std::vector<std::string> lines = access_lines(++logged);
      if (lines.size() < logged) {
        ADD_FAILURE() << "no access-log line";
        return picked;
      }
      picked.push_back(letters(parse_tries(lines[logged - 1]).addrs));
    }
    return picked;
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string path = "/e" + std::to_string(i) + "/x";
    EXPECT_THAT(run(path, 1, c.query), ElementsAre("A, B"));
    const std::vector<std::string> after = run(path, 4);
    if (c.ejected) {
      EXPECT_THAT(after, Each("B"));
    } else {
      EXPECT_THAT(after, Contains("A"));
    }
  }

  // Once fail_timeout has passed, the ejected endpoint is tried again.
  std::this_thread::sleep_for(2100ms);
  EXPECT_THAT(run("/e0/x", 4), Contains("A"));
}

}  // namespace
}  // namespace kiv::e2e
