// The proxy directives: the proxy_pass URL and its split, the settings of every other
// directive with their refusals, and the proxied locations a whole configuration lowers to.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/facade_conf/lower/proxy.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "parse_text.hpp"
#include "template_parts.hpp"
#include "walk_fixture.hpp"

namespace kiv::facade_conf::lower::tree {
namespace {

using ir::Template;
using testing::block_settings;
using testing::lines;
using testing::parse_text;
namespace ch = ir::phase::content_handler;
namespace ho = ir::phase::header_op;
namespace pt = ir::phase::proxy_target;
namespace rr = proxy::raw_redirect;

// A template as it would be written: literals as they are, variables as "$name".
std::string shown(const Template& t, const ir::VarTable& vars) {
  // Template parts are joined without separators, so a literal and the variable after it read as
  // one text: "/x" followed by $request_uri gives "/x$request_uri". The table passed in must be
  // the one the template was parsed against, because the names of its variables come from there.
  std::string out;
  for (const std::string& part : testing::template_parts(t, vars)) out += part;
  return out;
}

TEST(ProxyPass, SplitsTheUrlIntoHostAndUri) {
  struct Case {
    std::string url;
    std::string host;
    bool variable_host;
    std::optional<std::string> uri;  // as `shown` writes it
    bool https;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"http://backend", "backend", false, std::nullopt, false, 80},
      {"https://10.0.0.1:8443/api/", "10.0.0.1:8443", false, "/api/", true, 443},
      {"http://b/", "b", false, "/", false, 80},
      {"http://[::1]:8080/a/b?x=1", "[::1]:8080", false, "/a/b?x=1", false, 80},
      {"http://b/x$request_uri", "b", false, "/x$request_uri", false, 80},
      // Only the first "/" ends the host; the rest is the URI, slashes and all.
      {"http://b//x/", "b", false, "//x/", false, 80},
      // A host that names variables is rendered and resolved per request.
      {"http://$backend", "$backend", true, std::nullopt, false, 80},
      {"https://$arg_h:8443/p/$uri", "$arg_h:8443", true, "/p/$uri", true, 443},
      // Only a "/" written in the URL ends the host, never one a variable holds.
      {"http://$host$request_uri", "$host$request_uri", true, std::nullopt, false, 80},
      // Not a socket path: "unix:" is a host here, and the rest its URI.
      {"http://unix:/run/app.sock:/x", "unix:", false, "/run/app.sock:/x", false, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A fresh walk for each case keeps variables and errors of one URL from showing up in the
    // next.
    Walk walk;
    const proxy::ProxySpec p = block_settings(walk, "proxy_pass " + c.url + ";").proxy;
    EXPECT_TRUE(walk.errors.empty()) << ::testing::PrintToString(lines(walk.errors));
    EXPECT_EQ(p.host, c.host);
    // The host text is filled in for both kinds of host; the template exists only when the host
    // names variables. This check has to stop the test on a mismatch, since the template is
    // dereferenced right after it.
    ASSERT_EQ(p.host_template.has_value(), c.variable_host);
    if (c.variable_host) {
      EXPECT_EQ(shown(*p.host_template, walk.vars), c.host);
    }
    // Presence is compared before content, so a missing URI cannot pass for an empty one and the
    // dereference below has a value to read.
    ASSERT_EQ(p.uri.has_value(), c.uri.has_value());
    if (c.uri) {
      EXPECT_EQ(shown(*p.uri, walk.vars), *c.uri);
    }
    EXPECT_EQ(p.https, c.https);
    EXPECT_EQ(p.port, c.port);
  }
}

TEST(ProxyPass, ALaterUrlReplacesEveryPartOfTheEarlierOne) {
  Walk walk;
  // The first URL sets every part away from its plain form: a variable host, a URI and TLS with
  // port 443. The second has none of these, so anything left over from the first would show. The
  // repeat itself is accepted without an error.
  const proxy::ProxySpec p =
      block_settings(walk, "proxy_pass https://$a/x/; proxy_pass http://b;").proxy;
  EXPECT_TRUE(walk.errors.empty()) << ::testing::PrintToString(lines(walk.errors));
  EXPECT_EQ(p.host, "b");
  EXPECT_FALSE(p.host_template.has_value());
  EXPECT_FALSE(p.uri.has_value());
  EXPECT_FALSE(p.https);
  EXPECT_EQ(p.port, 80u);
}

TEST(ProxyDirectives, Settings) {
  struct Case {
    std::string text;
    // Each row brings its own checks because the directives touch different fields. The loop below
    // requires that the text lowers without errors before it runs them.
    std::function<void(const proxy::ProxySpec&)> check;
  };
  const Case cases[] = {
      {"",
       [](const proxy::ProxySpec& p) {
         // The empty text shows the values a location has when no directive sets them. The body
         // limit is 1 MiB, 1024 * 1024 = 1048576 bytes.
         EXPECT_EQ(p.body_limit_bytes, 1048576u);
         EXPECT_EQ(p.read_timeout_secs, 60u);
         EXPECT_EQ(p.connect_timeout_secs, 60u);
         EXPECT_EQ(p.send_timeout_secs, 60u);
         // This timeout is held in milliseconds while the three above are in whole seconds, so the
         // same text yields different numbers in the two kinds of field.
         EXPECT_EQ(p.next_upstream_timeout_ms, 0u);
         EXPECT_EQ(p.next_upstream_tries, 0u);
         EXPECT_EQ(p.next_upstream, ir::NextUpstream{});
         // Spells out what the default-constructed value compared above contains: a retry on error
         // and on timeout is on unless a directive says otherwise.
         EXPECT_TRUE(p.next_upstream.error && p.next_upstream.timeout);
         EXPECT_TRUE(p.pass_request_body);
         EXPECT_FALSE(p.http11);
         EXPECT_EQ(p.tls, ir::UpstreamTls{});
       }},
      {"proxy_http_version 1.1; proxy_pass_request_body off;",
       [](const proxy::ProxySpec& p) {
         EXPECT_TRUE(p.http11);
         EXPECT_FALSE(p.pass_request_body);
       }},
      {"proxy_http_version 1.1; proxy_http_version 1.0;",
       [](const proxy::ProxySpec& p) { EXPECT_FALSE(p.http11); }},
      {"proxy_read_timeout 90s; proxy_connect_timeout 2m; proxy_send_timeout 1500ms;",
       [](const proxy::ProxySpec& p) {
         EXPECT_EQ(p.read_timeout_secs, 90u);
         EXPECT_EQ(p.connect_timeout_secs, 120u);
         // Whole seconds are kept and the fraction is dropped, so 1500ms becomes 1, while 2m
         // becomes 120.
         EXPECT_EQ(p.send_timeout_secs, 1u);
       }},
      // Below one second is still a time-out: 0 would mean none at all.
      {"proxy_read_timeout 500ms; proxy_connect_timeout 1ms; proxy_send_timeout 0;",
       [](const proxy::ProxySpec& p) {
         EXPECT_EQ(p.read_timeout_secs, 1u);
         EXPECT_EQ(p.connect_timeout_secs, 1u);
         // A written 0 stays 0. Only a non-zero duration shorter than one second is raised to 1,
         // as the two lines above show.
         EXPECT_EQ(p.send_timeout_secs, 0u);
       }},
      {"proxy_read_timeout 1h;",
       [](const proxy::ProxySpec& p) { EXPECT_EQ(p.read_timeout_secs, 3600u); }},
      {"client_max_body_size 10m;",
       [](const proxy::ProxySpec& p) { EXPECT_EQ(p.body_limit_bytes, 10485760u); }},
      {"client_max_body_size 1G;",
       [](const proxy::ProxySpec& p) { EXPECT_EQ(p.body_limit_bytes, 1073741824u); }},
      {"client_max_body_size 8k; client_max_body_size 0;",
       [](const proxy::ProxySpec& p) { EXPECT_EQ(p.body_limit_bytes, 0u); }},
      {"proxy_next_upstream error http_502 http_504;",
       [](const proxy::ProxySpec& p) {
         ir::NextUpstream expected;
         // The listed conditions replace the defaults instead of adding to them. The expected
         // value starts with error and timeout set; error is named again in the directive, but
         // timeout is not and so must be cleared.
         expected.timeout = false;
         expected.http_502 = expected.http_504 = true;
         EXPECT_EQ(p.next_upstream, expected);
       }},
      {"proxy_next_upstream timeout invalid_header http_500 http_503 http_403 http_404"
       " http_429 non_idempotent;",
       [](const proxy::ProxySpec& p) {
         // The flags are given by position, so this list depends on the order in which the struct
         // declares its fields. Eight of them are true, one for each word in the directive.
         // Reordering the fields would silently change what these rows expect.
         const ir::NextUpstream expected{false, true, true, true, false, true,
                                         false, true, true, true, true,  false};
         EXPECT_EQ(p.next_upstream, expected);
       }},
      {"proxy_next_upstream off;",
       [](const proxy::ProxySpec& p) {
         // With "off", only the last flag is set and the default conditions are cleared, so the
         // result differs from a value with no flag set at all.
         const ir::NextUpstream expected{false, false, false, false, false, false,
                                         false, false, false, false, false, true};
         EXPECT_EQ(p.next_upstream, expected);
       }},
      {"proxy_next_upstream_tries +3; proxy_next_upstream_timeout 250ms;",
       [](const proxy::ProxySpec& p) {
         // A leading "+" is accepted here, as it is by the plain number parser.
         EXPECT_EQ(p.next_upstream_tries, 3u);
         // Milliseconds are kept exactly, with no rounding up to a second as in the read, connect
         // and send timeouts.
         EXPECT_EQ(p.next_upstream_timeout_ms, 250u);
       }},
      {"proxy_next_upstream_tries 0; proxy_next_upstream_timeout 5;",
       [](const proxy::ProxySpec& p) {
         EXPECT_EQ(p.next_upstream_tries, 0u);
         // A number without a unit counts seconds, so 5 becomes 5 * 1000 = 5000 ms.
         EXPECT_EQ(p.next_upstream_timeout_ms, 5000u);
       }},
      // Header names keep their case toward the upstream; the lists are compared in lower case.
      {"proxy_set_header Host $host; proxy_set_header X-Real-IP $remote_addr;"
       " proxy_set_header Connection '';",
       [](const proxy::ProxySpec& p) {
         ASSERT_EQ(p.set_headers.size(), 3u);
         EXPECT_EQ(p.set_headers[0].name, "Host");
         // A value that is a single variable is one part, with no empty literal before or after
         // it.
         EXPECT_EQ(p.set_headers[0].value.parts().size(), 1u);
         EXPECT_EQ(p.set_headers[1].name, "X-Real-IP");
         EXPECT_EQ(p.set_headers[2].name, "Connection");
         // An empty value is kept as an entry of its own with an empty literal. Dropping it would
         // make "set to nothing" look the same as "not mentioned".
         EXPECT_EQ(p.set_headers[2].value.as_literal(), "");
       }},
      {"proxy_hide_header X-Foo; proxy_hide_header date; proxy_pass_header X-Accel-Buffering;",
       [](const proxy::ProxySpec& p) {
         // Names are lowered when they are stored and stay in the order written, so "X-Foo" is
         // found as "x-foo".
         EXPECT_EQ(p.hide_headers, (std::vector<std::string>{"x-foo", "date"}));
         EXPECT_EQ(p.pass_headers, std::vector<std::string>{"x-accel-buffering"});
       }},
      {"proxy_redirect default; proxy_redirect http://a/ /b/; proxy_redirect http://c/ '';"
       " proxy_redirect http://d/ 'x$';",
       [](const proxy::ProxySpec& p) {
         // Rules pile up in the order written, and the default rule is an entry like the others. A
         // "$" with no name after it, as in "x$", is literal text, so it does not count as a
         // variable and the replacement is accepted.
         EXPECT_EQ(p.redirects, (std::vector<proxy::RawRedirect>{
                                    rr::Default{}, rr::Replace{"http://a/", "/b/"},
                                    rr::Replace{"http://c/", ""}, rr::Replace{"http://d/", "x$"}}));
       }},
      {"proxy_redirect off;",
       [](const proxy::ProxySpec& p) {
         // "off" is recorded as a rule of its own and does not simply empty the list. A later
         // check can therefore tell "off" from "nothing written".
         EXPECT_EQ(p.redirects, std::vector<proxy::RawRedirect>{rr::Off{}});
       }},
      // Accepted for their form; nothing of them is kept.
      {"proxy_intercept_errors on; proxy_ignore_headers X-Accel-Expires Expires;",
       [](const proxy::ProxySpec& p) {
         EXPECT_TRUE(p.hide_headers.empty());
         EXPECT_TRUE(p.redirects.empty());
       }},
      {"proxy_ssl_verify on; proxy_ssl_server_name on; proxy_ssl_trusted_certificate /ca.pem;"
       " proxy_ssl_name b.internal; proxy_ssl_verify_depth +3; proxy_ssl_certificate c.pem;"
       " proxy_ssl_protocols TLSv1.3; proxy_ssl_ciphers HIGH:!aNULL; proxy_ssl_session_reuse off;",
       [](const proxy::ProxySpec& p) {
         // The fields are given by position, so their declared order matters here. A certificate
         // without a key still makes a pair, with the key left empty. A single listed protocol
         // becomes the minimum version. The cipher and session-reuse directives are accepted but
         // leave no mark on the value compared.
         const ir::UpstreamTls expected{"/ca.pem", "b.internal", ir::CertPair{"c.pem", ""}, 3,
                                        true,      true,         ir::TlsVersion::Tls13};
         EXPECT_EQ(p.tls, expected);
       }},
      {"proxy_ssl_certificate_key k.pem; proxy_ssl_protocols TLSv1.3 TLSv1.2;",
       [](const proxy::ProxySpec& p) {
         // The two halves of the pair arrive from separate directives, so a key alone creates the
         // pair with an empty certificate.
         EXPECT_EQ(p.tls.certificate, (ir::CertPair{"", "k.pem"}));
         // The minimum is the lowest version listed, whatever the order: TLSv1.3 comes first in
         // the text, yet the result is TLSv1.2.
         EXPECT_EQ(p.tls.min_version, ir::TlsVersion::Tls12);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Walk walk;
    const Inherited s = block_settings(walk, c.text);
    // Accepted directives must leave the error list empty. Without this check, a refused directive
    // whose expected value equals the default would pass unnoticed.
    EXPECT_TRUE(walk.errors.empty()) << ::testing::PrintToString(lines(walk.errors));
    c.check(s.proxy);
  }
}

// Each case is the body of one location; its errors are exactly these.
TEST(ProxyDirectives, RefusalsWithTheirTexts) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Shared tail of the messages for a malformed URL. The message quotes the argument exactly as
  // written, without its quotation marks.
  const std::string url = " for proxy_pass URL";
  // The texts are compared in full, so a change of wording in the lowering code has to be made
  // here too. Some limits are narrower than the parsers beneath them: the size parser reads "+5"
  // as 5, but client_max_body_size refuses it. The tries value 4294967296 is 2^32, one more than
  // 32 bits can hold. Durations accept h, as the settings above show, but not d.
  const Case cases[] = {
      {"proxy_pass ftp://x;", "proxy_pass: invalid value `ftp://x`" + url},
      {"proxy_pass HTTP://b;", "proxy_pass: invalid value `HTTP://b`" + url},
      {"proxy_pass backend;", "proxy_pass: invalid value `backend`" + url},
      {"proxy_pass http://;", "proxy_pass: invalid value `http://`" + url},
      {"proxy_pass http:///x;", "proxy_pass: invalid value `http:///x`" + url},
      {"proxy_pass https:/x;", "proxy_pass: invalid value `https:/x`" + url},
      {"proxy_pass 'http://b/${}';", "proxy_pass: invalid value `http://b/${}`" + url},
      {"proxy_pass 'http://${x/';", "proxy_pass: invalid value `http://${x/`" + url},
      {"proxy_pass;", "proxy_pass: expected 1 arguments, got 0"},
      {"proxy_pass http://a http://b;", "proxy_pass: expected 1 arguments, got 2"},
      // A directive that lost its ";" would otherwise take the block after it as its own.
      {"proxy_pass http://b\n if ($x) { }", "proxy_pass: proxy_pass does not take a block"},
      {"proxy_hide_header X\n if ($x) { }",
       "proxy_hide_header: proxy_hide_header does not take a block"},
      {"proxy_set_header Host;", "proxy_set_header: expected 2 arguments, got 1"},
      {"proxy_set_header X '${}';", "proxy_set_header: invalid value `${}` for value"},
      {"proxy_http_version 2;", "proxy_http_version: invalid value `2` for http version"},
      {"proxy_http_version 1.2;", "proxy_http_version: invalid value `1.2` for http version"},
      {"proxy_pass_request_body yes;", "proxy_pass_request_body: invalid value `yes` for on/off"},
      {"proxy_pass_request_body;", "proxy_pass_request_body: expected 1 arguments, got 0"},
      {"proxy_read_timeout 1d;", "proxy_read_timeout: invalid value `1d` for duration"},
      {"proxy_connect_timeout -5;", "proxy_connect_timeout: invalid value `-5` for duration"},
      {"proxy_send_timeout '';", "proxy_send_timeout: invalid value `` for duration"},
      {"proxy_send_timeout 99999999999999999999;",
       "proxy_send_timeout: invalid value `99999999999999999999` for duration"},
      {"proxy_read_timeout;", "proxy_read_timeout: expected 1 arguments, got 0"},
      {"proxy_next_upstream;", "proxy_next_upstream: expected at least 1 arguments, got 0"},
      {"proxy_next_upstream error http_501;", "proxy_next_upstream: unknown flag `http_501`"},
      {"proxy_next_upstream_tries -1;", "proxy_next_upstream_tries: invalid value `-1` for tries"},
      {"proxy_next_upstream_tries 4294967296;",
       "proxy_next_upstream_tries: invalid value `4294967296` for tries"},
      {"proxy_next_upstream_timeout 1.5s;",
       "proxy_next_upstream_timeout: invalid value `1.5s` for duration"},
      {"proxy_next_upstream_timeout;", "proxy_next_upstream_timeout: expected 1 arguments, got 0"},
      {"proxy_redirect;", "proxy_redirect: expected 1 or 2 arguments, got 0"},
      {"proxy_redirect a b c;", "proxy_redirect: expected 1 or 2 arguments, got 3"},
      {"proxy_redirect on;",
       "proxy_redirect: invalid value `on` for off, default, or `<from> <to>`"},
      {"proxy_redirect ~^http://a/ /;",
       "proxy_redirect: proxy_redirect with a regex `from` is not supported"},
      {"proxy_redirect http://a/ $scheme://b/;",
       "proxy_redirect: proxy_redirect's replacement must not contain variables"},
      {"proxy_redirect http://a/ '${}';", "proxy_redirect: invalid value `${}` for replacement"},
      {"proxy_redirect default; proxy_redirect off;",
       "proxy_redirect: proxy_redirect off cannot be combined with another proxy_redirect in the "
       "same location"},
      {"proxy_redirect off; proxy_redirect http://a/ /;",
       "proxy_redirect: proxy_redirect off cannot be combined with another proxy_redirect in the "
       "same location"},
      {"proxy_hide_header;", "proxy_hide_header: expected 1 arguments, got 0"},
      {"proxy_pass_header a b;", "proxy_pass_header: expected 1 arguments, got 2"},
      {"proxy_ignore_headers;", "proxy_ignore_headers: expected at least 1 arguments, got 0"},
      {"proxy_intercept_errors yes;", "proxy_intercept_errors: invalid value `yes` for on/off"},
      {"client_max_body_size 10mb;", "client_max_body_size: invalid value `10mb` for size"},
      {"client_max_body_size m;", "client_max_body_size: invalid value `m` for size"},
      {"client_max_body_size +5;", "client_max_body_size: invalid value `+5` for size"},
      {"client_max_body_size 20000000000g;",
       "client_max_body_size: invalid value `20000000000g` for size"},
      {"client_max_body_size;", "client_max_body_size: expected 1 arguments, got 0"},
      {"proxy_ssl_verify yes;", "proxy_ssl_verify: invalid value `yes` for on/off"},
      {"proxy_ssl_server_name;", "proxy_ssl_server_name: expected 1 arguments, got 0"},
      {"proxy_ssl_trusted_certificate;",
       "proxy_ssl_trusted_certificate: expected 1 arguments, got 0"},
      {"proxy_ssl_verify_depth x;", "proxy_ssl_verify_depth: invalid value `x` for depth"},
      {"proxy_ssl_certificate a b;", "proxy_ssl_certificate: expected 1 arguments, got 2"},
      {"proxy_ssl_protocols;", "proxy_ssl_protocols: expected at least 1 arguments, got 0"},
      {"proxy_ssl_protocols TLSv1.2 TLSv1.1;",
       "proxy_ssl_protocols: TLSv1.1 is not supported; kiv speaks TLSv1.2 and TLSv1.3"},
      {"proxy_ssl_other on;", "proxy_ssl_other: proxy_ssl_other is not supported"},
      // Every proxy_ssl_ name refuses a block before anything else.
      {"proxy_ssl_ciphers HIGH\n if ($x) { }",
       "proxy_ssl_ciphers: proxy_ssl_ciphers does not take a block"},
      {"proxy_ssl_other\n if ($x) { }", "proxy_ssl_other: proxy_ssl_other does not take a block"},
      // Other proxy_ names this area does not know reach the general refusal.
      {"proxy_buffering off;",
       "proxy_buffering: proxy_buffering is not supported; see docs/design/02-config-facade.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Comparing the whole list also proves that a refusal yields exactly one error, with no
    // follow-up from later stages about the directive that was dropped.
    EXPECT_EQ(testing::location_errors(c.body), std::vector<std::string>{c.error});
  }
}

TEST(ProxyDirectives, ARefusedDirectiveChangesNothing) {
  Walk walk;
  // Each setting is written twice, first in a valid form and then in a refused one. The valid
  // value has to survive, so a directive must be checked completely before any of it is stored.
  // All pairs share one block, which also shows that an error does not stop the directives after
  // it.
  const proxy::ProxySpec p =
      block_settings(walk,
                     "proxy_pass http://a/x/; proxy_pass ftp://b/;"
                     " proxy_read_timeout 5; proxy_read_timeout 1d;"
                     " proxy_next_upstream http_502; proxy_next_upstream error bogus;"
                     " client_max_body_size 2m; client_max_body_size 2x;"
                     " proxy_set_header A a; proxy_set_header B '${}';"
                     " proxy_ssl_protocols TLSv1.3; proxy_ssl_protocols TLSv1.3 SSLv3;"
                     " proxy_redirect http://a/ /; proxy_redirect http://b/ $uri;")
          .proxy;
  // Seven pairs give seven errors, one for each second directive.
  EXPECT_EQ(walk.errors.size(), 7u) << ::testing::PrintToString(lines(walk.errors));
  EXPECT_EQ(p.host, "a");
  EXPECT_EQ(p.uri, Template::literal("/x/"));
  EXPECT_EQ(p.read_timeout_secs, 5u);
  ir::NextUpstream only_502;
  // The accepted directive names only http_502, so the defaults are cleared. The refused one
  // starts with the valid word "error" before "bogus"; had its flags been stored while reading,
  // error would be true here.
  only_502.error = only_502.timeout = false;
  only_502.http_502 = true;
  EXPECT_EQ(p.next_upstream, only_502);
  // 2m is 2 * 1048576 = 2097152 bytes; the refused 2x neither changes it nor resets it to the
  // default.
  EXPECT_EQ(p.body_limit_bytes, 2097152u);
  // The header with the bad template must not be added even as a name without a value, so the list
  // still has one entry.
  ASSERT_EQ(p.set_headers.size(), 1u);
  EXPECT_EQ(p.set_headers[0].name, "A");
  // The refused list also begins with a valid TLSv1.3, so the earlier minimum has to remain after
  // the second word fails.
  EXPECT_EQ(p.tls.min_version, ir::TlsVersion::Tls13);
  EXPECT_EQ(p.redirects, (std::vector<proxy::RawRedirect>{rr::Replace{"http://a/", "/"}}));
  // The refused replacement named no variable of the configuration.
  for (const auto entry : walk.vars.entries()) EXPECT_NE(entry.name, "uri");
}

// The redirect rules of outer blocks stay in the list, so "off" is checked against them too.
TEST(ProxyDirectives, RedirectOffStandsAloneAcrossLevels) {
  struct Case {
    std::string server, location;
    // An empty list means the combination is allowed. The rows cover "off" on the inner level,
    // "off" on the outer level, two ordinary rules that may be combined, and "off" with nothing
    // beside it.
    std::vector<std::string> errors;
  };
  const std::string alone =
      "proxy_redirect: proxy_redirect off cannot be combined with another proxy_redirect in the "
      "same location";
  const Case cases[] = {
      {"proxy_redirect default;", "proxy_redirect off;", {alone}},
      {"proxy_redirect off;", "proxy_redirect default;", {alone}},
      {"proxy_redirect off;", "proxy_redirect http://a/ /;", {alone}},
      {"proxy_redirect http://a/ /;", "proxy_redirect http://b/ /b/;", {}},
      {"", "proxy_redirect off;", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " | " + c.location);
    Walk walk;
    // The server level has to be written around the location for its rules to be inherited. The
    // walk is driven directly, since only the errors it collects matter here and no finished model
    // is needed.
    walk.http(parse_text("server { " + c.server + " location / { " + c.location + " } }"));
    // A conflict across the two levels is reported once, with the same text as a conflict within
    // one location.
    EXPECT_EQ(lines(walk.errors), c.errors);
  }
}

// The whole road: directives in a configuration to the proxied locations of the model.
TEST(ProxyLocations, EveryTargetFormLowers) {
  // The read timeout is set at the http level and the body limit at the server level, so the
  // checks below also cover inheritance from both. The address lookup is passed in as an argument,
  // which lets the test supply its own for the name "localhost".
  const auto config = lower_config(parse_text(
      "http {\n"
      "  upstream app { server 127.0.0.1:9000; }\n"
      "  proxy_read_timeout 30s;\n"
      "  server {\n"
      "    client_max_body_size 8m;\n"
      "    location /app/ { proxy_pass http://app/x/; proxy_http_version 1.1; }\n"
      "    location /lit/ { proxy_pass http://127.0.0.1:8080; proxy_ssl_verify on; }\n"
      "    location /again/ { proxy_pass http://127.0.0.1:8080/again/; }\n"
      "    location /tls/ {\n"
      "      proxy_pass https://[::1]/;\n"
      "      proxy_ssl_verify on;\n"
      "      proxy_ssl_name b.internal;\n"
      "      proxy_set_header Host b.internal;\n"
      "      proxy_intercept_errors on;\n"
      "    }\n"
      "    location /local/ { proxy_pass http://localhost:8082; proxy_send_timeout 500ms; }\n"
      "    location ~ ^/dyn/ {\n"
      "      resolver 127.0.0.1 valid=10s;\n"
      "      resolver_timeout 2s;\n"
      "      proxy_pass http://$arg_b:8080/dyn$request_uri;\n"
      "    }\n"
      "    location /plain/ { }\n"
      "  }\n"
      "}\n"), testing::local_lookup());
  ASSERT_TRUE(config.has_value()) << ::testing::PrintToString(lines(config.error()));
  ASSERT_EQ(config->servers.size(), 1u);
  const auto& locations = config->servers[0].locations;
  // Seven locations are written and keep their order, so the indexes used below follow the text
  // from /app/ at 0 to /plain/ at 6. Adding a location in the middle shifts all the later indexes.
  ASSERT_EQ(locations.size(), 8u);  // the last is the server's root location
  // Both the index and the content kind are checked: at() throws on a bad index and std::get
  // throws when the location is not a proxied one. Either way the test fails instead of reading
  // the wrong alternative.
  const auto proxy_of = [&](std::size_t i) -> const ch::Proxy& {
    return std::get<ch::Proxy>(locations.at(i).content);
  };

  // The named group; the redirect pair maps the proxied path back to the location's.
  EXPECT_EQ(proxy_of(0).target, ir::phase::ProxyTarget(pt::Upstream{0}));
  EXPECT_EQ(proxy_of(0).uri, Template::literal("/x/"));
  EXPECT_TRUE(proxy_of(0).http11);
  EXPECT_EQ(*locations[0].proxy_redirects, (ir::RedirectRules{{"http://app/x/", "/app/"}}));
  // 8m from the server is 8 * 1048576 = 8388608 bytes, and the 30 seconds below come from the http
  // level.
  EXPECT_EQ(locations[0].limits.client_max_body_size, 8388608u);
  EXPECT_EQ(locations[0].limits.read_timeout_secs, 30u);

  // One implicit group for the literal address, shared by both locations that name it; TLS
  // settings only where the URL is "https://".
  ASSERT_EQ(config->upstreams.size(), 4u);
  EXPECT_EQ(proxy_of(1).target, ir::phase::ProxyTarget(pt::Upstream{1}));
  EXPECT_EQ(proxy_of(2).target, ir::phase::ProxyTarget(pt::Upstream{1}));
  EXPECT_EQ(config->upstreams[1].name, "127.0.0.1:8080");
  ASSERT_EQ(config->upstreams[1].endpoints.size(), 1u);
  EXPECT_EQ(config->upstreams[1].endpoints[0].addr.to_string(), "127.0.0.1:8080");
  // /lit/ does turn proxy_ssl_verify on, but its URL is plain http, so the setting produces no TLS
  // part.
  EXPECT_FALSE(proxy_of(1).tls.has_value());
  EXPECT_FALSE(proxy_of(1).uri.has_value());
  EXPECT_EQ(*locations[1].proxy_redirects, (ir::RedirectRules{{"http://127.0.0.1:8080", ""}}));

  const ch::Proxy& tls = proxy_of(3);
  EXPECT_EQ(tls.target, ir::phase::ProxyTarget(pt::Upstream{2}));
  EXPECT_EQ(config->upstreams[2].name, "[::1]");
  // The URL names no port, so 443 comes from the "https" scheme. The group's name keeps the host
  // as written, without that port.
  EXPECT_EQ(config->upstreams[2].endpoints.at(0).addr.to_string(), "[::1]:443");
  ASSERT_TRUE(tls.tls.has_value());
  EXPECT_TRUE(tls.tls->verify);
  EXPECT_EQ(tls.tls->name, "b.internal");
  EXPECT_EQ(tls.set_headers,
            (std::vector<ir::phase::HeaderOp>{ho::Set{"Host", Template::literal("b.internal")}}));
  // The location says "on", but the directive is accepted for its form only, so the model keeps
  // false.
  EXPECT_FALSE(tls.intercept_errors);
  EXPECT_EQ(*locations[3].proxy_redirects, (ir::RedirectRules{{"https://[::1]/", "/tls/"}}));

  // A name is looked up while the configuration loads, every address it has on the port.
  EXPECT_EQ(proxy_of(4).target, ir::phase::ProxyTarget(pt::Upstream{3}));
  EXPECT_EQ(config->upstreams[3].name, "localhost:8082");
  // The loop below would pass without checking anything if the lookup gave no address, so an empty
  // list has to stop the test first.
  ASSERT_FALSE(config->upstreams[3].endpoints.empty());
  for (const ir::Endpoint& e : config->upstreams[3].endpoints) EXPECT_EQ(e.addr.port(), 8082);
  // 500ms is raised to one second in the finished model as well.
  EXPECT_EQ(locations[4].limits.send_timeout_secs, 1u);

  // A host named by variables is resolved per request, with the location's resolver.
  const auto& dynamic = std::get<pt::Dynamic>(proxy_of(5).target);
  // This is the port of the "http" scheme, used beside the host text. The 8080 from the URL is not
  // split off at load time but remains in the host template.
  EXPECT_EQ(dynamic.port, 80u);
  ASSERT_TRUE(dynamic.resolver.has_value());
  // A resolver address written without a port gets 53, the standard DNS port.
  EXPECT_EQ(dynamic.resolver->addresses.at(0).to_string(), "127.0.0.1:53");
  // valid=10s and the 2s timeout are stored in milliseconds.
  EXPECT_EQ(dynamic.resolver->valid_ms, 10000u);
  EXPECT_EQ(dynamic.resolver->timeout_ms, 2000u);
  EXPECT_EQ(dynamic.host.parts().size(), 2u);  // $arg_b and ":8080"
  // The rule list exists but has no pairs. It is reached through a dereference, so "no rules" is
  // an empty list and not an absent one.
  EXPECT_TRUE(locations[5].proxy_redirects->empty());

  // Nothing proxied: no content, no redirect pairs, the limits of the server.
  EXPECT_TRUE(std::holds_alternative<ch::NotFound>(locations[6].content));
  EXPECT_TRUE(locations[6].proxy_redirects->empty());
  EXPECT_EQ(locations[6].limits.client_max_body_size, 8388608u);
}

// A server's proxy_pass makes every location of the server a proxied one, its root location
// too; a location's own replaces it.
TEST(ProxyLocations, AServerLevelTargetReachesEveryLocation) {
  const auto config =
      lower_config(parse_text("http { server {\n"
                              "  proxy_pass http://127.0.0.1:8080;\n"
                              "  location /a/ { }\n"
                              "  location /b/ { proxy_pass http://127.0.0.1:8081/b/; }\n"
                              "} }\n"), testing::local_lookup());
  ASSERT_TRUE(config.has_value()) << ::testing::PrintToString(lines(config.error()));
  const auto& locations = config->servers.at(0).locations;
  // Two written locations and the server's root location, which comes last. The lambda below
  // indexes without a bounds check and relies on this count.
  ASSERT_EQ(locations.size(), 3u);
  const auto target = [&](std::size_t i) {
    return std::get<ch::Proxy>(locations[i].content).target;
  };
  // Groups are numbered by first use: /a/ inherits port 8080 and creates group 0, /b/ creates
  // group 1 for port 8081, and the root location finds group 0 again.
  EXPECT_EQ(target(0), ir::phase::ProxyTarget(pt::Upstream{0}));
  EXPECT_EQ(target(1), ir::phase::ProxyTarget(pt::Upstream{1}));
  EXPECT_EQ(target(2), ir::phase::ProxyTarget(pt::Upstream{0}));
  // The inherited target is used by two locations but must not create a group for each of them.
  EXPECT_EQ(config->upstreams.size(), 2u);
}

TEST(ProxyLocations, TargetsThatCannotServeAreRefusedOnTheirLocation) {
  struct Case {
    std::string location;
    std::string error;
  };
  // These URLs and directives are well formed one by one; they fail only when the location is put
  // together. That is why the messages begin with "location:" and not with "proxy_pass:". The
  // "unix:" URL, for instance, splits into a host and a URI without an error, and the refusal
  // comes when that host has to be turned into an address.
  const Case cases[] = {
      {"location /a/ { proxy_pass http://127.0.0.1:0; }",
       "location: host not found in upstream \"127.0.0.1:0\""},
      {"location /a/ { proxy_pass http://unix:/run/app.sock:/; }",
       "location: host not found in upstream \"unix:\""},
      {"location /a/ { proxy_pass http://127.0.0.1:8080; fastcgi_pass 127.0.0.1:9000; }",
       "location: a location cannot have both fastcgi_pass and proxy_pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const auto config = lower_config(parse_text("http { server { " + c.location + " } }"), testing::local_lookup());
    // One unusable location refuses the configuration as a whole: the caller gets the errors and
    // no partial model.
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(lines(config.error()), std::vector<std::string>{c.error});
  }
}

}  // namespace
}  // namespace kiv::facade_conf::lower::tree
