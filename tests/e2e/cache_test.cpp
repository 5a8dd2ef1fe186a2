// The response cache end to end, in front of the upstream fixture: every cache status as the
// access log shows it, one upstream request for many concurrent misses, stale answers with
// the upstream gone, revalidation answered by a 304, answers that must never be shared (those
// that vary, those to requests with credentials), no stale copy for a request with
// credentials, the store's own rules (HEAD answers, cookies, a fill given up by its client, the
// size limits), and a background refresh that ends by its time-outs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
using ::testing::ElementsAreArray;
using ::testing::EndsWith;

// The access-log line of every request: its path, status and cache status.
constexpr std::string_view LOGGED = R"(
    log_format cache '$uri $status $upstream_cache_status';)";

// Longer than the one-second lifetimes the tests give answers.
constexpr auto EXPIRY = 1100ms;

class CacheTest : public ProxySiteTest {
 protected:
  bool start_cached(const std::string& zones, const std::string& locations) {
    return start(std::string(LOGGED) + zones + R"(
    server {
      LISTEN;
      access_log DIR/access.log cache;
      error_log DIR/error.log;
)" + locations + "\n    }");
  }

  // The body of a 200 answer to GET `target` (with `extra` header lines); a failure and
  // nothing otherwise.
  std::string body_of(const std::string& target, const std::string& extra = "") {
    const auto r = raw("GET", target, extra);
    if (!r) {
      ADD_FAILURE() << "no answer for " << target;
      return {};
    }
    EXPECT_EQ(r->status, 200) << target << "\n" << r->head;
    return r->body;
  }

  // The requests for `path` the fixture received (its target starts with the path).
  std::size_t upstream_requests(const std::string& path) const {
    std::size_t n = 0;
    for (const std::string& line : upstream_->log()) {
      if (line.starts_with("request ") && line.find(" " + path) != std::string::npos) ++n;
    }
    return n;
  }
};

