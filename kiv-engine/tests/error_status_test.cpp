#include "kiv/engine/error_status.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.hpp"

namespace kiv::engine::phases {
namespace {

using testing::as;
using testing::Engine;
using testing::outcome;
using testing::Request;

Request get(std::string path, std::string args = "") {
  Request r;
  r.path = std::move(path);
  r.args = std::move(args);
  return r;
}

constexpr std::string_view PAGES = R"(
http { server { listen 8080; root /srv;
  error_page 404 /404.html;
  error_page 500 502 http://errors.test$uri;
  location /plain/ { }
  location /ok/ { error_page 404 =200 /404.html; }
  location /bare/ { error_page 404 = /404.html; }
  location /twice/ { error_page 404 /nope.html; }
  location /redirect/ { error_page 404 http://errors.test$uri; }
  location /redirect301/ { error_page 404 =301 http://errors.test/moved; }
  location /named/ { error_page 404 @missing; }
  location /fallback/ { error_page 404 =202 @fb; }
  location @fb { return 200 "fallback $uri"; }
  location /other-list/ { error_page 500 /500.html; }
  location /query/ { set $kept before; error_page 404 /err?a=1; }
  location /err { return 200 "$uri|$args|$kept"; }
  location /broken/ { rewrite ^ /x break; alias /a/; }
  location = /404.html { root /pages; }
} }
)";

TEST(ErrorPage, TargetsAndReplacementStatuses) {
  Engine e(PAGES);
  e.fs.answers = {{"/pages/404.html", Stat::file()}};
  struct Case {
    std::string path;
    std::uint16_t status;  // what the client receives
    std::string served;    // the file served; empty for an engine-made answer
    std::optional<std::string> text;
    std::optional<std::string> location;
    bool wrapped;  // the answer of an internal redirect, its status replaced
  };
  const Case cases[] = {
      {"/plain/x", 404, "/pages/404.html", std::nullopt, std::nullopt, true},
      {"/ok/x", 200, "/pages/404.html", std::nullopt, std::nullopt, true},
      {"/bare/x", 404, "/pages/404.html", std::nullopt, std::nullopt, true},
      // The page is missing too: the second 404 is plain (one error page per pass).
      {"/twice/x", 404, "", std::nullopt, std::nullopt, true},
      {"/redirect/x", 302, "", std::nullopt, "http://errors.test/redirect/x", false},
      {"/redirect301/x", 301, "", std::nullopt, "http://errors.test/moved", false},
      // No such named location: the location pass answers 500, with the error status put in.
      {"/named/x", 404, "", std::nullopt, std::nullopt, true},
      {"/fallback/x", 202, "", "fallback /fallback/x", std::nullopt, true},
      // The location's own list lacks 404: the server's entry does not apply.
      {"/other-list/x", 404, "", std::nullopt, std::nullopt, false},
      // The URI is taken as rendered, "?" included; the arguments and `set` values stay.
      {"/query/x", 404, "", "/err?a=1|q=2|before", std::nullopt, true},
      // A status raised by the pipeline itself goes through the same pages.
      {"/broken/x", 302, "", std::nullopt, "http://errors.test/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = get(c.path, "q=2");
    Action action = e.pass(r);
    EXPECT_EQ(std::holds_alternative<Action::WithStatus>(action.kind), c.wrapped);
    const auto result = outcome(std::move(action));
    EXPECT_EQ(result.status, c.status);
    if (!c.served.empty()) {
      EXPECT_EQ(as<Action::File>(result.action).path, c.served);
      continue;
    }
    const auto& answer = as<Action::Respond>(result.action);
    EXPECT_EQ(answer.text, c.text);
    EXPECT_EQ(answer.location, c.location);
  }
}

TEST(ErrorPage, PlainAnswersKeepTheLocationsPresentation) {
  Engine e(R"(
http { server { listen 8080; root /srv; default_type text/x-site; sub_filter a b;
  location /x/ { }
} }
)");
  Request missing = get("/x/f");
  const auto& plain = as<Action::Respond>(e.pass(missing));
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(*plain.default_type, "text/x-site");
  EXPECT_EQ(plain.filters.configured.size(), 1u);
  EXPECT_TRUE(plain.headers.empty());

  // The 404 of a URI that no location matches has no location to present it.
  Engine bare(R"(http { server { listen 8080; location = /only { return 200; } } })");
  Request nowhere = get("/elsewhere");
  const auto& unlocated = as<Action::Respond>(bare.pass(nowhere));
  EXPECT_EQ(unlocated.status, 404);
  EXPECT_EQ(*unlocated.default_type, "text/plain");
  EXPECT_TRUE(unlocated.filters.empty());
}

std::string chains() {
  std::string text = "http { server { listen 8080; error_page 404 /404.html;\n";
  for (const char* name : {"r", "t"}) {
    for (int i = 0; i < 10; ++i) {
      text += std::string("location = /") + name + std::to_string(i) + " { rewrite ^ /" + name +
              std::to_string(i + 1) + " last; }\n";
    }
  }
  text += "location = /r10 { root /missing; }\n";  // fails at depth 10
  text += "location = /t10 { return 404; }\n";     // enters error handling at depth 11
  text += "location = /404.html { return 200 page; }\n";
  text += "} }";
  return text;
}

TEST(ErrorPage, TheDepthLimitHoldsForErrorPagesToo) {
  Engine e(chains());
  // A failure at depth 10 still redirects; the pass of the redirect, at depth 11, answers
  // 500, which the client receives with the error status in its place.
  Request r = get("/r0");
  const auto at_ten = outcome(e.pass(r));
  EXPECT_EQ(at_ten.status, 404);
  EXPECT_EQ(as<Action::Respond>(at_ten.action).status, 500);
  // One level shallower the page is served.
  Request shallow = get("/r1");
  EXPECT_EQ(as<Action::Respond>(outcome(e.pass(shallow)).action).text, "page");

  // A bare return at depth 10 looks for its page at depth 11: 500 at once.
  Request t = get("/t0");
  const Action direct = e.pass(t);
  EXPECT_EQ(as<Action::Respond>(direct).status, 500);
  // From /t2 the return is at depth 8 and the pass of its page at depth 10.
  Request t2 = get("/t2");
  EXPECT_EQ(as<Action::Respond>(outcome(e.pass(t2)).action).text, "page");
}

TEST(WithStatus, WrapsTheActionWithTheStatus) {
  Action inner = finish_respond(200, std::string("body"), std::nullopt);
  const Action wrapped = with_status(std::move(inner), 404);
  const auto& w = as<Action::WithStatus>(wrapped);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(as<Action::Respond>(*w.inner).text, "body");
}

}  // namespace
}  // namespace kiv::engine::phases
