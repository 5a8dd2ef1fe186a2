// Proxy targets whose host is known only per request ("proxy_pass http://$arg_to:PORT"; not
// "h", which the fixture reads as a header line to answer with),
// resolved by dnsmasq as the location's resolver: the addresses of a name become a group for
// the one request, reached in the order the resolver rotates them; a configured group's name
// is used without asking; and every way the host cannot become a group gets its status and
// its error-log line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/dns.hpp"
#include "support/http.hpp"
#include "support/static_site.hpp"
#include "support/upstream.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The records the tests ask for. Names under .test that are not listed are answered
// NXDOMAIN; every answer lists a name's addresses in the same order, so that an order the
// tests see is the resolver's rotation, and the answers live long enough to be cached.
const std::vector<std::string> RECORDS = {
    "--no-round-robin",
    "--local=/test/",
    "--local-ttl=60",
    "--host-record=trio.test,127.0.0.1",
    "--host-record=trio.test,127.0.0.2",
    "--host-record=trio.test,127.0.0.3",
    // Nothing listens on 127.0.0.4.
    "--host-record=mixed.test,127.0.0.4",
    "--host-record=mixed.test,127.0.0.1",
};

class DynamicUpstreamTest : public ProxySiteTest {
 protected:
  void SetUp() override {
    ProxySiteTest::SetUp();
    if (HasFatalFailure()) return;
    auto trio = start_upstreams(dir_, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, true);
    ASSERT_TRUE(trio.has_value()) << trio.error();
    trio_ = *std::move(trio);
    auto dns = Dnsmasq::start(RECORDS);
    ASSERT_TRUE(dns.has_value()) << dns.error();
    dns_ = *std::move(dns);
  }

  void TearDown() override {
    ProxySiteTest::TearDown();
    trio_.clear();
    dns_.reset();
  }

  // "PORT" is the port of the three fixtures on 127.0.0.1, .2 and .3, "DNS" dnsmasq's
  // address and "SILENT" that of a name server that never answers.
  bool start(std::string http) {
    http = replace_all(std::move(http), "PORT", std::to_string(trio_[0]->port()));
    http = replace_all(std::move(http), "DNS", dns_->address());
    http = replace_all(std::move(http), "SILENT", silent_.address());
    return ProxySiteTest::start(std::move(http));
  }

  std::string trio_address(const std::string& host) const {
    return host + ":" + std::to_string(trio_[0]->port());
  }

  // The number of requests and of connections the fixture on `host` had, and whether every
  // connection has ended.
  struct Seen {
    std::size_t requests = 0;
    std::size_t accepted = 0;
    std::size_t ended = 0;
  };
  Seen seen(std::size_t index) const {
    Seen s;
    for (const std::string& line : trio_[index]->log()) {
      if (line.starts_with("request ")) ++s.requests;
      if (line.starts_with("accept ")) ++s.accepted;
      if (line.starts_with("closed ") || line.starts_with("peer-closed ")) ++s.ended;
    }
    return s;
  }

  std::vector<std::unique_ptr<Upstream>> trio_;
  std::unique_ptr<Dnsmasq> dns_;
  SilentServer silent_;
};