TEST_F(CacheTest, EveryCacheStatusShowsInTheAccessLog) {
  ASSERT_TRUE(start_cached(R"(
    proxy_cache_path DIR/cache keys_zone=one:1m;)",
                           R"(
      proxy_cache one;
      location /plain/ { proxy_pass http://UPSTREAM; proxy_cache_valid 200 1s; }
      location /reval/ { proxy_pass http://UPSTREAM; proxy_cache_revalidate on; }
      location /stale/ { proxy_pass http://UPSTREAM; proxy_cache_valid 200 1s;
                         proxy_cache_use_stale error; }
      location /bg/ {
        proxy_pass http://UPSTREAM;
        proxy_cache_key $uri;
        proxy_cache_use_stale updating;
        proxy_cache_background_update on;
      })"));
  const std::string plain = "/plain/a";
  const std::string reval = fixture_target(
      "/reval/r", {{"h", "cache-control: max-age=1"}, {"h", "etag: \"v1\""}, {"notmod", "1"}});
  const std::string stale = "/stale/s";
  // The first answer lives a second; the refresh's, long enough to be seen as a hit.
  const std::string bg_first =
      fixture_target("/bg/b", {{"h", "cache-control: max-age=1"}, {"delay", "1000"}});
  const std::string bg_refresh =
      fixture_target("/bg/b", {{"h", "cache-control: max-age=60"}, {"delay", "1000"}});

  const std::string plain_body = body_of(plain);  // MISS
  EXPECT_EQ(body_of(plain), plain_body);          // HIT
  const std::string reval_body = body_of(reval);  // MISS
  const std::string stale_body = body_of(stale);  // MISS
  const std::string bg_body = body_of(bg_first);  // MISS
  std::this_thread::sleep_for(EXPIRY);
  EXPECT_EQ(body_of(plain), plain_body);  // EXPIRED: asked again, stored again
  EXPECT_EQ(body_of(reval), reval_body);  // REVALIDATED by the fixture's 304
  EXPECT_EQ(upstream_requests("/reval/r"), 2u);
  EXPECT_EQ(body_of(bg_refresh), bg_body);  // STALE while the refresh runs
  EXPECT_EQ(body_of(bg_refresh), bg_body);  // UPDATING
  // The refresh's answer (an echo of its own head) once it is stored: the refresh's request
  // has reached the fixture, which answers it after a second.
  ASSERT_TRUE(eventually([&] { return upstream_requests("/bg/b") == 2; }));
  std::this_thread::sleep_for(1500ms);
  const std::string refreshed = body_of(bg_refresh);  // HIT
  EXPECT_NE(refreshed, bg_body);
  EXPECT_THAT(refreshed, ::testing::HasSubstr("max-age%3D60"));

  // The upstream gone: the expired copy where stale answers are allowed, else the error.
  upstream_.reset();
  EXPECT_EQ(body_of(stale), stale_body);  // STALE
  const auto gone = raw("GET", plain);    // EXPIRED, 502
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->status, 502);

  EXPECT_THAT(access_lines(12),
              ElementsAre("/plain/a 200 MISS", "/plain/a 200 HIT", "/reval/r 200 MISS",
                          "/stale/s 200 MISS", "/bg/b 200 MISS", "/plain/a 200 EXPIRED",
                          "/reval/r 200 REVALIDATED", "/bg/b 200 STALE", "/bg/b 200 UPDATING",
                          "/bg/b 200 HIT", "/stale/s 200 STALE", "/plain/a 502 EXPIRED"));
}

TEST_F(CacheTest, ConcurrentMissesMakeOneUpstreamRequest) {
  ASSERT_TRUE(start_cached(R"(
    proxy_cache_path DIR/cache keys_zone=one:1m;)",
                           R"(
      location / {
        proxy_pass http://UPSTREAM;
        proxy_cache one;
        proxy_cache_valid 200 1m;
        proxy_cache_lock on;
      })"));
  constexpr std::size_t CLIENTS = 10;
  const std::string target = "/locked?delay=500";
  std::vector<std::optional<RawConnection::Response>> answers(CLIENTS);
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < CLIENTS; ++i) {
      clients.emplace_back([&, i] { answers[i] = raw("GET", target); });
    }
  }
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, answers.front()->body);
  }
  EXPECT_EQ(upstream_events("request "), 1u);
  const std::vector<std::string> lines = access_lines(CLIENTS);
  ASSERT_EQ(lines.size(), CLIENTS);
  EXPECT_EQ(std::ranges::count(lines, "/locked 200 MISS"), 1);
  EXPECT_EQ(std::ranges::count(lines, "/locked 200 HIT"), static_cast<long>(CLIENTS - 1));
}

