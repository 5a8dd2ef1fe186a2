// The http context, server blocks and listeners, lowered from configuration text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/facade_conf/lower/tree.hpp"
#include "parse_text.hpp"
#include "walk_fixture.hpp"

namespace kiv::facade_conf::lower::tree {
namespace {

using testing::lines;
using testing::lowered;
using testing::parse_text;
namespace sn = ir::server_name;

// Keeps the order of `config.listeners`, so a position in the result is the same index that a
// server's `listeners` list holds.
std::vector<std::string> addresses(const ir::IrConfig& config) {
  std::vector<std::string> out;
  for (const ir::Listener& l : config.listeners) out.push_back(l.addr.to_string());
  return out;
}

TEST(HttpWalk, ServersWithoutListenShareTheDefaultListener) {
  const ir::IrConfig config = lowered("http { server { } server { server_name b; } }");
  EXPECT_EQ(addresses(config), std::vector<std::string>{"0.0.0.0:80"});
  ASSERT_EQ(config.servers.size(), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Server identifiers follow file order from 0, so an identifier is also the server's position
    // in the list.
    EXPECT_EQ(config.servers[i].id, i);
    EXPECT_EQ(config.servers[i].listeners, std::vector<std::uint32_t>{0});
  }
  const ir::Listener& l = config.listeners[0];
  EXPECT_EQ(l.backlog, 511);
  // `default_server` is an optional index, so it counts as false here only when no server has
  // claimed the listener; a claim by server 0 would make it true.
  EXPECT_FALSE(l.http2 || l.reuseport || l.tls || l.default_server);
}

TEST(HttpWalk, ListenersAreInternedByAddress) {
  const ir::IrConfig config = lowered(
      "http {\n"
      "  server { listen 80 http2 backlog=64; listen 0.0.0.0:80; listen [::]:8080 reuseport; }\n"
      "  server { listen 80 default_server; listen 127.0.0.1:80; }\n"
      "  server { listen 8080 default_server; listen 80 default_server reuseport; }\n"
      "}\n");
  EXPECT_EQ(addresses(config),
            (std::vector<std::string>{"0.0.0.0:80", "[::]:8080", "127.0.0.1:80", "0.0.0.0:8080"}));
  ASSERT_EQ(config.servers.size(), 3u);
  // A server that names one address twice keeps both references, so code that goes through this
  // list must expect repeats.
  EXPECT_EQ(config.servers[0].listeners, (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(config.servers[1].listeners, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(config.servers[2].listeners, (std::vector<std::uint32_t>{3, 0}));
  // The first listen of an address decides its options; later ones change nothing.
  EXPECT_TRUE(config.listeners[0].http2);
  EXPECT_EQ(config.listeners[0].backlog, 64);
  // The third server asks for `reuseport` on this address, but the listener was already made
  // without it.
  EXPECT_FALSE(config.listeners[0].reuseport);
  EXPECT_TRUE(config.listeners[1].reuseport);
  EXPECT_EQ(config.listeners[1].backlog, 511);
  // The last server that claims a listener as its default keeps it.
  EXPECT_EQ(config.listeners[0].default_server, 2u);
  EXPECT_EQ(config.listeners[1].default_server, std::nullopt);
  EXPECT_EQ(config.listeners[2].default_server, std::nullopt);
  // The only claim on this address comes from the third server, index 2.
  EXPECT_EQ(config.listeners[3].default_server, 2u);
}

// The reverse order to the test above: here the plain listen comes first and the one with `http2`
// second, so the option is dropped without an error.
TEST(HttpWalk, Http2OfALaterListenDoesNotChangeTheListener) {
  const ir::IrConfig config = lowered("http { server { listen 80; } server { listen 80 http2; } }");
  ASSERT_EQ(config.listeners.size(), 1u);
  EXPECT_FALSE(config.listeners[0].http2);
}

// A listen that fails leaves no listener behind, so this server looks like one without any listen
// and gets the fallback. Without it the server would have an empty list.
TEST(HttpWalk, ServerWhoseEveryListenFailsStillGetsTheDefaultListener) {
  Walk walk;
  // The walk is run directly because the errors and the partly built servers are both needed;
  // `lower_config` gives only one of the two. The text is therefore the inside of an http block,
  // without the `http { }` around it.
  walk.http(parse_text("server { listen 0; listen x; } server { listen 8080; }"));
  EXPECT_EQ(lines(walk.errors),
            (std::vector<std::string>{"listen: invalid value `0` for port",
                                      "listen: invalid value `x` for address"}));
  ASSERT_EQ(walk.listeners.size(), 2u);
  EXPECT_EQ(walk.listeners[0].addr.to_string(), "0.0.0.0:80");
  // The refused arguments take up no index, so the second server's address comes right after the
  // fallback.
  EXPECT_EQ(walk.listeners[1].addr.to_string(), "0.0.0.0:8080");
  EXPECT_EQ(walk.servers[0].listeners, std::vector<std::uint32_t>{0});
}

TEST(HttpWalk, ServerNamesInOrderWithWarnings) {
  const ir::IrConfig config = lowered(
      "http { server { server_name example.com *.example.com api.example.* "
      "'~^(?<x>.+)\\.test$' _ .example.org; server_name Example.COM 'a;b/'; server_name; } }");
  ASSERT_EQ(config.servers.size(), 1u);
  const auto& names = config.servers[0].names;
  // Eight arguments give nine names, because `.example.org` stands for two. The names of a second
  // `server_name` are added to the first, and the one without arguments adds none and is no error.
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(names[0], ir::ServerName(sn::Exact{"example.com"}));
  // The star is dropped and the dot kept, so the stored text is a suffix that begins at a label
  // boundary; the trailing form below keeps its dot in the same way.
  EXPECT_EQ(names[1], ir::ServerName(sn::LeadingWildcard{".example.com"}));
  EXPECT_EQ(names[2], ir::ServerName(sn::TrailingWildcard{"api.example."}));
  ASSERT_TRUE(std::holds_alternative<sn::Regex>(names[3]));
  // The leading "~" only marks the name as an expression and is not part of the pattern.
  EXPECT_EQ(std::get<sn::Regex>(names[3]).pattern.source(), "^(?<x>.+)\\.test$");
  EXPECT_EQ(names[4], ir::ServerName(sn::CatchAll{}));
  // A leading dot covers the bare domain and its subdomains, hence one exact name followed by one
  // wildcard.
  EXPECT_EQ(names[5], ir::ServerName(sn::Exact{"example.org"}));
  EXPECT_EQ(names[6], ir::ServerName(sn::LeadingWildcard{".example.org"}));
  // Names are put in lower case but not checked for repeats, so `Example.COM` becomes a second
  // `example.com`.
  EXPECT_EQ(names[7], ir::ServerName(sn::Exact{"example.com"}));
  // Suspicious symbols cause only the warning below; the name itself is kept.
  EXPECT_EQ(names[8], ir::ServerName(sn::Exact{"a;b/"}));
  // Unplaced here: the loader adds the file, line and column.
  EXPECT_EQ(config.warnings, std::vector<std::string>{
                                 "server_name: server name \"a;b/\" has suspicious symbols -- a "
                                 "directive above it may be missing its semicolon"});
}

// Each argument is judged by itself, so one directive can give several errors and still add its
// valid names, here the first and the last.
TEST(HttpWalk, BadServerNamesAreRefusedAndTheOthersKept) {
  Walk walk;
  walk.http(parse_text("server { server_name a '' * . *. '~(' b; }"));
  EXPECT_EQ(lines(walk.errors),
            (std::vector<std::string>{"server_name: invalid value `` for server_name",
                                      "server_name: invalid value `*` for server_name",
                                      "server_name: invalid value `.` for server_name",
                                      "server_name: invalid value `*.` for server_name",
                                      "server_name: invalid value `~(` for server_name"}));
  ASSERT_EQ(walk.servers.size(), 1u);
  EXPECT_EQ(walk.servers[0].names, (std::vector<ir::ServerName>{sn::Exact{"a"}, sn::Exact{"b"}}));
}

// The root location is made for a server with no location of its own, and it answers any path with
// not found.
TEST(HttpWalk, EveryServerGetsTheSyntheticRootLocation) {
  const ir::IrConfig config =
      lowered("http { server { listen 81; } server { listen 82; } server { } }");
  ASSERT_EQ(config.servers.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ir::Server& s = config.servers[i];
    ASSERT_EQ(s.locations.size(), 1u);
    const ir::Location& root = s.locations[0];
    EXPECT_EQ(root.kind, ir::matcher::PathMatch{ir::matcher::path_match::Prefix{"/"}});
    // Identifiers come from one counter for the whole configuration.
    EXPECT_EQ(root.id, i);
    EXPECT_TRUE(std::holds_alternative<ir::phase::content_handler::NotFound>(root.content));
    // `select` gives the location's identifier, not its position in the server: the third server
    // has a single location, yet the answer is 2.
    EXPECT_EQ(s.location_set.select("/any/path"), i);
    EXPECT_EQ(s.location_set.select("/"), i);
    EXPECT_TRUE(s.named_locations.empty());
  }
}

// The top level and the http block write one shared setting in file order. In the last case it
// goes from a.log to b.log to c.log, so position decides and nesting does not.
TEST(HttpWalk, ErrorLogOfTheHttpBlockIsTheTopLevelOneWhenLater) {
  struct Case {
    std::string text;
    std::string path;
  };
  const Case cases[] = {
      {"error_log main.log; http { error_log http.log; }", "http.log"},
      {"http { error_log http.log; } error_log main.log;", "main.log"},
      {"error_log a.log; http { error_log b.log; } error_log c.log;", "c.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ir::IrConfig config = lowered(c.text);
    ASSERT_TRUE(config.globals.error_log.has_value());
    EXPECT_EQ(config.globals.error_log->path, c.path);
  }
}

TEST(HttpWalk, ServerErrorLogReachesServerAndLocation) {
  const ir::IrConfig config = lowered("http { server { error_log s.log warn; } }");
  ASSERT_EQ(config.servers.size(), 1u);
  const ir::ErrorLog expected{"s.log", false, ir::LogLevel::Warn};
  EXPECT_EQ(config.servers[0].error_log, expected);
  // The root location that the server gets by itself takes over the server's settings as well.
  EXPECT_EQ(config.servers[0].locations[0].error_log, expected);
  // A server's error log stays below it; only the top level and the http block reach the global
  // setting.
  EXPECT_EQ(config.globals.error_log, std::nullopt);
}

TEST(HttpWalk, UpstreamGroupsReachTheModelInOrder) {
  const ir::IrConfig config = lowered(
      "http { upstream app { server 127.0.0.1:9000; } upstream api { server [::1]:9001; }"
      " server { } }");
  ASSERT_EQ(config.upstreams.size(), 2u);
  EXPECT_EQ(config.upstreams[0].name, "app");
  // The identifier equals the position in `upstreams`, which is what an upstream target refers to.
  EXPECT_EQ(config.upstreams[0].id, 0u);
  EXPECT_EQ(config.upstreams[1].name, "api");
  EXPECT_EQ(config.upstreams[1].id, 1u);
  ASSERT_EQ(config.upstreams[1].endpoints.size(), 1u);
  EXPECT_EQ(config.upstreams[1].endpoints[0].addr.to_string(), "[::1]:9001");
}

// The block is read in several passes, so errors come out by pass and not by line: `log_format
// main;` stands near the end of the text but is reported first. No pass stops at an error, and
// later passes still run after earlier ones have failed.
TEST(HttpWalk, EveryProblemIsReportedInPassOrder) {
  Walk walk;
  walk.http(
      parse_text("server { listen 0; location / { } location; root; if ($x); return 4040; "
                 "ssl_protocols TLSv1.1; no_such_directive; sendfile on; }\n"
                 "server;\n"
                 "limit_req_zone $a zone=z:1g rate=1r/s;\n"
                 "proxy_cache_path /c;\n"
                 "map $a b { }\n"
                 "real_ip_recursive yes;\n"
                 "upstream app { server 127.0.0.1; }\n"
                 "gzip maybe;\n"
                 "location / { }\n"
                 "log_format main;\n"
                 "server { listen 443 ssl; listen 80 deferred; }\n"));
  // Within the first server `location;` comes second in the text but is reported last, since
  // locations wait for the other directives. The bare `server;` is reported between the two real
  // servers, so servers are taken in file order.
  EXPECT_EQ(lines(walk.errors),
            (std::vector<std::string>{
                // upstream groups (this one lowers), then the other declarations pass by pass
                "log_format: expected at least 2 arguments, got 1",
                "real_ip_recursive: invalid value `yes` for on/off",
                "map: invalid value `b` for variable name",
                "proxy_cache_path: invalid value `` for keys_zone= is required",
                "limit_req_zone: invalid value `1g` for zone size",
                // the http block's own settings
                "gzip: invalid value `maybe` for on/off",
                "location: location is not supported; see docs/design/02-config-facade.md",
                // the servers, each with its locations after its other directives
                "listen: invalid value `0` for port",
                "root: expected 1 arguments, got 0",
                "if: if requires a block",
                "return: invalid value `4040` for status code",
                "ssl_protocols: TLSv1.1 is not supported; kiv serves TLSv1.2 and TLSv1.3",
                "no_such_directive: no_such_directive is not supported; see "
                "docs/design/02-config-facade.md",
                "location: location requires a block",
                "server: server requires a block",
                "listen: unknown flag `deferred`",
                // after the server's directives, its TLS listeners
                "listen: `listen ... ssl` without ssl_certificate",
            }));
}

// The three real-IP directives share one pass, so they are met in file order among
// themselves, after the log formats and before the maps.
TEST(HttpWalk, RealIpDirectivesShareOnePassInFileOrder) {
  Walk walk;
  walk.http(
      parse_text("map $a $b;\n"
                 "real_ip_recursive;\n"
                 "set_real_ip_from unix:;\n"
                 "real_ip_header proxy_protocol;\n"
                 "log_format main escape=html x;\n"));
  // The bare `real_ip_recursive` is reported as an empty value, not as a wrong number of
  // arguments.
  EXPECT_EQ(lines(walk.errors),
            (std::vector<std::string>{
                "log_format: invalid value `html` for escape",
                "real_ip_recursive: invalid value `` for on/off",
                "set_real_ip_from: invalid value `unix:` for address",
                "real_ip_header: real_ip_header proxy_protocol is not supported",
                "map: map requires a block",
            }));
}

// Declarations are read before anything else of the block, so a directive may use one that
// stands below it, and every use sees the last format of a name.
TEST(HttpWalk, DeclarationsServeTheWholeBlockWhereverTheyStand) {
  const ir::IrConfig config = lowered(
      "http {\n"
      "  access_log /l/http.log main;\n"
      "  server {\n"
      "    add_header X-Mapped $mapped;\n"
      "    location /a { access_log /l/a.log main; limit_req zone=one; proxy_cache c; }\n"
      "  }\n"
      "  log_format main first;\n"
      "  map $host $mapped { default x; }\n"
      "  limit_req_zone $binary_remote_addr zone=one:10m rate=10r/s;\n"
      "  proxy_cache_path /var/cache keys_zone=c:1m;\n"
      "  log_format main second;\n"
      "}\n");
  const ir::Template second = ir::Template::literal("second");
  ASSERT_EQ(config.globals.access_logs.size(), 1u);
  // The `access_log` stands above both formats, yet gets the later one: formats are all read
  // first, and a repeated name overwrites the earlier entry.
  EXPECT_EQ(config.globals.access_logs[0].format, second);
  ASSERT_EQ(config.servers.size(), 1u);
  const ir::Location& a = config.servers[0].locations[0];
  // The location's own `access_log` replaces the one from the http block, so there is one entry
  // and not two.
  ASSERT_EQ(a.access_logs.size(), 1u);
  EXPECT_EQ(a.access_logs[0].path, "/l/a.log");
  EXPECT_EQ(a.access_logs[0].format, second);

  // The map variable that the server's header reads is the map's.
  ASSERT_EQ(config.maps.size(), 1u);
  // The header is written in the server and reaches the location by inheritance. `get_if` gives
  // null for any other kind of header operation, so the assertion after it must come before the
  // pointer is used.
  const auto* header = std::get_if<ir::phase::header_op::Add>(&a.headers.at(0));
  ASSERT_NE(header, nullptr);
  const auto refs = header->value.referenced_vars();
  ASSERT_EQ(refs.size(), 1u);
  // Comparing the kind shows that the reference is bound to the first map of the model, and not
  // merely to some variable of the same name, though the map stands further down in the text.
  EXPECT_EQ(config.vars->kind(refs[0]), ir::VarKind(ir::var::var_kind::Map{0}));

  ASSERT_EQ(config.limit_req_zones.size(), 1u);
  EXPECT_EQ(config.limit_req_zones[0].name, "one");
  ASSERT_EQ(config.cache_zones.size(), 1u);
  EXPECT_EQ(config.cache_zones[0].name, "c");
}

// A zone name that no declaration has is a typo that would otherwise only show as failing
// requests; each use is refused at its place, once the whole configuration has been read.
TEST(HttpWalk, ZoneNamesMustBeDeclared) {
  // Three http blocks form one configuration here. `later` is used in the second and declared only
  // in the third, and it gives no error, so the check cannot be made block by block.
  const auto refused = lower_config(parse_text(
      "http {\n"
      "  proxy_cache cache_one;\n"
      "  limit_req_zone $binary_remote_addr zone=perip:1m rate=1r/s;\n"
      "  proxy_cache_path /c keys_zone=cache:1m;\n"
      "  server {\n"
      "    location /a { limit_req zone=perip; limit_req zone=per_ip; proxy_cache cache; }\n"
      "    location /b { limit_req zone=cache; proxy_cache perip; proxy_cache off; }\n"
      "  }\n"
      "}\n"
      "http { server { location /c { limit_req zone=later; } } }\n"
      "http { limit_req_zone $uri zone=later:1m rate=1r/m; }\n"), testing::local_lookup());
  ASSERT_FALSE(refused.has_value());
  // The places are filled in by the loader; here the spans tell the directives apart.
  EXPECT_EQ(lines(refused.error()),
            (std::vector<std::string>{
                "proxy_cache: zone \"cache_one\" is not declared by any proxy_cache_path",
                "limit_req: zone \"per_ip\" is not declared by any limit_req_zone",
                // Each kind of zone has its own names.
                "limit_req: zone \"cache\" is not declared by any limit_req_zone",
                "proxy_cache: zone \"perip\" is not declared by any proxy_cache_path",
            }));
  // Errors 1 and 2 are both from `limit_req`, one in /a and one in /b, so their spans must differ
  // and follow the text.
  EXPECT_LT(refused.error()[1].span.start, refused.error()[2].span.start);
}

}  // namespace
}  // namespace kiv::facade_conf::lower::tree
