// The directives valid at every level: the offer to each area in turn, the settings that hold
// one value for the whole configuration, the response cache, the resolver, and what inner
// blocks inherit of them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kiv/facade_conf/lower/proxy.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "parse_text.hpp"
#include "walk_fixture.hpp"

namespace kiv::facade_conf::lower::tree {
namespace {

using ir::Template;
using testing::block_settings;
using testing::lines;
using testing::parse_text;
namespace ho = ir::phase::header_op;
namespace ex = ir::phase::expiry;
namespace ept = ir::error_page_target;

// The settings of a location with `location` under a server with `server` under an http
// block with `http`.
Inherited location_settings(Walk& walk, const std::string& http, const std::string& server,
                            const std::string& location) {
  // Each level is lowered from the result of the one outside it, so a setting reaches the location
  // only by passing through `h` and `s`. The three calls share one `walk`, which therefore gathers
  // the errors and the configuration-wide values of all of them.
  const Inherited h = block_settings(walk, Inherited::root(), http, BlockLevel::Http);
  const Inherited s = block_settings(walk, h, server, BlockLevel::Server);
  return block_settings(walk, s, location, BlockLevel::Location);
}

// The name must be given in lower case, because lowering folds it: `add_header X-A a;` is expected
// as `add("x-a", "a")`. There is no argument for the `always` flag, since it leaves no mark on the
// lowered value.
ho::Add add(const std::string& name, const std::string& value) {
  return ho::Add{name, Template::literal(value)};
}
// Takes whole seconds, the unit after lowering, so `expires 2h;` is matched by `expires_in(7200)`.
ho::Expires expires_in(std::uint64_t secs) { return ho::Expires{ex::Seconds{secs}}; }

// Time is cut to whole seconds, so 1500ms gives 1, except that a non-zero time below one second is
// raised to 1. `parse_expires` differs on that last point: there 999ms gives 0.
TEST(ParseDurationSecs, UnitsAndRefusals) {
  struct Case {
    std::string text;
    // Empty when the text must be refused, which is distinct from an accepted 0.
    std::optional<std::uint64_t> secs;
  };
  // The two long hour counts sit on either side of the 64-bit limit. 5124095576030431 * 3600 is
  // 18446744073709551600, only 15 below the largest value, so one more hour no longer fits and
  // must be refused instead of wrapping.
  const Case cases[] = {
      {"90", 90},
      {"90s", 90},
      {"2m", 120},
      {"1h", 3600},
      {"1500ms", 1},
      {"0", 0},
      {"0ms", 0},
      // Below one second but not nothing: 0 would mean "no time-out" or "at once".
      {"500ms", 1},
      {"1ms", 1},
      {"5124095576030431h", 18446744073709551600u},
      {"5124095576030432h", std::nullopt},
      {"1d", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5s", std::nullopt},
      {"s", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both sides are compared as optionals, so a refusal where a number is due, or a number where
    // a refusal is due, fails here as well as a wrong number.
    EXPECT_EQ(proxy::parse_duration_secs(c.text), c.secs);
  }
}

// These settings live in `Globals`, not in `Inherited`, so an inner block does not shadow an outer
// one: it overwrites the value for the whole configuration, and whichever block is walked last
// wins.
TEST(CommonDirectives, ConfigurationWideSettingsTakeTheLastValueInWalkOrder) {
  struct Case {
    // The body of the http block; the loop below adds the braces around it.
    std::string http;
    std::function<void(const ir::Globals&)> check;
  };
  const Case cases[] = {
      {"",
       [](const ir::Globals& g) {
         // With an empty http block these are the defaults. A change to a default in `ir::Globals`
         // has to be matched here.
         EXPECT_EQ(g.keepalive_timeout_secs, 75u);
         EXPECT_EQ(g.keepalive_requests, 1000u);
         EXPECT_EQ(g.send_timeout_secs, 60u);
         EXPECT_EQ(g.client_header_timeout_secs, 60u);
         EXPECT_EQ(g.client_body_timeout_secs, 60u);
         EXPECT_EQ(g.file_io_timeout_secs, 0u);
         EXPECT_EQ(g.file_io_concurrency, 256u);
       }},
      {"keepalive_timeout 65 60; keepalive_requests +100; send_timeout 2m;"
       " client_header_timeout 1h; client_body_timeout 90s; kiv_file_io_timeout 5;"
       " kiv_file_io_concurrency 0;",
       [](const ir::Globals& g) {
         EXPECT_EQ(g.keepalive_timeout_secs, 65u);  // the second argument is not read
         // A count may carry a leading plus sign, while a duration may not: `send_timeout +5;` is
         // among the refusals below.
         EXPECT_EQ(g.keepalive_requests, 100u);
         EXPECT_EQ(g.send_timeout_secs, 120u);
         EXPECT_EQ(g.client_header_timeout_secs, 3600u);
         EXPECT_EQ(g.client_body_timeout_secs, 90u);
         EXPECT_EQ(g.file_io_timeout_secs, 5u);
         // Zero is an accepted value here and replaces the default of 256; it is not taken as
         // "unset".
         EXPECT_EQ(g.file_io_concurrency, 0u);
       }},
      {"keepalive_timeout 0; kiv_file_io_timeout 500ms;",
       [](const ir::Globals& g) {
         // A plain 0 stays 0, while the 500ms beside it is raised to 1. The two must not fall
         // together, as 0 has a meaning of its own.
         EXPECT_EQ(g.keepalive_timeout_secs, 0u);
         EXPECT_EQ(g.file_io_timeout_secs, 1u);
       }},
      // The http block's own settings are walked before its servers, wherever they stand;
      // servers are walked in file order.
      {"server { keepalive_requests 5; } keepalive_requests 7; server { send_timeout 3; }"
       " send_timeout 9;",
       [](const ir::Globals& g) {
         // The http block's 7 and 9 are stored first although they stand later in the text. The
         // first server then stores 5 for the requests and the second stores 3 for the time-out,
         // and nothing overwrites those.
         EXPECT_EQ(g.keepalive_requests, 5u);
         EXPECT_EQ(g.send_timeout_secs, 3u);
       }},
      {"server { keepalive_timeout 10; } server { keepalive_timeout 20; }",
       [](const ir::Globals& g) { EXPECT_EQ(g.keepalive_timeout_secs, 20u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.http);
    const auto config = lower_config(parse_text("http { " + c.http + " }"), resolver::no_lookup());
    // `config` is dereferenced below, so a failed lowering has to stop here. An ASSERT returns
    // from the whole test function, so the cases after it and the location check at the end do not
    // run either.
    ASSERT_TRUE(config.has_value()) << ::testing::PrintToString(lines(config.error()));
    c.check(config->globals);
  }

  // Inside a location too the value is the configuration's.
  Walk walk;
  // The returned settings are dropped on purpose, because the values under test are written to
  // `walk.globals`.
  location_settings(walk, "keepalive_requests 1;", "keepalive_requests 2;",
                    "keepalive_requests 3; client_body_timeout 4s;");
  EXPECT_TRUE(walk.errors.empty()) << ::testing::PrintToString(lines(walk.errors));
  // The walk goes http, server, location, storing 1, then 2, then 3, so the innermost value is the
  // one left.
  EXPECT_EQ(walk.globals.keepalive_requests, 3u);
  EXPECT_EQ(walk.globals.client_body_timeout_secs, 4u);
}

// Each case is one directive in a server block, which gives exactly one error: the handler
// that claims a name is the only one that reports it.
TEST(CommonDirectives, EachRefusalIsReportedOnceWithItsText) {
  struct Case {
    // Placed alone in a server block. Some entries carry a block of their own, or lack the
    // semicolon so that the following `location` and its braces are parsed as part of them.
    std::string directive;
    // The full line: the directive's name, a colon, then the message. Many messages repeat the
    // name, so it often appears twice.
    std::string error;
  };
  // Wording depends on the handler, not only on the mistake: a missing argument is an empty
  // invalid value for `keepalive_timeout` but a wrong argument count for `kiv_file_io_timeout`.
  // The large numbers are the first that do not fit: 18446744073709551616 is 2^64 and 4294967296
  // is 2^32.
  const Case cases[] = {
      {"keepalive_timeout;", "keepalive_timeout: invalid value `` for keepalive_timeout"},
      {"keepalive_timeout 1d;", "keepalive_timeout: invalid value `1d` for keepalive_timeout"},
      {"keepalive_requests -1;", "keepalive_requests: invalid value `-1` for keepalive_requests"},
      {"keepalive_requests +;", "keepalive_requests: invalid value `+` for keepalive_requests"},
      {"keepalive_requests 18446744073709551616;",
       "keepalive_requests: invalid value `18446744073709551616` for keepalive_requests"},
      {"send_timeout +5;", "send_timeout: invalid value `+5` for send_timeout"},
      {"client_header_timeout 1.5s;",
       "client_header_timeout: invalid value `1.5s` for client_header_timeout"},
      {"client_body_timeout x;", "client_body_timeout: invalid value `x` for client_body_timeout"},
      {"kiv_file_io_timeout;", "kiv_file_io_timeout: expected 1 arguments, got 0"},
      {"kiv_file_io_timeout 1d;", "kiv_file_io_timeout: invalid value `1d` for duration"},
      {"kiv_file_io_concurrency;", "kiv_file_io_concurrency: expected 1 arguments, got 0"},
      {"kiv_file_io_concurrency x;", "kiv_file_io_concurrency: invalid value `x` for concurrency"},
      {"resolver;", "resolver: invalid number of arguments in \"resolver\" directive"},
      {"resolver 127.0.0.1 valid=x;", "resolver: invalid parameter: valid=x"},
      {"resolver_timeout 5x;", "resolver_timeout: \"resolver_timeout\" directive invalid value"},
      // A directive that lost its ";" would otherwise swallow the block after it unseen.
      {"keepalive_timeout 65\n location / { }",
       "keepalive_timeout: keepalive_timeout does not take a block"},
      {"sendfile on\n location / { }", "sendfile: sendfile does not take a block"},
      {"proxy_cache one\n location / { }", "proxy_cache: proxy_cache does not take a block"},
      {"resolver 127.0.0.1 { }", "resolver: resolver does not take a block"},
      // Response cache.
      {"proxy_cache;", "proxy_cache: expected 1 arguments, got 0"},
      {"proxy_cache a b;", "proxy_cache: expected 1 arguments, got 2"},
      {"proxy_cache_key '$a${}';", "proxy_cache_key: invalid value `$a${}` for key"},
      {"proxy_cache_valid;", "proxy_cache_valid: expected at least 1 arguments, got 0"},
      {"proxy_cache_valid 404 abc;", "proxy_cache_valid: invalid value `abc` for duration"},
      {"proxy_cache_valid 4o4 1m;", "proxy_cache_valid: invalid value `4o4` for status code"},
      {"proxy_cache_valid 70000 1m;", "proxy_cache_valid: invalid value `70000` for status code"},
      {"proxy_cache_methods;", "proxy_cache_methods: expected at least 1 arguments, got 0"},
      {"proxy_cache_min_uses;", "proxy_cache_min_uses: expected 1 arguments, got 0"},
      {"proxy_cache_min_uses 4294967296;",
       "proxy_cache_min_uses: invalid value `4294967296` for number"},
      {"proxy_cache_use_stale;", "proxy_cache_use_stale: expected at least 1 arguments, got 0"},
      {"proxy_cache_use_stale error http_501;", "proxy_cache_use_stale: unknown flag `http_501`"},
      {"proxy_cache_lock yes;", "proxy_cache_lock: invalid value `yes` for on/off"},
      {"proxy_cache_revalidate;", "proxy_cache_revalidate: expected 1 arguments, got 0"},
      {"proxy_cache_background_update on off;",
       "proxy_cache_background_update: expected 1 arguments, got 2"},
      {"proxy_cache_lock_timeout 5x;", "proxy_cache_lock_timeout: invalid value `5x` for duration"},
      {"proxy_cache_lock_age;", "proxy_cache_lock_age: expected 1 arguments, got 0"},
      // Response headers and error pages.
      {"add_header X;", "add_header: expected 2 or 3 arguments, got 1"},
      {"expires 1d;", "expires: invalid value `1d` for expires"},
      {"error_page 200 /x;", "error_page: invalid value `200` for status code"},
      // TLS.
      {"ssl_protocols TLSv1.1;",
       "ssl_protocols: TLSv1.1 is not supported; kiv serves TLSv1.2 and TLSv1.3"},
      // Access control and logs.
      {"allow 10.0.0.0/33;", "allow: invalid value `10.0.0.0/33` for address"},
      {"auth_basic a b;", "auth_basic: expected 1 arguments, got 2"},
      {"access_log /l main;", "access_log: invalid value `main` for log format"},
      // A name no area knows, including unknown names of a known family.
      {"no_such_directive;",
       "no_such_directive: no_such_directive is not supported; see "
       "docs/design/02-config-facade.md"},
      // The declarations of the http context are not read in a server.
      {"proxy_cache_path /c keys_zone=a:1m;",
       "proxy_cache_path: proxy_cache_path is not supported; see docs/design/02-config-facade.md"},
      {"log_format main x;",
       "log_format: log_format is not supported; see docs/design/02-config-facade.md"},
      {"set_real_ip_from all;",
       "set_real_ip_from: set_real_ip_from is not supported; see docs/design/02-config-facade.md"},
      {"proxy_cache_size 1m;",
       "proxy_cache_size: proxy_cache_size is not supported; see docs/design/02-config-facade.md"},
      {"fastcgi_foo on;",
       "fastcgi_foo: fastcgi_foo is not supported; see docs/design/02-config-facade.md"},
      {"ssl_foo on;", "ssl_foo: ssl_foo is not supported; see docs/design/02-config-facade.md"},
      {"Sendfile on;", "Sendfile: Sendfile is not supported; see docs/design/02-config-facade.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directive);
    // A new walk for each case, since errors pile up in it and the check below compares the
    // complete list.
    Walk walk;
    // `Walk::http` is given the content of an http block, so the text starts at `server` with no
    // `http { }` around it. `lower_config` above takes the whole configuration instead.
    walk.http(parse_text("server { " + c.directive + " }"));
    // Comparing the whole list, not just looking for the text, is what catches a second handler
    // reporting the same directive.
    EXPECT_EQ(lines(walk.errors), std::vector<std::string>{c.error});
  }
}

TEST(CommonDirectives, TuningDirectivesAreAcceptedAtEveryLevel) {
  // One text is used for all three levels, so a name added here is tried in the http, server and
  // location block alike.
  const std::string tuning =
      "sendfile on; tcp_nodelay off; tcp_nopush on; charset utf-8; output_buffers 1 32k;"
      " proxy_buffers 8 16k; proxy_buffer_size 4k; proxy_busy_buffers_size 8k;"
      " types_hash_max_size 2048; client_body_buffer_size 16k; client_header_buffer_size 1k;"
      " large_client_header_buffers 4 8k; proxy_temp_path /tmp/p 1 2;"
      " proxy_temp_file_write_size 8k; proxy_max_temp_file_size 0; fastcgi_buffers 8 4k;"
      " fastcgi_buffer_size 4k; fastcgi_busy_buffers_size 8k; fastcgi_temp_file_write_size 8k;"
      " fastcgi_max_temp_file_size 0; fastcgi_temp_path /tmp/f; fastcgi_buffering off;"
      " fastcgi_request_buffering off; fastcgi_keep_conn on;";
  Walk walk;
  const Inherited location = location_settings(walk, tuning, tuning, tuning);
  EXPECT_TRUE(walk.errors.empty()) << ::testing::PrintToString(lines(walk.errors));
  // Many of these names begin with `proxy_`, like the cache directives, but accepting them must
  // not switch a cache on.
  EXPECT_FALSE(location.cache.zone.has_value());
}

TEST(CacheDirectives, Settings) {
  struct Case {
    // Server-block text lowered directly under `Inherited::root()`, so whatever it does not set
    // shows the default.
    std::string text;
    std::function<void(const proxy::CacheSpec&)> check;
  };
  const Case cases[] = {
      {"",
       [](const proxy::CacheSpec& c) {
         // The empty text pins the defaults. An unset zone means no cache, and the other values
         // only matter once a zone is named.
         EXPECT_FALSE(c.zone.has_value());
         EXPECT_FALSE(c.key.has_value());
         EXPECT_TRUE(c.valid.empty());
         EXPECT_TRUE(c.methods.empty());
         EXPECT_EQ(c.use_stale, ir::CacheUseStale{});
         EXPECT_EQ(c.lock_timeout_ms, 5000u);
         EXPECT_EQ(c.lock_age_ms, 5000u);
         EXPECT_EQ(c.min_uses, 1u);
         EXPECT_FALSE(c.lock || c.revalidate || c.background_update);
       }},
      {"proxy_cache one; proxy_cache_key $scheme$host$request_uri;",
       [](const proxy::CacheSpec& c) {
         EXPECT_EQ(c.zone, "one");
         // Inside a lambda an ASSERT leaves only the lambda. That is enough to protect the
         // dereference below, and the loop goes on to the next case.
         ASSERT_TRUE(c.key.has_value());
         // The three variables stand side by side with no text between them, so there are three
         // parts and no literal one.
         EXPECT_EQ(c.key->parts().size(), 3u);
       }},
      {"proxy_cache one; proxy_cache off;",
       [](const proxy::CacheSpec& c) { EXPECT_FALSE(c.zone.has_value()); }},
      // Without codes: 200, 301 and 302; "any": every status; rules are appended in order.
      {"proxy_cache_valid 10m; proxy_cache_valid any 1m; proxy_cache_valid 404 +410 30s;"
       " proxy_cache_valid 500 any 5s;",
       [](const proxy::CacheSpec& c) {
         // An empty code list is how "any" is stored. In the last rule it takes in the 500 named
         // beside it, so `500 any 5s` becomes an empty list with 5. Times are in seconds here: 10m
         // is 600.
         EXPECT_EQ(c.valid, (std::vector<ir::CacheValid>{
                                {{200, 301, 302}, 600}, {{}, 60}, {{404, 410}, 30}, {{}, 5}}));
       }},
      {"proxy_cache_methods GET head; proxy_cache_methods POST GET;",
       [](const proxy::CacheSpec& c) {
         // The second directive replaces the list instead of adding to it, otherwise the result
         // would hold entries from both. This is the opposite of `proxy_cache_valid`, whose rules
         // pile up.
         EXPECT_EQ(c.methods, (std::vector<std::string>{"POST", "GET"}));
       }},
      {"proxy_cache_use_stale error timeout invalid_header updating http_500 http_404"
       " non_idempotent http_429;",
       [](const proxy::CacheSpec& c) {
         // A word of the form `http_NNN` adds its number to the status list, while a word such as
         // `error` or `timeout` sets a flag. One directive may mix both kinds.
         const ir::CacheUseStale expected{{500, 404, 429}, true, true, true, true};
         EXPECT_EQ(c.use_stale, expected);
       }},
      // "off" clears what the same directive set before it; a later directive replaces.
      {"proxy_cache_use_stale updating; proxy_cache_use_stale error http_502 off timeout;",
       [](const proxy::CacheSpec& c) {
         // `updating` goes because the second directive replaces the first; `error` and 502 go
         // because `off` follows them. Only `timeout`, the second flag, is read after `off` and
         // stays.
         const ir::CacheUseStale expected{{}, false, true, false, false};
         EXPECT_EQ(c.use_stale, expected);
       }},
      {"proxy_cache_min_uses +3; proxy_cache_lock on; proxy_cache_revalidate on;"
       " proxy_cache_background_update on; proxy_cache_lock_timeout 2s;"
       " proxy_cache_lock_age 250ms;",
       [](const proxy::CacheSpec& c) {
         EXPECT_EQ(c.min_uses, 3u);
         EXPECT_TRUE(c.lock && c.revalidate && c.background_update);
         // The lock times are kept in milliseconds, so 2s is 2000 and 250ms survives exactly. The
         // times of `proxy_cache_valid` are in seconds, so the two must not be mixed.
         EXPECT_EQ(c.lock_timeout_ms, 2000u);
         EXPECT_EQ(c.lock_age_ms, 250u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Walk walk;
    const Inherited s = block_settings(walk, Inherited::root(), c.text, BlockLevel::Server);
    // Every case in this table must be accepted without a report; refusals are tested separately.
    EXPECT_TRUE(walk.errors.empty()) << ::testing::PrintToString(lines(walk.errors));
    c.check(s.cache);
  }
}

// Each directive appears twice, first valid and then refused. The first value differs from the
// default, so a reset to the default would be noticed as well as a half-applied change.
TEST(CacheDirectives, ARefusedDirectiveChangesNothing) {
  Walk walk;
  const Inherited s =
      block_settings(walk, Inherited::root(),
                     "proxy_cache_use_stale error; proxy_cache_use_stale timeout foo;"
                     " proxy_cache_valid 1m; proxy_cache_valid 404 x 1m; proxy_cache_lock on;"
                     " proxy_cache_lock maybe; proxy_cache_min_uses 2; proxy_cache_min_uses -2;",
                     BlockLevel::Location);
  // Four errors from one block show that a refused directive does not stop the walk, and that
  // reports come in the order of the text.
  EXPECT_EQ(lines(walk.errors),
            (std::vector<std::string>{"proxy_cache_use_stale: unknown flag `foo`",
                                      "proxy_cache_valid: invalid value `x` for status code",
                                      "proxy_cache_lock: invalid value `maybe` for on/off",
                                      "proxy_cache_min_uses: invalid value `-2` for number"}));
  // `timeout` was read before the unknown `foo`, yet it is not set, and the earlier `error` is not
  // cleared. A directive has to be read to its end before anything is stored.
  EXPECT_EQ(s.cache.use_stale, (ir::CacheUseStale{{}, true, false, false, false}));
  // In `404 x 1m` both the 404 and the time are good, but no rule is made from the valid part.
  EXPECT_EQ(s.cache.valid, (std::vector<ir::CacheValid>{{{200, 301, 302}, 60}}));
  EXPECT_TRUE(s.cache.lock);
  EXPECT_EQ(s.cache.min_uses, 2u);
}

TEST(CommonDirectives, ResolverSettingsAreInheritedAndReplaced) {
  Walk walk;
  // The two servers cover both address forms: an IPv4 address without a port, and a bracketed IPv6
  // address with one.
  const Inherited h = block_settings(walk, Inherited::root(),
                                     "resolver 127.0.0.1 [::1]:5353 valid=30s ipv6=off;"
                                     " resolver_timeout 5s;",
                                     BlockLevel::Http);
  // An empty server block must pass on what it received unchanged; the checks on `s` below are
  // really checks of inheritance.
  const Inherited s = block_settings(walk, h, "", BlockLevel::Server);
  const Inherited l =
      block_settings(walk, s, "resolver 10.0.0.1; resolver_timeout 250ms;", BlockLevel::Location);
  EXPECT_TRUE(walk.errors.empty()) << ::testing::PrintToString(lines(walk.errors));

  ASSERT_TRUE(s.resolver.has_value());
  ASSERT_EQ(s.resolver->servers.size(), 2u);
  // Without a port in the text, 53 is filled in; the next server keeps the 5353 it names.
  EXPECT_EQ(s.resolver->servers[0].to_string(), "127.0.0.1:53");
  EXPECT_EQ(s.resolver->servers[1].to_string(), "[::1]:5353");
  EXPECT_EQ(s.resolver->valid, std::chrono::seconds(30));
  EXPECT_FALSE(s.resolver->ipv6);
  EXPECT_EQ(s.resolver_timeout, std::chrono::seconds(5));

  ASSERT_TRUE(l.resolver.has_value());
  ASSERT_EQ(l.resolver->servers.size(), 1u);
  EXPECT_EQ(l.resolver->servers[0].to_string(), "10.0.0.1:53");
  // The location's `resolver` replaces the inherited one as a whole. Its options return to their
  // defaults, so neither `valid=30s` nor `ipv6=off` from the http block carries over to the new
  // servers.
  EXPECT_EQ(l.resolver->valid, std::nullopt);
  EXPECT_TRUE(l.resolver->ipv6);
  // `resolver_timeout` is a setting apart from `resolver` and keeps fractions of a second: 250ms
  // is not raised to 1 second as the whole-second time-outs are.
  EXPECT_EQ(l.resolver_timeout, std::chrono::milliseconds(250));
}

TEST(CommonDirectives, HeadersAndErrorPagesFollowTheInheritanceRules) {
  struct Case {
    // The text of the three nested blocks, outermost first; an empty string is a block that sets
    // nothing.
    std::string http, server, location;
    std::vector<ir::phase::HeaderOp> headers;
    std::vector<std::uint16_t> error_codes;  // the first code of each error page, in order
  };
  // Shared by several cases so that they differ only in what the location adds. Inherited
  // unchanged, it gives one header, an expiry of 3600 and one error page for 404.
  const std::string server = "add_header X-A a; expires 1h; error_page 404 /404.html;";
  // Headers and error pages are inherited independently: a block with its own `add_header` still
  // receives the outer error pages. Among the headers, `add_header` starts a new list, while
  // `expires` alone keeps the inherited headers and swaps the expiry.
  const Case cases[] = {
      {"", server, "", {add("x-a", "a"), expires_in(3600)}, {404}},
      // Its own expires replaces only the inherited expiry.
      {"", server, "expires 2h;", {add("x-a", "a"), expires_in(7200)}, {404}},
      // Its own add_header drops the inherited expiry too.
      {"", server, "add_header X-B b;", {add("x-b", "b")}, {404}},
      {"",
       server,
       "add_header X-B b always; expires max; add_header X-C c;",
       {add("x-b", "b"), ho::Expires{ex::Max{}}, add("x-c", "c")},
       {404}},
      // Error pages: a block with one of its own starts empty; entries keep directive order.
      {"error_page 500 /500.html;",
       "",
       "error_page 502 /b; error_page 503 =200 /c;",
       {},
       {502, 503}},
      {"error_page 500 /500.html;", "add_header X-S s;", "", {add("x-s", "s")}, {500}},
      // Even a refused error_page ends the inheritance of the list.
      {"", server, "error_page 200 /x;", {add("x-a", "a"), expires_in(3600)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.http + " | " + c.server + " | " + c.location);
    Walk walk;
    // The walk's errors are not checked here, because the last case contains a refused directive
    // on purpose.
    const Inherited l = location_settings(walk, c.http, c.server, c.location);
    EXPECT_EQ(l.headers, c.headers);
    std::vector<std::uint16_t> codes;
    // `front()` needs a non-empty list. That holds because `error_page` is refused unless at least
    // one status code comes before the target.
    for (const ir::ErrorPage& page : l.error_pages) codes.push_back(page.codes.front());
    EXPECT_EQ(codes, c.error_codes);
  }
}

TEST(CommonDirectives, CacheSettingsAreInheritedAndSwitchedOff) {
  Walk walk;
  const Inherited h = block_settings(
      walk, Inherited::root(), "proxy_cache one; proxy_cache_valid 200 1m;", BlockLevel::Http);
  // Adding a rule here keeps the inherited one, unlike `error_page`, where a block's first own
  // entry drops the inherited list.
  const Inherited s = block_settings(walk, h, "proxy_cache_valid 404 10s;", BlockLevel::Server);
  const Inherited off = block_settings(walk, s, "proxy_cache off;", BlockLevel::Location);
  EXPECT_TRUE(walk.errors.empty()) << ::testing::PrintToString(lines(walk.errors));
  EXPECT_EQ(s.cache.zone, "one");
  // The rules are a list: the server's rule follows the inherited one.
  EXPECT_EQ(s.cache.valid, (std::vector<ir::CacheValid>{{{200}, 60}, {{404}, 10}}));

  ir::Location with_cache;
  // `fill_location` copies the inherited settings into the model's location, which starts without
  // a cache.
  s.fill_location(with_cache);
  ASSERT_TRUE(with_cache.cache.has_value());
  EXPECT_EQ(with_cache.cache->zone, "one");
  EXPECT_EQ(with_cache.cache->valid.size(), 2u);

  ir::Location without;
  off.fill_location(without);
  // The zone alone decides. `off` was lowered under `s`, which has two validity rules, but with
  // the zone cleared the location gets no cache at all.
  EXPECT_FALSE(without.cache.has_value());
}

TEST(CommonDirectives, TlsDirectivesInALocationAreRefusedWhereTheyStand) {
  Walk walk;
  // The three stand for a valid value, an unknown name and a certificate. All get the same
  // refusal, so the place is judged before the name or the value: in a server block `ssl_foo` is
  // reported as not supported instead.
  location_settings(walk, "", "", "ssl_protocols TLSv1.3; ssl_foo on; ssl_certificate c.pem;");
  const std::string why = " is not allowed in a location: TLS is set in the http or server block";
  EXPECT_EQ(lines(walk.errors), (std::vector<std::string>{
                                    "ssl_protocols: ssl_protocols" + why, "ssl_foo: ssl_foo" + why,
                                    "ssl_certificate: ssl_certificate" + why}));
}

TEST(CommonDirectives, ServerSettingsReachTheServerAndItsRootLocation) {
  // The first server sets its own headers and error page, the second sets neither, so one
  // configuration shows both replacement and inheritance. `proxy_cache one` stands before the
  // `proxy_cache_path` that declares the zone, and this order must be accepted.
  const auto config = lower_config(parse_text(
      "http {\n"
      "  add_header X-Http h;\n"
      "  error_page 500 502 /50x.html;\n"
      "  proxy_cache one;\n"
      "  proxy_cache_path /c keys_zone=one:1m;\n"
      "  server { add_header X-Frame-Options DENY; expires epoch; error_page 404 @missing; }\n"
      "  server { listen 8080; }\n"
      "}\n"), resolver::no_lookup());
  ASSERT_TRUE(config.has_value()) << ::testing::PrintToString(lines(config.error()));
  ASSERT_EQ(config->servers.size(), 2u);

  const ir::Server& first = config->servers[0];
  // Only the server's own 404 entry is expected; the http block's page for 500 and 502 must not be
  // added to it.
  const std::vector<ir::ErrorPage> own_pages = {{{404}, ept::Named{"missing"}, {}}};
  EXPECT_EQ(first.error_pages, own_pages);
  // The server block has no `location`, yet the model holds one, filled with the server's
  // settings. The error pages are therefore found twice, on the server and on this location.
  ASSERT_EQ(first.locations.size(), 1u);
  EXPECT_EQ(first.locations[0].error_pages, own_pages);
  // `X-Http` from the http block is absent because the server has an `add_header` of its own.
  EXPECT_EQ(
      first.locations[0].headers,
      (std::vector<ir::phase::HeaderOp>{add("x-frame-options", "DENY"), ho::Expires{ex::Epoch{}}}));
  ASSERT_TRUE(first.locations[0].cache.has_value());
  EXPECT_EQ(first.locations[0].cache->zone, "one");

  const ir::Server& second = config->servers[1];
  ASSERT_EQ(second.error_pages.size(), 1u);
  EXPECT_EQ(second.error_pages[0].codes, (std::vector<std::uint16_t>{500, 502}));
  EXPECT_EQ(second.locations[0].error_pages, second.error_pages);
  // This server only has a `listen`, so both the header and the pages come from the http block.
  EXPECT_EQ(second.locations[0].headers, (std::vector<ir::phase::HeaderOp>{add("x-http", "h")}));
}

}  // namespace
}  // namespace kiv::facade_conf::lower::tree