// What one client's request made must not reach another whose request differs in what the
// key does not cover: the headers an answer varies with, or credentials.
TEST_F(CacheTest, AnswersThatVaryOrAreForCredentialsAreNeverShared) {
  ASSERT_TRUE(start_cached(R"(
    proxy_cache_path DIR/cache keys_zone=one:1m;)",
                           R"(
      location / { proxy_pass http://UPSTREAM; proxy_cache one; proxy_cache_valid 200 1m; })"));
  const std::string vary = fixture_target("/vary", {{"h", "vary: accept-encoding"}});
  const std::string shared = fixture_target("/public", {{"h", "cache-control: public"}});
  const std::string credentials = "Authorization: Basic dTpw\r\n";

  // Every request names itself, so that the fixture's echo tells answers apart.
  int nth = 0;
  const auto ask = [&](const std::string& target, const std::string& extra = "") {
    return body_of(target, extra + "X-Nth: " + std::to_string(++nth) + "\r\n");
  };
  const std::string gzip_body = ask(vary, "Accept-Encoding: gzip\r\n");
  EXPECT_NE(ask(vary), gzip_body);
  // An answer to credentials is kept neither for their user nor for anyone else; and a request
  // with credentials is not answered with what another request stored.
  const std::string own = ask("/private", credentials);
  EXPECT_NE(ask("/private", credentials), own);
  const std::string anonymous = ask("/private");
  EXPECT_NE(anonymous, own);
  EXPECT_NE(ask("/private", credentials), anonymous);
  // The origin may let a shared cache keep an answer to a request with credentials.
  const std::string allowed = ask(shared, credentials);
  EXPECT_EQ(ask(shared), allowed);
  EXPECT_NE(ask(shared, credentials), allowed);

  EXPECT_EQ(upstream_events("request "), 8u);
  EXPECT_THAT(access_lines(9),
              ElementsAre("/vary 200 MISS", "/vary 200 MISS", "/private 200 MISS",
                          "/private 200 MISS", "/private 200 MISS", "/private 200 BYPASS",
                          "/public 200 MISS", "/public 200 HIT", "/public 200 BYPASS"));
}

// Where `proxy_cache_use_stale` puts an expired copy in place of a failure or a listed status,
// a request with credentials still gets what the upstream answered it: the copy was another
// request's, and the upstream may have just refused this user.
TEST_F(CacheTest, ARequestWithCredentialsIsNeverAnsweredWithAStaleCopy) {
  ASSERT_TRUE(start_cached(R"(
    proxy_cache_path DIR/cache keys_zone=one:1m;)",
                           R"(
      location / {
        proxy_pass http://UPSTREAM;
        proxy_cache one;
        proxy_cache_key $uri;
        proxy_cache_valid 200 1s;
        proxy_cache_use_stale error http_403;
      })"));
  const std::string credentials = "Authorization: Basic dTpw\r\n";
  const std::string stored = body_of("/s");
  std::this_thread::sleep_for(EXPIRY);

  struct Case {
    std::string name;
    bool upstream_gone;
    std::string extra;
    int status;
    bool stale;  // answered with the stored copy
  };
  const Case cases[] = {
      {"refused by the upstream, with credentials", false, credentials, 403, false},
      {"refused by the upstream, without", false, "", 200, true},
      {"the upstream gone, with credentials", true, credentials, 502, false},
      {"the upstream gone, without", true, "", 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.upstream_gone) upstream_.reset();
    const auto r = raw("GET", c.upstream_gone ? "/s" : "/s?status=403", c.extra);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    EXPECT_EQ(r->body == stored, c.stale) << r->body;
  }
  EXPECT_THAT(access_lines(5), ElementsAre("/s 200 MISS", "/s 403 EXPIRED", "/s 200 STALE",
                                           "/s 502 EXPIRED", "/s 200 STALE"));
}

// A stored answer leaves the cache as the upstream's answer leaves the location: hidden
// fields out, redirects rewritten, added fields in; and an answer that asks for an internal
// redirect is never stored, so no hit can show it to the client.
TEST_F(CacheTest, CachedRepliesGetTheLocationsEditsAsFreshOnesDo) {
  ASSERT_TRUE(start_cached(R"(
    proxy_cache_path DIR/cache keys_zone=one:1m;)",
                           R"(
      proxy_cache one;
      proxy_cache_valid any 1m;
      location / {
        proxy_pass http://UPSTREAM;
        proxy_hide_header X-Secret;
        proxy_redirect http://old.example/ /new/;
        add_header X-Added yes;
      }
      location /made/ { internal; return 200 "made here"; })"));
  const std::string self = "http://localhost:" + std::to_string(port_.port());
  const std::string edited = fixture_target("/edited", {{"status", "302"},
                                                        {"h", "X-Secret: s"},
                                                        {"h", "X-Kept: k"},
                                                        {"h", "Location: http://old.example/a"}});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "fresh" : "stored");
    const auto r = raw("GET", edited);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 302);
    const std::string head = common::to_ascii_lower(r->head);
    for (const std::string& line :
         std::vector<std::string>{"x-kept: k", "x-added: yes", "location: " + self + "/new/a"}) {
      EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << head;
    }
    EXPECT_EQ(head.find("x-secret"), std::string::npos) << head;
  }
  const std::string redirected = fixture_target(
      "/accel", {{"h", "X-Accel-Redirect: /made/x"}, {"text", "the upstream's own body"}});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(body_of(redirected), "made here");
  EXPECT_EQ(upstream_requests("/edited"), 1u);
  EXPECT_EQ(upstream_requests("/accel"), 2u);
}

