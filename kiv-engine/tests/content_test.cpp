#include "kiv/engine/content.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_fixture.hpp"
#include "kiv/engine/fastcgi.hpp"
#include "kiv/engine/httpdate.hpp"
#include "kiv/engine/response.hpp"

namespace kiv::engine::phases {
namespace {

using testing::as;
using testing::Engine;
using testing::outcome;
using testing::Request;

Request get(std::string path, std::string args = "", std::string request_uri = "") {
  Request r;
  r.path = std::move(path);
  r.args = std::move(args);
  r.request_uri = std::move(request_uri);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Small steps

TEST(EscapeUri, EscapesWhatAPathMayNotCarry) {
  EXPECT_EQ(escape_uri("/a b/c%d?e#f"), "/a%20b/c%25d%3Fe%23f");
  EXPECT_EQ(escape_uri("\"<>\\^`{|}"), "%22%3C%3E%5C%5E%60%7B%7C%7D");
  EXPECT_EQ(escape_uri(std::string("\r\n\t\x7f\x01", 5)), "%0D%0A%09%7F%01");
  EXPECT_EQ(escape_uri("/\xC3\xA9"), "/%C3%A9");
  EXPECT_EQ(escape_uri("/keep-these_.~!$&'()*+,;=:@"), "/keep-these_.~!$&'()*+,;=:@");
  EXPECT_EQ(escape_uri(""), "");
}

TEST(EnsureTrailingSlash, AddsOneWhenMissing) {
  EXPECT_EQ(ensure_trailing_slash("/a"), "/a/");
  EXPECT_EQ(ensure_trailing_slash("/a/"), "/a/");
  EXPECT_EQ(ensure_trailing_slash(""), "/");
}

TEST(ResolveFor, MapsByTheLocationKind) {
  const auto config = testing::load(R"(
http { server { listen 8080;
  location /img/ { alias /data/; }
  location ~ \.png$ { alias /one/file.png; }
  location = /exact { root /srv; }
} }
)");
  const auto& locations = config->servers.at(0).locations;
  const ir::Location& prefix = locations.at(0);
  const ir::Location& regex = locations.at(1);
  EXPECT_EQ(resolve_for(prefix, "/data/", true, "/img/x.png"), "/data/x.png");
  EXPECT_EQ(resolve_for(prefix, "/data/", true, "/other").error().kind(),
            static_path::ResolveError::Kind::OutsideAlias);
  EXPECT_EQ(resolve_for(prefix, "/srv", false, "/img/x.png"), "/srv/img/x.png");
  EXPECT_EQ(resolve_for(prefix, "/srv", false, "/../x").error().kind(),
            static_path::ResolveError::Kind::Invalid);
  // An alias of an expression location names the file itself.
  EXPECT_EQ(resolve_for(regex, "/one/file.png", true, "/a/b.png"), "/one/file.png");
  EXPECT_EQ(resolve_for(regex, "/srv", false, "/a/b.png"), "/srv/a/b.png");
  EXPECT_EQ(match_text(regex), "/");
  EXPECT_EQ(match_text(locations.at(2)), "/exact");
}

TEST(HeadersOf, AddedHeadersAndExpires) {
  Engine e(R"(
http { server { listen 8080; root /srv;
  location /h/ { add_header X-Uri $uri; expires 1h; add_header X-Two two always; }
  location /zero/ { expires 0; }
  location /epoch/ { expires epoch; }
  location /max/ { expires max; }
  location /off/ { expires off; add_header X-Only one; }
  location /huge/ { expires 18446744073709551615; }
} }
)");
  for (const char* p :
       {"/srv/h/a", "/srv/zero/a", "/srv/epoch/a", "/srv/max/a", "/srv/off/a", "/srv/huge/a"}) {
    e.fs.answers.insert_or_assign(p, Stat::file());
  }
  const std::int64_t start = 1700000000;  // the request starts 123 ms into this second
  struct Case {
    std::string path;
    HeaderList want;
  };
  const Case cases[] = {
      {"/h/a",
       {{"x-uri", "/h/a"},
        {"cache-control", "max-age=3600"},
        {"expires", httpdate::format(start + 3600)},
        {"x-two", "two"}}},
      {"/zero/a", {{"cache-control", "max-age=0"}, {"expires", httpdate::format(start)}}},
      {"/epoch/a", {{"cache-control", "no-cache"}, {"expires", "Thu, 01 Jan 1970 00:00:01 GMT"}}},
      {"/max/a",
       {{"cache-control", "max-age=315360000"}, {"expires", "Thu, 31 Dec 2037 23:55:55 GMT"}}},
      {"/off/a", {{"x-only", "one"}}},
      // Past the signed 64-bit range the age and the date saturate instead of wrapping.
      {"/huge/a",
       {{"cache-control", "max-age=9223372036854775807"},
        {"expires", httpdate::format(INT64_MAX)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = get(c.path);
    EXPECT_EQ(as<Action::File>(e.pass(r)).headers, c.want);
  }
}

// A root with a variable is rendered for each request, a root without one is the
// configuration's own text: both map files and index files alike.
TEST(StaticContent, RootsWithAndWithoutAVariableMapAlike) {
  Engine e(R"(
http { server { listen 8080;
  location /lit/ { root /srv; index index.html; }
  location /var/ { root /sites/$arg_site; index index.html; }
} }
)");
  e.fs.answers = {
      {"/srv/lit/a.txt", Stat::file()},         {"/srv/lit/d/", Stat::directory()},
      {"/srv/lit/d/index.html", Stat::file()},  {"/sites/one/var/a.txt", Stat::file()},
      {"/sites/two/var/d/", Stat::directory()}, {"/sites/two/var/d/index.html", Stat::file()},
  };
  const struct {
    std::string path;
    std::string args;
    std::string want;
  } cases[] = {
      {"/lit/a.txt", "", "/srv/lit/a.txt"},
      {"/lit/d/", "", "/srv/lit/d/index.html"},
      {"/var/a.txt", "site=one", "/sites/one/var/a.txt"},
      {"/var/d/", "site=two", "/sites/two/var/d/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.args);
    Request r = get(c.path, c.args);
    EXPECT_EQ(as<Action::File>(e.pass(r)).path, c.want);
  }
}

// A kept pass writes each file answer's path into the room the last one gave back: the path is
// exact whatever came before it (a longer path, a redirect, an index file, a refusal), and a
// file answer that follows another reuses its room.
TEST(StaticContent, AKeptPassWritesEachFilePathIntoTheLastOnesRoom) {
  Engine e(R"(
http { server { listen 8080;
  location /lit/ { root /srv; index index.html; }
  location /var/ { root /sites/$arg_site; }
} }
)");
  const std::string long_name = "/lit/" + std::string(80, 'n') + ".txt";
  e.fs.answers = {
      {"/srv" + long_name, Stat::file()},      {"/srv/lit/a.txt", Stat::file()},
      {"/srv/lit/d", Stat::directory()},       {"/srv/lit/d/", Stat::directory()},
      {"/srv/lit/d/index.html", Stat::file()}, {"/sites/one/var/a.txt", Stat::file()},
  };
  const struct {
    std::string path;
    std::string args;
    std::string want;  // the file's path; empty: not a file answer
    bool same_room;    // written where the previous file answer's path was
  } cases[] = {
      {long_name, "", "/srv" + long_name, false},
      {"/lit/a.txt", "", "/srv/lit/a.txt", true},
      {"/var/a.txt", "site=one", "/sites/one/var/a.txt", true},
      {"/lit/d", "", "", false},
      {"/lit/d/", "", "/srv/lit/d/index.html", false},
      {"/lit/../../etc/passwd", "", "", false},
      {"/lit/a.txt", "", "/srv/lit/a.txt", false},
      {"/lit/missing", "", "", false},
      {"/var/a.txt", "site=one", "/sites/one/var/a.txt", false},
  };
  Pass pass;
  const char* last_room = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.args);
    Request r = get(c.path, c.args);
    const RequestView view = r.view();
    Action kept = testing::run_pass(pass, *e.config, view, e.fs, e.creds, e.limits, e.subrequests);
    if (c.want.empty()) {
      EXPECT_EQ(std::get_if<Action::File>(&kept.kind), nullptr);
    } else {
      const std::string& path = as<Action::File>(kept).path;
      EXPECT_EQ(path, c.want);
      if (c.same_room) {
        EXPECT_EQ(path.data(), last_room);
      }
      last_room = path.data();
    }
    reclaim(pass, kept);
  }
}

TEST(FiltersOf, TheModelsFiltersAreSharedAndOnlyVariableTextsRendered) {
  Engine e(R"(
http { server { listen 8080; root /srv; gzip on; gzip_disable "MSIE [1-6]\.";
  location /lit/ { sub_filter old new; }
  location /var/ { sub_filter $arg_from "<b>$arg_to</b>"; }
} }
)");
  e.fs.answers = {{"/srv/lit/a", Stat::file()}, {"/srv/var/a", Stat::file()}};
  const auto& locations = e.config->servers.at(0).locations;

  Request lit = get("/lit/a");
  const Action literal = e.pass(lit);
  const BodyFilters& shared = as<Action::File>(literal).filters;
  // The action points at the location's own list: nothing was copied or compiled again.
  EXPECT_EQ(shared.configured.data(), locations.at(0).body_filters.data());
  EXPECT_EQ(shared.configured.size(), 2u);
  EXPECT_FALSE(shared.sub_pattern.has_value());
  EXPECT_FALSE(shared.sub_replacement.has_value());
  EXPECT_EQ(shared.list().sub_pattern(), "old");
  EXPECT_EQ(shared.list().sub_replacement(), "new");
  EXPECT_NE(shared.list().gzip(), nullptr);

  Request var = get("/var/a", "from=x&to=y");
  const Action rendered = e.pass(var);
  const BodyFilters& per_request = as<Action::File>(rendered).filters;
  EXPECT_EQ(per_request.configured.data(), locations.at(1).body_filters.data());
  EXPECT_EQ(per_request.list().sub_pattern(), "x");
  EXPECT_EQ(per_request.list().sub_replacement(), "<b>y</b>");

  // The response builder applies the rendered texts.
  response::EngineResponse page;
  page.headers = {{"content-type", "text/html"}};
  page.body = "a x b";
  EXPECT_EQ(response::maybe_sub(std::move(page), per_request).body, "a <b>y</b> b");
}

// ---------------------------------------------------------------------------------------------
// Proxy targets and cache keys

constexpr std::string_view PROXIES = R"(
http {
  upstream b { server 127.0.0.1:9000; }
  upstream h { hash $arg_k; server 127.0.0.1:9001; server 127.0.0.1:9002; }
  resolver 127.0.0.1:5353;
  proxy_cache_path /cache keys_zone=z:1m;
  server {
    listen 8080;
    location /app/ { proxy_pass http://b/v1/; }
    location /plain/ { proxy_pass http://b; }
    location /rw/ { rewrite ^ /z break; proxy_pass http://b/v1/; }
    location /last/ { rewrite ^/last/(.*)$ /plain/$1 last; }
    location ~ ^/re/ { proxy_pass http://b/x; }
    location ~ ^/cap/(.*)$ { proxy_pass http://b/c/$1; }
    location /dyn/ { proxy_pass http://$arg_h/y; }
    location /dyn-plain/ { proxy_pass http://$arg_h; }
    location /var/ { proxy_pass http://b/u/$arg_v/; }
    location /hash/ { proxy_pass http://h; proxy_set_header X-Uri $uri; proxy_set_header Host up; }
    location /cached/ { proxy_pass http://b; proxy_cache z; }
    location /cached-dyn/ { proxy_pass http://$arg_h; proxy_cache z; }
    location /cached-key/ { proxy_pass http://b; proxy_cache z; proxy_cache_key $host$uri; }
  }
}
)";

TEST(ProxyTarget, ComposedFromTheLocationAndTheRequest) {
  Engine e(PROXIES);
  struct Case {
    std::string path;
    std::string args;
    std::string request_uri;  // as received; empty: the path and args
    bool internal;
    std::string want;
  };
  const Case cases[] = {
      {"/app/x", "y=1", "", false, "/v1/x?y=1"},
      // Without a URI part and unrewritten: the target exactly as received.
      {"/plain/a b", "q", "/plain/a%20b?q", false, "/plain/a%20b?q"},
      {"/plain/a", "", "/plain/./a", false, "/plain/./a"},
      // A rewrite with break: the new URI, escaped, with the arguments.
      {"/rw/anything", "y=1", "", false, "/z?y=1"},
      // Rewritten by `last`: the URI is escaped.
      {"/last/a b", "", "/last/a%20b", false, "/plain/a%20b"},
      // The pass of an internal redirect counts as rewritten.
      {"/plain/a b", "k=v", "/ignored", true, "/plain/a%20b?k=v"},
      // An expression location: the URI part whatever the URI, with captures rendered.
      {"/re/long/path", "", "", false, "/x"},
      {"/re/p", "a=1", "", false, "/x?a=1"},
      {"/cap/deep/er", "", "", false, "/c/deep/er"},
      // A variable host with a URI part: the part alone, without the arguments.
      {"/dyn/x", "h=up.test&z=1", "", false, "/y"},
      {"/dyn-plain/x", "h=up.test", "", false, "/dyn-plain/x?h=up.test"},
      // Variables in the URI part.
      {"/var/x", "v=7", "", false, "/u/7/x?v=7"},
      // The received target held an escape: the path goes out escaped.
      {"/app/a b", "", "/app/a%20b", false, "/v1/a%20b"},
      {"/app/a", "", "/app/%61", false, "/v1/a"},
      // Unescaped target, unrewritten: the path as it is.
      {"/app/a'b", "", "/app/a'b", false, "/v1/a'b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.args);
    Request r = get(c.path, c.args, c.request_uri);
    r.internal = c.internal;
    const Action action = e.pass(r);
    EXPECT_EQ(as<Action::Proxy>(action).destination.uri, c.want);
  }
}

TEST(ProxyTarget, DestinationEditsAndCacheKey) {
  Engine e(PROXIES);
  Request hash = get("/hash/x", "k=abc");
  hash.peer = common::SocketAddr(common::IpAddr::v4({198, 51, 100, 7}), 1234);
  const auto& p = as<Action::Proxy>(e.pass(hash));
  EXPECT_EQ(std::get<proxy_target::Upstream>(p.destination.target).upstream, 1u);
  EXPECT_EQ(p.destination.hash_key, "abc");
  EXPECT_EQ(p.destination.client, common::IpAddr::v4({198, 51, 100, 7}));
  EXPECT_EQ(std::vector<HeaderEdit>(p.header_edits.begin(), p.header_edits.end()),
            (std::vector<HeaderEdit>{{header_edit::Set{"X-Uri", "/hash/x"}},
                                     {header_edit::Set{"Host", "up"}}}));
  EXPECT_FALSE(p.cache.has_value());

  Request dynamic = get("/dyn/x", "h=up.test:8081");
  const auto& d = as<Action::Proxy>(e.pass(dynamic));
  const auto& target = std::get<proxy_target::Dynamic>(d.destination.target);
  EXPECT_EQ(target.host, "up.test:8081");
  EXPECT_EQ(target.default_port, 80);
  ASSERT_TRUE(target.resolver.has_value());
  EXPECT_EQ(target.resolver->addresses.size(), 1u);
  EXPECT_FALSE(d.destination.hash_key.has_value());

  struct Case {
    std::string path;
    std::string args;
    std::string request_uri;
    std::string key;
  };
  const Case cases[] = {
      // Without a key: scheme, the group's number and the target as received.
      {"/cached/a b", "q=1", "/cached/a%20b?q=1", "http0/cached/a%20b?q=1"},
      {"/cached-dyn/x", "h=up.test", "", "httpup.test/cached-dyn/x?h=up.test"},
      {"/cached-key/x", "h=1", "", "example.test/cached-key/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = get(c.path, c.args, c.request_uri);
    const auto& cached = as<Action::Proxy>(e.pass(r));
    ASSERT_TRUE(cached.cache.has_value());
    EXPECT_EQ(cached.cache->key, c.key);
  }
}

// The edits of one location, made request after request in one kept pass as a keep-alive
// connection makes them: each request sees its own variables' values, whatever the lengths of
// the values before it (short values sit inside their texts, long ones outside), and values
// without a variable are the configuration's own texts, not copies. A refused value leaves the
// kept storage usable by the next request.
TEST(ProxyHeaderEdits, EachRequestOfAKeptPassRendersOnlyItsVariables) {
  Engine e(R"(
http { upstream b { server 127.0.0.1:9000; } server { listen 8080;
  location /e/ { proxy_pass http://$arg_h/y;
                 proxy_set_header X-V $arg_v;
                 proxy_set_header X-Lit literal;
                 proxy_set_header X-Mixed "<$arg_w|$arg_v>";
                 proxy_set_header Connection ""; }
} }
)");
  const auto& handler =
      std::get<ir::phase::content_handler::Proxy>(e.config->servers.at(0).locations.at(0).content);
  const std::string_view configured_literal =
      *std::get<ir::phase::header_op::Set>(handler.set_headers.at(1)).value.as_literal();
  struct Case {
    std::string v, w;
    bool refused;
  };
  const std::string long_v(100, 'l');
  const Case cases[] = {
      {"a", "b", false},
      {long_v, "wide-value-longer-than-a-short-text", false},
      {"", "", false},
      {"z", long_v, false},
      {std::string("x\ny"), "w", true},
      {"after-refusal", "w", false},
  };
  Pass pass;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v + " " + c.w);
    // The target leaves the arguments out, so that only the edits see a control byte.
    Request r = get("/e/x", "h=b&v=" + c.v + "&w=" + c.w);
    const RequestView view = r.view();
    Action kept = testing::run_pass(pass, *e.config, view, e.fs, e.creds, e.limits, e.subrequests);
    if (c.refused) {
      EXPECT_EQ(as<Action::Respond>(kept).status, 500);
      EXPECT_EQ(as<Action::Respond>(kept).reason,
                "value of request header \"X-V\" holds a control byte");
      reclaim(pass, kept);
      continue;
    }
    const auto& p = as<Action::Proxy>(kept);
    const std::string mixed = "<" + c.w + "|" + c.v + ">";
    EXPECT_EQ(std::vector<HeaderEdit>(p.header_edits.begin(), p.header_edits.end()),
              (std::vector<HeaderEdit>{{header_edit::Set{"X-V", c.v}},
                                       {header_edit::Set{"X-Lit", "literal"}},
                                       {header_edit::Set{"X-Mixed", mixed}},
                                       {header_edit::Set{"Connection", ""}}}));
    if (p.header_edits.size() == 4) {
      const auto& literal = std::get<header_edit::Set>(p.header_edits[1].kind);
      EXPECT_EQ(literal.value.data(), configured_literal.data());
    }
    reclaim(pass, kept);
  }
}

// A pass kept across a reload serves the new configuration's edits: fewer, more, or other ones
// than the last request of the old configuration had, never a text of the old.
TEST(ProxyHeaderEdits, AKeptPassFollowsAReloadedLocation) {
  const auto before = testing::load(R"(
http { upstream b { server 127.0.0.1:9000; } server { listen 8080;
  location / { proxy_pass http://b; proxy_set_header X-Old $arg_a; }
} }
)");
  const auto after = testing::load(R"(
http { upstream b { server 127.0.0.1:9000; } server { listen 8080;
  location / { proxy_pass http://b; proxy_set_header X-New-1 "1$arg_a";
               proxy_set_header X-New-2 "2$arg_a"; proxy_set_header X-New-3 $arg_a; }
} }
)");
  testing::FakeFs fs;
  testing::FakeCreds creds;
  testing::FakeLimits limits;
  testing::FakeSubrequests subrequests;
  Pass pass;
  struct Step {
    const ir::IrConfig* config;
    std::string a;
    std::vector<HeaderEdit> want;
  };
  const std::string long_a(40, 'q');
  const Step steps[] = {
      {before.get(), long_a, {{header_edit::Set{"X-Old", long_a}}}},
      {after.get(),
       "s",
       {{header_edit::Set{"X-New-1", "1s"}},
        {header_edit::Set{"X-New-2", "2s"}},
        {header_edit::Set{"X-New-3", "s"}}}},
      {before.get(), "t", {{header_edit::Set{"X-Old", "t"}}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.a);
    Request r = get("/x", "a=" + step.a);
    const RequestView view = r.view();
    Action kept = testing::run_pass(pass, *step.config, view, fs, creds, limits, subrequests);
    const auto& p = as<Action::Proxy>(kept);
    EXPECT_EQ(std::vector<HeaderEdit>(p.header_edits.begin(), p.header_edits.end()), step.want);
    reclaim(pass, kept);
  }
}

// ---------------------------------------------------------------------------------------------
// Values that would carry a control byte into a head

// A value is looked at eight bytes at a time: a control byte must be found wherever it stands,
// in a whole word or among the bytes after the last one, next to any other byte, and the bytes
// a header value may hold must pass.
TEST(UnsafeValues, AControlByteIsFoundWhereverItStands) {
  struct Byte {
    char c;
    bool safe;
  };
  const Byte bytes[] = {{'\0', false},   {'\n', false}, {'\r', false}, {'\x1f', false},
                        {'\x7f', false}, {'\t', true},  {' ', true},   {'~', true},
                        {'\x80', true},  {'\xff', true}};
  EXPECT_TRUE(is_safe_header_value(""));
  for (std::size_t size = 1; size <= 20; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const Byte& b : bytes) {
        for (const char filler : {'a', '\xff', '\t', '\x20'}) {
          std::string value(size, filler);
          value[at] = b.c;
          EXPECT_EQ(is_safe_header_value(value), b.safe)
              << "size " << size << ", byte " << static_cast<int>(b.c) << " at " << at
              << ", filler " << static_cast<int>(filler);
        }
      }
    }
  }
}

TEST(UnsafeValues, ControlBytesAreNeverPassedOnToAnUpstreamOrAClient) {
  Engine e(R"(
http {
  upstream b { server 127.0.0.1:9000; }
  server {
    listen 8080;
    root /srv;
    location /plain/ { proxy_pass http://b/p/; }
    location ~ ^/cap/([^/]*) { proxy_pass http://$host/c/$1; }
    location ~ ^/host/([^/]*) { proxy_pass http://$1; }
    location /edit/ { proxy_pass http://b; proxy_set_header X-Uri $uri; }
    location /added/ { add_header X-Uri $uri; }
    location /fcgi/ { fastcgi_pass 127.0.0.1:9001; fastcgi_param SCRIPT $uri; }
    location /ret/ { add_header X-Uri $uri; return 200 ok; }
  }
}
)");
  e.fs.answers = {{"/srv/added/a\tb", Stat::file()}, {"/srv/added/a\nb", Stat::file()}};
  struct Case {
    std::string path;    // decoded from the escapes of the request target
    std::string reason;  // empty: passed on
  };
  const Case cases[] = {
      {"/plain/a\r\nb", ""},  // the path goes out escaped
      {"/cap/a\r\nX: y", "upstream request target holds a control byte"},
      {"/host/evil\nX", "upstream host holds a control byte"},
      {"/edit/a\r\nb", "value of request header \"X-Uri\" holds a control byte"},
      {"/added/a\nb", "value of response header \"x-uri\" holds a control byte"},
      {"/added/a\tb", ""},  // a tab may stand in a header value
      {std::string("/fcgi/a\0b", 9), "value of FastCGI parameter \"SCRIPT\" holds a control byte"},
      {"/ret/\x7f", "value of response header \"x-uri\" holds a control byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = get(c.path, "", "/as%0D%0Areceived");
    const Action action = e.pass(r);
    if (c.reason.empty()) {
      EXPECT_FALSE(std::holds_alternative<Action::Respond>(action.kind));
      if (const auto* p = std::get_if<Action::Proxy>(&action.kind)) {
        EXPECT_EQ(p->destination.uri, "/p/a%0D%0Ab");
      }
      continue;
    }
    const auto& refused = as<Action::Respond>(action);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.reason, c.reason);
    EXPECT_TRUE(refused.headers.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Static content and fixed answers

TEST(StaticContent, MethodsDirectoriesAndIndexFiles) {
  Engine e(R"(
http { server { listen 8080; root /srv;
  location / { index missing.html sub index.html; }
  location /listed/ { autoindex on; }
  location /img/ { alias /data/; index i.html; }
  location /nothing/ { root /srv; index none.html; }
} }
)");
  e.fs.answers = {
      {"/srv/f", Stat::file()},
      {"/srv/dir", Stat::directory()},
      {"/srv/dir/", Stat::directory()},
      {"/srv/dir/sub", Stat::directory()},
      {"/srv/dir/index.html", Stat::file()},
      {"/srv/listed/", Stat::directory()},
      {"/data/", Stat::directory()},
      {"/data/i.html", Stat::file()},
      {"/srv/nothing/", Stat::directory()},
      {"/srv/locked", Stat::forbidden()},
      {"/srv/busy", Stat::unavailable_with(503)},
  };

  Request dir = get("/dir", "a=1");
  const auto& redirect = as<Action::Respond>(e.pass(dir));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.location, "/dir/?a=1");
  EXPECT_FALSE(redirect.text.has_value());

  // The first index name maps to a directory, the second to a file: the second is served.
  Request index = get("/dir/");
  EXPECT_EQ(as<Action::File>(e.pass(index)).path, "/srv/dir/index.html");
  Request aliased = get("/img/");
  EXPECT_EQ(as<Action::File>(e.pass(aliased)).path, "/data/i.html");
  Request listed = get("/listed/");
  EXPECT_EQ(as<Action::Autoindex>(e.pass(listed)).uri, "/listed/");
  Request nothing = get("/nothing/");
  EXPECT_EQ(as<Action::Respond>(e.pass(nothing)).status, 403);

  struct Case {
    std::string method;
    std::string path;
    std::uint16_t status;  // 0: served as a file
    std::size_t stats;
  };
  const Case cases[] = {
      {"GET", "/f", 0, 1},        {"HEAD", "/f", 0, 1},
      {"DELETE", "/f", 405, 0},  // refused before the file system is asked
      {"POST", "/f", 405, 1},     {"GET", "/missing", 404, 1},
      {"GET", "/locked", 403, 1}, {"GET", "/busy", 503, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    e.fs.asked.clear();
    Request r = get(c.path);
    r.method = c.method;
    const Action action = e.pass(r);
    EXPECT_EQ(e.fs.asked.size(), c.stats);
    if (c.status == 0) {
      EXPECT_EQ(as<Action::File>(action).path, "/srv" + c.path);
    } else {
      EXPECT_EQ(as<Action::Respond>(action).status, c.status);
    }
  }
  // POST reaches a directory's index, which re-enters the location pass and is refused there.
  Request post = get("/dir/");
  post.method = "POST";
  EXPECT_EQ(as<Action::Respond>(e.pass(post)).status, 405);
  EXPECT_EQ(e.fs.asked.back(), "/srv/dir/index.html");
}

TEST(StaticContent, FileActionsCarryTheLocationsSettings) {
  Engine e(R"(
http { server { listen 8080; root /srv; types { text/x-k k; } default_type application/x-d;
  max_ranges 2; if_modified_since before;
  location / { }
} }
)");
  e.fs.answers = {{"/srv/f.k", Stat::file()}};
  Request r = get("/f.k");
  const Action action = e.pass(r);
  const auto& f = as<Action::File>(action);
  const ir::Location& location = e.config->servers.at(0).locations.at(0);
  EXPECT_EQ(f.max_ranges, 2u);
  EXPECT_EQ(f.if_modified_since, ir::IfModifiedSince::Before);
  EXPECT_EQ(f.types, location.types.get());  // the table itself
  EXPECT_EQ(*f.default_type, "application/x-d");
}

TEST(ReturnAndNotFound, ErrorPagesForBareStatuses) {
  Engine e(R"(
http { server { listen 8080;
  error_page 404 /404.html;
  location /none/ { return 404; }
  location /empty/ { return 404 ""; }
  location /text/ { return 404 "gone"; }
  location /var/ { return 404 "$arg_missing"; }
  location /nothing/ { }
  location /own/ { error_page 404 /own.html; }
  location = /404.html { return 200 "server page"; }
  location = /own.html { return 200 "own page"; }
} }
)");
  struct Case {
    std::string path;
    std::uint16_t status;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"/none/", 404, "server page"},     {"/empty/", 404, "server page"}, {"/text/", 404, "gone"},
      {"/var/", 404, "server page"},  // rendered empty: still no text of its own
      {"/nothing/x", 404, "server page"}, {"/own/x", 404, "own page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = get(c.path);
    const auto result = outcome(e.pass(r));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(as<Action::Respond>(result.action).text, c.text);
  }
}

TEST(ReturnAndNotFound, ABareReturnUsesItsLocationsOwnPages) {
  // The server lists no page for 404; the location's own entry still applies to its return.
  Engine e(R"(
http { server { listen 8080;
  location /r/ { error_page 404 /p.html; return 404; }
  location = /p.html { return 200 "own page"; }
} }
)");
  Request r = get("/r/");
  const auto result = outcome(e.pass(r));
  EXPECT_EQ(result.status, 404);
  EXPECT_EQ(as<Action::Respond>(result.action).text, "own page");
}

// The front end never makes a content `return`; a model may still hold one.
TEST(ReturnAndNotFound, AContentReturnHandler) {
  Engine e(R"(
http { server { listen 8080; error_page 404 /404.html;
  location /r/ { }
  location = /404.html { return 200 "page"; }
} }
)");
  ir::Location& location = e.config->servers.at(0).locations.at(0);
  namespace ch = ir::phase::content_handler;
  struct Case {
    std::optional<ir::Template> body;
    std::optional<ir::Template> location;
    std::uint16_t status;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 404, "page"},
      {ir::Template::literal(""), std::nullopt, 404, "page"},
      {ir::Template::literal("own"), std::nullopt, 404, "own"},
      {std::nullopt, ir::Template::literal("/else"), 404, std::nullopt},
  };
  for (const Case& c : cases) {
    location.content = ch::Return{404, c.body, c.location};
    Request r = get("/r/");
    const auto result = outcome(e.pass(r));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(as<Action::Respond>(result.action).text, c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// FastCGI

TEST(FastCgiContent, ParametersForATableOfRequests) {
  Engine e(R"(
http { server { listen 8080;
  location /app/ {
    root /srv/app/;
    fastcgi_pass 127.0.0.1:9000;
    fastcgi_split_path_info ^(.+\.php)(/.+)$;
    fastcgi_index index.php;
    fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
    fastcgi_param PATH_INFO $fastcgi_path_info;
    fastcgi_param REQUEST_FILENAME $request_filename;
    fastcgi_param HTTP_HOST $arg_host if_not_empty;
    fastcgi_param QUERY_STRING $args;
  }
  location /quiet/ {
    root /;
    fastcgi_pass unix:/run/app.sock;
    fastcgi_pass_request_headers off;
    fastcgi_param DOCUMENT_ROOT $document_root;
    fastcgi_param SCRIPT_NAME $fastcgi_script_name;
  }
} }
)");
  using Params = FastCgiParams::Pairs;
  struct Case {
    std::string path;
    std::string args;
    Params want;
    std::string script_filename;
  };
  const Case cases[] = {
      {"/app/index.php/users/7",
       "",
       {{"SCRIPT_FILENAME", "/srv/app/app/index.php"},
        {"PATH_INFO", "/users/7"},
        {"REQUEST_FILENAME", "/srv/app/app/index.php"},
        {"QUERY_STRING", ""},
        {"HTTP_HOST", "example.test"},
        {"HTTP_ACCEPT", "a, b"}},
       "/srv/app/app/index.php"},
      {"/app/",
       "host=configured",
       {{"SCRIPT_FILENAME", "/srv/app/app/index.php"},
        {"PATH_INFO", ""},
        {"REQUEST_FILENAME", "/srv/app/app/index.php"},
        {"HTTP_HOST", "configured"},  // configured: the Host header adds no second one
        {"QUERY_STRING", "host=configured"},
        {"HTTP_ACCEPT", "a, b"}},
       "/srv/app/app/index.php"},
      {"/quiet/x.php",
       "",
       {{"DOCUMENT_ROOT", ""}, {"SCRIPT_NAME", "/quiet/x.php"}},
       "/quiet/x.php"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = get(c.path, c.args);
    r.headers = {{"Host", "example.test"}, {"Accept", "a"}, {"accept", "b"}};
    const Action action = e.pass(r);
    const auto& f = as<Action::FastCgi>(action);
    EXPECT_EQ(f.params.pairs(), c.want);
    EXPECT_EQ(f.script_filename, c.script_filename);
  }
  Request quiet = get("/quiet/x");
  const auto& target = as<Action::FastCgi>(e.pass(quiet)).target;
  EXPECT_EQ(std::get<ir::phase::fastcgi_target::Unix>(target).path, "/run/app.sock");
}

// An expression location's groups replace whatever captures came before it: those of a
// server-level rewrite, of a rewrite that moved the request here with `last`, of an earlier
// expression location. One without groups leaves $1 and $2 empty for every reader in it (a
// parameter, `set`, `if`), and one with groups gives its own.
TEST(FastCgiContent, CapturesAfterAnExpressionLocation) {
  Engine e(R"(
http { server { listen 8080; root /srv;
  rewrite ^/old/(\w+)/(.*)$ /$2;
  location ^~ /to/ { rewrite ^/to/(.*)$ /$1 last; }
  location ~ \.php$ {
    fastcgi_pass 127.0.0.1:9000;
    fastcgi_pass_request_headers off;
    set $both "<$1$2>";
    if ($1) { return 403; }
    fastcgi_param ONE [$1];
    fastcgi_param TWO [$2];
    fastcgi_param SET $both;
    fastcgi_param URI $uri;
  }
  location ~ ^/g/(\w+)/(.*\.cgi)$ {
    fastcgi_pass 127.0.0.1:9000;
    fastcgi_pass_request_headers off;
    set $both "<$1$2>";
    fastcgi_param ONE [$1];
    fastcgi_param TWO [$2];
    fastcgi_param SET $both;
    fastcgi_param URI $uri;
  }
} }
)");
  using Params = FastCgiParams::Pairs;
  const auto params = [](std::string one, std::string two, std::string set, std::string uri) {
    return Params{{"ONE", "[" + one + "]"},
                  {"TWO", "[" + two + "]"},
                  {"SET", "<" + set + ">"},
                  {"URI", std::move(uri)}};
  };
  struct Case {
    std::string path;
    Params want;
  };
  const Case cases[] = {
      {"/x.php", params("", "", "", "/x.php")},
      {"/old/abc/x.php", params("", "", "", "/x.php")},
      {"/to/y.php", params("", "", "", "/y.php")},
      {"/to/old/abc/y.php", params("", "", "", "/old/abc/y.php")},
      {"/g/ab/c.cgi", params("ab", "c.cgi", "abc.cgi", "/g/ab/c.cgi")},
      {"/to/g/ab/c.cgi", params("ab", "c.cgi", "abc.cgi", "/g/ab/c.cgi")},
      {"/old/zz/g/ab/c.cgi", params("ab", "c.cgi", "abc.cgi", "/g/ab/c.cgi")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = get(c.path);
    const Action action = e.pass(r);
    EXPECT_EQ(as<Action::FastCgi>(action).params.pairs(), c.want);
  }
}

// Each parameter is written straight into the pair stream, its value's length in one byte
// until the value needs four: values and names on either side of 128 bytes, values rendered
// from several parts that cross it midway, a header's joined values that cross it, and an
// `if_not_empty` parameter taken back between others must give the stream of the expected
// pairs, from a fresh pass and from a kept one whose stream held a longer or shorter list.
TEST(FastCgiContent, ParametersAroundTheTwoLengthForms) {
  const std::string long_name(130, 'N');
  std::string config = R"(
http { server { listen 8080; root /srv;
  location /b/ {
    fastcgi_pass 127.0.0.1:9000;
    fastcgi_param FIRST $arg_a;
)";
  config += "    fastcgi_param " + long_name + " $arg_b;\n";
  config += R"(    fastcgi_param MAYBE $arg_c if_not_empty;
    fastcgi_param LAST "x${arg_a}y$arg_b";
  }
} }
)";
  Engine e(config);
  // The record format's own rules, byte by byte.
  const auto wire = [](const FastCgiParams::Pairs& pairs) {
    const auto len = [](std::string& out, std::size_t n) {
      if (n < 128) {
        out.push_back(static_cast<char>(n));
        return;
      }
      for (const int shift : {24, 16, 8, 0}) {
        out.push_back(static_cast<char>(((n >> shift) & 0xff) | (shift == 24 ? 0x80 : 0)));
      }
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
      len(out, name.size());
      len(out, value.size());
      out += name + value;
    }
    return out;
  };
  struct Case {
    std::size_t a, b;  // lengths of the two arguments
    std::string c;
    std::size_t header;  // length of the first X-Long field
  };
  const Case cases[] = {
      {0, 0, "", 0},       {127, 0, "", 125},   {128, 126, "c", 124}, {129, 127, "", 126},
      {126, 128, "c", 0},  {60, 66, "", 300},   {300, 129, "", 1},    {1, 1, "c", 127},
      {127, 127, "", 128}, {200, 300, "c", 60},
  };
  Pass pass;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b) + " " + c.c + " " +
                 std::to_string(c.header));
    const std::string a(c.a, 'a');
    const std::string b(c.b, 'b');
    Request r = get("/b/x.php", "a=" + a + "&b=" + b + "&c=" + c.c);
    r.headers = {{"X-Long", std::string(c.header, 'h')}, {"Host", "h"}, {"x-long", "tail"}};
    FastCgiParams::Pairs want = {{"FIRST", a}, {long_name, b}};
    if (!c.c.empty()) want.emplace_back("MAYBE", c.c);
    want.emplace_back("LAST", "x" + a + "y" + b);
    want.emplace_back("HTTP_X_LONG", std::string(c.header, 'h') + ", tail");
    want.emplace_back("HTTP_HOST", "h");

    const Action fresh = e.pass(r);
    const auto& f = as<Action::FastCgi>(fresh);
    EXPECT_EQ(f.params.pairs(), want);
    EXPECT_EQ(f.params.stream(), wire(want));
    EXPECT_EQ(f.params.size(), want.size());

    const RequestView view = r.view();
    Action kept = testing::run_pass(pass, *e.config, view, e.fs, e.creds, e.limits, e.subrequests);
    EXPECT_EQ(as<Action::FastCgi>(kept).params.stream(), wire(want));
    reclaim(pass, kept);
  }
}

// The script name and path info are taken from the URI as it stands when there is neither an
// expression to split it nor an index to add to it: that must give what the general split
// gives, for each combination of the two and URIs with and without a final slash.
TEST(FastCgiContent, TheScriptNameIsWhatTheSplitGives) {
  Engine e(R"(
http { server { listen 8080; root /srv/;
  location /plain/ {
    fastcgi_pass 127.0.0.1:9000;
    fastcgi_pass_request_headers off;
    fastcgi_param SCRIPT_NAME $fastcgi_script_name;
    fastcgi_param PATH_INFO $fastcgi_path_info;
  }
  location /index/ {
    fastcgi_pass 127.0.0.1:9000;
    fastcgi_pass_request_headers off;
    fastcgi_index index.php;
    fastcgi_param SCRIPT_NAME $fastcgi_script_name;
    fastcgi_param PATH_INFO $fastcgi_path_info;
  }
  location /split/ {
    fastcgi_pass 127.0.0.1:9000;
    fastcgi_pass_request_headers off;
    fastcgi_split_path_info ^(.+\.php)(/.*)$;
    fastcgi_param SCRIPT_NAME $fastcgi_script_name;
    fastcgi_param PATH_INFO $fastcgi_path_info;
  }
} }
)");
  const auto pattern = ir::pattern::Pattern::config("^(.+\\.php)(/.*)$", false);
  ASSERT_TRUE(pattern.has_value());
  struct Case {
    std::string path;
    const ir::pattern::Pattern* split;
    std::optional<std::string_view> index;
  };
  const Case cases[] = {
      {"/plain/a.php", nullptr, std::nullopt},         {"/plain/dir/", nullptr, std::nullopt},
      {"/index/a.php", nullptr, "index.php"},          {"/index/dir/", nullptr, "index.php"},
      {"/split/a.php/more/", &*pattern, std::nullopt}, {"/split/a.txt", &*pattern, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const fastcgi::Split want = fastcgi::split(c.path, c.split, c.index);
    Request r = get(c.path, "");
    const Action action = e.pass(r);
    const auto& f = as<Action::FastCgi>(action);
    const FastCgiParams::Pairs params = {{"SCRIPT_NAME", want.script_name},
                                         {"PATH_INFO", want.path_info}};
    EXPECT_EQ(f.params.pairs(), params);
    EXPECT_EQ(f.script_filename, "/srv" + want.script_name);
  }
}

// Request handling keeps one pass per request context and gives each FastCGI action's storage
// back to it, so every request renders its parameters over what an earlier one left: longer or
// shorter lists, longer or shorter names and values, a refused request, an answer that is no
// FastCGI request at all, and an error page sent to the application. Whatever came before, a
// kept pass must give what a fresh one gives, and must get the storage back to use again.
TEST(FastCgiContent, AKeptPassGivesWhatAFreshPassGives) {
  Engine e(R"(
http { server { listen 8080; root /srv;
  location /app/ {
    root /srv/a/rather/long/document/root/;
    fastcgi_pass 127.0.0.1:9000;
    fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
    fastcgi_param QUERY_STRING $args;
    fastcgi_param HTTPS $arg_https if_not_empty;
    fastcgi_param GATEWAY_INTERFACE CGI/1.1;
    fastcgi_param HTTP_COOKIE $arg_cookie if_not_empty;
  }
  location /few/ {
    root /r;
    fastcgi_pass 127.0.0.1:9000;
    fastcgi_pass_request_headers off;
    fastcgi_param SCRIPT_NAME $fastcgi_script_name;
  }
  location /missing/ { error_page 404 /app/error.php; return 404; }
  location /static/ { return 200 "static"; }
} }
)");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string long_value(300, 'v');
  const Headers many = {{"Host", "example.test"},
                        {"Accept-Language", "en-GB, en;q=0.8"},
                        {"Cookie", "session=" + long_value},
                        {"X-Forwarded-Proto-Of-The-Client", "https"},
                        {"accept-language", "fr"},
                        {"X_Under", "skipped"},
                        {"User-Agent", "a client with a long name/1.0"}};
  struct Step {
    std::string path;
    std::string args;
    Headers headers;
    bool fastcgi;  // answered by the application
  };
  const Step steps[] = {
      {"/app/index.php", "https=on&q=" + long_value, many, true},
      {"/app/x.php", "", {{"Host", "h"}}, true},
      {"/few/y.php", "", many, true},
      {"/app/index.php", "cookie=configured", many, true},
      {"/app/bad.php", std::string("q=\x01"), many, false},  // refused
      {"/static/", "", many, false},
      {"/missing/", "", {{"Accept", "*/*"}}, true},  // the error page, under a new status
      {"/app/", "https=on", {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}}, true},
      {"/app/index.php", "https=on&q=" + long_value, many, true},
  };
  Pass pass;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.path + "?" + step.args);
    Request r = get(step.path, step.args);
    r.headers = step.headers;
    const RequestView view = r.view();
    const void* held = pass.fastcgi.params.stream().data();
    Action kept = testing::run_pass(pass, *e.config, view, e.fs, e.creds, e.limits, e.subrequests);
    const auto fresh = outcome(e.pass(r));
    const UnwrappedView core = unwrap_in_place(kept);
    ASSERT_NE(core.action, nullptr);
    ASSERT_EQ(std::holds_alternative<Action::FastCgi>(fresh.action.kind), step.fastcgi);
    // The last step repeats the first: the kept stream has had room for this very request
    // since then, so it is written where it stands, with no new buffer.
    if (&step == &steps[std::size(steps) - 1]) {
      EXPECT_EQ(as<Action::FastCgi>(*core.action).params.stream().data(), held);
    }
    if (const auto* want = std::get_if<Action::FastCgi>(&fresh.action.kind)) {
      const auto& got = as<Action::FastCgi>(*core.action);
      EXPECT_EQ(core.status.value_or(0), fresh.status);
      EXPECT_EQ(got.params.pairs(), want->params.pairs());
      EXPECT_EQ(got.script_filename, want->script_filename);
      const void* storage = got.params.stream().data();
      reclaim(pass, kept);
      EXPECT_EQ(pass.fastcgi.params.stream().data(), storage);
    } else {
      const auto& want_respond = as<Action::Respond>(fresh.action);
      const auto& got = as<Action::Respond>(*core.action);
      EXPECT_EQ(core.status.value_or(got.status), fresh.status);
      EXPECT_EQ(got.reason, want_respond.reason);
      reclaim(pass, kept);
    }
  }
}

// A kept element keeps its name when it already holds the parameter's: names of the same length
// that differ in a single byte, at the start, in the middle or at the end, of every length the
// comparison treats apart, must each replace the other.
TEST(FastCgiContent, AKeptNameIsReplacedByOneOfTheSameLengthThatDiffers) {
  const std::string names[][2] = {
      {"A", "B"},
      {"AB", "AC"},
      {"ABC", "XBC"},
      {"ABCD", "ABXD"},
      {"ABCDEFG", "ABCDEFX"},
      {"ABCDEFGH", "XBCDEFGH"},
      {"ABCDEFGHIJKL", "ABCDEXGHIJKL"},
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOX"},
      {"ABCDEFGHIJKLMNOPQ", "ABCDEFGHXJKLMNOPQ"},
  };
  std::string one;
  std::string other;
  for (const auto& pair : names) {
    one += "    fastcgi_param " + pair[0] + " $uri;\n";
    other += "    fastcgi_param " + pair[1] + " $uri;\n";
  }
  Engine e(
      "http { server { listen 8080; root /srv;\n  location /one/ {\n    fastcgi_pass "
      "127.0.0.1:9000;\n    fastcgi_pass_request_headers off;\n" +
      one + "  }\n  location /other/ {\n    fastcgi_pass 127.0.0.1:9000;\n" +
      "    fastcgi_pass_request_headers off;\n" + other + "  }\n} }\n");
  Pass pass;
  for (const std::string path : {"/one/a.php", "/other/a.php", "/other/b.php", "/one/a.php"}) {
    SCOPED_TRACE(path);
    Request r = get(path, "");
    const RequestView view = r.view();
    Action kept = testing::run_pass(pass, *e.config, view, e.fs, e.creds, e.limits, e.subrequests);
    const auto fresh = outcome(e.pass(r));
    const UnwrappedView core = unwrap_in_place(kept);
    ASSERT_NE(core.action, nullptr);
    const auto& got = as<Action::FastCgi>(*core.action);
    const auto& want = as<Action::FastCgi>(fresh.action);
    EXPECT_EQ(got.params.pairs(), want.params.pairs());
    ASSERT_EQ(got.params.size(), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
      EXPECT_EQ(got.params.pairs()[i].first, names[i][path.starts_with("/one/") ? 0 : 1]);
    }
    reclaim(pass, kept);
  }
}

}  // namespace
}  // namespace kiv::engine::phases
