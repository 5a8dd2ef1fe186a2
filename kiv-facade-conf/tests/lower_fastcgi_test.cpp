// The FastCGI directives: their settings and refusals, the time-outs they share with the proxy
// directives, the capture count of a split expression, and the FastCGI locations a whole
// configuration lowers to.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/facade_conf/lower/fastcgi.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "parse_text.hpp"
#include "walk_fixture.hpp"

namespace kiv::facade_conf::lower::tree {
namespace {

using ir::Template;
using testing::block_settings;
using testing::lines;
using testing::parse_text;
namespace ch = ir::phase::content_handler;
namespace ft = ir::phase::fastcgi_target;

// A "(" counts unless it is escaped, stands inside a character class, or opens a "(?" form that
// does not capture. "(?<" needs one more character to decide: "(?<script>" is a named group and
// counts, while "(?<=" and "(?<!" are lookbehinds and do not.
TEST(CaptureGroupCount, CountsOnlyCapturingGroups) {
  struct Case {
    std::string source;
    std::size_t groups;
  };
  // The count works on the text alone, so sources that are not valid expressions must give an
  // answer too: a lone "(" counts as 1, and a trailing backslash with nothing after it gives 0.
  const Case cases[] = {
      {"^(.+\\.php)(/.+)$", 2},
      {"^(?:.+\\.php)(/.+)$", 1},
      {"^[(](.+)$", 1},
      {"^[a(]b(c)$", 1},
      {"^\\((.+)\\)$", 1},
      {"^(?<script>.+\\.php)(?'info'/.*)(?P<x>y)$", 3},
      {"(?=a)(?!b)(?<=c)(?<!d)(?i)(?#note)(?>e)", 0},
      {"((a)(b))", 3},
      {"a\\", 0},
      {"", 0},
      {"(", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(fastcgi::capture_group_count(c.source), c.groups);
  }
}

TEST(FastCgiDirectives, Settings) {
  struct Case {
    std::string text;
    // The check receives both specs because the FastCGI time-outs are stored in the proxy spec,
    // not in the FastCGI one.
    std::function<void(const fastcgi::FastCgiSpec&, const proxy::ProxySpec&)> check;
  };
  const Case cases[] = {
      {"",
       [](const fastcgi::FastCgiSpec& f, const proxy::ProxySpec&) {
         // Nothing written leaves the optional settings unset rather than empty, while both pass
         // flags start as true.
         EXPECT_FALSE(f.pass.has_value());
         EXPECT_FALSE(f.index.has_value());
         EXPECT_FALSE(f.split_path_info.has_value());
         EXPECT_TRUE(f.params.empty());
         EXPECT_TRUE(f.pass_request_body && f.pass_request_headers);
       }},
      // Targets are kept as written; their form is read when the location is assembled.
      {"fastcgi_pass unix:/run/php.sock;",
       [](const fastcgi::FastCgiSpec& f, const proxy::ProxySpec&) {
         EXPECT_EQ(f.pass, "unix:/run/php.sock");
       }},
      {"fastcgi_pass php_pool; fastcgi_pass 127.0.0.1:9000;",
       [](const fastcgi::FastCgiSpec& f, const proxy::ProxySpec&) {
         // A repeated `fastcgi_pass` in one block is no error; the later target replaces the
         // earlier.
         EXPECT_EQ(f.pass, "127.0.0.1:9000");
       }},
      {"fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;"
       " fastcgi_param https $https if_not_empty; fastcgi_param EMPTY '';",
       [](const fastcgi::FastCgiSpec& f, const proxy::ProxySpec&) {
         // Unlike `fastcgi_pass`, repeated `fastcgi_param` lines add up, in the order written.
         ASSERT_EQ(f.params.size(), 3u);
         EXPECT_EQ(f.params[0].name, "SCRIPT_FILENAME");
         // Two variables written side by side make two parts, with no literal between them.
         EXPECT_EQ(f.params[0].value.parts().size(), 2u);
         EXPECT_FALSE(f.params[0].if_not_empty);
         EXPECT_EQ(f.params[1].name, "https");
         EXPECT_TRUE(f.params[1].if_not_empty);
         // An empty quoted value is still a parameter: the entry is kept with an empty literal and
         // not dropped.
         EXPECT_EQ(f.params[2].value.as_literal(), "");
       }},
      {"fastcgi_index index.php; fastcgi_split_path_info ^(.+\\.php)(/.+)$;",
       [](const fastcgi::FastCgiSpec& f, const proxy::ProxySpec&) {
         EXPECT_EQ(f.index, "index.php");
         ASSERT_TRUE(f.split_path_info.has_value());
         EXPECT_EQ(f.split_path_info->source(), "^(.+\\.php)(/.+)$");
         // The expression is compiled case-sensitively, so with this pattern a path holding ".PHP"
         // does not match.
         EXPECT_FALSE(f.split_path_info->caseless());
       }},
      {"fastcgi_pass_request_body off; fastcgi_pass_request_headers off extra;",
       [](const fastcgi::FastCgiSpec& f, const proxy::ProxySpec&) {
         EXPECT_FALSE(f.pass_request_body);
         // Only the first argument of the on/off directives is read, so the surplus `extra` passes
         // without an error.
         EXPECT_FALSE(f.pass_request_headers);
       }},
      {"fastcgi_hide_header X-Powered-By; fastcgi_pass_header X-Accel-Redirect;",
       [](const fastcgi::FastCgiSpec& f, const proxy::ProxySpec&) {
         // Header names are stored in lower case, which lets later lists be compared and merged
         // without regard to how they were written.
         EXPECT_EQ(f.hide_headers, std::vector<std::string>{"x-powered-by"});
         EXPECT_EQ(f.pass_headers, std::vector<std::string>{"x-accel-redirect"});
       }},
      // One read, connect and send time-out per block: the directive met last sets it.
      {"fastcgi_read_timeout 5m; fastcgi_connect_timeout 500ms; fastcgi_send_timeout 0;",
       [](const fastcgi::FastCgiSpec&, const proxy::ProxySpec& p) {
         // Time-outs are held in whole seconds, so 5m becomes 5 * 60 = 300.
         EXPECT_EQ(p.read_timeout_secs, 300u);
         EXPECT_EQ(p.connect_timeout_secs, 1u);  // below one second, yet not "none"
         // A written 0 stays 0; only a non-zero time below one second, such as the 500ms above, is
         // raised to 1.
         EXPECT_EQ(p.send_timeout_secs, 0u);
       }},
      {"fastcgi_read_timeout 5m; proxy_read_timeout 10s;",
       [](const fastcgi::FastCgiSpec&, const proxy::ProxySpec& p) {
         // The proxy directive stands later and writes the same field, so 10 replaces the 300 set
         // before it.
         EXPECT_EQ(p.read_timeout_secs, 10u);
       }},
      {"proxy_connect_timeout 10s; fastcgi_connect_timeout 1h;",
       [](const fastcgi::FastCgiSpec&, const proxy::ProxySpec& p) {
         // The same holds the other way round: 1h replaces the proxy directive's 10 seconds.
         EXPECT_EQ(p.connect_timeout_secs, 3600u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Walk walk;
    // Problems are collected in `walk.errors` instead of ending the walk, so they are checked
    // before the settings; otherwise a refused directive would show up only as a puzzling default.
    const Inherited s = block_settings(walk, c.text);
    EXPECT_TRUE(walk.errors.empty()) << ::testing::PrintToString(lines(walk.errors));
    c.check(s.fastcgi, s.proxy);
  }
}

// Each case is the body of one location; its errors are exactly these.
TEST(FastCgiDirectives, RefusalsWithTheirTexts) {
  struct Case {
    std::string body;
    // The full line as printed: the directive's name, a colon, then the text of the error kind. No
    // place is in front, since the location is not filled in at this stage.
    std::string error;
  };
  const std::string scheme =
      "fastcgi_pass: fastcgi_pass target: a scheme is not accepted here, write `host:port`, "
      "`unix:/path/to.sock`, or an upstream name";
  // A "$" in any part of the target is enough for this refusal, in the port as much as in the
  // host.
  const std::string variable =
      "fastcgi_pass: fastcgi_pass with a variable target needs a resolver, which kiv does not "
      "have; name an upstream or a literal address";
  // This tail follows the quoted pattern. The group count decides here: `^(?:.+\.php)(/.+)$`
  // compiles, but its first group does not capture, which leaves 1 where 2 are needed.
  const std::string two_groups =
      " for fastcgi_split_path_info regex (needs two capture groups: the script name and the "
      "path info)";
  // The arity texts differ by directive, and the on/off directives have none: without an argument
  // they report an empty value instead. `(a)(` has two opening parentheses that count as groups,
  // so it is the compilation that turns it down, at offset 4, the end of the text.
  const Case cases[] = {
      {"fastcgi_pass http://127.0.0.1:9000;", scheme},
      {"fastcgi_pass fcgi://php;", scheme},
      // The scheme is tested first.
      {"fastcgi_pass http://$backend;", scheme},
      {"fastcgi_pass $backend;", variable},
      {"fastcgi_pass 127.0.0.1:$port;", variable},
      {"fastcgi_pass;", "fastcgi_pass: expected 1 arguments, got 0"},
      {"fastcgi_pass a b;", "fastcgi_pass: expected 1 arguments, got 2"},
      {"fastcgi_param A;", "fastcgi_param: expected 2 or 3 arguments, got 1"},
      {"fastcgi_param A b if_not_empty x;", "fastcgi_param: expected 2 or 3 arguments, got 4"},
      {"fastcgi_param HTTPS $https if_empty;",
       "fastcgi_param: invalid value `if_empty` for fastcgi_param flag (only `if_not_empty`)"},
      {"fastcgi_param A '${}';",
       "fastcgi_param: invalid value `${}` for empty variable name at "
       "byte 0"},
      {"fastcgi_index /index.php;",
       "fastcgi_index: invalid value `/index.php` for fastcgi_index (should not start with /)"},
      {"fastcgi_index;", "fastcgi_index: expected 1 arguments, got 0"},
      {"fastcgi_split_path_info ^(?:.+\\.php)(/.+)$;",
       "fastcgi_split_path_info: invalid value `^(?:.+\\.php)(/.+)$`" + two_groups},
      {"fastcgi_split_path_info ^[(](.+)$;",
       "fastcgi_split_path_info: invalid value `^[(](.+)$`" + two_groups},
      {"fastcgi_split_path_info (a)(;",
       "fastcgi_split_path_info: invalid value `(a)(` for invalid Pcre regex `(a)(`: PCRE2: "
       "error compiling pattern at offset 4: missing closing parenthesis"},
      {"fastcgi_split_path_info;", "fastcgi_split_path_info: expected 1 arguments, got 0"},
      {"fastcgi_read_timeout 1d;", "fastcgi_read_timeout: invalid value `1d` for duration"},
      {"fastcgi_connect_timeout;", "fastcgi_connect_timeout: expected 1 arguments, got 0"},
      {"fastcgi_send_timeout 1 2;", "fastcgi_send_timeout: expected 1 arguments, got 2"},
      {"fastcgi_pass_request_body;", "fastcgi_pass_request_body: invalid value `` for on|off"},
      {"fastcgi_pass_request_headers On;",
       "fastcgi_pass_request_headers: invalid value `On` for on|off"},
      {"fastcgi_hide_header;", "fastcgi_hide_header: expected 1 arguments, got 0"},
      {"fastcgi_pass_header a b;", "fastcgi_pass_header: expected 1 arguments, got 2"},
      // A directive that lost its ";" would otherwise take the block after it as its own.
      {"fastcgi_pass unix:/run/php.sock\n if ($x) { }",
       "fastcgi_pass: fastcgi_pass does not take a block"},
      {"fastcgi_keep_conn on\n if ($x) { }",
       "fastcgi_keep_conn: fastcgi_keep_conn does not take a block"},
      // A fastcgi_ name of no table reaches the general refusal.
      {"fastcgi_cache one;",
       "fastcgi_cache: fastcgi_cache is not supported; see docs/design/02-config-facade.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The comparison is with a one-element list, so a refused directive must not set off a second
    // error when its location is put together.
    EXPECT_EQ(testing::location_errors(c.body), std::vector<std::string>{c.error});
  }
}

// Each setting is written twice, first validly and then wrongly. The wrong one must be turned down
// before anything is stored, so the valid value has to survive.
TEST(FastCgiDirectives, ARefusedDirectiveChangesNothing) {
  Walk walk;
  const Inherited s =
      block_settings(walk,
                     "fastcgi_pass unix:/a.sock; fastcgi_pass $b;"
                     " fastcgi_index index.php; fastcgi_index /x.php;"
                     " fastcgi_split_path_info ^(.+)(/.*)$;"
                     " fastcgi_split_path_info ^(.+)$;"
                     " fastcgi_param A a; fastcgi_param B b maybe;"
                     " fastcgi_read_timeout 7; fastcgi_read_timeout x;"
                     " fastcgi_pass_request_body off; fastcgi_pass_request_body 0;");
  // One error for each of the six wrong directives, which also shows that the walk goes on after a
  // refusal.
  EXPECT_EQ(walk.errors.size(), 6u) << ::testing::PrintToString(lines(walk.errors));
  EXPECT_EQ(s.fastcgi.pass, "unix:/a.sock");
  EXPECT_EQ(s.fastcgi.index, "index.php");
  ASSERT_TRUE(s.fastcgi.split_path_info.has_value());
  EXPECT_EQ(s.fastcgi.split_path_info->source(), "^(.+)(/.*)$");
  // `fastcgi_param B b maybe` fails on its flag, so no half-made entry for B may be left in the
  // list.
  ASSERT_EQ(s.fastcgi.params.size(), 1u);
  EXPECT_EQ(s.fastcgi.params[0].name, "A");
  EXPECT_EQ(s.proxy.read_timeout_secs, 7u);
  // "0" is not read as a spelling of on or off, so the earlier `off` stands.
  EXPECT_FALSE(s.fastcgi.pass_request_body);
}

// The whole road: directives in a configuration to the FastCGI locations of the model.
TEST(FastCgiLocations, EveryTargetFormLowers) {
  // The lookup is passed in by the caller, which lets the test decide how target addresses are
  // resolved.
  const auto config = lower_config(
      parse_text("http {\n"
                 "  upstream php { server 127.0.0.1:9000; }\n"
                 "  fastcgi_param GATEWAY_INTERFACE CGI/1.1;\n"
                 "  fastcgi_read_timeout 2m;\n"
                 "  server {\n"
                 "    location ~ \\.php$ {\n"
                 "      fastcgi_pass php;\n"
                 "      fastcgi_index index.php;\n"
                 "      fastcgi_split_path_info ^(.+\\.php)(/.*)$;\n"
                 "      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
                 "      fastcgi_pass_request_headers off;\n"
                 "      fastcgi_hide_header X-Powered-By;\n"
                 "    }\n"
                 "    location /sock/ { fastcgi_pass unix:/run/php.sock; }\n"
                 "    location /addr/ { fastcgi_pass 127.0.0.1:9001; }\n"
                 "    location /same/ { fastcgi_pass 127.0.0.1:9001; proxy_read_timeout 5s; }\n"
                 "    location /v6/ { fastcgi_pass [::1]; }\n"
                 "  }\n"
                 "}\n"), testing::local_lookup());
  // The result holds either the model or the list of errors. Stopping here prints the errors and
  // keeps the lines below from reading a model that does not exist.
  ASSERT_TRUE(config.has_value()) << ::testing::PrintToString(lines(config.error()));
  const auto& locations = config->servers.at(0).locations;
  // Five locations are written; the sixth is the root location that the server gets when it has
  // none of its own, placed after the written ones.
  ASSERT_EQ(locations.size(), 6u);
  // `std::get` throws when the content is of another kind, so a location lowered wrongly fails the
  // test at once. The returned reference points into `config` and is good only while that lives.
  const auto fcgi = [&](std::size_t i) -> const ch::FastCgi& {
    return std::get<ch::FastCgi>(locations.at(i).content);
  };

  // The location's own parameter list replaces the inherited one.
  const ch::FastCgi& php = fcgi(0);
  // The name `php` matches a declared group, so the target is that group's index, 0, and no
  // implicit group is made for it.
  EXPECT_EQ(php.target, ir::phase::FastCgiTarget(ft::Upstream{0}));
  EXPECT_EQ(php.index, "index.php");
  ASSERT_TRUE(php.split_path_info.has_value());
  // Only the location's own entry is left; GATEWAY_INTERFACE from the http block is not merged in.
  ASSERT_EQ(php.params.size(), 1u);
  EXPECT_EQ(php.params[0].name, "SCRIPT_FILENAME");
  EXPECT_TRUE(php.pass_request_body);
  EXPECT_FALSE(php.pass_request_headers);
  EXPECT_EQ(php.root, Template::literal(""));
  // The names this location hides on its own come after the FastCGI defaults, in lower case.
  EXPECT_EQ(*locations[0].hidden_headers,
            (ir::HeaderNames{"x-accel-expires", "x-accel-redirect", "x-accel-limit-rate",
                             "x-accel-buffering", "x-accel-charset", "x-powered-by"}));
  // The 2m of the http block passes through the server into the location, which sets no time-out
  // itself: 2 * 60 = 120.
  EXPECT_EQ(locations[0].limits.read_timeout_secs, 120u);

  EXPECT_EQ(fcgi(1).target, ir::phase::FastCgiTarget(ft::Unix{"/run/php.sock"}));
  // This location writes no `fastcgi_param`, so the list of the http block applies to it whole, in
  // contrast to the first location.
  ASSERT_EQ(fcgi(1).params.size(), 1u);
  EXPECT_EQ(fcgi(1).params[0].name, "GATEWAY_INTERFACE");

  // A literal address is one implicit group, port 80 when none is written.
  ASSERT_EQ(config->upstreams.size(), 3u);
  EXPECT_EQ(fcgi(2).target, ir::phase::FastCgiTarget(ft::Upstream{1}));
  EXPECT_EQ(fcgi(3).target, ir::phase::FastCgiTarget(ft::Upstream{1}));
  EXPECT_EQ(config->upstreams[1].endpoints.at(0).addr.to_string(), "127.0.0.1:9001");
  // The proxy spelling also overrides the inherited `fastcgi_read_timeout` in a FastCGI location,
  // because both write one field.
  EXPECT_EQ(locations[3].limits.read_timeout_secs, 5u);
  EXPECT_EQ(fcgi(4).target, ir::phase::FastCgiTarget(ft::Upstream{2}));
  EXPECT_EQ(config->upstreams[2].endpoints.at(0).addr.to_string(), "[::1]:80");

  // The server's root location has no FastCGI target and keeps the proxy's hidden list.
  EXPECT_TRUE(std::holds_alternative<ch::NotFound>(locations[5].content));
  // The list is chosen by the kind of content: the FastCGI location above has five default names
  // before its own, and this one has four.
  EXPECT_EQ(locations[5].hidden_headers->size(), 4u);
}

// Port 70000 lies above the highest port, 65535, yet the target passes the directive's own checks
// because it is kept as written. It fails only when the location is assembled, which is why the
// error names `location` and not `fastcgi_pass`.
TEST(FastCgiLocations, AnAddressThatDoesNotResolveIsRefusedOnItsLocation) {
  const auto config = lower_config(
      parse_text("http { server { location /a/ { fastcgi_pass 127.0.0.1:70000; } } }"), testing::local_lookup());
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(lines(config.error()),
            std::vector<std::string>{"location: host not found in upstream \"127.0.0.1:70000\""});
}

}  // namespace
}  // namespace kiv::facade_conf::lower::tree
