/*
 * Checks what a request is answered when it goes through the engine's phases: server choice,
 * rewrites, limits, access checks, mirrors, try_files and index files. A typical test loads a
 * small configuration text into an Engine, lists in fs.answers the paths that exist, sends a
 * Request through pass and inspects the resulting Action. The fake services record what they were
 * asked and keep those records between passes, so a test that reuses an engine clears them before
 * it counts. The Replay tests at the end cover passes that have to wait: handle is run again on
 * the same Pass until no call is pending, and answers already recorded must not be asked for
 * twice.
 */
#include "kiv/engine/phases.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_fixture.hpp"

namespace kiv::engine::phases {
namespace {

using testing::as;
using testing::Engine;
using testing::outcome;
using testing::Request;

// The query string goes into args without its question mark. Host, headers and the internal flag
// keep the defaults of Request, and tests that need others set them on the returned object.
Request get(std::string path, std::string args = "") {
  Request r;
  r.path = std::move(path);
  r.args = std::move(args);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Server pass

TEST(Handle, ServerChoiceAndServerLevelReturn) {
  // Both servers listen on 8080, so only the host tells them apart, and their order matters: the
  // first one also takes hosts that neither names. The error page lives in a root of its own,
  // which makes a body that came from it recognisable by path.
  Engine e(R"(
http {
  server {
    listen 8080;
    server_name a.test;
    error_page 404 /404.html;
    if ($arg_stop) { return 404; }
    location / { root /srv; }
    location /gone/ { return 404; }
    location /moved/ { error_page 301 /404.html; return 301 /x; }
    location = /404.html { root /pages; }
  }
  server {
    listen 8080;
    server_name b.test;
    location / { return 200 "b $host $server_name"; }
  }
}
)");
  e.fs.answers = {{"/srv/x", Stat::file()}, {"/pages/404.html", Stat::file()}};

  // A listener that no server is bound to: 404, without error pages.
  Request any = get("/x");
  // The second argument is the index of the listener. The configuration has one listen address, so
  // index 0 is the only one with servers behind it.
  EXPECT_EQ(as<Action::Respond>(e.pass(any, 7)).status, 404);

  Request b = get("/");
  b.host = "b.test";
  // The returned text expands $host from the request and $server_name from the chosen server, so
  // both words must be b.test.
  EXPECT_EQ(as<Action::Respond>(e.pass(b)).text, "b b.test b.test");

  Request unknown = get("/x");
  unknown.host = "unknown.test";
  EXPECT_EQ(as<Action::File>(e.pass(unknown)).path, "/srv/x");  // the first server

  // A server-level return is answered at once, even with an error page for its status ...
  Request stop = get("/x", "stop=1");
  const auto& direct = as<Action::Respond>(e.pass(stop));
  EXPECT_EQ(direct.status, 404);
  EXPECT_EQ(*direct.default_type, "text/plain");
  // ... while a location's goes to the error page.
  Request gone = get("/gone/a");
  // outcome separates the status from the action that supplies the body. That is how a 404 and a
  // File can be seen together here, where as<Action::Respond> would not fit.
  const auto paged = outcome(e.pass(gone));
  EXPECT_EQ(paged.status, 404);
  EXPECT_EQ(as<Action::File>(paged.action).path, "/pages/404.html");
  // A return with a URL is a redirect, even when an error page lists its status.
  Request moved = get("/moved/a");
  const auto& redirect = as<Action::Respond>(e.pass(moved));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.location, "/x");
}

TEST(Handle, RealClientAddressFromATrustedProxy) {
  Engine e(R"(
http {
  set_real_ip_from 192.0.2.0/24;
  real_ip_header X-Forwarded-For;
  server {
    listen 8080;
    location /ip { return 200 "$remote_addr:$remote_port"; }
    location /only/ { allow 203.0.113.0/24; deny all; root /srv; }
  }
}
)");
  e.fs.answers = {{"/srv/only/a", Stat::file()}};
  Request r = get("/ip");
  r.headers = {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}};
  EXPECT_EQ(as<Action::Respond>(e.pass(r)).text, "203.0.113.9:40000");

  Request only = get("/only/a");
  only.headers = r.headers;
  EXPECT_TRUE(std::holds_alternative<Action::File>(e.pass(only).kind));
  only.headers.clear();  // the peer itself is denied
  EXPECT_EQ(as<Action::Respond>(e.pass(only)).status, 403);
}

// ---------------------------------------------------------------------------------------------
// Location choice and rewrites

TEST(LocationPass, EveryLocationKind) {
  // Every location that serves files has its own root, so the path of the served file tells which
  // location was chosen. With one shared root, several of the cases below could pass through the
  // wrong location.
  Engine e(R"(
http {
  server {
    listen 8080;
    location / { root /prefix; }
    location /static/ { root /plain; }
    location ^~ /assets/ { root /stop; }
    location = /x { root /exact; }
    location ~ \.php$ { root /regex; }
    location ~* \.PNG$ { root /caseless; }
    location /inner/ { internal; root /inner; }
    location /to-inner/ { rewrite ^/to-inner/(.*)$ /inner/$1 last; }
    location /to-named/ { root /none; try_files $uri @named; }
    location @named { root /named; }
  }
}
)");
  // /inner/inner/f exists on purpose: the 404 expected for /inner/f must then come from the
  // internal directive and not from a missing file.
  e.fs.answers = {{"/prefix/a", Stat::file()},          {"/exact/x", Stat::file()},
                  {"/stop/assets/a.php", Stat::file()}, {"/regex/static/a.php", Stat::file()},
                  {"/caseless/b.png", Stat::file()},    {"/inner/inner/f", Stat::file()},
                  {"/named/to-named/f", Stat::file()}};
  // One request path with the file it must end in. Reaching /inner/ or @named takes a second
  // location pass, so these cases also cover the hand-over between passes.
  struct Case {
    std::string path;
    std::string file;  // empty: a 404 answer
  };
  const Case cases[] = {
      {"/a", "/prefix/a"},
      {"/x", "/exact/x"},
      {"/assets/a.php", "/stop/assets/a.php"},   // "^~" keeps the expressions out
      {"/static/a.php", "/regex/static/a.php"},  // a plain prefix does not
      {"/b.png", "/caseless/b.png"},
      {"/inner/f", ""},  // internal: not for a client
      {"/to-inner/f", "/inner/inner/f"},
      {"/to-named/f", "/named/to-named/f"},
  };
  // The trace puts the request path into a failure message, since all cases fail on the same two
  // lines. One engine serves them all, which works because the answers of the file system do not
  // change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = get(c.path);
    const Action action = e.pass(r);
    if (c.file.empty()) {
      EXPECT_EQ(as<Action::Respond>(action).status, 404);
    } else {
      EXPECT_EQ(as<Action::File>(action).path, c.file);
    }
  }

