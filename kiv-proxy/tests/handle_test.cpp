#include "kiv/proxy/server/handle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <utility>
#include <vector>

#include "driver_support.hpp"
#include "kiv/http/request_head.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/request_ctx.hpp"

namespace kiv::proxy::server {
namespace {

using test_support::Driver;
using test_support::parse;

TEST(SplitTargetTest, EachFormOfTarget) {
  struct Case {
    std::string_view target, authority, path;
    std::optional<std::string_view> query;
  };
  const Case cases[] = {
      {"/a/b?x=1&y", "", "/a/b", "x=1&y"},
      {"/a?", "", "/a", ""},
      {"/", "", "/", std::nullopt},
      {"http://Example.com:8080/p?q", "Example.com:8080", "/p", "q"},
      {"https://u:pw@h", "u:pw@h", "", std::nullopt},
      {"http://h?q", "h", "", "q"},
      {"example.com:443", "example.com:443", "", std::nullopt},
      {"*", "", "*", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const TargetParts parts = split_target(c.target);
    EXPECT_EQ(parts.authority, c.authority);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
  }
}

TEST(ValidateClientHostTest, HostOrTheReasonOfTheRefusal) {
  struct Case {
    std::string request;
    kiv::Expected<std::string, std::string_view> want;
  };
  const auto refused = [](std::string_view detail) { return std::unexpected(detail); };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: WWW.Example.COM:8080\r\n\r\n", "www.example.com"},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "[::1]"},
      {"GET / HTTP/1.1\r\nHost: example.com.\r\n\r\n", "example.com"},
      {"GET / HTTP/1.0\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\n\r\n", refused(MISSING_HOST)},
      // The target's authority does not stand in for a missing Host header.
      {"GET http://a.example/ HTTP/1.1\r\n\r\n", refused(MISSING_HOST)},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", refused(DUPLICATE_HOST)},
      {"GET / HTTP/1.1\r\nHost: a..b\r\n\r\n", refused(INVALID_HOST)},
      {"GET / HTTP/1.1\r\nHost: :80\r\n\r\n", refused(INVALID_HOST)},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", refused(INVALID_HOST)},
      // The target's host (without user information and port) wins over the Host header.
      {"GET http://user:pw@Other.Example:81/x HTTP/1.1\r\nHost: a.example\r\n\r\n",
       "other.example"},
      {"GET http://[::2]:81/ HTTP/1.1\r\nHost: a\r\n\r\n", "[::2]"},
      {"GET http://a..b/ HTTP/1.1\r\nHost: a\r\n\r\n", refused(INVALID_TARGET_HOST)},
      // A bad Host value is refused even when the target names a good host.
      {"GET http://a/ HTTP/1.1\r\nHost: a..b\r\n\r\n", refused(INVALID_HOST)},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(validate_client_host(parse(c.request)), c.want);
  }
}

TEST(ApplyReplacementStatusTest, TheStatusAndTheHeadersThatGoWithIt) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs file_headers = {{"content-type", "text/html"},
                              {"last-modified", "Thu, 01 Jan 1970 00:00:01 GMT"},
                              {"etag", "\"1-2\""},
                              {"accept-ranges", "bytes"},
                              {"x-added", "1"},
                              {"server", "kiv"}};
  struct Case {
    const char* what;
    std::uint16_t status;
    std::optional<std::uint16_t> replacement;
    std::uint16_t want_status;
    std::vector<std::string> want_names;
  };
  const std::vector<std::string> all = {"content-type",  "last-modified", "etag",
                                        "accept-ranges", "x-added",       "server"};
  const Case cases[] = {
      {"none", 200, std::nullopt, 200, all},
      {"out of range", 200, 1000, 200, all},
      {"a redirect stays", 301, 404, 301, all},
      {"a 206 stays", 206, 404, 206, all},
      {"404 over a file", 200, 404, 404, {"content-type", "etag"}},
      {"200 over a 404 page keeps everything", 404, 200, 200, all},
      {"416 keeps added headers but loses the file's dates",
       200,
       416,
       416,
       {"content-type", "etag", "x-added", "server"}},
      {"a 1xx in range is set", 200, 199, 199, {"content-type", "etag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Response response;
    response.status = c.status;
    for (const auto& [name, value] : file_headers) response.headers.add(name, value);
    apply_replacement_status(c.replacement, response);
    EXPECT_EQ(response.status, c.want_status);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < response.headers.size(); ++i) {
      names.emplace_back(response.headers.at(i).name);
    }
    EXPECT_EQ(names, c.want_names);
  }
}

// The engine pass's variables outlive the pass in the request's context, where what runs after
// it reads them; a context given back is reused by the next request of the thread with its
// buffers as they have grown, and the thread keeps a bounded number of idle ones.
TEST(HandleRequestTest, TheRequestContextKeepsThePassAndReusesItsStorage) {
  Driver driver(R"(
    events {}
    http {
      server {
        listen 127.0.0.1:1;
        location / { set $greeting "hello-$uri-$arg_name"; return 200 $greeting; }
      }
    })");
  std::optional<ir::VarRef> greeting;
  ir::VarRef ref = 0;
  for (const auto& entry : driver.model().vars->entries()) {
    if (entry.name == "greeting") greeting = ref;
    ++ref;
  }
  ASSERT_TRUE(greeting.has_value());
  const std::string request =
      "GET /a/rather/long/path/that/does/not/fit/in/place/./x?name=visitor HTTP/1.1\r\n"
      "Host: localhost\r\n\r\n";

  const RequestCtx* first = nullptr;
  std::size_t path_capacity = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RequestCtx::Lease lease = RequestCtx::acquire();
    RequestCtx& rc = *lease;
    if (round == 0) {
      first = &rc;
    } else {
      // The context given back, cleared, with its buffers kept.
      EXPECT_EQ(&rc, first);
      EXPECT_FALSE(rc.action.has_value());
      EXPECT_TRUE(rc.path.empty());
      EXPECT_FALSE(rc.pass.ctx.has_value());
      EXPECT_EQ(rc.path.capacity(), path_capacity);
    }
    EXPECT_EQ(driver.answer_in(rc, request), 200);
    EXPECT_EQ(rc.path, "/a/rather/long/path/that/does/not/fit/in/place/x");
    ASSERT_TRUE(rc.pass.vars.has_value());
    EXPECT_EQ(rc.pass.vars->get(*greeting),
              "hello-/a/rather/long/path/that/does/not/fit/in/place/x-visitor");
    ASSERT_TRUE(rc.pass.ctx.has_value());
    EXPECT_EQ(rc.pass.ctx->server_ref, 0u);
    ASSERT_TRUE(rc.action.has_value());
    if (round == 0) {
      path_capacity = rc.path.capacity();
    } else {
      EXPECT_EQ(rc.path.capacity(), path_capacity);
    }
  }