// A name with three addresses: a group of three endpoints for each request, the first of
// them the next address in the resolver's rotation, and no connection kept afterwards, even
// where the location would keep one to a configured group.
TEST_F(DynamicUpstreamTest, RequestsReachEveryAddressOfANameAsTheResolverRotates) {
  ASSERT_TRUE(start(R"(
    log_format up '$upstream_addr $upstream_status';
    server {
      LISTEN;
      access_log DIR/access.log up;
      resolver DNS;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      location / { proxy_pass http://$arg_to:PORT; }
    })"));
  // One client connection, so that one serving thread handles every request: the spread is
  // not the work of several threads' balancers.
  RawConnection client(port_.port());
  ASSERT_TRUE(client.connected());
  constexpr int REQUESTS = 6;
  for (int i = 0; i < REQUESTS; ++i) {
    ASSERT_TRUE(client.send("GET /r" + std::to_string(i) +
                            "?to=trio.test HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const auto r = client.response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
    // The group's name, the host without its port, is the default host line.
    EXPECT_THAT(r->body, HasSubstr("\r\nhost: trio.test\r\n"));
  }
  const std::vector<std::string> lines = access_lines(REQUESTS);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(REQUESTS));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // One try each, and never the same address twice in a row.
    EXPECT_THAT(lines[i], ::testing::EndsWith(" 200"));
    EXPECT_EQ(lines[i].find(','), std::string::npos);
    if (i > 0) {
      EXPECT_NE(lines[i], lines[i - 1]);
    }
  }
  for (const std::string host : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    EXPECT_EQ(std::ranges::count(lines, trio_address(host) + " 200"), REQUESTS / 3) << host;
  }
  // A one-off group keeps no connection: each request had its own, and each has ended.
  for (std::size_t i = 0; i < trio_.size(); ++i) {
    SCOPED_TRACE(trio_[i]->host());
    Seen s;
    eventually(
        [&] {
          s = seen(i);
          return s.ended == s.accepted;
        },
        5s);
    EXPECT_EQ(s.requests, static_cast<std::size_t>(REQUESTS / 3));
    EXPECT_EQ(s.accepted, s.requests);
    EXPECT_EQ(s.ended, s.accepted);
  }
}

// The group made for a request is gone with it: an address that refused one request is tried
// first again by the next request whose answer starts with it, as no failure is counted
// beyond the request that saw it.
TEST_F(DynamicUpstreamTest, NothingLearnedOfAnAddressOutlivesItsRequest) {
  ASSERT_TRUE(start(R"(
    log_format up '$upstream_addr $upstream_status';
    server {
      LISTEN;
      access_log DIR/access.log up;
      resolver DNS;
      location / { proxy_pass http://$arg_to:PORT; }
    })"));
  RawConnection client(port_.port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client.send("GET /m" + std::to_string(i) +
                            "?to=mixed.test HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const auto r = client.response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
  }
  const std::string refusing = trio_address("127.0.0.4");
  const std::string good = trio_address("127.0.0.1");
  const std::vector<std::string> lines = access_lines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(std::ranges::count(lines, refusing + ", " + good + " 502, 200"), 2) << lines[0];
  EXPECT_EQ(std::ranges::count(lines, good + " 200"), 2) << lines[0];
}

TEST_F(DynamicUpstreamTest, HostsThatCannotBecomeAGroupAreAnsweredWithTheirReason) {
  ASSERT_TRUE(start(R"(
    server {
      LISTEN;
      error_log DIR/error.log;
      resolver_timeout 1s;
      location /dns/ { resolver DNS; proxy_pass http://$arg_to:PORT; }
      location /bare/ { resolver DNS; proxy_pass http://$arg_to; }
      location /none/ { proxy_pass http://$arg_to:PORT; }
      location /silent/ { resolver SILENT; proxy_pass http://$arg_to:PORT; }
    })"));
  const std::string port = std::to_string(trio_[0]->port());
  struct Case {
    std::string what;
    std::string target;
    int status;
    std::string message;  // the error-log message, whole
  };
  const std::vector<Case> cases = {
      {"a name the server does not know", "/dns/x?to=nowhere.test", 502,
       "nowhere.test could not be resolved (3: Host not found)"},
      {"no resolver", "/none/x?to=trio.test", 502, "no resolver defined to resolve trio.test"},
      {"an address needs a resolver too", "/none/x?to=127.0.0.2", 502,
       "no resolver defined to resolve 127.0.0.2"},
      {"an empty host", "/bare/x", 500, "invalid URL prefix in \"http://\""},
      {"only a port", "/dns/x", 500, "no host in upstream \":" + port + "\""},
      {"a resolver that never answers", "/silent/x?to=trio.test", 502,
       "trio.test could not be resolved (110: Operation timed out)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    const auto r = get(c.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    EXPECT_EQ(r->body, c.status == 500 ? status_page(500, "Internal Server Error")
                                       : status_page(502, "Bad Gateway"));
    EXPECT_EQ(wait_for_error(c.message), c.message);
    if (c.message.ends_with("timed out)")) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    }
  }
  // None of them reached an upstream.
  for (const auto& u : trio_) EXPECT_EQ(u->log(), std::vector<std::string>()) << u->host();
}

// A host that is a configured group's name is that group: its endpoints, without a question
// to the resolver (here one that never answers, so that asking would fail the request).
TEST_F(DynamicUpstreamTest, ConfiguredGroupNameIsUsedWithoutResolution) {
  ASSERT_TRUE(start(R"(
    log_format up '$upstream_addr $upstream_status';
    upstream backend { server UPSTREAM; }
    server {
      LISTEN;
      access_log DIR/access.log up;
      resolver SILENT;
      resolver_timeout 1s;
      location / { proxy_pass http://$arg_to; }
    })"));

  const auto r = get("/g?to=backend&text=ok");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->head;
  EXPECT_EQ(r->body, "ok");
  EXPECT_THAT(access_lines(1), ElementsAre(upstream_->address() + " 200"));
}

}  // namespace
}  // namespace kiv::e2e