TEST_F(CacheTest, HeadAnswersAndCookiesAreNotStored) {
  ASSERT_TRUE(start_cached(R"(
    proxy_cache_path DIR/cache keys_zone=one:1m;)",
                           R"(
      location / { proxy_pass http://UPSTREAM; proxy_cache one; proxy_cache_valid 200 1m; })"));
  const auto head = raw("HEAD", "/head");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  // The GET after it is not answered with the HEAD's empty body, and its own answer is kept.
  const std::string body = body_of("/head");
  EXPECT_THAT(body, ::testing::StartsWith("GET /head HTTP/1."));
  EXPECT_EQ(body_of("/head"), body);
  const std::string cookie = fixture_target("/cookie", {{"h", "set-cookie: id=1"}});
  EXPECT_NE(body_of(cookie, "X-Nth: 1\r\n"), body_of(cookie, "X-Nth: 2\r\n"));
  EXPECT_THAT(access_lines(5), ElementsAre("/head 200 MISS", "/head 200 MISS", "/head 200 HIT",
                                           "/cookie 200 MISS", "/cookie 200 MISS"));
}

// A client that goes away while its request fills a locked key gives the lock back at once:
// the next request fills the key itself instead of waiting out a minute's lock.
TEST_F(CacheTest, FillGivenUpByItsClientReleasesTheLock) {
  ASSERT_TRUE(start_cached(R"(
    proxy_cache_path DIR/cache keys_zone=one:1m;)",
                           R"(
      location / {
        proxy_pass http://UPSTREAM;
        proxy_cache one;
        proxy_cache_valid 200 1m;
        proxy_cache_lock on;
        proxy_cache_lock_timeout 60s;
        proxy_cache_lock_age 60s;
      })"));
  const std::string target = "/given-up?delay=1000";
  {
    RawConnection client(port_.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(peer_port_of(target).has_value());
    ::shutdown(client.fd(), SHUT_RDWR);
  }
  ASSERT_TRUE(upstream_closed(target));
  const std::string body = body_of(target);
  EXPECT_EQ(body_of(target), body);
  // The request given up is logged too, before these.
  const std::vector<std::string> lines = access_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
              ElementsAre("/given-up 200 MISS", "/given-up 200 HIT"));
}

// One zone of 64 KiB: two answers of 40000 bytes do not fit together, so the older goes; one
// that would take more than the whole store is never kept.
TEST_F(CacheTest, StoreHoldsItsLimits) {
  ASSERT_TRUE(start_cached(R"(
    proxy_cache_path DIR/cache keys_zone=small:1k max_size=64k;)",
                           R"(
      location / { proxy_pass http://UPSTREAM; proxy_cache small; proxy_cache_valid 200 1m; })"));
  const std::string a = "/a?body=40000";
  const std::string b = "/b?body=40000";
  const std::string big = "/big?body=65500";
  for (const std::string& target : {a, a, b, b, a, big, big}) {
    EXPECT_EQ(body_of(target).size(), target == big ? 65500u : 40000u);
  }
  EXPECT_THAT(access_lines(7), ElementsAre("/a 200 MISS", "/a 200 HIT", "/b 200 MISS", "/b 200 HIT",
                                           "/a 200 MISS", "/big 200 MISS", "/big 200 MISS"));
}

// A refresh in the background waits for its upstream no longer than a request would: once its
// read time-out has passed, the next request starts a refresh of its own instead of being
// told that one is under way.
TEST_F(CacheTest, BackgroundRefreshEndsByItsTimeOuts) {
  ASSERT_TRUE(start_cached(R"(
    proxy_cache_path DIR/cache keys_zone=one:1m;)",
                           R"(
      location / {
        proxy_pass http://UPSTREAM;
        proxy_cache one;
        proxy_cache_key $uri;
        proxy_read_timeout 1s;
        proxy_cache_use_stale updating;
        proxy_cache_background_update on;
      })"));
  const std::string first = body_of(fixture_target("/k", {{"h", "cache-control: max-age=1"}}));
  std::this_thread::sleep_for(EXPIRY);
  EXPECT_EQ(body_of("/k?hold=1"), first);  // STALE; the refresh hangs
  EXPECT_EQ(body_of("/k?hold=1"), first);  // UPDATING
  EXPECT_EQ(wait_for_error("upstream timed out"),
            "upstream timed out addr=" + upstream_->address());
  EXPECT_EQ(body_of("/k?hold=1"), first);  // STALE: a new refresh
  EXPECT_THAT(access_lines(4),
              ElementsAre("/k 200 MISS", "/k 200 STALE", "/k 200 UPDATING", "/k 200 STALE"));
}

}  // namespace
}  // namespace kiv::e2e
