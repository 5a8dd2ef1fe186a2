// Location blocks: their arguments, the directives of the block, the content handler, and the
// location sets of real configurations as the matcher sees them.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/overloaded.hpp"
#include "kiv/facade_conf/lower/location.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/facade_conf/template.hpp"
#include "parse_text.hpp"

namespace kiv::facade_conf::lower::tree {
namespace {

using ir::Template;
using testing::lines;
using testing::parse_text;
namespace pm = ir::matcher::path_match;
namespace ch = ir::phase::content_handler;
namespace fb = ir::phase::try_files_fallback;
namespace pc = ir::phase::pre_content_op;
namespace ho = ir::phase::header_op;

// How a location was written: "= /x", "^~ /x", "/x", "~ re", "~* re" or "@name".
std::string written(const ir::Location& l) {
  // A named location is held as an Exact kind whose text begins with "@", so that case is
  // separated here before the "= " is put in front. The visitor handles each alternative of the
  // kind; a new alternative without a handler would not compile.
  return std::visit(
      overloaded{
          [](const pm::Exact& e) { return e.text.starts_with('@') ? e.text : "= " + e.text; },
          [](const pm::PrefixStop& p) { return "^~ " + p.text; },
          [](const pm::Prefix& p) { return p.text; },
          [](const pm::Regex& r) {
            // The pattern keeps its source text without the modifier, so the modifier is restored
            // from the caseless flag.
            return (r.pattern.caseless() ? "~* " : "~ ") + r.pattern.source();
          },
      },
      l.kind.kind);
}

// The location the server's matcher picks for `path`, as it was written; "none" when no
// location matches.
std::string selected(const ir::Server& server, const std::string& path) {
  // The matcher returns an identifier, not a position. Identifiers run on across servers, so the
  // location has to be searched for and cannot be indexed with the result.
  const auto id = server.location_set.select(path);
  if (!id) return "none";
  for (const ir::Location& l : server.locations) {
    if (l.id == *id) return written(l);
  }
  // An identifier that belongs to no location of this server becomes a text no table expects, so
  // the test fails and shows the number.
  return "unknown id " + std::to_string(*id);
}

// The walk after lowering one http block; the test decides whether errors are expected.
Walk walked(const std::string& http) {
  // The text is the inside of an http block, without the enclosing braces. Errors are collected in
  // walk.errors beside the servers that were built, so a test can look at both.
  Walk walk;
  walk.http(parse_text(http));
  return walk;
}

// The one location `text` (a server block's body) declares first, lowered without error.
ir::Location first_location(const std::string& server_body) {
  Walk walk = walked("server { " + server_body + " }");
  EXPECT_TRUE(walk.errors.empty()) << ::testing::PrintToString(lines(walk.errors));
  // The ASSERT macros return without a value and cannot be used in a function that returns a
  // Location. The failure is recorded instead, and an empty location is returned so that front()
  // is not called on an empty list.
  if (walk.servers.size() != 1 || walk.servers[0].locations.empty()) {
    ADD_FAILURE() << "no location";
    return {};
  }
  // The location written in the text comes first, because a root location the walk adds stands
  // behind the server's own.
  return walk.servers[0].locations.front();
}

TEST(LocationArgs, KindsAndNames) {
  struct Case {
    std::string directive;
    std::string written;  // as `written` shows the kind
    std::optional<std::string> name;
  };
  // The number of arguments decides how the first one is read. With a single argument even "~" is
  // a plain prefix, and "=/x" keeps its equals sign as part of the path. Only the rows starting
  // with "@" carry a name, and the name is stored without that sign.
  const Case cases[] = {
      {"location /images/ { }", "/images/", std::nullopt},
      {"location = / { }", "= /", std::nullopt},
      {"location ^~ /static/ { }", "^~ /static/", std::nullopt},
      {"location ~ \\.php$ { }", "~ \\.php$", std::nullopt},
      {"location ~* \\.PNG$ { }", "~* \\.PNG$", std::nullopt},
      {"location @fallback { }", "@fallback", "fallback"},
      {"location @ { }", "@", ""},
      // A modifier counts only as a separate first argument; paths are taken as written.
      {"location =/x { }", "=/x", std::nullopt},
      {"location ~ { }", "~", std::nullopt},
      {"location images { }", "images", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directive);
    const auto d = parse_text(c.directive);
    // Guards the d[0] below, which would be out of range if the text parsed to nothing.
    ASSERT_EQ(d.size(), 1u);
    auto args = location::parse_location_args(d[0]);
    ASSERT_TRUE(args.has_value()) << args.error().message();
    ir::Location l;
    // `written` takes a whole location, so the parsed kind is put into an otherwise empty one.
    l.kind = args->kind;
    EXPECT_EQ(written(l), c.written);
    EXPECT_EQ(args->name, c.name);
  }
}

TEST(LocationArgs, FaultyArgumentsDropTheWholeLocation) {
  struct Case {
    std::string directive;
    std::string error;
  };
  // The modifier counts as an argument, so "= /a /b" has three. With two arguments the first must
  // be a known modifier, which is why "@a /b" is refused for its flag and not for its path. The
  // offset in the regex message is counted in the pattern: "(" ends at offset 1, where the closing
  // parenthesis is missing.
  const Case cases[] = {
      {"location { try_files x; }", "location: expected 1 or 2 arguments, got 0"},
      {"location = /a /b { }", "location: expected 1 or 2 arguments, got 3"},
      {"location =~ /a { }", "location: unknown flag `=~`"},
      {"location ~^ /a { }", "location: unknown flag `~^`"},
      {"location @a /b { }", "location: unknown flag `@a`"},
      {"location ~ ( { }",
       "location: invalid regex: invalid Pcre regex `(`: PCRE2: error compiling pattern at "
       "offset 1: missing closing parenthesis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directive);
    // The block is not walked, so the faulty try_files of the first case is not reported, and
    // no identifier is used up: the server's root location takes 0.
    const Walk walk = walked("server { " + c.directive + " }");
    // The whole list is compared, so a second error from inside the dropped block would make the
    // case fail.
    EXPECT_EQ(lines(walk.errors), std::vector<std::string>{c.error});
    ASSERT_EQ(walk.servers.size(), 1u);
    // The one location left is the root location that a server without a "/" prefix receives.
    ASSERT_EQ(walk.servers[0].locations.size(), 1u);
    EXPECT_EQ(written(walk.servers[0].locations[0]), "/");
    EXPECT_EQ(walk.servers[0].locations[0].id, 0u);
  }
}

TEST(LocationSets, SelectTheLocationOfEachPath) {
  const auto config = lower_config(parse_text(
      "http {\n"
      "  server {\n"
      "    location = / { }\n"
      "    location / { }\n"
      "    location /images/ { }\n"
      "    location ^~ /static/ { }\n"
      "    location ~ \\.php$ { }\n"
      "    location ~* \\.(png|jpg)$ { }\n"
      "    location /images/icons/ { }\n"
      "    location ^~ /st { }\n"
      "    location @fallback { try_files $uri =404; }\n"
      "    location = /exact { error_page 404 @fallback; }\n"
      "    location /imag { }\n"
      "    location /stuff/ { }\n"
      "  }\n"
      "  server { listen 8080; location = / { } location ^~ /api/ { } location ~ /v2 { } }\n"
      "  server { listen 8081; location ^~ / { } location ~ x { } }\n"
      "}\n"), resolver::no_lookup());
  // The matcher is asked only after the whole configuration was lowered without error; otherwise
  // there would be no server list to index below.
  ASSERT_TRUE(config.has_value()) << ::testing::PrintToString(lines(config.error()));
  ASSERT_EQ(config->servers.size(), 3u);

  // `server` is the position of the server in the configuration above, starting at 0, and
  // `location` is the winner in the form that `written` gives.
  struct Case {
    std::size_t server;
    std::string path;
    std::string location;
  };
  // For /images/icons/i.jpg the longest prefix is the plain /images/icons/, so the regular
  // expressions are tried and the png/jpg one wins. For /stuff/a.php both "^~ /st" and /stuff/
  // match, but the longer one is plain, so the expression for .php still gets its turn. For
  // /st/a.jpg the longest is "^~ /st" itself, which ends the search. /app/x.PHP fails the
  // case-sensitive "~" and falls back to "/".
  const Case cases[] = {
      {0, "/", "= /"},
      {0, "/index.html", "/"},
      {0, "/exact", "= /exact"},
      {0, "/exact/", "/"},
      {0, "/images/a.txt", "/images/"},
      // A regular expression wins over the longest plain prefix ...
      {0, "/images/a.PNG", "~* \\.(png|jpg)$"},
      {0, "/images/icons/i.txt", "/images/icons/"},
      {0, "/images/icons/i.jpg", "~* \\.(png|jpg)$"},
      // ... but not over a longest "^~" prefix; only the longest prefix's "^~" counts.
      {0, "/static/a.png", "^~ /static/"},
      {0, "/static/x.php", "^~ /static/"},
      {0, "/st/a.jpg", "^~ /st"},
      {0, "/stuff/a.php", "~ \\.php$"},
      {0, "/stuff/a.txt", "/stuff/"},
      {0, "/app/x.php", "~ \\.php$"},
      {0, "/app/x.PHP", "/"},
      // Prefixes compare bytes, not path segments.
      {0, "/images", "/imag"},
      // A named location is reached only by name.
      {0, "@fallback", "none"},
      // Without a prefix "/" of its own the server answers other paths from its root location;
      // an exact "= /" does not count as one.
      {1, "/", "= /"},
      {1, "/other", "/"},
      {1, "/api/v2/x", "^~ /api/"},
      {1, "/x/v2", "~ /v2"},
      // A "^~ /" is a root location of its own.
      {2, "/a", "^~ /"},
      {2, "/x", "^~ /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(selected(config->servers[c.server], c.path), c.location);
  }
  // The first server wrote twelve locations, a "/" among them, and gets no more. The second wrote
  // three and receives a root location. The third keeps its two, since its "^~ /" already covers
  // the root.
  EXPECT_EQ(config->servers[0].locations.size(), 12u);
  EXPECT_EQ(config->servers[1].locations.size(), 4u);
  EXPECT_EQ(config->servers[2].locations.size(), 2u);
}

TEST(ServerWalk, IdentifiersNamedLocationsAndTheRootLocation) {
  // Faults are mixed in on purpose: the location with three arguments stands between two named
  // ones, so a wrongly used identifier would shift the numbers of @y and of what follows.
  const Walk walk = walked(
      "server { location /a { } location @x { } location a b c { } location @y { } }\n"
      "server { location / { } location = /b { } }\n"
      "server { }\n");
  EXPECT_EQ(lines(walk.errors),
            std::vector<std::string>{"location: expected 1 or 2 arguments, got 3"});
  // Besides checking the count, this makes the fixed bound of 3 in the loop below valid for
  // walk.servers.
  ASSERT_EQ(walk.servers.size(), 3u);

  struct Expected {
    std::vector<std::string> locations;  // in server order
    std::vector<ir::LocationId> ids;
    // Pairs of the name without its "@" and the identifier of that location, in the order of
    // declaration.
    std::vector<std::pair<std::string, ir::LocationId>> named;
  };
  const Expected expected[] = {
      // One counter for the whole configuration, in lowering order; the dropped location
      // uses none, and the root location comes after the server's own.
      {{"/a", "@x", "@y", "/"}, {0, 1, 2, 3}, {{"x", 1}, {"y", 2}}},
      {{"/", "= /b"}, {4, 5}, {}},
      {{"/"}, {6}, {}},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ir::Server& s = walk.servers[i];
    std::vector<std::string> locations;
    std::vector<ir::LocationId> ids;
    for (const ir::Location& l : s.locations) {
      locations.push_back(written(l));
      ids.push_back(l.id);
    }
    EXPECT_EQ(locations, expected[i].locations);
    EXPECT_EQ(ids, expected[i].ids);
    // A named location appears twice, in the server's location list and here by name, and both
    // must give the same identifier.
    EXPECT_EQ(s.named_locations, expected[i].named);
  }
}

TEST(LocationWalk, OperationsInDirectiveOrder) {
  // The body mixes directives of two phases. Each phase has its own list, and within a list the
  // entries keep the order in which they were written.
  const ir::Location l = first_location(
      "location /a {\n"
      "  limit_req zone=one burst=+5 nodelay;\n"
      "  try_files $uri $uri/ =404;\n"
      "  mirror /m1;\n"
      "  mirror off;\n"
      "  limit_req zone=a zone=two burst=1 burst=3;\n"
      "  try_files $uri @app;\n"
      "  try_files /x /fallback$is_args$args;\n"
      "  try_files $uri =+200;\n"
      "  mirror_request_body off;\n"
      "  internal now;\n"
      "}\n");
  // The argument after `internal` in the text above neither causes an error nor keeps the flag
  // from being set.
  EXPECT_TRUE(l.internal);
  // In the second limit_req both options are repeated and the later ones count: zone=a zone=two
  // gives "two", burst=1 burst=3 gives 3. Without `nodelay` the last field stays false.
  EXPECT_EQ(l.pre_access, (std::vector<ir::phase::PreAccessOp>{
                              ir::phase::pre_access_op::LimitReq{"one", 5, true},
                              ir::phase::pre_access_op::LimitReq{"two", 3, false},
                          }));
  // Four try_files and one mirror. Neither "mirror off" nor mirror_request_body makes an entry of
  // its own.
  ASSERT_EQ(l.pre_content.size(), 5u);
  const auto& first = std::get<pc::TryFiles>(l.pre_content[0]);
  // The last argument of try_files is the fallback and not a file to try, so three arguments give
  // two files.
  ASSERT_EQ(first.files.size(), 2u);
  EXPECT_EQ(first.files[0].parts().size(), 1u);  // $uri
  EXPECT_EQ(first.files[1].parts().size(), 2u);  // $uri and "/"
  EXPECT_EQ(first.fallback, ir::phase::TryFilesFallback(fb::Code{404}));
  // "mirror off" adds nothing and keeps the mirror before it.
  EXPECT_EQ(l.pre_content[1], ir::phase::PreContentOp(pc::Mirror{Template::literal("/m1")}));
  // The "@" marks the fallback as a named location and is not part of the stored name.
  EXPECT_EQ(std::get<pc::TryFiles>(l.pre_content[2]).fallback,
            ir::phase::TryFilesFallback(fb::Named{"app"}));
  const auto& uri = std::get<pc::TryFiles>(l.pre_content[3]);
  EXPECT_EQ(uri.files, std::vector<Template>{Template::literal("/x")});
  ASSERT_TRUE(std::holds_alternative<fb::Uri>(uri.fallback));
  // The literal "/fallback" and the two variables after it.
  EXPECT_EQ(std::get<fb::Uri>(uri.fallback).uri.parts().size(), 3u);
  EXPECT_EQ(std::get<pc::TryFiles>(l.pre_content[4]).fallback,
            ir::phase::TryFilesFallback(fb::Code{200}));
}

// Each case is the body of one location; the errors are exactly these, at their directives.
TEST(LocationWalk, RefusalsOfTheBlocksDirectives) {
  struct Case {
    std::string body;
    std::vector<std::string> errors;
  };
  // Written once and joined to the directive name in the table, where the name appears a second
  // time inside the message.
  const std::string tls_refusal =
      " is not allowed in a location: TLS is set in the http or server block";
  // The numbers sit next to limits. 99 and 1000 lie just outside the three-digit status codes;
  // 65936 is 65536 + 400 and would turn into a valid 400 if it were cut to 16 bits; 4294967296 is
  // one more than an unsigned 32-bit burst can hold. Rows with several errors show that the walk
  // goes on after a refusal and reports in the order of the text.
  const Case cases[] = {
      // A nested location is reported once; its own block is not walked.
      {"location /b { no_such_directive; try_files x; location /c { } }",
       {"location: nested location is not supported"}},
      {"location /b;", {"location: nested location is not supported"}},
      {"try_files $uri;", {"try_files: expected at least 2 arguments, got 1"}},
      {"try_files;", {"try_files: expected at least 2 arguments, got 0"}},
      {"try_files $uri =404 { }", {"try_files: try_files does not take a block"}},
      {"try_files $uri =99;", {"try_files: invalid value `=99` for status code"}},
      {"try_files $uri =1000;", {"try_files: invalid value `=1000` for status code"}},
      {"try_files $uri =4x4;", {"try_files: invalid value `=4x4` for status code"}},
      {"try_files $uri =;", {"try_files: invalid value `=` for status code"}},
      {"try_files $uri =-404;", {"try_files: invalid value `=-404` for status code"}},
      {"try_files $uri =65936;", {"try_files: invalid value `=65936` for status code"}},
      {"try_files '${}' =404;",
       {"try_files: invalid value `${}` for template: empty variable name at byte 0"}},
      {"try_files $uri 'x${y';",
       {"try_files: invalid value `x${y` for template: unterminated ${...} starting at byte 1"}},
      {"mirror;", {"mirror: expected 1 arguments, got 0"}},
      {"mirror /a /b;", {"mirror: expected 1 arguments, got 2"}},
      {"mirror '/m${}';", {"mirror: invalid value `/m${}` for uri"}},
      {"mirror_request_body;", {"mirror_request_body: invalid value `` for on/off"}},
      {"mirror_request_body yes;", {"mirror_request_body: invalid value `yes` for on/off"}},
      {"mirror_request_body On;", {"mirror_request_body: invalid value `On` for on/off"}},
      {"limit_req;", {"limit_req: expected at least 1 arguments, got 0"}},
      {"limit_req zone=a burst=-1;", {"limit_req: invalid value `-1` for burst"}},
      {"limit_req zone=a burst=;", {"limit_req: invalid value `` for burst"}},
      {"limit_req zone=a burst=4294967296;", {"limit_req: invalid value `4294967296` for burst"}},
      {"limit_req zone=a delay=5;", {"limit_req: limit_req delay= is not supported"}},
      {"limit_req zone=a delay;", {"limit_req: limit_req delay= is not supported"}},
      {"limit_req zone=a fast;", {"limit_req: unknown flag `fast`"}},
      {"limit_req zone=a Nodelay;", {"limit_req: unknown flag `Nodelay`"}},
      {"limit_req burst=5;", {"limit_req: invalid value `` for zone= is required"}},
      {"limit_req zone= nodelay;", {"limit_req: invalid value `` for zone= is required"}},
      // A directive that lost its ";" would otherwise take the block after it as its own.
      {"internal\n if ($x) { }", {"internal: internal does not take a block"}},
      {"limit_req zone=a\n if ($x) { }", {"limit_req: limit_req does not take a block"}},
      {"mirror /m\n if ($x) { }", {"mirror: mirror does not take a block"}},
      // The rewrite directives, each refused at its place.
      {"if ($x) { return 404; try_files $uri =404; }",
       {"try_files: try_files is not supported inside if; only return, rewrite, set and break "
        "may appear there"}},
      {"set x 1; rewrite ^/a /b Last; return 1000; break now;",
       {"set: invalid value `x` for variable name", "rewrite: unknown flag `Last`",
        "return: invalid value `1000` for status code", "break: expected 0 arguments, got 1"}},
      // The directives of every level apply at the location level.
      {"ssl_protocols TLSv1.3;", {"ssl_protocols: ssl_protocols" + tls_refusal}},
      {"expires 1d;", {"expires: invalid value `1d` for expires"}},
      {"no_such_directive;",
       {"no_such_directive: no_such_directive is not supported; see "
        "docs/design/02-config-facade.md"}},
      {"Try_files $uri =404;",
       {"Try_files: Try_files is not supported; see docs/design/02-config-facade.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Walk walk = walked("server { location /a { " + c.body + " } }");
    // Comparing whole lists also catches extra messages, such as one from a block that should not
    // have been walked.
    EXPECT_EQ(lines(walk.errors), c.errors);
    // The location itself is still built, with the failed directives left out.
    ASSERT_EQ(walk.servers.size(), 1u);
    // The location under test and the root location added for the server, since /a does not cover
    // "/".
    ASSERT_EQ(walk.servers[0].locations.size(), 2u);
    const ir::Location& l = walk.servers[0].locations[0];
    EXPECT_EQ(written(l), "/a");
    // A refused directive must not leave a half-built operation behind, and a refused `internal`
    // must not set the flag.
    EXPECT_TRUE(l.pre_access.empty());
    EXPECT_TRUE(l.pre_content.empty());
    EXPECT_FALSE(l.internal);
  }
}

TEST(LocationWalk, FailedDirectivesLeaveTheOthersInPlace) {
  // Each faulty directive is followed by a correct one of the same name, to show that a failure
  // affects that directive alone.
  Walk walk = walked(
      "server { location /a { try_files $uri; try_files $uri =404; limit_req burst=1;"
      " limit_req zone=z; mirror '${}'; mirror /m; } }");
  EXPECT_EQ(lines(walk.errors), (std::vector<std::string>{
                                    "try_files: expected at least 2 arguments, got 1",
                                    "limit_req: invalid value `` for zone= is required",
                                    "mirror: invalid value `${}` for uri",
                                }));
  const ir::Location& l = walk.servers.at(0).locations.at(0);
  // Only zone=z survives. Its burst of 0 and the false flag are the defaults, so nothing has
  // leaked in from the refused burst=1.
  EXPECT_EQ(
      l.pre_access,
      (std::vector<ir::phase::PreAccessOp>{ir::phase::pre_access_op::LimitReq{"z", 0, false}}));
  // The correct try_files and the correct mirror, still in the order of the text.
  ASSERT_EQ(l.pre_content.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<pc::TryFiles>(l.pre_content[0]));
  EXPECT_EQ(l.pre_content[1], ir::phase::PreContentOp(pc::Mirror{Template::literal("/m")}));
}

TEST(LocationWalk, SettingsComeFromTheServerWhereverTheyStand) {
  // The server's directives stand on both sides of its locations. This makes the order visible: if
  // a location took its settings at the moment it is reached, the error_page at the end would be
  // missing from it.
  const Walk walk = walked(
      "server {\n"
      "  add_header X-S s;\n"
      "  expires 1h;\n"
      "  location /own { add_header X-L l; error_page 404 /404.html; keepalive_requests 7; }\n"
      "  location /expiry { expires 2h; }\n"
      "  location /inherits { }\n"
      "  error_page 502 /502.html;\n"
      "}\n");
  EXPECT_TRUE(walk.errors.empty()) << ::testing::PrintToString(lines(walk.errors));
  const auto& locations = walk.servers.at(0).locations;
  // The three written locations and the root location.
  ASSERT_EQ(locations.size(), 4u);
  // The names here are in lower case although the configuration writes X-S and X-L: lowering folds
  // header names, and the comparison is exact.
  const auto add = [](const char* name, const char* value) {
    return ir::phase::HeaderOp(ho::Add{name, Template::literal(value)});
  };
  const auto expires = [](std::uint64_t secs) {
    return ir::phase::HeaderOp(ho::Expires{ir::phase::expiry::Seconds{secs}});
  };
  // Reduces the error pages to one code each, which is enough here because each page in this text
  // has one code. front() relies on that list not being empty.
  const auto codes = [](const ir::Location& l) {
    std::vector<std::uint16_t> out;
    for (const ir::ErrorPage& page : l.error_pages) out.push_back(page.codes.front());
    return out;
  };
  // A block's own add_header or error_page starts its list afresh.
  EXPECT_EQ(locations[0].headers, std::vector<ir::phase::HeaderOp>{add("x-l", "l")});
  EXPECT_EQ(codes(locations[0]), std::vector<std::uint16_t>{404});
  // An own expires replaces the inherited expiry and nothing else: x-s stays, and the new value of
  // 2 * 3600 = 7200 seconds stands behind it.
  EXPECT_EQ(locations[1].headers,
            (std::vector<ir::phase::HeaderOp>{add("x-s", "s"), expires(7200)}));
  // The server's error_page written after the locations still reaches them.
  EXPECT_EQ(locations[2].headers,
            (std::vector<ir::phase::HeaderOp>{add("x-s", "s"), expires(3600)}));
  EXPECT_EQ(codes(locations[2]), std::vector<std::uint16_t>{502});
  // The root location the server received inherits the same.
  EXPECT_EQ(written(locations[3]), "/");
  // Compared with the location that has an empty block, since neither has directives of its own
  // that could change what it inherits.
  EXPECT_EQ(locations[3].headers, locations[2].headers);
  EXPECT_EQ(locations[3].error_pages, locations[2].error_pages);
  // This directive stood inside a location, yet its value ends up in the globals of the whole walk
  // and not in that location.
  EXPECT_EQ(walk.globals.keepalive_requests, 7u);
}

// The server's settings, for tests of what only later directives fill in.
struct Fixture {
  // Receives the errors and the upstream groups that lowering a handler may add, so tests read it
  // after calling handler().
  Walk walk;
  // Root defaults passed through an empty block. Tests change this object directly, in place of
  // the directives that would normally fill it.
  Inherited server = Inherited::child(Inherited::root(), {});
  // The directive that errors about the content handler are attached to; tests compare its span
  // with that of the error.
  Directive at = parse_text("location /loc/ { }").at(0);

  // Declares one group, which gets index 0. A group the walk makes for a bare address is therefore
  // index 1, and a group count of 1 means that none was added.
  Fixture() { walk.http(parse_text("upstream app { server 127.0.0.1:9000; }")); }

  // Reads `server` as it is at the time of the call, so the settings must be complete before it. A
  // call can also change `walk`, by adding a group or an error.
  ir::phase::ContentHandler handler() { return walk.content_handler(at, server); }
};

TEST(ContentHandler, ChosenFromTheFinishedSettings) {
  struct Case {
    std::string name;
    std::function<void(Inherited&)> set;
    // Gets the walk as well, because a handler holds just the index of a group; the addresses are
    // in walk.upstreams.
    std::function<void(const ir::phase::ContentHandler&, const Walk&)> check;
  };
  // Shows the order of choice: a FastCGI or proxy target comes before a files root, a root alone
  // gives static files, and with none of them the handler is NotFound. A root set beside
  // fastcgi.pass is not lost but handed on to the FastCGI handler.
  const Case cases[] = {
      {"nothing applies", [](Inherited&) {},
       [](const ir::phase::ContentHandler& h, const Walk&) {
         EXPECT_TRUE(std::holds_alternative<ch::NotFound>(h));
       }},
      {"a root",
       [](Inherited& s) {
         s.files.root = Template::literal("/srv");
         s.files.autoindex = true;
       },
       [](const ir::phase::ContentHandler& h, const Walk&) {
         // std::get throws if the handler is of another kind, so a wrong choice fails the case
         // here and no field of a wrong type is read.
         const auto& st = std::get<ch::Static>(h);
         EXPECT_EQ(st.root, Template::literal("/srv"));
         EXPECT_EQ(st.index, std::vector<Template>{Template::literal("index.html")});
         EXPECT_FALSE(st.alias);
         EXPECT_TRUE(st.autoindex);
       }},
      {"FastCGI over a Unix socket, without a root",
       [](Inherited& s) {
         // The "unix:" prefix selects the socket form and is cut from the stored path. A socket
         // needs no upstream group.
         s.fastcgi.pass = "unix:/run/php.sock";
         s.fastcgi.index = "index.php";
       },
       [](const ir::phase::ContentHandler& h, const Walk&) {
         const auto& f = std::get<ch::FastCgi>(h);
         EXPECT_EQ(f.target,
                   ir::phase::FastCgiTarget(ir::phase::fastcgi_target::Unix{"/run/php.sock"}));
         EXPECT_EQ(f.index, "index.php");
         EXPECT_EQ(f.root, Template::literal(""));
         EXPECT_TRUE(f.pass_request_body && f.pass_request_headers);
       }},
      {"FastCGI to a named group wins over a root",
       [](Inherited& s) {
         // The name matches the group declared by the fixture, so the target is index 0 and no
         // group is added.
         s.fastcgi.pass = "app";
         s.files.root = Template::literal("/alias/");
         s.files.alias = true;
       },
       [](const ir::phase::ContentHandler& h, const Walk& w) {
         const auto& f = std::get<ch::FastCgi>(h);
         EXPECT_EQ(f.target, ir::phase::FastCgiTarget(ir::phase::fastcgi_target::Upstream{0}));
         EXPECT_EQ(f.root, Template::literal("/alias/"));
         EXPECT_TRUE(f.alias);
         EXPECT_EQ(w.upstreams.size(), 1u);
       }},
      {"FastCGI to an address makes one implicit group, port 80 by default",
       [](Inherited& s) { s.fastcgi.pass = "127.0.0.2"; },
       [](const ir::phase::ContentHandler& h, const Walk& w) {
         const auto& f = std::get<ch::FastCgi>(h);
         // No declared group has this name, so it is treated as an address and a new group is
         // appended behind "app". The port is missing from the text and becomes 80.
         EXPECT_EQ(f.target, ir::phase::FastCgiTarget(ir::phase::fastcgi_target::Upstream{1}));
         ASSERT_EQ(w.upstreams.size(), 2u);
         EXPECT_EQ(w.upstreams[1].endpoints.at(0).addr.to_string(), "127.0.0.2:80");
       }},
      {"a proxied https URL",
       [](Inherited& s) {
         s.proxy.host = "127.0.0.3";
         s.proxy.https = true;
         s.proxy.port = 443;
         s.proxy.uri = Template::literal("/api/");
         s.proxy.http11 = true;
         s.proxy.set_headers = {ho::Set{"Host", Template::literal("h")}};
         s.proxy.tls.verify = true;
       },
       [](const ir::phase::ContentHandler& h, const Walk& w) {
         const auto& p = std::get<ch::Proxy>(h);
         EXPECT_EQ(p.target, ir::phase::ProxyTarget(ir::phase::proxy_target::Upstream{1}));
         ASSERT_EQ(w.upstreams.size(), 2u);
         EXPECT_EQ(w.upstreams[1].endpoints.at(0).addr.to_string(), "127.0.0.3:443");
         EXPECT_EQ(p.uri, Template::literal("/api/"));
         EXPECT_EQ(p.set_headers,
                   (std::vector<ir::phase::HeaderOp>{ho::Set{"Host", Template::literal("h")}}));
         // TLS settings are attached because `https` is set. The case after this one sets `verify`
         // without `https` and must get none.
         ASSERT_TRUE(p.tls.has_value());
         EXPECT_TRUE(p.tls->verify);
         EXPECT_TRUE(p.http11 && p.pass_request_body);
       }},
      {"a plain URL to a named group carries no TLS settings",
       [](Inherited& s) {
         s.proxy.host = "app";
         // Set although the URL is plain, so that the missing TLS settings can be traced to the
         // scheme and not to an unset option.
         s.proxy.tls.verify = true;
         s.files.root = Template::literal("/srv");
       },
       [](const ir::phase::ContentHandler& h, const Walk& w) {
         const auto& p = std::get<ch::Proxy>(h);
         EXPECT_EQ(p.target, ir::phase::ProxyTarget(ir::phase::proxy_target::Upstream{0}));
         EXPECT_FALSE(p.uri.has_value());
         EXPECT_FALSE(p.tls.has_value());
         EXPECT_EQ(w.upstreams.size(), 1u);
       }},
      {"a host named by variables is resolved per request",
       [](Inherited& s) {
         s.proxy.host = "$backend";
         // The template is what makes the target dynamic. The host is then unknown while lowering,
         // so no address is looked up and no group is added.
         s.proxy.host_template = Template::literal("b");
         // Parsed from the same words a resolver directive would have. The address gets port 53,
         // valid=30s becomes 30000 milliseconds, and ipv6=off clears the flag.
         s.resolver = resolver::parse_resolver(
                          std::vector<std::string>{"127.0.0.53", "valid=30s", "ipv6=off"},
                                                  resolver::no_lookup())
                          .value();
         // The timeout is a setting beside the resolver, not part of its text; the handler brings
         // both together in one target.
         s.resolver_timeout = resolver::DurationMs(2500);
       },
       [](const ir::phase::ContentHandler& h, const Walk& w) {
         const auto& p = std::get<ch::Proxy>(h);
         const auto& target = std::get<ir::phase::proxy_target::Dynamic>(p.target);
         EXPECT_EQ(target.host, Template::literal("b"));
         EXPECT_EQ(target.port, 80u);
         ASSERT_TRUE(target.resolver.has_value());
         EXPECT_EQ(target.resolver->addresses.at(0).to_string(), "127.0.0.53:53");
         EXPECT_EQ(target.resolver->valid_ms, 30000u);
         EXPECT_EQ(target.resolver->timeout_ms, 2500u);
         EXPECT_FALSE(target.resolver->ipv6);
         EXPECT_EQ(w.upstreams.size(), 1u);
       }},
      {"a host named by variables without a resolver",
       [](Inherited& s) {
         // A missing resolver is no error at this stage: the target is still dynamic and its
         // resolver stays unset.
         s.proxy.host = "$backend";
         s.proxy.host_template = Template::literal("b");
       },
       [](const ir::phase::ContentHandler& h, const Walk&) {
         const auto& p = std::get<ch::Proxy>(h);
         EXPECT_FALSE(std::get<ir::phase::proxy_target::Dynamic>(p.target).resolver.has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, because the rows change the settings and count groups; a group
    // left from an earlier row would shift the indices.
    Fixture f;
    c.set(f.server);
    const auto handler = f.handler();
    EXPECT_TRUE(f.walk.errors.empty()) << ::testing::PrintToString(lines(f.walk.errors));
    c.check(handler, f.walk);
  }
}

TEST(ContentHandler, TargetsThatCannotServeAreRefusedOnTheLocation) {
  struct Case {
    std::string name;
    std::function<void(Inherited&)> set;
    std::string error;
  };
  // The first row uses a name that does exist, so the conflict alone is the fault. The others fail
  // as addresses: port 0 is not usable, and "[::1" lacks its closing bracket.
  const Case cases[] = {
      {"FastCGI and a proxy",
       [](Inherited& s) {
         s.fastcgi.pass = "app";
         s.proxy.host = "app";
       },
       "location: a location cannot have both fastcgi_pass and proxy_pass"},
      {"a FastCGI address that does not resolve",
       [](Inherited& s) { s.fastcgi.pass = "127.0.0.1:0"; },
       "location: host not found in upstream \"127.0.0.1:0\""},
      {"a proxied address that does not resolve", [](Inherited& s) { s.proxy.host = "[::1"; },
       "location: host not found in upstream \"[::1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.set(f.server);
    const auto handler = f.handler();
    // A refusal still yields a handler, so the caller can finish the location; the error list is
    // what tells that something failed.
    EXPECT_TRUE(std::holds_alternative<ch::NotFound>(handler));
    EXPECT_EQ(lines(f.walk.errors), std::vector<std::string>{c.error});
    // The location is named as the place, since the settings at fault may have been inherited from
    // an outer block.
    EXPECT_EQ(f.walk.errors.at(0).span, f.at.span);
    // A refused address must not leave an empty or partial group behind, as that would take up an
    // index.
    EXPECT_EQ(f.walk.upstreams.size(), 1u);
  }
}

// Both inherited content settings, the server's own, reach the root location too.
TEST(ContentHandler, ServerLevelConflictIsReportedForEachLocation) {
  Fixture f;
  f.server.fastcgi.pass = "app";
  f.server.proxy.host = "app";
  const auto block = parse_text("location /a { } location /b { }");
  // location() still returns a value in spite of the conflict. Each call records its own error, so
  // two locations give the same line twice.
  ASSERT_TRUE(f.walk.location(block[0], {}, f.server).has_value());
  ASSERT_TRUE(f.walk.location(block[1], {}, f.server).has_value());
  EXPECT_EQ(lines(f.walk.errors),
            std::vector<std::string>(
                2, "location: a location cannot have both fastcgi_pass and proxy_pass"));
}

TEST(LocationAssembly, HiddenHeadersFollowTheFastCgiTarget) {
  // The list for a proxy, also used when there is no FastCGI target. The FastCGI rows have
  // x-accel-redirect as well, in second place.
  const std::vector<std::string> proxy_default = {"x-accel-expires", "x-accel-limit-rate",
                                                  "x-accel-buffering", "x-accel-charset"};
  struct Case {
    std::string name;
    std::function<void(Inherited&)> set;
    std::vector<std::string> hidden;
  };
  // In the third row x-accel-buffering leaves the default list because it is passed, and X-BAR
  // removes x-bar, so names compare without regard to case. x-foo and X-Foo give one entry; date,
  // server and x-pad do not appear in the result. In the last row x-accel-expires is already a
  // default and is not repeated, x-accel-redirect is passed and drops out, and x-powered-by is
  // added at the end.
  const Case cases[] = {
      {"no content directive", [](Inherited&) {}, proxy_default},
      {"static files", [](Inherited& s) { s.files.root = Template::literal("/srv"); },
       proxy_default},
      {"the proxy's own list",
       [](Inherited& s) {
         s.proxy.host = "app";
         s.proxy.hide_headers = {"date", "x-foo", "X-Foo", "server", "x-pad", "x-bar"};
         s.proxy.pass_headers = {"x-accel-buffering", "X-BAR"};
       },
       {"x-accel-expires", "x-accel-limit-rate", "x-accel-charset", "x-foo"}},
      {"FastCGI",
       [](Inherited& s) { s.fastcgi.pass = "app"; },
       {"x-accel-expires", "x-accel-redirect", "x-accel-limit-rate", "x-accel-buffering",
        "x-accel-charset"}},
      {"FastCGI's own list; the proxy's is not read",
       [](Inherited& s) {
         s.fastcgi.pass = "unix:/run/php.sock";
         s.fastcgi.hide_headers = {"x-powered-by", "x-accel-expires"};
         s.fastcgi.pass_headers = {"x-accel-redirect"};
         s.proxy.hide_headers = {"x-proxy"};
       },
       {"x-accel-expires", "x-accel-limit-rate", "x-accel-buffering", "x-accel-charset",
        "x-powered-by"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.set(f.server);
    // Goes through the whole assembly of a location and not just its handler, because the hidden
    // headers are stored on the location.
    const auto lowered = f.walk.location(f.at, {}, f.server);
    ASSERT_TRUE(lowered.has_value());
    EXPECT_TRUE(f.walk.errors.empty()) << ::testing::PrintToString(lines(f.walk.errors));
    // The list is held by pointer, so it must be known to exist before the next line reads through
    // it.
    ASSERT_NE(lowered->location.hidden_headers, nullptr);
    EXPECT_EQ(*lowered->location.hidden_headers, c.hidden);
  }
}

TEST(LocationAssembly, RedirectPairsFromTheProxiedUrlAndTheLocationPath) {
  using Pairs = ir::RedirectRules;
  namespace rr = proxy::raw_redirect;
  struct Case {
    std::string name;
    std::string location;
    std::function<void(proxy::ProxySpec&)> set;
    Pairs pairs;
  };
  const auto proxied = [](proxy::ProxySpec& p) {
    p.host = "b";
    p.uri = Template::literal("/x/");
  };
  const Case cases[] = {
      {"nothing proxied", "location /app/ { }", [](proxy::ProxySpec&) {}, {}},
      {"a prefix location", "location /app/ { }", proxied, {{"http://b/x/", "/app/"}}},
      {"a ^~ location", "location ^~ /app/ { }", proxied, {{"http://b/x/", "/app/"}}},
      {"a regular-expression location", "location ~ ^/app/ { }", proxied, {}},
      {"an exact location", "location = /app/ { }", proxied, {}},
      {"no URI part",
       "location ~ ^/app/ { }",
       [](proxy::ProxySpec& p) {
         // The port is part of the host text here, and it reappears unchanged in the pair.
         p.host = "b:8443";
         p.https = true;
       },
       {{"https://b:8443", ""}}},
      {"a URI with variables",
       "location /app/ { }",
       [](proxy::ProxySpec& p) {
         p.host = "b";
         ir::VarTable vars;
         // Parsed and not made with Template::literal, because $uri has to become a variable; as a
         // literal it would count as fixed text.
         p.uri = parse_template("/x/$uri", vars).value();
       },
       {}},
      {"explicit rules, then the default one",
       "location /app/ { }",
       [&](proxy::ProxySpec& p) {
         proxied(p);
         // The order of the rules is the order of the pairs. Default{} is replaced in its place by
         // the pair worked out from the URL and the location.
         p.redirects = {rr::Replace{"http://a/", "/"}, rr::Default{}};
       },
       {{"http://a/", "/"}, {"http://b/x/", "/app/"}}},
      {"off anywhere leaves every header alone",
       "location /app/ { }",
       [&](proxy::ProxySpec& p) {
         proxied(p);
         // `Off` stands after a valid rule on purpose: it must also cancel what was collected
         // before it.
         p.redirects = {rr::Replace{"http://a/", "/"}, rr::Off{}};
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.set(f.server.proxy);
    const auto lowered = f.walk.location(parse_text(c.location).at(0), {}, f.server);
    // Only the pairs matter in this test. The host "b" is not a group of the fixture, and
    // walk.errors is not compared here.
    ASSERT_TRUE(lowered.has_value());
    ASSERT_NE(lowered->location.proxy_redirects, nullptr);
    EXPECT_EQ(*lowered->location.proxy_redirects, c.pairs);
  }
}

}  // namespace
}  // namespace kiv::facade_conf::lower::tree