  // The pass that serves an upstream's internal redirect may reach internal locations.
  Request internal = get("/inner/f");
  // The same path that was refused above is now served, so the flag on the request alone makes the
  // difference.
  internal.internal = true;
  EXPECT_EQ(as<Action::File>(e.pass(internal)).path, "/inner/inner/f");
}

TEST(LocationPass, AnExpressionLocationsGroupsAreCaptures) {
  Engine e(R"(
http {
  upstream b { server 127.0.0.1:9000; }
  server {
    listen 8080;
    location ~ ^/pics/(.+)\.png$ { alias /data/$1.png; }
    location ~ ^/api/(v[0-9])/(.*)$ { proxy_pass http://b/$1/$2; }
  }
}
)");
  e.fs.answers = {{"/data/cat/tom.png", Stat::file()}};
  // The group (.+) also takes slashes, so $1 is cat/tom and the alias gives the whole file name,
  // /data/cat/tom.png. Nothing of the request URI is appended to it.
  Request pic = get("/pics/cat/tom.png");
  EXPECT_EQ(as<Action::File>(e.pass(pic)).path, "/data/cat/tom.png");
  // The groups are v2 and users/7, which makes /v2/users/7. The target is built from variables and
  // the request's query is still added, as ?x=1.
  Request api = get("/api/v2/users/7", "x=1");
  EXPECT_EQ(as<Action::Proxy>(e.pass(api)).destination.uri, "/v2/users/7?x=1");
}

TEST(LocationPass, RewriteOutcomes) {
  // Each location shows one way a rewrite can end: last searches for a location again, break stays
  // in the present one, and redirect and permanent answer the client with 302 and 301. A rule
  // without a flag, as in /chain/, lets the next rule work on the new URI.
  Engine e(R"(
http {
  server {
    listen 8080;
    location /last/ { rewrite ^/last/(.*)$ /data/$1 last; }
    location /break/ { rewrite ^/break/(.*)$ /files/$1 break; root /srv; }
    location /redirect/ { rewrite ^/redirect/(.*)$ /new/$1?from=old redirect; }
    location /permanent/ { rewrite ^ http://other.test/ permanent; }
    location /chain/ { rewrite ^/chain/(.*)$ /c1/$1; rewrite ^/c1/(.*)$ /data/c2/$1; }
    location /data/ { root /d; }
    location /alias/ { alias /a/; rewrite ^ /elsewhere break; }
    location /same/ { alias /s/; rewrite ^(.*)$ $1 break; }
  }
}
)");
  e.fs.answers = {{"/d/data/x", Stat::file()},
                  {"/srv/files/x", Stat::file()},
                  {"/d/data/c2/x", Stat::file()},
                  {"/s/x", Stat::file()}};
  Request last = get("/last/x");
  EXPECT_EQ(as<Action::File>(e.pass(last)).path, "/d/data/x");
  Request brk = get("/break/x");
  EXPECT_EQ(as<Action::File>(e.pass(brk)).path, "/srv/files/x");
  // The two rules run one after the other within /chain/: /chain/x becomes /c1/x and then
  // /data/c2/x. Only after them is a location searched again, which finds /data/ with root /d. No
  // location for /c1/ exists or is needed.
  Request chain = get("/chain/x");
  EXPECT_EQ(as<Action::File>(e.pass(chain)).path, "/d/data/c2/x");

  Request redirect = get("/redirect/x", "a=1");
  const auto& r302 = as<Action::Respond>(e.pass(redirect));
  EXPECT_EQ(r302.status, 302);
  EXPECT_EQ(r302.location, "/new/x?from=old");
  // The pattern ^ matches at the start of any URI, and the replacement takes the place of the
  // whole URI, so nothing of /permanent/x is left in the target.
  Request permanent = get("/permanent/x");
  const auto& r301 = as<Action::Respond>(e.pass(permanent));
  EXPECT_EQ(r301.status, 301);
  EXPECT_EQ(r301.location, "http://other.test/");

  // An alias cannot map a URI that a rewrite moved out of its location; one it left alone
  // still maps.
  Request alias = get("/alias/x");
  EXPECT_EQ(as<Action::Respond>(e.pass(alias)).status, 500);
  // The rule captures the full URI and puts it back, so /same/x is still under /same/. The alias
  // replaces that prefix and gives /s/x.
  Request same = get("/same/x");
  EXPECT_EQ(as<Action::File>(e.pass(same)).path, "/s/x");
}

// Builds a server where /r0, /r1 and so on each rewrite to the next number, and the location
// numbered `locations` answers. With 11 there are eleven rewriting locations, /r0 to /r10, and
// /r11 returns the text. The locations are exact ones, so /r1 cannot also catch /r10. /loop
// rewrites to itself and never arrives.
std::string redirect_chain(int locations) {
  std::string text = "http { server { listen 8080;\n";
  for (int i = 0; i < locations; ++i) {
    text += "location = /r" + std::to_string(i) + " { rewrite ^ /r" + std::to_string(i + 1) +
            " last; }\n";
  }
  text += "location = /r" + std::to_string(locations) + " { return 200 reached; }\n";
  text += "location /loop { rewrite ^ /loop last; }\n";
  text += "} }";
  return text;
}

TEST(LocationPass, TenRedirectsAreAllowedAndTheEleventhAnswers500) {
  // The two starting points lie on either side of the limit: ten rewrites lead from /r1 to /r11,
  // and eleven from /r0. Moving the limit by one in either direction breaks one of the two checks.
  Engine e(redirect_chain(11));
  // From /r1 the last location is reached at depth 10; from /r0 at depth 11.
  Request ten = get("/r1");
  EXPECT_EQ(as<Action::Respond>(e.pass(ten)).text, "reached");
  Request eleven = get("/r0");
  const auto& refused = as<Action::Respond>(e.pass(eleven));
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(refused.headers.empty());
  EXPECT_FALSE(refused.text.has_value());
  // The URI does not change here, so only the count of redirects can end the pass. If it were not
  // kept across location passes, this request would not return.
  Request loop = get("/loop");
  EXPECT_EQ(as<Action::Respond>(e.pass(loop)).status, 500);
}

TEST(LocationPass, AfterAnEarlierRewriteABreakStillStopsCuttingTheLocationPrefix) {
  // The request reaches /b/ through a `last` rewrite; there a `break` rewrite moves the URI.
  // The proxied path is then the new URI, not the URI part in place of /b/.
  Engine e(R"(
http {
  upstream up { server 127.0.0.1:9000; }
  server {
    listen 8080;
    location /a/ { rewrite ^/a/(.*)$ /b/$1 last; }
    location /b/ { rewrite ^/b/(.*)$ /c/$1 break; proxy_pass http://up/v1/; }
  }
}
)");
  // A plain request would have /b/ replaced by the URI part /v1/ and reach the upstream as /v1/x.
  // The break rewrite turns the URI into /c/x, and that is sent as it is.
  Request direct = get("/b/x");
  EXPECT_EQ(as<Action::Proxy>(e.pass(direct)).destination.uri, "/c/x");
  // Here /a/x is rewritten to /b/x first and to /c/x afterwards. The upstream must see the same
  // path as for the direct request, whatever happened before /b/ was chosen.
  Request redirected = get("/a/x");
  EXPECT_EQ(as<Action::Proxy>(e.pass(redirected)).destination.uri, "/c/x");
}

// ---------------------------------------------------------------------------------------------
// Limits, authentication, access and mirrors

TEST(LocationPass, RateLimitsDelayOrReject) {
  // The zones have different keys, the client address and the URI, so the recorded calls show that
  // each check used the key of its own zone. /hop/ and @next spread two checks over two location
  // passes.
  Engine e(R"(
http {
  limit_req_zone $remote_addr zone=one:1m rate=1r/s;
  limit_req_zone $uri zone=two:1m rate=1r/s;
  server {
    listen 8080;
    error_page 404 /e.html;
    location /lim/ { limit_req zone=one burst=5; limit_req zone=two nodelay; root /srv; }
    location /hop/ { limit_req zone=one; root /srv; try_files $uri @next; }
    location @next { limit_req zone=two; root /srv; }
    location = /e.html { root /pages; }
  }
}
)");
  e.fs.answers = {{"/srv/lim/a", Stat::file()}, {"/pages/e.html", Stat::file()}};
  using Code = LimitVerdict::Code;

  Request ok = get("/lim/a");
  EXPECT_TRUE(std::holds_alternative<Action::File>(e.pass(ok).kind));
  // A call holds the zone, the key, the burst and the nodelay flag. Left out, burst counts as 0
  // and nodelay as false, and the checks come in the order in which the directives are written.
  EXPECT_EQ(e.limits.calls, (std::vector<testing::FakeLimits::Call>{{"one", "192.0.2.10", 5, false},
                                                                    {"two", "/lim/a", 0, true}}));

  // The first entry delays and the second rejects: the 503 goes out after the delay.
  e.limits.verdicts = {{Code::Delay, 300}, {Code::Reject, 0}};
  Request rejected = get("/lim/a");
  const auto& delayed = as<Action::Delayed>(e.pass(rejected));
  EXPECT_EQ(delayed.delay_ms, 300u);
  EXPECT_EQ(as<Action::Respond>(*delayed.inner).status, 503);

  // Delays of every location pass count; the longest one is waited for, also before an error
  // page's answer.
  e.limits.verdicts = {{Code::Delay, 100}, {Code::Delay, 250}};
  Request hop = get("/hop/a");
  const auto result = outcome(e.pass(hop));
  EXPECT_EQ(result.delay_ms, 250u);
  EXPECT_EQ(result.status, 404);
  EXPECT_EQ(as<Action::File>(result.action).path, "/pages/e.html");

  // A zone that the configuration does not have (the front end refuses one; a model can still
  // hold it) is asked with an empty key, and the service decides.
  std::get<ir::phase::pre_access_op::LimitReq>(e.config->servers[0].locations[0].pre_access[0])
      .zone = "missing";
  // Without this, calls.at(0) below would still be the call of the first request, with the client
  // address as its key.
  e.limits.calls.clear();
  e.limits.verdicts = {{Code::Reject, 0}};
  Request missing = get("/lim/a");
  EXPECT_EQ(as<Action::Respond>(e.pass(missing)).status, 503);
  EXPECT_EQ(e.limits.calls.at(0).key, "");
}

TEST(LocationPass, BasicRealmAndPasswordFileAreSeparateSettings) {
  // The first server sets the realm, the password file and satisfy, and each location overrides
  // one of the three or none, so a lost or wrongly inherited setting shows in one case. The second
  // server has a password file but no realm. Port 8080 is listener 0 and port 9090 is listener 1.
  Engine e(R"(
http {
  server {
    listen 8080;
    auth_basic "Zone";
    auth_basic_user_file /etc/kiv/users;
    satisfy all;
    root /srv;
    location /file/ { auth_basic_user_file /etc/kiv/other; }
    location /realm/ { auth_basic "Own $arg_r"; }
    location /off/ { auth_basic off; }
    location /any/ { satisfy any; deny all; }
    location /inherit-any/ { deny all; }
  }
  server {
    listen 9090;
    root /srv;
    location / { auth_basic_user_file /etc/kiv/only-file; }
  }
}
)");
  // All the files exist, so a refused request cannot be mistaken for one whose file is missing.
  for (const char* p : {"/srv/file/a", "/srv/realm/a", "/srv/off/a", "/srv/any/a",
                        "/srv/inherit-any/a", "/srv/b"}) {
    e.fs.answers.insert_or_assign(p, Stat::file());
  }
  // A request, the listener it arrives at, and what must follow. Without a value, authorization
  // means that the header is not sent. The password check can run and the file still be refused,
  // so the file used for the check and the status are expected separately.
  struct Case {
    std::string path;
    std::string args;
    std::optional<std::string> authorization;
    std::size_t listener;
    std::optional<std::string> checked_file;  // nothing: no password check
    std::uint16_t status;                     // 200: the file is served
    std::string challenge;
  };
  // The three cases with deny all show how the two conditions combine. Under any, good credentials
  // are enough and missing ones give 401; under all, good credentials do not help and the answer
  // is 403.
  const Case cases[] = {
      {"/file/a", "", std::nullopt, 0, "/etc/kiv/other", 401, R"(Basic realm="Zone")"},
      {"/file/a", "", "Basic dTpw", 0, "/etc/kiv/other", 200, ""},
      {"/realm/a", "r=x", "Basic bad", 0, "/etc/kiv/users", 401, R"(Basic realm="Own x")"},
      {"/off/a", "", std::nullopt, 0, std::nullopt, 200, ""},
      // The location's own satisfy applies: any admits good credentials despite deny all ...
      {"/any/a", "", "Basic dTpw", 0, "/etc/kiv/users", 200, ""},
      {"/any/a", "", std::nullopt, 0, "/etc/kiv/users", 401, R"(Basic realm="Zone")"},
      // ... and where the location says nothing, the server's all refuses a denied client.
      {"/inherit-any/a", "", "Basic dTpw", 0, "/etc/kiv/users", 403, ""},
      // A password file alone switches Basic authentication on, with the default realm.
      {"/b", "", std::nullopt, 1, "/etc/kiv/only-file", 401, R"(Basic realm="Restricted")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.args);
    // Each case looks at calls[0] and expects a single call, so the calls of the case before must
    // be gone.
    e.creds.calls.clear();
    Request r = get(c.path, c.args);
    // The name is capitalised here and in lower case further down. Both must be found, since
    // header names are compared without regard to case.
    if (c.authorization) r.headers = {{"Authorization", *c.authorization}};
    const Action action = e.pass(r, c.listener);
    if (c.checked_file) {
      // This is an ASSERT because the next lines read calls[0], which must not happen when the
      // vector is empty.
      ASSERT_EQ(e.creds.calls.size(), 1u);
      EXPECT_EQ(e.creds.calls[0].user_file, *c.checked_file);
      EXPECT_EQ(e.creds.calls[0].authorization, c.authorization);
    } else {
      EXPECT_TRUE(e.creds.calls.empty());
    }
    if (c.status == 200) {
      EXPECT_TRUE(std::holds_alternative<Action::File>(action.kind));
      // A served file is not a Respond, so the checks on the answer below do not apply to it.
      continue;
    }
    const auto& answer = as<Action::Respond>(action);
    EXPECT_EQ(answer.status, c.status);
    if (!c.challenge.empty()) {
      // The list is compared as a whole: the challenge must be the only header. $arg_r in the
      // realm is expanded for each request, which turns "Own $arg_r" into "Own x" for r=x.
      EXPECT_EQ(answer.headers, (HeaderList{{"www-authenticate", c.challenge}}));
    }
  }

  // An authorization value that is not visible text is not handed to the check.
  e.creds.calls.clear();
  // The byte 0x01 is a control character. The check still runs, but as if the header were not
  // there, and the answer is the usual 401.
  Request odd = get("/file/a");
  odd.headers = {{"authorization", "Basic \x01"}};
  EXPECT_EQ(as<Action::Respond>(e.pass(odd)).status, 401);
  EXPECT_EQ(e.creds.calls.at(0).authorization, std::nullopt);
}

TEST(LocationPass, AuthorizationSubrequestAndMirrors) {
  // Both directives take variables: $uri is expanded with the path of the main request. The files
  // exist, so a request that is let through ends in a File.
  Engine e(R"(
http {
  server {
    listen 8080;
    root /srv;
    location /ar/ { auth_request /auth$uri; }
    location /m/ { mirror /copy$uri; mirror $arg_none; mirror /second; }
  }
}
)");
  e.fs.answers = {{"/srv/ar/a", Stat::file()}, {"/srv/m/a", Stat::file()}};
  struct Case {
    std::uint16_t subrequest;
    std::uint16_t status;  // 0: the file is served
  };
  // A 2xx status lets the request continue, and 401 and 403 are passed on to the client. Anything
  // else, even a 404 or a redirect, means the check itself failed and becomes 500.
  for (const Case c : {Case{204, 0}, Case{200, 0}, Case{401, 401}, Case{403, 403}, Case{404, 500},
                       Case{302, 500}, Case{500, 500}}) {
    SCOPED_TRACE(c.subrequest);
    e.subrequests.auth_status = c.subrequest;
    Request r = get("/ar/a");
    const Action action = e.pass(r);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<Action::File>(action.kind));
    } else {
      EXPECT_EQ(as<Action::Respond>(action).status, c.status);
    }
  }
  EXPECT_EQ(e.subrequests.auth_uris.at(0), "/auth/ar/a");

  Request m = get("/m/a");
  EXPECT_TRUE(std::holds_alternative<Action::File>(e.pass(m).kind));
  // $arg_none has no value in this request, so that mirror has an empty target and is left out.
  // The other two are sent in the order of the configuration.
  EXPECT_EQ(e.subrequests.mirrors, (std::vector<std::string>{"/copy/m/a", "/second"}));
}

TEST(LocationPass, SubrequestPassesWithTheNullServices) {
  // Each location depends on one service, and the answers show what its null version does: an
  // authorization subrequest fails with 500, a password check refuses with 401 and a rate limit
  // lets the request through.
  Engine e(R"(
http {
  limit_req_zone $remote_addr zone=one:1m rate=1r/s;
  server {
    listen 8080;
    root /srv;
    location /ar/ { auth_request /auth; }
    location /basic/ { auth_basic "x"; auth_basic_user_file /f; }
    location /lim/ { limit_req zone=one; }
  }
}
)");
  e.fs.answers = {{"/srv/lim/a", Stat::file()}};
  NoAuthCreds creds;
  NoLimits limits;
  NoSubrequests subrequests;
  // This calls run_pass directly because the null services have to take the place of the engine's
  // fakes. Only the configuration and the file system come from e. The request is a local of the
  // lambda and outlives the view made from it.
  const auto pass = [&](std::string path) {
    Request r = get(std::move(path));
    // With credentials sent, the 401 below is the service's refusal and not the result of a
    // missing header.
    r.headers = {{"authorization", "Basic dTpw"}};
    const RequestView view = r.view();
    return testing::run_pass(*e.config, view, e.fs, creds, limits, subrequests, 0);
  };
  EXPECT_EQ(as<Action::Respond>(pass("/ar/a")).status, 500);
  EXPECT_EQ(as<Action::Respond>(pass("/basic/a")).status, 401);
  EXPECT_TRUE(std::holds_alternative<Action::File>(pass("/lim/a").kind));  // never delayed
}

// ---------------------------------------------------------------------------------------------
// try_files and index files

TEST(TryFiles, FallbacksAndFoundPaths) {
  // Each location ends its list in a different way: with a URI, a named location or a status.
  // Others combine try_files with a listing, an alias or a handler that does not serve files.
  Engine e(R"(
http {
  upstream app { server 127.0.0.1:9000; }
  server {
    listen 8080;
    root /srv;
    index index.html;
    error_page 404 /404.html;
    location / { try_files $uri $uri/ /fallback.html; }
    location /named/ { try_files $uri @app; }
    location /code/ { try_files $uri =404; }
    location /odd/ { try_files $uri =418; }
    location /dir/ { try_files $uri $uri/ =404; }
    location /list/ { autoindex on; try_files $uri/ =404; }
    location /proxied/ { try_files $uri /served-elsewhere; proxy_pass http://app; }
    location /fcgi/ { try_files $uri/ =404; fastcgi_pass 127.0.0.1:9001; }
    location /docs/ { alias /manual/; try_files $uri $uri/ =404; }
    location @app { proxy_pass http://app; }
    location = /404.html { root /pages; }
    location = /served-elsewhere { return 200 elsewhere; }
  }
}
)");
  // A directory is listed with its trailing slash, and the path without it is a separate entry.
  // /srv/dir/with is therefore not found while /srv/dir/with/ is, which makes "$uri" fail and
  // "$uri/" succeed.
  e.fs.answers = {
      {"/srv/a", Stat::file()},
      {"/srv/fallback.html", Stat::file()},
      {"/pages/404.html", Stat::file()},
      {"/srv/dir/with/", Stat::directory()},
      {"/srv/dir/with/index.html", Stat::file()},
      {"/srv/dir/bare/", Stat::directory()},
      {"/srv/list/d/", Stat::directory()},
      {"/srv/fcgi/d/", Stat::directory()},
      {"/manual/", Stat::directory()},
      {"/manual/index.html", Stat::file()},
      {"/srv/busy", Stat::unavailable_with(503)},
  };

  Request found = get("/a");
  EXPECT_EQ(as<Action::File>(e.pass(found)).path, "/srv/a");
  // Neither /srv/missing nor /srv/missing/ exists, so the last item becomes the new URI.
  // /fallback.html then goes through location / again and is found there by "$uri".
  Request uri = get("/missing");
  EXPECT_EQ(as<Action::File>(e.pass(uri)).path, "/srv/fallback.html");
  // A named location keeps both the URI and the query, so the upstream gets /named/x?q=1
  // unchanged.
  Request named = get("/named/x", "q=1");
  EXPECT_EQ(as<Action::Proxy>(e.pass(named)).destination.uri, "/named/x?q=1");

  Request code = get("/code/x");
  // A status from try_files goes through error_page like any other, hence the page from /pages.
  // The 418 below has no error page and is answered directly.
  const auto paged = outcome(e.pass(code));
  EXPECT_EQ(paged.status, 404);
  EXPECT_EQ(as<Action::File>(paged.action).path, "/pages/404.html");
  Request odd = get("/odd/x");
  EXPECT_EQ(as<Action::Respond>(e.pass(odd)).status, 418);

  // A directory found by "$uri/" re-enters with its index file, tried from the URI the
  // location was chosen for; without one, and without a listing, the answer is 403.
  e.fs.asked.clear();
  Request with_index = get("/dir/with");
  EXPECT_EQ(as<Action::File>(e.pass(with_index)).path, "/srv/dir/with/index.html");
  // The first two questions are the items "$uri" and "$uri/". The directory is then looked at
  // again and its index file found. After re-entry the index file is asked for twice more, once as
  // "$uri" and once before it is served.
  EXPECT_EQ(e.fs.asked,
            (std::vector<std::string>{"/srv/dir/with", "/srv/dir/with/", "/srv/dir/with/",
                                      "/srv/dir/with/index.html", "/srv/dir/with/index.html",
                                      "/srv/dir/with/index.html"}));
  Request bare = get("/dir/bare/");
  EXPECT_EQ(as<Action::Respond>(e.pass(bare)).status, 403);
  // The request has no trailing slash, but the listing gets the directory's URI with one, as the
  // "$uri/" item found it.
  Request listed = get("/list/d");
  const auto& listing = as<Action::Autoindex>(e.pass(listed));
  EXPECT_EQ(listing.dir, "/srv/list/d/");
  EXPECT_EQ(listing.uri, "/list/d/");

  // Under an alias the index file is mapped with the alias too.
  Request docs = get("/docs/");
  EXPECT_EQ(as<Action::File>(e.pass(docs)).path, "/manual/index.html");

  // Without a root every item is skipped; a directory under a handler that serves no files
  // is refused.
  Request proxied = get("/proxied/a");
  EXPECT_EQ(as<Action::Respond>(e.pass(proxied)).text, "elsewhere");
  Request fcgi = get("/fcgi/d");
  EXPECT_EQ(as<Action::Respond>(e.pass(fcgi)).status, 403);

  // A question the file system could not answer ends the search with its status.
  Request busy = get("/busy");
  EXPECT_EQ(as<Action::Respond>(e.pass(busy)).status, 503);
}

TEST(TryFiles, AFileThatVanishesBeforeTheSecondLookIsNotServed) {
  // The serving side may only be handed a path whose last stat answered File.
  struct VanishingFs final : FileSystem {
    // Having no immediate answer sends each question through the stat task below.
    std::optional<Stat> stat_now(std::string_view) override { return std::nullopt; }
    Task<Stat> stat(std::string_view path) override {
      // The counter moves only for /srv/f, because the comparison comes first in the condition.
      // The result is worked out before the coroutine yields, so neither the path nor the counter
      // is read after the pause.
      const bool first_look = path == "/srv/f" && first++ == 0;
      co_await testing::yield_once();
      co_return first_look ? Stat::file() : next;
    }
    int first = 0;
    Stat next = Stat::not_found();
  };
  // The 410 tells the two looks apart. It would be the answer if try_files itself missed the file,
  // so the 404 expected below proves that the item was accepted and the second look decided.
  const auto config = testing::load(R"(
http { server { listen 8080; root /srv; location / { try_files $uri =410; } } }
)");
  testing::FakeCreds creds;
  testing::FakeLimits limits;
  testing::FakeSubrequests subrequests;
  for (const Stat next : {Stat::not_found(), Stat::forbidden(), Stat::unavailable_with(500)}) {
    // A new object for each round starts the counter at 0 again. A reused one would not answer
    // File on the first look.
    VanishingFs fs;
    fs.next = next;
    Request r = get("/f");
    const RequestView view = r.view();
    const Action action = testing::run_pass(*config, view, fs, creds, limits, subrequests, 0);
    const std::uint16_t want = next == Stat::not_found()   ? 404
                               : next == Stat::forbidden() ? 403
                                                           : 500;
    EXPECT_EQ(as<Action::Respond>(action).status, want);
  }
}

// ---------------------------------------------------------------------------------------------
// Passes that must wait for their services

// What a client would be answered, in one line: the status, the delay and what the action
// serves.
std::string describe(Action action) {
  const testing::Outcome o = outcome(std::move(action));
  // The status is 0 when the action is served without one being set, as for a plain file: "0 +0ms
  // file /srv/a". A file used as an error page shows its status instead, as in "404 +0ms file
  // /pages/404.html".
  std::string out = std::to_string(o.status) + " +" + std::to_string(o.delay_ms) + "ms ";
  if (const auto* file = std::get_if<Action::File>(&o.action.kind)) {
    out += "file " + file->path;
  } else if (const auto* r = std::get_if<Action::Respond>(&o.action.kind)) {
    out += "respond";
    if (r->text) out += " text " + *r->text;
    if (r->location) out += " location " + *r->location;
  } else if (const auto* listing = std::get_if<Action::Autoindex>(&o.action.kind)) {
    out += "listing " + listing->dir + " at " + listing->uri;
  } else if (const auto* proxy = std::get_if<Action::Proxy>(&o.action.kind)) {
    out += "proxy " + proxy->destination.uri;
  } else {
    // Other kinds are shown by their index in the variant, so an unexpected action still gives a
    // readable mismatch.
    out += "variant " + std::to_string(o.action.kind.index());
  }
  return out;
}

TEST(Replay, APassWhoseStatsWaitAnswersAsOneWhoseStatsAnswerAtOnce) {
  // The locations bring file questions from different places: try_files items, index files, `if`
  // conditions and error pages. Each of them is a point where a waiting pass has to stop and start
  // over.
  constexpr std::string_view CONFIG = R"(
http {
  upstream app { server 127.0.0.1:9000; }
  server {
    listen 8080;
    root /srv;
    index index.html index.htm;
    error_page 404 /404.html;
    error_page 403 @denied;
    location / { try_files $uri $uri/ /fallback.html; }
    location /named/ { try_files $uri @app; }
    location /code/ { try_files $uri =404; }
    location /dir/ { try_files $uri $uri/ =404; }
    location /list/ { autoindex on; try_files $uri/ =404; }
    location /static/ { }
    location /docs/ { alias /manual/; try_files $uri $uri/ =404; }
    location /cond/ { if (!-e /srv$uri) { rewrite ^ /fallback.html last; } }
    location /x/ { if (-x /srv$uri) { return 200 runs; } return 200 still; }
    location @app { proxy_pass http://app; }
    location @denied { return 200 denied; }
    location = /404.html { root /pages; }
  }
}
)";
  // Both engines get the same map. /srv/static/d is listed with and without its slash, because the
  // redirect to /static/d/ needs a directory found under the bare name, and the index search one
  // with the slash.
  const std::map<std::string, Stat> files = {
      {"/srv/a", Stat::file()},
      {"/srv/fallback.html", Stat::file()},
      {"/pages/404.html", Stat::file()},
      {"/srv/dir/with/", Stat::directory()},
      {"/srv/dir/with/index.html", Stat::file()},
      {"/srv/dir/bare/", Stat::directory()},
      {"/srv/list/d/", Stat::directory()},
      {"/srv/static/d", Stat::directory()},
      {"/srv/static/d/", Stat::directory()},
      {"/srv/static/d/index.htm", Stat::file()},
      {"/srv/static/e/", Stat::directory()},
      {"/manual/", Stat::directory()},
      {"/manual/index.html", Stat::file()},
      {"/srv/cond/here", Stat::file()},
      {"/srv/x/run", Stat::file()},
      {"/srv/busy", Stat::unavailable_with(503)},
  };
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  // The lines are the form that describe gives. For /dir/bare/ and /static/e/ the 403 leads to
  // @denied, whose own status is 200; the text comes from there but the status stays 403. For
  // /static/d/ the first index name is missing and the second, index.htm, is served.
  const Case cases[] = {
      {"/a", "0 +0ms file /srv/a"},
      {"/missing", "0 +0ms file /srv/fallback.html"},
      {"/named/x", "0 +0ms proxy /named/x"},
      {"/code/x", "404 +0ms file /pages/404.html"},
      {"/dir/with", "0 +0ms file /srv/dir/with/index.html"},
      {"/dir/bare/", "403 +0ms respond text denied"},
      {"/list/d", "0 +0ms listing /srv/list/d/ at /list/d/"},
      {"/static/d", "301 +0ms respond location /static/d/"},
      {"/static/d/", "0 +0ms file /srv/static/d/index.htm"},
      {"/static/e/", "403 +0ms respond text denied"},
      {"/docs/", "0 +0ms file /manual/index.html"},
      {"/cond/gone", "0 +0ms file /srv/fallback.html"},
      {"/cond/here", "0 +0ms file /srv/cond/here"},
      {"/x/run", "200 +0ms respond text runs"},
      {"/x/other", "200 +0ms respond text still"},
      {"/busy", "503 +0ms respond"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // New engines for each case keep the lists of questions apart, so the comparison at the end
    // covers this path alone.
    Engine at_once(CONFIG);
    at_once.set_waits(false);
    Engine waiting(CONFIG);
    for (Engine* e : {&at_once, &waiting}) {
      e->fs.answers = files;
      // Execute permission is kept apart from the answers. /srv/x/run has it, and /x/other is
      // neither executable nor present, so its `if -x` is false.
      e->fs.executable = {"/srv/x/run"};
    }
    Request r1 = get(std::string(c.path));
    Request r2 = get(std::string(c.path));
    EXPECT_EQ(describe(at_once.pass(r1)), c.want);
    EXPECT_EQ(describe(waiting.pass(r2)), c.want);
    // Each question was put to the file system once, in the same order.
    EXPECT_EQ(waiting.fs.asked, at_once.fs.asked);
  }
}

// One request to /p/ needs every service. The first file question comes from the `if`, before the
// limit, the password check, the subrequest and the mirror; the others come from try_files after
// them. A pass that starts over because of a file question therefore runs past all the others
// again.
constexpr std::string_view GUARDED = R"(
http {
  limit_req_zone $remote_addr zone=one:1m rate=1r/s;
  server {
    listen 8080;
    root /srv;
    location /p/ {
      if (-f /srv$uri) { set $seen yes; }
      limit_req zone=one burst=5;
      auth_basic "in";
      auth_basic_user_file /users;
      auth_request /auth;
      mirror /copy;
      try_files $uri $uri/ =404;
    }
  }
}
)";

TEST(Replay, ALimitCheckAndASubrequestAreCarriedOutOnceAcrossTheRuns) {
  using Code = LimitVerdict::Code;
  // The three cases stop at different depths: the first reaches the file, the second ends at the
  // limit and the third at the authorization subrequest. The counts below are checked only as far
  // as each one gets.
  struct Case {
    std::string_view name;
    LimitVerdict first;  // the check's answer; a second check would be answered Pass
    std::uint16_t auth;
    std::string_view want;
  };
  const Case cases[] = {
      {"delayed", {Code::Delay, 30}, 200, "0 +30ms file /srv/p/a"},
      {"rejected", {Code::Reject, 0}, 200, "503 +0ms respond"},
      {"refused by the subrequest", {Code::Pass, 0}, 403, "403 +0ms respond"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(GUARDED);  // every service must be waited for: the pass runs once per question
    e.fs.answers = {{"/srv/p/a", Stat::file()}};
    // The second verdict is a spare. If a later run asked the limiter again, it would be used up
    // and the rejected request would get through, so one verdict must remain at the end.
    e.limits.verdicts = {c.first, {Code::Pass, 0}};
    e.subrequests.auth_status = c.auth;
    Request r = get("/p/a");
    r.headers = {{"authorization", "Basic dTpw"}};
    EXPECT_EQ(describe(e.pass(r)), c.want);
    EXPECT_EQ(e.limits.calls.size(), 1u);
    EXPECT_EQ(e.limits.verdicts.size(), 1u);
    // A rejected request ends before the password check, so the services behind it have nothing to
    // count.
    if (c.first.code == Code::Reject) continue;
    EXPECT_EQ(e.creds.calls.size(), 1u);
    EXPECT_EQ(e.subrequests.auth_uris, (std::vector<std::string>{"/auth"}));
    // When the subrequest refuses, the pass ends before the mirror and try_files.
    if (c.auth != 200) continue;
    EXPECT_EQ(e.subrequests.mirrors, (std::vector<std::string>{"/copy"}));
    // The three questions have different reasons: the `if -f`, the "$uri" item and the look before
    // serving. They are the same path but separate calls, so none of them may be answered from
    // another's record.
    EXPECT_EQ(e.fs.asked, (std::vector<std::string>{"/srv/p/a", "/srv/p/a", "/srv/p/a"}));
  }
}

TEST(Replay, NothingAfterTheFirstWaitingCallHasAnEffect) {
  Engine e(GUARDED);
  e.fs.answers = {{"/srv/p/a", Stat::file()}};
  // Only the file system must be waited for; the other services answer at once.
  e.creds.waits = false;
  e.limits.waits = false;
  e.subrequests.waits = false;
  Request r = get("/p/a");
  r.headers = {{"authorization", "Basic dTpw"}};
  const RequestView view = r.view();
  // The Pass holds the recorded answers and has to be the same object for every run. A new one
  // would start with no answers and stop at the first question again.
  Pass pass;
  const auto run = [&] {
    return handle(pass, *e.config, view, e.fs, e.creds, e.limits, e.subrequests, 0);
  };
  // The counts come in the order file system, limits, credentials, authorization subrequests,
  // mirrors. The expected lists below follow it.
  const auto effects = [&] {
    return std::vector<std::size_t>{e.fs.asked.size(), e.limits.calls.size(), e.creds.calls.size(),
                                    e.subrequests.auth_uris.size(), e.subrequests.mirrors.size()};
  };
  using Effects = std::vector<std::size_t>;

  // The `if -f` stops the first run before anything else is asked.
  run();
  // While a call is pending, the action that run returned is not an answer, which is why it is
  // dropped above. The question is only noted at this point: the file system's count stays 0 until
  // resolve carries it out.
  ASSERT_TRUE(pass.calls.pending());
  EXPECT_NE(std::get_if<pending_call::Stat>(pass.calls.pending_call()), nullptr);
  EXPECT_EQ(effects(), (Effects{0, 0, 0, 0, 0}));

  // The second run checks, authenticates and mirrors once each, and stops at `try_files`.
  testing::run(pass.calls.resolve());
  run();
  ASSERT_TRUE(pass.calls.pending());
  EXPECT_EQ(effects(), (Effects{1, 1, 1, 1, 1}));

  // The runs that follow hear those answers again and ask nothing twice.
  std::optional<Action> action;
  // Two questions remain, the try_files item and the look before serving, so the loop turns twice.
  // The action of the last run is the one that counts, and emplace replaces the earlier one.
  while (pass.calls.pending()) {
    testing::run(pass.calls.resolve());
    action.emplace(run());
  }
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(describe(std::move(*action)), "0 +0ms file /srv/p/a");
  EXPECT_EQ(effects(), (Effects{3, 1, 1, 1, 1}));
  // The records are three file questions and one each for the limit, the password check, the
  // subrequest and the mirror: 3 + 4 = 7. Calls answered at once are recorded too, or later runs
  // would make them again.
  EXPECT_EQ(pass.calls.recorded(), 7u);
}

}  // namespace
}  // namespace kiv::engine::phases