  // Many requests at once (an HTTP/2 connection): each has its own context, and only so many
  // idle ones stay with the thread.
  {
    std::vector<RequestCtx::Lease> leases;
    for (std::size_t i = 0; i < RequestCtx::POOL_MAX + 10; ++i) {
      leases.push_back(RequestCtx::acquire());
    }
    EXPECT_NE(&*leases[0], &*leases[1]);
  }
  EXPECT_EQ(RequestCtx::pooled(), RequestCtx::POOL_MAX);
}

TEST(HandleRequestTest, TheScopeOfARequestForItsLogs) {
  // The second server and its location log elsewhere than the http context: a request's
  // server is chosen before the engine runs, also for one refused before it.
  Driver scoped(R"(
    events {}
    http {
      server { listen 127.0.0.1:1; server_name a; location / { return 200; } }
      server {
        listen 127.0.0.1:1 default_server; server_name b; access_log DIR/b.log;
        location = /x { return 204; }
        location / { return 200; }
      }
    })");
  struct Case {
    std::string request;
    std::uint16_t status;
    std::optional<ir::ServerRef> server;
    bool location;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 200, 0, true},
      {"GET /x HTTP/1.1\r\nHost: b\r\n\r\n", 204, 1, true},
      // Refused before the engine runs: the listener's default server, no location.
      {"GET / HTTP/1.1\r\n\r\n", 400, 1, false},
      {"GET /a/../../b HTTP/1.1\r\nHost: a\r\n\r\n", 400, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Driver::Answer a = scoped.answer(c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.scope.server, c.server);
    EXPECT_EQ(a.scope.location.has_value(), c.location);
  }

  // When every server logs as the http context does, nothing needs the scope.
  Driver plain("events {}\nhttp { server { listen 127.0.0.1:1; location / { return 200; } } }");
  const Driver::Answer a = plain.answer("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.scope.server, std::nullopt);
  EXPECT_EQ(a.scope.location, std::nullopt);

  // Every server logs to the http context's file: the line still names the matched server
  // ($server_name), but no location is looked up for it.
  Driver shared(R"(
    events {}
    http {
      access_log DIR/all.log;
      server { listen 127.0.0.1:1; server_name a; location / { return 200; } }
      server { listen 127.0.0.1:1; server_name b; location / { return 200; } }
    })");
  const Driver::Answer b = shared.answer("GET / HTTP/1.1\r\nHost: b\r\n\r\n");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.scope.server, 1u);
  EXPECT_EQ(b.scope.location, std::nullopt);
}

}  // namespace
}  // namespace kiv::proxy::server
