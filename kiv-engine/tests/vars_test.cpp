#include "kiv/engine/vars.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/engine/cache.hpp"
#include "kiv/facade_conf/template.hpp"
#include "kiv/ir/matcher.hpp"

namespace kiv::engine::vars {
namespace {

using common::IpAddr;
using common::SocketAddr;
using ir::LogEscape;
using ir::VarRef;
using phases::HeaderField;
using phases::HeaderMap;

static_assert(ir::matcher::ConditionContext<VarContext>,
              "conditions of `if` and `access_log if=` evaluate over a VarContext directly");

IpAddr ip(std::string_view text) {
  const auto addr = IpAddr::parse(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(IpAddr());
}

ir::pattern::Pattern regex(std::string_view source, bool caseless = false) {
  auto compiled = ir::pattern::Pattern::config(source, caseless);
  EXPECT_TRUE(compiled.has_value()) << source;
  return std::move(compiled).value();
}

// A configuration's variable table and maps, filled the way the front end fills them, and the
// facts of one request. Templates and names are read before a context is built, since a
// context has one slot per name the table held when it was built.
struct Vars {
  ir::VarTable table;
  std::vector<ir::MapTable> maps;

  ir::Template tmpl(std::string_view text) {
    auto parsed = facade_conf::parse_template(text, table);
    EXPECT_TRUE(parsed.has_value()) << text;
    return std::move(parsed).value();
  }
  VarRef ref(std::string_view name) {
    return table.intern(name, facade_conf::classify(name)).value();
  }
  VarRef set_var(std::string_view name) {
    return table.declare(name, ir::var::var_kind::Set{}).value();
  }
  // Adds `map` reading `source` into `target`.
  VarRef map_var(std::string_view target, std::string_view source, ir::MapTable map) {
    map.source = ref(source);
    maps.push_back(std::move(map));
    return table
        .declare(target, ir::var::var_kind::Map{static_cast<std::uint16_t>(maps.size() - 1)})
        .value();
  }
};

// The request of most tests: an access-log context with every fact present.
struct Request {
  std::vector<HeaderField> headers = {
      {"Host", "example.test"},
      {"User-Agent", "curl/8.0 \"quoted\""},
      {"X-Forwarded-For", "198.51.100.1"},
      {"x-forwarded-for", ""},
      {"X-FORWARDED-FOR", "203.0.113.5, 203.0.113.6"},
      {"X-Forwarded-For", "bad\x01value"},
      {"Cookie", "x=1; id=42"},
  };
  std::vector<HeaderField> response_headers = {
      {"Content-Type", "text/html"},
      {"Date", "Tue, 14 Nov 2023 22:13:20 GMT"},
      {"Server", "kiv"},
  };
  RequestState state;

  Request() {
    state.uri = "/a/b.html";
    state.document_root = "/srv/www";
    state.request_filename = "/srv/www/a/b.html";
    state.args = "x=1&y=%20";
    state.remote_user = "alice";
    state.method = "GET";
    state.request_uri = "/a/b.html?x=1&y=%20";
    state.protocol = "HTTP/1.1";
    state.host = "example.test";
    state.server_name = "www.example.test";
    state.scheme = "https";
    state.headers = HeaderMap(headers);
    state.response_headers = HeaderMap(response_headers);
    state.upstream_addr = "10.0.0.1:80, 10.0.0.2:80";
    state.upstream_status = "502, 200";
    state.upstream_response_time = "0.010, 0.020";
    state.upstream_connect_time = "0.001, 0.002";
    state.upstream_header_time = "-, 0.015";
    state.upstream_cache_status = cache::as_str(cache::CacheStatus::Hit);
    state.request_length = 512;
    state.bytes_sent = 1500;
    state.connection = 7;
    state.connection_requests = 3;
    state.client = SocketAddr(ip("192.0.2.10"), 51234);
    state.server_addr = ip("0.0.0.0");  // a wildcard listen address
    state.server_port = 8443;
    state.status = 404;
    state.body_bytes_sent = 1234;
    state.request_time_ms = 1234;
    state.start_unix_ms = 1700000000123;  // 2023-11-14 22:13:20.123 UTC
  }
};

struct Case {
  std::string_view name;
  std::string expected;
};

void expect_values(Vars& vars, const RequestState& state, const std::vector<Case>& cases,
                   void (*prepare)(VarContext&) = nullptr) {
  std::vector<VarRef> refs;
  for (const auto& c : cases) refs.push_back(vars.ref(c.name));
  VarContext ctx(state, vars.table, vars.maps);
  if (prepare != nullptr) prepare(ctx);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(ctx.get(refs[i]), cases[i].expected);
    EXPECT_EQ(ctx.get(refs[i]), cases[i].expected) << "read again";
  }
}

TEST(Variables, EveryBuiltInOfAnAccessLogLine) {
  Vars vars;
  const Request request;
  const std::vector<Case> cases = {
      {"uri", "/a/b.html"},
      {"document_uri", "/a/b.html"},
      {"request_uri", "/a/b.html?x=1&y=%20"},
      {"args", "x=1&y=%20"},
      {"query_string", "x=1&y=%20"},
      {"request_method", "GET"},
      {"scheme", "https"},
      {"host", "example.test"},
      {"server_name", "www.example.test"},
      {"server_port", "8443"},
      {"remote_addr", "192.0.2.10"},
      {"remote_port", "51234"},
      {"status", "404"},
      {"body_bytes_sent", "1234"},
      {"request_time", "1.234"},
      {"document_root", "/srv/www"},
      {"request_filename", "/srv/www/a/b.html"},
      {"upstream_addr", "10.0.0.1:80, 10.0.0.2:80"},
      {"upstream_status", "502, 200"},
      {"upstream_response_time", "0.010, 0.020"},
      {"upstream_cache_status", "HIT"},
      {"request", "GET /a/b.html?x=1&y=%20 HTTP/1.1"},
      {"time_local", "14/Nov/2023:22:13:20 +0000"},
      {"remote_user", "alice"},
      {"time_iso8601", "2023-11-14T22:13:20+00:00"},
      {"server_protocol", "HTTP/1.1"},
      {"request_length", "512"},
      {"bytes_sent", "1500"},
      {"connection", "7"},
      {"connection_requests", "3"},
      {"msec", "1700000000.123"},
      {"upstream_connect_time", "0.001, 0.002"},
      {"upstream_header_time", "-, 0.015"},
      // Empty and non-text fields add nothing; the client comes last.
      {"proxy_add_x_forwarded_for", "198.51.100.1, 203.0.113.5, 203.0.113.6, 192.0.2.10"},
      // 192 is the character U+00C0, two bytes of UTF-8; 0, 2 and 10 are one byte each.
      {"binary_remote_addr", std::string("\xC3\x80\x00\x02\x0A", 5)},
      {"fastcgi_script_name", "/index.php"},
      {"fastcgi_path_info", "/users/7"},
      {"server_addr", "0.0.0.0"},
      {"https", "on"},
      {"kiv_version", "0.1.0"},
  };
  expect_values(vars, request.state, cases,
                [](VarContext& ctx) { ctx.set_fastcgi("/index.php", "/users/7"); });
}

TEST(Variables, AnEnginePassHasNoResponseFactsYet) {
  const std::vector<HeaderField> fields = {{"Content-Type", "application/json"}};
  phases::RequestView view;
  view.peer = SocketAddr(ip("2001:db8::7"), 40000);
  view.method = "POST";
  view.path = "/api";
  view.request_uri = "/api";
  view.headers = HeaderMap(fields);
  view.scheme = "HTTPS";  // only the exact lower-case text counts for $https
  view.protocol = "HTTP/2.0";
  view.start_unix_ms = 5;
  view.connection = 9;
  view.connection_requests = 1;
  view.request_length = 80;
  const RequestState state =
      RequestState::for_pass(view, view.peer, SocketAddr(ip("::1"), 443), "");

  Vars vars;
  const std::vector<Case> cases = {
      {"status", "0"},
      {"body_bytes_sent", "0"},
      {"request_time", "0.000"},
      {"bytes_sent", ""},
      {"upstream_addr", ""},
      {"upstream_status", ""},
      {"upstream_response_time", ""},
      {"upstream_connect_time", ""},
      {"upstream_header_time", ""},
      {"upstream_cache_status", ""},
      {"sent_http_content_type", ""},
      {"content_type", "application/json"},
      {"time_local", "01/Jan/1970:00:00:00 +0000"},
      {"time_iso8601", "1970-01-01T00:00:00+00:00"},
      {"msec", "0.005"},
      {"request_length", "80"},
      {"connection", "9"},
      {"connection_requests", "1"},
      // No valid host and a server without an exact name.
      {"host", ""},
      {"server_name", ""},
      {"remote_addr", "2001:db8::7"},
      {"binary_remote_addr",
       std::string("\x20\x01\x0D\xC2\xB8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07", 17)},
      {"proxy_add_x_forwarded_for", "2001:db8::7"},
      {"server_addr", "::1"},
      {"server_port", "443"},
      {"https", ""},
      {"remote_user", ""},
      {"document_root", ""},
      {"fastcgi_script_name", ""},
      {"request", "POST /api HTTP/2.0"},
  };
  expect_values(vars, state, cases);
}

// IPv4 texts with bytes of every number of digits, at both ends of each count.
TEST(Variables, AddressesInEveryDigitCount) {
  for (const std::string_view text :
       {"0.0.0.0", "9.10.99.100", "255.254.1.0", "10.0.0.1", "100.99.10.9", "1.22.233.4"}) {
    SCOPED_TRACE(text);
    Vars vars;
    const VarRef remote = vars.ref("remote_addr");
    const VarRef server = vars.ref("server_addr");
    const ir::Template line = vars.tmpl("$remote_addr|$server_addr");
    Request request;
    request.state.client = SocketAddr(ip(text), 1);
    request.state.server_addr = ip(text);
    VarContext ctx(request.state, vars.table, vars.maps);
    EXPECT_EQ(ctx.render(line), std::string(text) + "|" + std::string(text));
    EXPECT_EQ(ctx.get(remote), text);
    EXPECT_EQ(ctx.get(server), text);
  }
}

// Numbers with every count of digits, at both ends of each count: the ports, written
// straight into a rendering or kept in their slot, and the counters, which are kept.
TEST(Variables, NumbersInEveryDigitCount) {
  const std::uint64_t numbers[] = {0,
                                   1,
                                   9,
                                   10,
                                   99,
                                   100,
                                   999,
                                   1000,
                                   9999,
                                   10000,
                                   65535,
                                   4294967295ULL,
                                   10000000000000000000ULL,
                                   18446744073709551615ULL};
  for (const std::uint64_t n : numbers) {
    const std::string text = std::to_string(n);
    SCOPED_TRACE(text);
    Vars vars;
    const VarRef server = vars.ref("server_port");
    const VarRef remote = vars.ref("remote_port");
    const VarRef connection = vars.ref("connection");
    const VarRef length = vars.ref("request_length");
    const ir::Template line = vars.tmpl("$server_port|$remote_port|$connection|$request_length");
    Request request;
    const auto port = static_cast<std::uint16_t>(std::min<std::uint64_t>(n, 65535));
    const std::string port_text = std::to_string(port);
    request.state.server_port = port;
    request.state.client = SocketAddr(ip("10.0.0.1"), port);
    request.state.connection = n;
    request.state.request_length = n;
    VarContext ctx(request.state, vars.table, vars.maps);
    EXPECT_EQ(ctx.render(line), port_text + "|" + port_text + "|" + text + "|" + text);
    EXPECT_EQ(ctx.get(server), port_text);
    EXPECT_EQ(ctx.get(remote), port_text);
    EXPECT_EQ(ctx.get(connection), text);
    EXPECT_EQ(ctx.get(length), text);
    // Read again from their slots.
    EXPECT_EQ(ctx.render(line), port_text + "|" + port_text + "|" + text + "|" + text);
  }
}

TEST(Variables, HostFallsBackToTheServerName) {
  Vars vars;
  Request request;
  request.state.host = "";
  expect_values(vars, request.state, {{"host", "www.example.test"}});
}

TEST(Variables, HeaderFamilies) {
  Vars vars;
  Request request;
  request.headers = {
      {"X-Custom-Header", "first"}, {"x-custom-header", "second"},  {"X-Bad", "a\x7F"},
      {"X-Utf8", "caf\xC3\xA9"},    {"x_underscore", "never read"}, {"Content-Length", "12"},
  };
  request.state.headers = HeaderMap(request.headers);
  request.response_headers = {
      {"Content-Type", "text/plain"},
      {"X-Resp", "a"},
      {"x-resp", "b"},
      {"X-Bin", "\x01"},
      {"Date", "Tue, 14 Nov 2023 22:13:20 GMT"},
      {"Server", "kiv"},
  };
  request.state.response_headers = HeaderMap(request.response_headers);
  expect_values(vars, request.state,
                {
                    {"http_x_custom_header", "first"},  // only the first field counts
                    {"http_X_Custom_Header", "first"},
                    {"http_x_bad", ""},
                    {"http_x_utf8", ""},
                    {"http_x_underscore", ""},  // "_" in the name stands for "-" only
                    {"http_missing", ""},
                    {"content_length", "12"},
                    {"sent_http_content_type", "text/plain"},
                    {"sent_http_x_resp", "a"},
                    {"sent_http_x_bin", ""},
                    {"sent_http_date", ""},
                    {"sent_http_server", ""},
                });
}

TEST(Variables, ArgumentsAreMatchedByExactNameWithoutDecoding) {
  struct ArgCase {
    std::string_view args;
    std::string_view name;
    std::string_view expected;
  };
  const ArgCase cases[] = {
      {"a=1&a=2", "arg_a", "1"},
      {"a&b=2", "arg_a", ""},
      {"a&b=2", "arg_b", "2"},
      {"A=1", "arg_a", ""},
      {"q=%41%20b", "arg_q", "%41%20b"},
      {"x=1=2", "arg_x", "1=2"},
      {"", "arg_a", ""},
      {"&&a=3", "arg_a", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + std::string(c.name));
    Vars vars;
    Request request;
    request.state.args = c.args;
    expect_values(vars, request.state, {{c.name, std::string(c.expected)}});
  }
}

TEST(Variables, CookiesAreReadFromEveryTextCookieField) {
  struct CookieCase {
    std::vector<HeaderField> headers;
    std::string_view expected;  // of $cookie_id
  };
  const CookieCase cases[] = {
      {{{"Cookie", "x=1; id=42"}}, "42"},
      {{{"Cookie", "  id=7  ;x=1"}}, "7"},
      {{{"Cookie", "flag; id=5"}}, "5"},  // a piece without "=" is skipped
      {{{"Cookie", "ID=1"}}, ""},
      {{{"Cookie", "a=1"}, {"cookie", "id=9"}}, "9"},
      {{{"Cookie", "id=\xC3\xA9"}, {"Cookie", "id=2"}}, "2"},  // a non-text field is ignored whole
      {{{"Cookie", "id=1=2"}}, "1=2"},
      {{{"Cookie", "id="}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Vars vars;
    Request request;
    request.headers = c.headers;
    request.state.headers = HeaderMap(request.headers);
    expect_values(vars, request.state, {{"cookie_id", std::string(c.expected)}});
  }
}

TEST(Variables, Captures) {
  Vars vars;
  Request request;
  const VarRef c1 = vars.ref("1");
  const VarRef c2 = vars.ref("2");
  const VarRef c3 = vars.ref("3");
  const VarRef c9 = vars.ref("9");
  const VarRef uri = vars.ref("uri");
  VarContext ctx(request.state, vars.table, vars.maps);
  EXPECT_EQ(ctx.get(c1), "");

  // "/caf\xC3\xA9/x": a range that cuts the two-byte character reads as empty.
  using R = std::optional<ir::pattern::CaptureRange>;
  const std::string subject = "/caf\xC3\xA9/x";
  const std::vector<R> ranges = {R({0, 9}), R({1, 6}), std::nullopt, R({5, 7})};
  ctx.set_captures(subject, ranges);
  EXPECT_EQ(ctx.get(c1), "caf\xC3\xA9");
  EXPECT_EQ(ctx.get(c2), "");  // took no part in the match
  EXPECT_EQ(ctx.get(c3), "");  // not on character boundaries
  EXPECT_EQ(ctx.get(c9), "");  // beyond the groups

  // A failed match leaves the earlier captures; a successful one replaces them, also when the
  // subject is a capture's own value.
  const auto re = regex("^/(\\w+)/(\\w+)$");
  EXPECT_FALSE(ctx.capture(re, "no match"));
  EXPECT_EQ(ctx.get(c1), "caf\xC3\xA9");
  EXPECT_TRUE(ctx.capture(regex("^(c)(a)"), ctx.get(c1)));
  EXPECT_EQ(ctx.get(c1), "c");
  EXPECT_EQ(ctx.get(c2), "a");

  // Conditions match against a variable and record its captures.
  ir::matcher::Condition condition{ir::matcher::condition::Match{uri, regex("^/a/(.+)\\.html$")}};
  EXPECT_TRUE(ir::matcher::evaluate(condition, ctx));
  EXPECT_EQ(ctx.get(c1), "b");

  ctx.clear_captures();
  EXPECT_EQ(ctx.get(c1), "");
  EXPECT_EQ(ctx.get(c2), "");
}

TEST(Variables, SetAndTheEventsThatDropCachedValues) {
  Vars vars;
  Request request;
  const VarRef a = vars.set_var("a");
  const VarRef uri = vars.ref("uri");
  const VarRef document_uri = vars.ref("document_uri");
  const VarRef args = vars.ref("args");
  const VarRef root = vars.ref("document_root");
  const VarRef filename = vars.ref("request_filename");
  const VarRef script = vars.ref("fastcgi_script_name");
  ir::MapTable by_uri;
  by_uri.exact.emplace("/a/b.html", "old");
  by_uri.default_value = "other";
  const VarRef m_uri = vars.map_var("m_uri", "uri", std::move(by_uri));
  ir::MapTable by_a;
  by_a.exact.emplace("1", "one");
  const VarRef m_a = vars.map_var("m_a", "a", std::move(by_a));
  const ir::Template copy = vars.tmpl("$a");

  VarContext ctx(request.state, vars.table, vars.maps);
  EXPECT_EQ(ctx.get(a), "");  // before any set
  ctx.set(a, "1");
  EXPECT_EQ(ctx.get(a), "1");
  ctx.set(static_cast<VarRef>(vars.table.len() + 5), "ignored");  // outside the table

  // Maps read once keep their value for the rest of the pass.
  EXPECT_EQ(ctx.get(m_a), "one");
  EXPECT_EQ(ctx.get(m_uri), "old");
  EXPECT_EQ(ctx.get(document_uri), "/a/b.html");
  EXPECT_EQ(ctx.get(root), "/srv/www");
  EXPECT_EQ(ctx.get(filename), "/srv/www/a/b.html");
  ctx.set(a, "2");
  EXPECT_EQ(ctx.get(a), "2");
  EXPECT_EQ(ctx.get(m_a), "one");

  // A rewrite changes $uri and only what derives from it; a "?" stays part of the URI.
  EXPECT_FALSE(ctx.uri_rewritten());
  ctx.set_uri("/x?y=1");
  EXPECT_TRUE(ctx.uri_rewritten());
  EXPECT_EQ(ctx.get(uri), "/x?y=1");
  EXPECT_EQ(ctx.get(document_uri), "/x?y=1");
  EXPECT_EQ(ctx.get(args), "x=1&y=%20");
  EXPECT_EQ(ctx.get(m_uri), "old");
  EXPECT_EQ(ctx.render(copy), "2");

  // The content phase fills the file facts after they may have been read.
  ctx.set_document_root("/srv/app");
  ctx.set_request_filename("/srv/app/index.php");
  ctx.set_fastcgi("/index.php", "");
  EXPECT_EQ(ctx.get(root), "/srv/app");
  EXPECT_EQ(ctx.get(filename), "/srv/app/index.php");
  EXPECT_EQ(ctx.get(script), "/index.php");
  ctx.set_fastcgi("/other.php", "/p");
  EXPECT_EQ(ctx.get(script), "/other.php");
}

// Each event that changes a value, made again and again with reads and other drops in between,
// on a context that is reused for a second request: every read sees the latest text.
TEST(Variables, EveryDropEventDropsAgainAfterEachRead) {
  using Event = void (*)(VarContext&, const std::string&);
  struct Row {
    std::string_view name;
    Event event;
  };
  const std::vector<Row> rows = {
      {"uri", [](VarContext& c, const std::string& v) { c.set_uri(v); }},
      {"document_uri", [](VarContext& c, const std::string& v) { c.set_uri(v); }},
      {"document_root", [](VarContext& c, const std::string& v) { c.set_document_root(v); }},
      {"request_filename", [](VarContext& c, const std::string& v) { c.set_request_filename(v); }},
      {"fastcgi_script_name", [](VarContext& c, const std::string& v) { c.set_fastcgi(v, "/i"); }},
      {"fastcgi_path_info", [](VarContext& c, const std::string& v) { c.set_fastcgi("/s", v); }},
      {"1",
       [](VarContext& c, const std::string& v) {
         c.set_captures(v, std::vector<std::optional<ir::pattern::CaptureRange>>{
                               ir::pattern::CaptureRange{0, v.size()},
                               ir::pattern::CaptureRange{0, v.size()}});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Vars vars;
    const VarRef ref = vars.ref(row.name);
    const VarRef other = vars.ref("uri");
    const Request request;
    VarContext ctx(request.state, vars.table, vars.maps);
    for (int pass = 0; pass < 2; ++pass) {
      for (int round = 0; round < 3; ++round) {
        const std::string text = "/v" + std::to_string(pass) + std::to_string(round);
        row.event(ctx, text);
        EXPECT_EQ(ctx.get(ref), text) << "pass " << pass << ", round " << round;
        EXPECT_EQ(ctx.get(ref), text) << "read again";
        // Events that drop values without changing their texts, this one's among them.
        ctx.get(other);
        ctx.invalidate_captures();
        ctx.invalidate_uri_dependent();
        EXPECT_EQ(ctx.get(ref), text) << "after other events";
      }
      ctx.reset(request.state, vars.table, vars.maps);
    }
  }
}

TEST(Variables, PassStateBesideTheValues) {
  Vars vars;
  const Request request;
  VarContext ctx(request.state, vars.table, vars.maps);
  EXPECT_FALSE(ctx.location_prefix_valid());
  ctx.set_location_prefix_valid(true);
  EXPECT_TRUE(ctx.location_prefix_valid());

  EXPECT_EQ(ctx.take_pending_named(), std::nullopt);
  ctx.set_pending_named("fallback");
  ctx.set_pending_named("errors");  // replaces
  EXPECT_EQ(ctx.take_pending_named(), "errors");
  EXPECT_EQ(ctx.take_pending_named(), std::nullopt);  // taken out once
}

// One map per row, read from $src; the table gives the key and what the map must answer.
TEST(Maps, ExactThenSuffixesThenExpressionsThenDefault) {
  const auto make = [] {
    ir::MapTable map;
    map.exact.emplace("www.example.com", "exact");
    map.suffixes = {{".example.com", "dot-suffix"}, {"ample.com", "plain-suffix"}, {".com", "com"}};
    map.regex.emplace_back(regex("^api\\."), "api");
    map.regex.emplace_back(regex("\\.org$"), "org");
    map.regex.emplace_back(regex("^api\\.x"), "never: an earlier expression matched");
    map.default_value = "default";
    return map;
  };
  struct MapCase {
    std::string_view key;
    bool hostnames;
    std::string_view expected;
  };
  const MapCase cases[] = {
      {"www.example.com", false, "exact"},
      {"a.example.com", false, "dot-suffix"},
      {"example.com", false, "dot-suffix"},  // the entry without its leading "."
      {"sample.com", false, "plain-suffix"},
      {"x.com", false, "com"},
      {"api.x.org", false, "api"},
      {"b.org", false, "org"},
      {"example.net", false, "default"},
      {"", false, "default"},
      {"WWW.Example.COM", false, "default"},
      {"WWW.Example.COM", true, "exact"},
      {"API.X.NET", true, "api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.hostnames ? " hostnames" : ""));
    Vars vars;
    const VarRef src = vars.set_var("src");
    ir::MapTable map = make();
    map.hostnames = c.hostnames;
    const VarRef m = vars.map_var("m", "src", std::move(map));
    const Request request;
    VarContext ctx(request.state, vars.table, vars.maps);
    ctx.set(src, c.key);
    EXPECT_EQ(ctx.get(m), c.expected);
  }

  // Without a default, a key nothing matches gives the empty text.
  Vars vars;
  ir::MapTable map;
  map.exact.emplace("GET", "read");
  const VarRef m = vars.map_var("m", "request_method", std::move(map));
  Request request;
  request.state.method = "PUT";
  VarContext ctx(request.state, vars.table, vars.maps);
  EXPECT_EQ(ctx.get(m), "");
}

TEST(Maps, NestingStopsAtItsLimitInsteadOfRecursing) {
  // A map whose source is itself.
  {
    Vars vars;
    const VarRef self = vars.ref("self");  // referenced before the map declares it
    ir::MapTable map;
    map.exact.emplace("", "empty key");
    map.default_value = "default";
    map.source = self;
    vars.maps.push_back(std::move(map));
    vars.table.declare("self", ir::var::var_kind::Map{0}).value();
    const Request request;
    VarContext ctx(request.state, vars.table, vars.maps);
    // The innermost read gives up with the empty text; each level above maps what it got.
    EXPECT_EQ(ctx.get(self), "default");
  }
  // Chains of maps, each passing "v" on and answering "none" for anything else: 16 maps read
  // through to the source, a 17th is one too deep.
  for (const std::size_t length : {std::size_t{16}, std::size_t{17}}) {
    SCOPED_TRACE(length);
    Vars vars;
    const VarRef src = vars.set_var("src");
    VarRef head = src;
    std::string source = "src";
    for (std::size_t i = 0; i < length; ++i) {
      ir::MapTable map;
      map.exact.emplace("v", "v");
      map.default_value = "none";
      const std::string name = "m" + std::to_string(i);
      head = vars.map_var(name, source, std::move(map));
      source = name;
    }
    const Request request;
    VarContext ctx(request.state, vars.table, vars.maps);
    ctx.set(src, "v");
    EXPECT_EQ(ctx.get(head), length <= MAX_MAP_DEPTH ? "v" : "none");
  }
  // A map index outside the configuration's list.
  Vars vars;
  const VarRef broken = vars.table.declare("broken", ir::var::var_kind::Map{3}).value();
  const Request request;
  VarContext ctx(request.state, vars.table, vars.maps);
  EXPECT_EQ(ctx.get(broken), "");
}

TEST(Templates, RenderLiteralsAndVariables) {
  Vars vars;
  const ir::Template empty;
  const ir::Template literal = ir::Template::literal("$not a variable");
  const ir::Template mixed = vars.tmpl("$scheme://$host$uri?$args$unknown_name");
  const Request request;
  VarContext ctx(request.state, vars.table, vars.maps);
  EXPECT_EQ(ctx.render(empty), "");
  EXPECT_EQ(ctx.render(literal), "$not a variable");
  EXPECT_EQ(ctx.render(mixed), "https://example.test/a/b.html?x=1&y=%20");
  std::string out = "kept:";
  ctx.render_into(mixed, out);
  EXPECT_EQ(out, "kept:https://example.test/a/b.html?x=1&y=%20");
  // Slots that did not exist when the context was built read as empty.
  EXPECT_EQ(ctx.get(static_cast<VarRef>(vars.table.len())), "");
}

// A template writes the values that read the same until an event drops them straight into its
// text, without going through their slots: each must be the value a read through the slot
// gives, in every shape of template, after the events that change it, with an IPv4 and an IPv6
// client and listener.
// Pieces of every length from none to past the short copies, each byte distinct so that a
// misplaced or overlapping move shows, appended after what `out` holds: into room it already
// has, into room it lacks, and after a rendering that left it nearly full.
TEST(Templates, PiecesOfEveryLengthAppendedWithAndWithoutRoom) {
  std::string alphabet;
  for (int i = 0; i < 40; ++i) alphabet.push_back(static_cast<char>('A' + i % 26 + (i / 26) * 6));
  for (std::size_t n = 0; n <= alphabet.size(); ++n) {
    const std::string value = alphabet.substr(0, n);
    SCOPED_TRACE(value);
    Vars vars;
    const ir::Template shapes[] = {vars.tmpl("$arg_v"), vars.tmpl("/" + value + "$arg_v"),
                                   vars.tmpl("$arg_v$arg_v")};
    const std::string wants[] = {value, "/" + value + value, value + value};
    Request request;
    const std::string args = "v=" + value;
    request.state.args = args;
    VarContext ctx(request.state, vars.table, vars.maps);
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
      for (const std::size_t room : {std::size_t{0}, std::size_t{1}, n, std::size_t{256}}) {
        std::string out = "kept";
        out.reserve(out.size() + room);
        ctx.render_into(shapes[i], out);
        EXPECT_EQ(out, "kept" + wants[i]) << "room " << room;
      }
    }
  }
}

TEST(Templates, ValuesWrittenStraightAreTheSlotsValues) {
  const std::string_view names[] = {"uri",
                                    "document_uri",
                                    "request_uri",
                                    "args",
                                    "query_string",
                                    "request_method",
                                    "server_name",
                                    "server_protocol",
                                    "document_root",
                                    "request_filename",
                                    "fastcgi_script_name",
                                    "fastcgi_path_info",
                                    "server_port",
                                    "remote_port",
                                    "remote_addr",
                                    "server_addr",
                                    "http_user_agent",
                                    "http_x_missing"};
  Request v4;
  Request v6;
  v6.state.client = SocketAddr(ip("2001:db8::1"), 0);
  v6.state.server_addr = ip("::1");
  v6.state.server_port = 65535;
  for (const Request* request : {&v4, &v6}) {
    for (const std::string_view name : names) {
      SCOPED_TRACE(name);
      Vars vars;
      const std::string var = "$" + std::string(name);
      const ir::Template shapes[] = {vars.tmpl(var), vars.tmpl("/lit" + var),
                                     vars.tmpl(var + "-" + var), vars.tmpl("{" + var + "}")};
      const VarRef ref = vars.ref(name);
      VarContext direct(request->state, vars.table, vars.maps);
      VarContext slotted(request->state, vars.table, vars.maps);
      // The events the content phase sends before it renders its parameters.
      const auto change = [](VarContext& ctx) {
        ctx.set_document_root("/changed/root");
        ctx.set_request_filename("/changed/root/file.php");
        ctx.set_fastcgi("/file.php", "/info");
      };
      for (int round = 0; round < 2; ++round) {
        for (const ir::Template& shape : shapes) {
          std::string want;
          for (const auto& part : shape.parts()) {
            if (const auto* lit = std::get_if<ir::var::template_part::Literal>(&part)) {
              want += lit->text;
            } else {
              want += slotted.get(ref);
            }
          }
          std::string out = "kept";
          direct.render_into(shape, out);
          EXPECT_EQ(out, "kept" + want);
        }
        change(direct);
        change(slotted);
      }
    }
  }
}

TEST(AccessLog, CombinedLineUnderEachEscape) {
  Vars vars;
  const ir::Template combined = vars.tmpl(
      "$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent "
      "\"$http_referer\" \"$http_user_agent\"");
  Request request;
  request.state.remote_user = "";
  // A request target may carry raw bytes from 0x80 up; a header value with them is not text
  // and reads as empty.
  request.state.request_uri = "/caf\xC3\xA9";
  request.headers = {{"User-Agent", "Mozilla/5.0\t\"x\" \\"}, {"Referer", "caf\xC3\xA9"}};
  request.state.headers = HeaderMap(request.headers);
  VarContext ctx(request.state, vars.table, vars.maps);

  std::string line = "left over from the last line";
  ctx.render_log_into(combined, LogEscape::Default, line);
  EXPECT_EQ(line,
            "192.0.2.10 - - [14/Nov/2023:22:13:20 +0000] \"GET /caf\\xC3\\xA9 HTTP/1.1\" "
            "404 1234 \"-\" \"Mozilla/5.0\\x09\\x22x\\x22 \\x5C\"");
  ctx.render_log_into(combined, LogEscape::Json, line);
  EXPECT_EQ(line,
            "192.0.2.10 -  [14/Nov/2023:22:13:20 +0000] \"GET /caf\xC3\xA9 HTTP/1.1\" "
            "404 1234 \"\" \"Mozilla/5.0\\t\\\"x\\\" \\\\\"");
  ctx.render_log_into(combined, LogEscape::None, line);
  EXPECT_EQ(line,
            "192.0.2.10 -  [14/Nov/2023:22:13:20 +0000] \"GET /caf\xC3\xA9 HTTP/1.1\" "
            "404 1234 \"\" \"Mozilla/5.0\t\"x\" \\\"");
}

TEST(AccessLog, EscapingOfSingleValues) {
  struct EscapeCase {
    std::string value;
    std::string_view as_default;
    std::string_view as_json;
  };
  const EscapeCase cases[] = {
      {"plain text ~!", "plain text ~!", "plain text ~!"},
      {"\"\\", "\\x22\\x5C", "\\\"\\\\"},
      {"\b\t\n\f\r", "\\x08\\x09\\x0A\\x0C\\x0D", "\\b\\t\\n\\f\\r"},
      {std::string("\x00\x01\x1F", 3), "\\x00\\x01\\x1F", "\\u0000\\u0001\\u001F"},
      {"\x7F", "\\x7F", "\x7F"},
      {"\xC3\xA9\xFF", "\\xC3\\xA9\\xFF", "\xC3\xA9\xFF"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.as_default);
    std::string out = "<";
    escape_log_value(c.value, LogEscape::Default, out);
    EXPECT_EQ(out, "<" + std::string(c.as_default));
    out = "<";
    escape_log_value(c.value, LogEscape::Json, out);
    EXPECT_EQ(out, "<" + std::string(c.as_json));
    out = "<";
    escape_log_value(c.value, LogEscape::None, out);
    EXPECT_EQ(out, "<" + c.value);
  }
}

// Values are scanned several bytes at a time; a byte is found wherever it sits in them.
TEST(AccessLog, EscapingFindsAByteAtEveryPosition) {
  struct ByteCase {
    char byte;
    std::string_view as_default;
    std::string_view as_json;
    bool visible;       // passes as header text
    bool header_value;  // may stand in a header value or a FastCGI parameter
  };
  const ByteCase cases[] = {
      {'a', "a", "a", true, true},
      {'"', "\\x22", "\\\"", true, true},
      {'\\', "\\x5C", "\\\\", true, true},
      {'\t', "\\x09", "\\t", true, true},
      {'\x00', "\\x00", "\\u0000", false, false},
      {'\x01', "\\x01", "\\u0001", false, false},
      {'\n', "\\x0A", "\\n", false, false},
      {'\x1F', "\\x1F", "\\u001F", false, false},
      {'\x7F', "\\x7F", "\x7F", false, false},
      {'\x80', "\\x80", "\x80", false, true},
      {'\xFF', "\\xFF", "\xFF", false, true},
  };
  // Every length up to two words and a bit: the short texts and the tails are read as whole
  // words of their own.
  for (const auto& c : cases) {
    for (std::size_t length = 1; length <= 23; ++length) {
      for (std::size_t pos = 0; pos < length; ++pos) {
        SCOPED_TRACE(::testing::Message() << "byte " << int(static_cast<unsigned char>(c.byte))
                                          << " at " << pos << " of " << length);
        std::string value(length, 'x');
        value[pos] = c.byte;
        const std::string before(pos, 'x');
        const std::string after(length - pos - 1, 'x');
        std::string out;
        escape_log_value(value, LogEscape::Default, out);
        EXPECT_EQ(out, before + std::string(c.as_default) + after);
        out.clear();
        escape_log_value(value, LogEscape::Json, out);
        EXPECT_EQ(out, before + std::string(c.as_json) + after);
        EXPECT_EQ(is_visible_text(value), c.visible);
        EXPECT_EQ(is_header_value_text(value), c.header_value);
        // The same byte twice, at this position and at the end.
        if (pos + 1 < length) {
          value.back() = c.byte;
          out.clear();
          escape_log_value(value, LogEscape::Default, out);
          EXPECT_EQ(out, before + std::string(c.as_default) + std::string(length - pos - 2, 'x') +
                             std::string(c.as_default));
          EXPECT_EQ(is_header_value_text(value), c.header_value);
        }
      }
    }
  }
  EXPECT_TRUE(is_visible_text(""));
  EXPECT_TRUE(is_header_value_text(""));
}

// Header values are checked a word at a time by a test that flags more bytes than it refuses:
// every byte value, alone among clean bytes or twice, at every position of texts up to two
// words and a bit, must get the verdict of the plain rule.
TEST(HeaderValueText, EveryByteAtEveryPosition) {
  for (unsigned b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    const bool allowed = (b >= 0x20 && b != 0x7F) || b == '\t';
    for (std::size_t length = 1; length <= 19; ++length) {
      for (std::size_t pos = 0; pos < length; ++pos) {
        SCOPED_TRACE(::testing::Message() << "byte " << b << " at " << pos << " of " << length);
        std::string value(length, 'x');
        value[pos] = byte;
        EXPECT_EQ(is_header_value_text(value), allowed);
        value[length - 1 - pos] = byte;
        EXPECT_EQ(is_header_value_text(value), allowed);
      }
    }
  }
}

TEST(AccessLog, AReusedContextStartsOver) {
  Vars vars;
  const VarRef a = vars.set_var("a");
  const VarRef c1 = vars.ref("1");
  const ir::Template format = vars.tmpl("$remote_addr $uri $a $1 $http_user_agent");
  Request first;
  Request second;
  second.state.client = SocketAddr(ip("2001:db8::1"), 1);
  second.state.uri = "/second";
  second.headers = {{"User-Agent", "two"}};
  second.state.headers = HeaderMap(second.headers);

  VarContext ctx(first.state, vars.table, vars.maps);
  ctx.set(a, "set in the first request");
  ctx.set_uri("/rewritten");
  ctx.set_captures("abc", std::vector<std::optional<ir::pattern::CaptureRange>>{
                              ir::pattern::CaptureRange{0, 3}, ir::pattern::CaptureRange{0, 1}});
  ctx.set_pending_named("named");
  ctx.set_location_prefix_valid(true);
  std::string line;
  ctx.render_log_into(format, LogEscape::Default, line);
  EXPECT_EQ(line, "192.0.2.10 /rewritten set in the first request a curl/8.0 \\x22quoted\\x22");

  ctx.reset(second.state, vars.table, vars.maps);
  ctx.render_log_into(format, LogEscape::Default, line);
  EXPECT_EQ(line, "2001:db8::1 /second - - two");
  EXPECT_EQ(ctx.get(c1), "");
  EXPECT_EQ(ctx.take_pending_named(), std::nullopt);
  EXPECT_FALSE(ctx.uri_rewritten());
  EXPECT_FALSE(ctx.location_prefix_valid());
}

// The date texts are made once per second and thread, and contexts of requests that started in
// different seconds (a second boundary passing, streams of one thread interleaved) meet on one
// thread: each keeps its own second's text, also once another context has read another second.
TEST(AccessLog, TimeTextsFollowEachRequestsOwnSecond) {
  Vars vars;
  const ir::Template format = vars.tmpl("[$time_local] $time_iso8601 $msec");
  Request early;
  early.state.start_unix_ms = 1700000000999;  // 22:13:20.999
  Request late;
  late.state.start_unix_ms = 1700000001000;  // 22:13:21.000
  const std::string early_line =
      "[14/Nov/2023:22:13:20 +0000] 2023-11-14T22:13:20+00:00 1700000000.999";
  const std::string late_line =
      "[14/Nov/2023:22:13:21 +0000] 2023-11-14T22:13:21+00:00 1700000001.000";

  VarContext first(early.state, vars.table, vars.maps);
  std::string line;
  first.render_log_into(format, LogEscape::Default, line);
  EXPECT_EQ(line, early_line);
  VarContext second(late.state, vars.table, vars.maps);
  second.render_log_into(format, LogEscape::Default, line);
  EXPECT_EQ(line, late_line);
  // The first context's values were read before the thread moved on to the next second.
  first.render_log_into(format, LogEscape::Default, line);
  EXPECT_EQ(line, early_line);

  // One reused context, back and forth over the boundary.
  for (const Request* request : {&early, &late, &early, &early, &late}) {
    second.reset(request->state, vars.table, vars.maps);
    second.render_log_into(format, LogEscape::Default, line);
    EXPECT_EQ(line, request == &early ? early_line : late_line);
  }
}

struct Attempt {
  SocketAddr addr;
  std::uint16_t status = 0;
  std::uint64_t response_time_ms = 0;
  std::optional<std::uint64_t> connect_time_ms;
  std::optional<std::uint64_t> header_time_ms;
};

TEST(AccessLog, UpstreamValuesJoinAttemptsAndPasses) {
  const SocketAddr a(ip("10.0.0.1"), 80);
  const SocketAddr b(ip("10.0.0.2"), 80);
  const SocketAddr c(ip("2001:db8::3"), 8080);
  const std::vector<std::vector<Attempt>> groups = {
      {{a, 502, 10, 1, std::nullopt}, {b, 200, 1234, 2, 15}},
      {},  // a pass that made no try is left out
      {{c, 504, 5, std::nullopt, std::nullopt}},
  };
  struct FieldCase {
    UpstreamField field;
    std::string_view expected;
  };
  const FieldCase cases[] = {
      {UpstreamField::Addr, "10.0.0.1:80, 10.0.0.2:80 : [2001:db8::3]:8080"},
      {UpstreamField::Status, "502, 200 : 504"},
      {UpstreamField::ResponseTime, "0.010, 1.234 : 0.005"},
      {UpstreamField::ConnectTime, "0.001, 0.002 : -"},
      {UpstreamField::HeaderTime, "-, 0.015 : -"},
  };
  for (const auto& fc : cases) {
    SCOPED_TRACE(fc.expected);
    EXPECT_EQ(join_upstream_field(groups, fc.field), fc.expected);
  }

  // Without any attempt the value is absent, and logged as "-".
  const std::vector<std::vector<Attempt>> none;
  const std::vector<std::vector<Attempt>> empty_groups = {{}, {}};
  EXPECT_EQ(join_upstream_field(none, UpstreamField::Addr), std::nullopt);
  EXPECT_EQ(join_upstream_field(empty_groups, UpstreamField::Status), std::nullopt);
  Vars vars;
  const ir::Template format = vars.tmpl("$upstream_addr");
  Request request;
  request.state.upstream_addr = std::nullopt;
  VarContext ctx(request.state, vars.table, vars.maps);
  std::string line;
  ctx.render_log_into(format, LogEscape::Default, line);
  EXPECT_EQ(line, "-");
}

}  // namespace
}  // namespace kiv::engine::vars
