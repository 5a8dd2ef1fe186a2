#include "kiv/proxy/server/subrequest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver_support.hpp"
#include "kiv/engine/action.hpp"

namespace kiv::proxy::server {
namespace {

using engine::phases::Action;
using test_support::Driver;

TEST(SubrequestUriTest, SplitAtTheFirstQuestionMarkAsItIs) {
  struct Case {
    std::string_view uri, path, query;
  };
  const Case cases[] = {
      {"/auth", "/auth", ""},
      {"/auth?a=1", "/auth", "a=1"},
      {"/auth?a=1?b=2", "/auth", "a=1?b=2"},
      {"?", "", ""},
      {"/a%20b/../c?x=%41", "/a%20b/../c", "x=%41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const SubrequestUri parts = split_subrequest_uri(c.uri);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
  }
}

TEST(SubrequestStatusTest, AnswersThatNeedNoDestination) {
  Action::Respond respond;
  respond.status = 401;
  Action::WithStatus replaced;
  replaced.inner = std::make_unique<Action>(Action::File{});
  replaced.status = 204;
  Action::Delayed delayed;
  delayed.inner = std::make_unique<Action>(Action::Respond{});
  delayed.delay_ms = 10;

  EXPECT_EQ(settled_status(Action(std::move(respond))), 401);
  // The replacement counts; the file under it is not served.
  EXPECT_EQ(settled_status(Action(std::move(replaced))), 204);
  EXPECT_EQ(settled_status(Action(Action::File{})), 200);
  EXPECT_EQ(settled_status(Action(Action::Autoindex{})), 200);
  EXPECT_EQ(settled_status(Action(std::move(delayed))), 200);
  EXPECT_EQ(settled_status(Action(Action::Proxy{})), std::nullopt);
  EXPECT_EQ(settled_status(Action(Action::FastCgi{})), std::nullopt);
}

// A request for `target` with `fields` (lines ending in CR LF) on an HTTP/1.1 connection.
std::string request(const std::string& target, const std::string& fields = "",
                    const std::string& method = "GET", const std::string& version = "HTTP/1.1") {
  return method + " " + target + " " + version + "\r\nHost: localhost\r\n" + fields + "\r\n";
}

// The parent's answer for each kind of authorization location the engine answers itself. Each
// parent asks the authorization of the location its query names and answers 204 (from its
// content phase, which comes after the access phase) when that lets it through.
TEST(AuthorizationSubrequestTest, TheParentFollowsTheSubrequestsStatus) {
  Driver driver(R"(
    events {}
    http {
      limit_req_zone $binary_remote_addr zone=one:1m rate=1r/m;
      server {
        listen 127.0.0.1:1;
        root DIR;
        location /p/ { auth_request /a/$arg_to; try_files /nothing =204; }
        location /pq/ { auth_request /a/split?a=1?b=2; try_files /nothing =204; }
        location /pm/ { mirror /a/500; mirror /a/nested; try_files /nothing =204; }
        location /pu/ { auth_request /a/files/$arg_to; try_files /nothing =204; }

        location = /a/204 { internal; return 204; }
        location = /a/299 { internal; return 299 "odd"; }
        location = /a/401 { internal; return 401; }
        location = /a/403 { internal; return 403; }
        location = /a/302 { internal; return 302 /elsewhere; }
        location = /a/500 { internal; return 500; }
        location /a/files/ { internal; }
        location = /a/basic {
          internal;
          auth_basic "members";
          auth_basic_user_file DIR/users;
          try_files /nothing =204;
        }
        # A `return` would answer before these phases: the content phase answers instead.
        location = /a/limited { internal; limit_req zone=one; try_files /nothing =204; }
        location = /a/nested { internal; auth_request /a/204; try_files /nothing =204; }
        location = /a/mirroring { internal; mirror /a/nested; try_files /nothing =204; }
        location = /a/denied { internal; deny all; try_files /nothing =204; }
        location = /a/split {
          internal;
          if ($args = "a=1?b=2") { return 204; }
          return 403;
        }
        location = /a/view {
          internal;
          set $view "$request_method $scheme $server_protocol";
          if ($view != "GET http HTTP/1.1") { return 403; }
          if ($http_x_token != "t1") { return 403; }
          return 204;
        }
        location = /a/plain { return 204; }
      }
    })",
                {{"a/files/present.txt", "here\n"}, {"users", "alice:secret\n"}});
  struct Case {
    std::string what;
    std::string request;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"2xx lets the parent through", request("/p/?to=204"), 204},
      {"any 2xx", request("/p/?to=299"), 204},
      {"401 and 403 are the parent's", request("/p/?to=401"), 401},
      {"403", request("/p/?to=403"), 403},
      {"a redirect is an error", request("/p/?to=302"), 500},
      {"so is 500", request("/p/?to=500"), 500},
      {"no such location: the engine's 404, an error", request("/p/?to=none"), 500},
      {"a file counts as 200 unread", request("/p/?to=files/present.txt"), 204},
      {"a missing file is the engine's 404", request("/p/?to=files/missing.txt"), 500},
      {"no password check in a subrequest", request("/p/?to=basic"), 204},
      {"access rules still apply", request("/p/?to=denied"), 403},
      {"a nested authorization answers 500", request("/p/?to=nested"), 500},
      {"a nested mirror does nothing", request("/p/?to=mirroring"), 204},
      {"the URI is split at its first question mark", request("/pq/"), 204},
      {"a GET over HTTP/1.1 on plain HTTP with the parent's headers",
       request("/p/?to=view", "X-Token: t1\r\n", "POST", "HTTP/1.0"), 204},
      {"the parent's headers are the subrequest's", request("/p/?to=view", "X-Token: t2\r\n"), 403},
      {"mirrors' answers never count", request("/pm/"), 204},
      // The URI is taken as it stands, so a path that could leave its location is refused,
      // even one that would come back to an existing file.
      {"a dot segment", request("/pu/?to=../files/present.txt"), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(driver.answer(c.request).status, c.status);
  }

  // Rate limits are never applied: a zone of one request a minute lets both through.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(driver.answer(request("/p/?to=limited")).status, 204);
  }
  // An internal location answers subrequests only.
  EXPECT_EQ(driver.answer(request("/a/204")).status, 404);
  EXPECT_EQ(driver.answer(request("/a/plain")).status, 204);
}

}  // namespace
}  // namespace kiv::proxy::server
