/*
 * Checks what is logged about one finished request: access-log lines, byte counts that go into
 * them, and error messages. Most tests share a fixture that loads a small http configuration into
 * a temporary directory and opens the access and error logs it names. A test then fills in a
 * Request, log() turns it into the facts and figures the writer takes, and file() flushes and
 * reads back the text to compare. Loading must come first, because the logs, the model and
 * location lookups do not exist before it. The length, capture and date tests need no
 * configuration and call the functions directly.
 */
#include "kiv/proxy/server/request_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/core/testing/events.hpp"
#include "kiv/http/request_head.hpp"
#include "model_support.hpp"

namespace kiv::proxy::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::load_model;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Binary mode keeps the bytes as they were written, which the byte-exact comparisons need. A file
// that does not exist reads as an empty string, the same as an empty file, so a test that cares
// about the difference has to ask the file system.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parse result is dereferenced without a check, so ip must be a valid literal address. IPv6 is
// written without brackets, as in "::1".
common::SocketAddr addr(std::string_view ip, std::uint16_t port) {
  return common::SocketAddr(*common::IpAddr::parse(ip), port);
}

http::Fields fields(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  http::Fields out;
  for (const auto& [name, value] : list) out.add(name, value);
  return out;
}

// 2026-12-10T14:27:29.123Z.
constexpr std::uint64_t START_MS = 1796912849123;

// One request as the per-request service would log it; the defaults describe a plain GET.
struct Request {
  // The string_view members only borrow their text. A target built at run time, such as "/case1",
  // must be kept in a string that outlives the Request.
  std::string_view method = "GET";
  std::string_view target = "/docs/index.html?lang=en";
  std::vector<http::HeaderField> headers = {{"host", "example.com"}, {"user-agent", "curl/8.0"}};
  // Set separately from the host header, so a test can describe a request whose host was refused
  // by leaving this empty while the headers stay as they are.
  std::string valid_host = "example.com";
  common::SocketAddr client = addr("192.0.2.7", 51234);
  std::string_view protocol = "HTTP/1.1";
  std::uint16_t status = 200;
  http::Fields response =
      fields({{"content-type", "text/html"}, {"content-length", "1234"}, {"server", "kiv"}});
  // Borrowed, and null for a request that was not proxied. The pointed-to attempts must live until
  // log() has returned.
  const LoggedUpstreams* upstreams = nullptr;
  std::optional<engine::cache::CacheStatus> cache;
  // Deliberately not a whole number of milliseconds: 1234500us is 1234.5 ms, which shows whether
  // the logged time is cut or rounded.
  std::chrono::nanoseconds elapsed = 1234500us;
  std::string_view scheme = "http";
  // An index into the servers of the loaded model, in configuration order. Without a value no
  // server matched, and the http-level logs apply.
  std::optional<ir::ServerRef> server = 0;
  std::optional<ir::LocationId> location;
  std::uint64_t conn_id = 7;
  std::uint64_t request_no = 3;
  // Logged as given. It is not worked out from the method, target and headers above, so changing
  // those leaves $request_length at 150.
  std::uint64_t request_length = 150;
  // Set only when the protocol engine writes the content-length field itself. Without it the body
  // length is taken from the response's own content-length field.
  std::optional<std::uint64_t> framed_body_len;
};

class RequestLogTest : public ::testing::Test {
 protected:
  // Takes the directives inside the http block and adds the surrounding blocks itself. It returns
  // void because the ASSERT macros can only be used in such a function. The model is loaded first
  // since both sets of logs are opened from it.
  void load(const std::string& http) {
    model_ = load_model(dir_, "events {}\nhttp {\n" + http + "\n}\n");
    ASSERT_TRUE(model_);
    auto access = accesslog::AccessLogs::open(*model_);
    ASSERT_TRUE(access) << access.error().message();
    access_ = std::make_unique<accesslog::AccessLogs>(std::move(*access));
    auto errors = accesslog::ErrorLogs::open(*model_);
    ASSERT_TRUE(errors) << errors.error().message();
    errors_ = std::make_unique<accesslog::ErrorLogs>(std::move(*errors));
  }

  // Asks the loaded model for the id instead of hard-coding it, so the order of locations in a
  // configuration does not matter. It dereferences model_, so case tables that use it have to be
  // built after load().
  std::optional<ir::LocationId> location(std::string_view path, std::size_t server = 0) const {
    return model_->servers[server].location_set.select(path);
  }

  // Builds the facts by hand instead of through LogFacts::capture, which lets a test combine
  // values freely, for example an empty valid host with any headers. The head length is still
  // computed from the same method, target and headers, so these agree. The start time is the same
  // for each request, which makes the time fields predictable.
  void log(const Request& r) {
    LogFacts facts;
    facts.headers = r.headers;
    facts.method = r.method;
    facts.target = r.target;
    facts.valid_host = r.valid_host;
    facts.client = r.client;
    facts.protocol = r.protocol;
    facts.head_len = request_head_len(r.method, r.target, r.headers);
    // Designated initializers have to follow the declaration order of LoggedRequest, so a new
    // field goes in at its declared position.
    const LoggedRequest logged{.facts = facts,
                               .status = r.status,
                               .response_headers = r.response,
                               .upstreams = r.upstreams,
                               .cache_status = r.cache,
                               .elapsed = r.elapsed,
                               .scheme = r.scheme,
                               .server = r.server,
                               .location = r.location,
                               .conn_id = r.conn_id,
                               .request_no = r.request_no,
                               .request_length = r.request_length,
                               .start_ms = START_MS,
                               .framed_body_len = r.framed_body_len};
    write_access_lines(*access_, *model_, 0, logged);
  }

  // What the log file `name` holds once everything pending is written.
  std::string file(std::string_view name) {
    access_->flush_all();
    return read_file(dir_.file(name));
  }

  // Members are destroyed in reverse order, so the open logs and the model go before the directory
  // that holds the log files.
  e2e::TempDir dir_;
  std::shared_ptr<const ir::IrConfig> model_;
  std::unique_ptr<accesslog::AccessLogs> access_;
  std::unique_ptr<accesslog::ErrorLogs> errors_;
};

TEST(RequestLogLengthsTest, HeadsAreCountedAsHttp11Text) {
  // "GET /a?b HTTP/1.1\r\n" + "host: x\r\n" + "\r\n"
  const std::vector<http::HeaderField> request = {{"host", "x"}};
  EXPECT_EQ(request_head_len("GET", "/a?b", request), 19u + 9u + 2u);
  // With no fields the empty line still counts: "GET / HTTP/1.1" and its line end are 16 bytes,
  // and 2 more close the head.
  EXPECT_EQ(request_head_len("GET", "/", {}), 16u + 2u);

  // "HTTP/1.1 200 OK\r\n", "server: kiv\r\n", "content-length: 5\r\n", then 37 bytes of a date
  // field the protocol engine adds, and the empty line.
  const std::string date = "Thu, 10 Dec 2026 14:27:29 GMT";
  // The close option is looked for as one item of a comma-separated list and without regard to
  // case, so this value counts as a request to close.
  const std::vector<http::HeaderField> close = {{"connection", "keep-alive, Close"}};
  // The control byte makes the whole value unusable, so it does not count as close and the
  // response gets no extra field.
  const std::vector<http::HeaderField> bad_close = {{"connection", "close\x01"}};
  const std::vector<http::HeaderField> other = {{"connection", "keep-alive"}};
  struct Case {
    const char* what;
    std::string_view protocol;
    std::uint16_t status;
    http::Fields response;
    std::span<const http::HeaderField> request;
    std::uint64_t want;
  };
  // Each sum lists status line, fields and empty line. The 37 bytes of the date count once whether
  // or not the response brings its own, so the first two cases both give 88. A client that asks to
  // close adds the 19 bytes of "connection: close", giving 107, unless the response already has a
  // connection field. Status 299 has no reason phrase but keeps the space after the code:
  // "HTTP/1.1 299 " and its line end are 15 bytes.
  const Case cases[] = {
      {"without date",
       "HTTP/1.1",
       200,
       fields({{"server", "kiv"}, {"content-length", "5"}}),
       {},
       17 + 13 + 19 + 37 + 2},
      {"with its own date",
       "HTTP/1.1",
       200,
       fields({{"server", "kiv"}, {"content-length", "5"}, {"date", date}}),
       {},
       17 + 13 + 19 + 37 + 2},
      {"the client asks to close", "HTTP/1.1", 200,
       fields({{"server", "kiv"}, {"content-length", "5"}}), close, 17 + 13 + 19 + 37 + 19 + 2},
      {"the client asks to keep the connection", "HTTP/1.1", 200,
       fields({{"server", "kiv"}, {"content-length", "5"}}), other, 17 + 13 + 19 + 37 + 2},
      {"a connection field that is not text", "HTTP/1.1", 200,
       fields({{"server", "kiv"}, {"content-length", "5"}}), bad_close, 17 + 13 + 19 + 37 + 2},
      {"the response has its own connection field", "HTTP/1.1", 101,
       fields({{"connection", "upgrade"}}), close, 34 + 21 + 37 + 2},
      {"HTTP/2 is counted as HTTP/1.1 text",
       "HTTP/2.0",
       304,
       fields({{"etag", "\"abc\""}, {"date", date}}),
       {},
       27 + 13 + 37 + 2},
      {"a status without a reason phrase", "HTTP/1.1", 299, fields({}), {}, 15 + 37 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(response_head_len(c.protocol, c.status, c.response, c.request), c.want);
  }
}

TEST(RequestLogLengthsTest, TheBodyLengthIsWhatContentLengthAnnounces) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t want;
  };
  // The value counts as a whole or not at all: digits with at most one leading plus. Trailing
  // spaces, a minus, a hex prefix or a control byte all give 0 rather than the digits read so far.
  // The largest 64-bit value is accepted, and one more overflows and gives 0 instead of wrapping
  // or sticking at the maximum.
  const Case cases[] = {
      {"1234", 1234},
      {"+12", 12},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
      {std::nullopt, 0},  // chunked, or nothing announced
      {"", 0},
      {"12 ", 0},
      {"1 2", 0},
      {"-1", 0},
      {"++1", 0},
      {"0x10", 0},
      {"12\x01", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    http::Fields response;
    response.add("server", "kiv");
    if (c.value) response.add("content-length", *c.value);
    EXPECT_EQ(announced_body_len(response), c.want);
  }
}

TEST_F(RequestLogTest, LinesMatchTheirFormatsToTheByte) {
  // The wildcard name is listed first on purpose: $server_name is expected to print example.com,
  // not *.example.org. Three logs on one server show that a single request writes one line to
  // each, in that log's own format.
  load(
      "log_format vars '$request_length $bytes_sent $body_bytes_sent $request_time $msec "
      "$connection $connection_requests $server_addr:$server_port $server_name $host $scheme "
      "$https $uri $args $arg_lang $request_uri $status $sent_http_content_type "
      "$server_protocol $request_method $time_iso8601 $remote_user $document_root';\n"
      "log_format js escape=json "
      "'{\"request\":\"$request\",\"referer\":\"$http_referer\",\"status\":$status}';\n"
      "server { listen 127.0.0.1:8080; server_name *.example.org example.com;\n"
      "  access_log " +
      dir_.file("default.log") + ";\n  access_log " + dir_.file("vars.log") +
      " vars;\n  access_log " + dir_.file("js.log") + " js;\n}\n");

  Request plain;
  log(plain);
  // 116 bytes of head: status line 17, content-type 25, content-length 22, server 13, the
  // protocol engine's date 37 and the empty line.
  EXPECT_EQ(file("default.log"),
            "192.0.2.7 - - [10/Dec/2026:14:27:29 +0000] \"GET /docs/index.html?lang=en HTTP/1.1\" "
            "200 1234 \"-\" \"curl/8.0\"\n");
  // $bytes_sent is the 116 bytes of head plus the 1234 of body, so 1350. The 1234.5 ms elapsed are
  // cut to 1.234, not rounded up. The dashes stand for values that are empty here: $https on a
  // plain connection, the remote user and the document root.
  EXPECT_EQ(file("vars.log"),
            "150 1350 1234 1.234 1796912849.123 7 3 127.0.0.1:8080 example.com example.com http - "
            "/docs/index.html lang=en en /docs/index.html?lang=en 200 text/html HTTP/1.1 GET "
            "2026-12-10T14:27:29+00:00 - -\n");
  EXPECT_EQ(
      file("js.log"),
      "{\"request\":\"GET /docs/index.html?lang=en HTTP/1.1\",\"referer\":\"\",\"status\":200}"
      "\n");

  // A conditional answer over HTTP/2 with TLS, to a request whose host was refused: $host
  // falls back to the server's name, and the body the head does not announce counts 0.
  Request revalidated;
  revalidated.method = "HEAD";
  revalidated.target = "/";
  revalidated.headers = {{"if-none-match", "\"abc\""}};
  revalidated.valid_host = "";
  revalidated.protocol = "HTTP/2.0";
  revalidated.status = 304;
  revalidated.response = fields({{"etag", "\"abc\""}, {"server", "kiv"}});
  revalidated.scheme = "https";
  revalidated.conn_id = 9;
  revalidated.request_no = 1;
  revalidated.request_length = 40;
  revalidated.elapsed = 999us;
  log(revalidated);
  // The head is 27 for the 304 status line, 13 for etag, 13 for server, 37 for the date and 2 for
  // the empty line, so 92. The 999us stay below one millisecond and print as 0.000. Only the end
  // of the file is matched because the line of the first request is still in it.
  EXPECT_THAT(file("vars.log"),
              ::testing::EndsWith("\n40 92 0 0.000 1796912849.123 9 1 127.0.0.1:8080 "
                                  "example.com example.com https on / - - / 304 - HTTP/2.0 HEAD "
                                  "2026-12-10T14:27:29+00:00 - -\n"));
}

TEST_F(RequestLogTest, ABodyTheEngineFramesItselfIsCountedWithItsField) {
  // A file region or a buffer whose head announces no length: the protocol engine writes
  // "content-length: 5000" itself, and the line counts the field and the body.
  load("log_format n '$bytes_sent $body_bytes_sent';\nserver { listen 8080; access_log " +
       dir_.file("n.log") + " n; }\n");
  Request r;
  r.response = fields({{"server", "kiv"}});
  r.framed_body_len = 5000;
  log(r);
  // 17 status line, 13 server, 22 content-length, 37 date, 2 empty line.
  EXPECT_EQ(file("n.log"), "5091 5000\n");
}

// Request text goes through the real parser here, so the facts are checked as they come from a
// parsed head and not as a test filled them in.
TEST(RequestLogFactsTest, CaptureKeepsThePathAndQueryOfTheTarget) {
  struct Case {
    std::string_view text;
    std::string_view target;
    std::string_view host;
    std::string_view protocol;
  };
  // An absolute target is reduced to its path and query, and its host wins over the Host field. A
  // host is lower-cased and loses its port, so Example.COM:80 becomes example.com. CONNECT names
  // no path and is logged as "/".
  const Case cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: Example.COM:80\r\n\r\n", "/a?b=1", "example.com",
       "HTTP/1.1"},
      {"GET http://h.example:81/p/q?x HTTP/1.1\r\nHost: other\r\n\r\n", "/p/q?x", "h.example",
       "HTTP/1.1"},
      {"CONNECT h.example:443 HTTP/1.1\r\nHost: h.example\r\n\r\n", "/", "h.example",
       "HTTP/1.1"},
      {"GET / HTTP/1.0\r\n\r\n", "/", "", "HTTP/1.0"},
      // A refused host leaves the facts without one; the line still describes the request.
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "/", "", "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    http::RequestHeadParser parser;
    ASSERT_EQ(parser.parse(c.text), http::RequestHeadParser::Status::Complete);
    const http::RequestHead& head = parser.head();
    const LogFacts facts = LogFacts::capture(head, addr("192.0.2.7", 5));
    EXPECT_EQ(facts.target, c.target);
    EXPECT_EQ(facts.valid_host, c.host);
    EXPECT_EQ(facts.protocol, c.protocol);
    EXPECT_EQ(facts.method, head.method);
    EXPECT_EQ(facts.head_len, request_head_len(head.method, facts.target, head.fields));
    // With false as the last argument the host stays empty even when the request carries a good
    // one.
    EXPECT_EQ(LogFacts::capture(head, addr("192.0.2.7", 5), false).valid_host, "");
  }
}

TEST_F(RequestLogTest, ValuesAreEscapedAsTheirFormatSays) {
  load(
      "log_format d '$request_uri|$http_referer|';\n"
      "log_format j escape=json '$request_uri|$http_referer|';\n"
      "log_format n escape=none '$request_uri|$http_referer|';\n"
      "server { listen 8080; access_log " +
      dir_.file("d.log") + " d; access_log " + dir_.file("j.log") + " j; access_log " +
      dir_.file("n.log") + " n; }\n");
  Request r;
  // One byte for each escaping rule: a quote, a backslash, a tab and a two-byte UTF-8 letter.
  r.target = "/\"\\\t\xC3\xA9";
  log(r);
  // The default escaping writes each of these as \x and two hex digits, also the bytes of the
  // UTF-8 letter, and prints a missing referer as a dash. The json form uses JSON escapes and
  // keeps UTF-8 as it is, and none changes nothing. Both of these leave a missing value empty.
  EXPECT_EQ(file("d.log"), "/\\x22\\x5C\\x09\\xC3\\xA9|-|\n");
  EXPECT_EQ(file("j.log"), "/\\\"\\\\\\t\xC3\xA9||\n");
  EXPECT_EQ(file("n.log"), "/\"\\\t\xC3\xA9||\n");
}

// A scope with its own access_log entries replaces those of the scope around it, and one without
// any inherits them. An index the model does not know falls back one level: server 99 to the http
// logs, location 9999 to the logs of its server.
TEST_F(RequestLogTest, TheMatchedScopeChoosesTheList) {
  const auto path = [&](std::string_view name) { return dir_.file(name); };
  load(
      "log_format short '$request_uri';\nlog_format long '$request_uri $status';\n"
      "access_log " +
      path("main.log") +
      " short;\n"
      "server { listen 8080; access_log " +
      path("s.log") +
      " short;\n"
      "  location /a { access_log " +
      path("a.log") + " short; access_log " + path("a.log") +
      " long; }\n"
      "  location /quiet { access_log off; }\n"
      "  location /inherit { }\n"
      "}\n"
      "server { listen 8081; }\n");
  struct Case {
    const char* what;
    std::optional<ir::ServerRef> server;
    std::optional<ir::LocationId> location;
    std::vector<std::string> files;  // that get the line
  };
  const Case cases[] = {
      {"no server matched", std::nullopt, std::nullopt, {"main.log"}},
      {"an unknown server", 99, std::nullopt, {"main.log"}},
      {"the server without a location", 0, std::nullopt, {"s.log"}},
      {"a location with its own logs", 0, location("/a"), {"a.log"}},
      {"a location without access logs", 0, location("/quiet"), {}},
      {"a location that inherits", 0, location("/inherit"), {"s.log"}},
      {"an unknown location", 0, 9999, {"s.log"}},
      {"a server without logs of its own", 1, std::nullopt, {"main.log"}},
  };
  // All three files are listed from the start, so a line that lands in a file it should not reach
  // is noticed as well.
  std::map<std::string, std::string> want = {{"main.log", ""}, {"s.log", ""}, {"a.log", ""}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A target that differs per case shows which request wrote a line. The fourth case, for
    // example, leaves "/case4" and "/case4 200" in a.log.
    const std::string target = "/case" + std::to_string(++n);
    Request r;
    r.target = target;
    r.server = c.server;
    r.location = c.location;
    log(r);
    for (const std::string& name : c.files) {
      want[name] += target + "\n";
      // Two entries of one file each write their own line into it, in list order.
      if (name == "a.log") want[name] += target + " 200\n";
    }
    // The files are never emptied between cases, so the expected text grows along with them and
    // each is compared in full after each request.
    for (const auto& [name, content] : want) EXPECT_EQ(file(name), content) << name;
  }
}

TEST_F(RequestLogTest, AFalseConditionSkipsOnlyItsOwnLog) {
  load(
      "log_format short '$request_uri';\n"
      "server { listen 8080; access_log " +
      dir_.file("cond.log") + " short if=$arg_log; access_log " + dir_.file("all.log") +
      " short; }\n");
  // The condition fails for an empty value, a missing argument and "0". Other text passes, so
  // "yes" is logged just like "1".
  for (const std::string_view target : {"/?log=1", "/?log=0", "/", "/?log=", "/?log=yes"}) {
    Request r;
    r.target = target;
    log(r);
  }
  EXPECT_EQ(file("cond.log"), "/?log=1\n/?log=yes\n");
  EXPECT_EQ(file("all.log"), "/?log=1\n/?log=0\n/\n/?log=\n/?log=yes\n");
}

TEST_F(RequestLogTest, UpstreamAttemptsAreJoinedByGroup) {
  load(
      "log_format up '$upstream_addr $upstream_status $upstream_response_time "
      "$upstream_connect_time $upstream_header_time $upstream_cache_status';\n"
      "server { listen 8080; access_log " +
      dir_.file("up.log") + " up; }\n");
  // The three numbers after the status are response, connect and header time in milliseconds,
  // while the format prints them as response, connect, header in seconds: 5, 1, 3 become 0.005,
  // 0.001 and 0.003. An unset time prints as a dash, but a measured 0 prints as 0.000.
  const LoggedUpstreams attempts{{
      {{addr("10.0.0.1", 80), 502, 5, 1, 3}, {addr("10.0.0.2", 80), 200, 1234, {}, {}}},
      {},
      {{addr("::1", 8080), 204, 0, 0, 0}},
  }};
  const LoggedUpstreams only_empty_groups{{{}, {}}};
  Request proxied;
  proxied.upstreams = &attempts;
  proxied.cache = engine::cache::CacheStatus::Hit;
  log(proxied);
  Request not_proxied;
  log(not_proxied);
  Request none_tried;
  none_tried.upstreams = &only_empty_groups;
  log(none_tried);
  // Commas join the attempts of one group and a colon separates groups. The empty middle group
  // leaves no trace, not even a second colon. If no group holds an attempt, the line is the same
  // as for a request that was not proxied.
  EXPECT_EQ(file("up.log"),
            "10.0.0.1:80, 10.0.0.2:80 : [::1]:8080 502, 200 : 204 0.005, 1.234 : 0.000 "
            "0.001, - : 0.000 0.003, - : 0.000 HIT\n"
            "- - - - - -\n"
            "- - - - - -\n");
}

TEST(ErrorLogTimeTest, DatesUseSlashesAndUtc) {
  struct Case {
    std::int64_t secs;
    std::string_view want;
  };
  // The last case is a leap day in a century year: 951782400 seconds are exactly 11016 days, and
  // day 10957 is 2000/01/01, so 59 days later it is February 29.
  for (const Case& c :
       {Case{0, "1970/01/01 00:00:00"}, Case{5, "1970/01/01 00:00:05"},
        Case{1796912849, "2026/12/10 14:27:29"}, Case{951782400, "2000/02/29 00:00:00"}}) {
    common::http_date::Buffer buffer;
    EXPECT_EQ(error_log_time(c.secs, buffer), c.want);
  }
}

// The messages have level error. A scope set to warn or debug takes them, and one set to crit or
// emerg drops them without an event. Only a request with no known server, or a server that has no
// error_log itself, turns the message into an event. The http-level error_log is not used as a
// fallback here.
TEST_F(RequestLogTest, ErrorMessagesGoToTheLogOfTheirScopeOrBecomeEvents) {
  const auto path = [&](std::string_view name) { return dir_.file(name); };
  load("error_log " + path("main-error.log") +
       ";\n"
       "server { listen 8080; error_log " +
       path("e.log") +
       ";\n"
       "  location /own { error_log " +
       path("own.log") +
       " warn; }\n"
       "  location /debug { error_log " +
       path("own.log") +
       " debug; }\n"
       "  location /crit { error_log " +
       path("e.log") +
       " crit; }\n"
       "  location /emerg { error_log " +
       path("e.log") +
       " emerg; }\n"
       "  location /silent { error_log off; }\n"
       "  location /plain { }\n"
       "}\n"
       "server { listen 8081; }\n"
       "server { listen 8082; error_log " +
       path("e.log") + "; }\n");
  // Capturing starts after load(), so events raised while the configuration is read cannot end up
  // in the exact list compared below.
  const auto events = core::testing::capture_events();
  struct Case {
    std::string message;
    std::optional<ir::ServerRef> server;
    std::optional<ir::LocationId> location;
    std::string file;  // the file that takes the line; empty: none
    bool event;
  };
  const Case cases[] = {
      {"no server", std::nullopt, std::nullopt, "", true},
      {"unknown server", 42, std::nullopt, "", true},
      {"server only", 0, std::nullopt, "e.log", false},
      {"own", 0, location("/own"), "own.log", false},
      {"debug", 0, location("/debug"), "own.log", false},
      {"plain location", 0, location("/plain"), "e.log", false},
      {"crit", 0, location("/crit"), "", false},
      {"emerg", 0, location("/emerg"), "", false},
      {"silent", 0, location("/silent"), "", false},
      {"server without error_log", 1, std::nullopt, "", true},
      {"shared file", 2, std::nullopt, "e.log", false},
  };
  std::map<std::string, std::vector<std::string>> want = {{"e.log", {}}, {"own.log", {}}};
  std::vector<std::string> want_events;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    report_request_error(*errors_, *model_, c.server, c.location, c.message);
    if (!c.file.empty()) want[c.file].push_back(c.message);
    if (c.event) want_events.push_back("ERROR kiv_proxy::server: " + c.message + "\n");
  }
  const std::string pid = std::to_string(::getpid());
  for (const auto& [name, messages] : want) {
    SCOPED_TRACE(name);
    // Read directly, without the flush that access logs get from file(): an error line has to be
    // in its file by the time report_request_error returns.
    std::istringstream in(read_file(path(name)));
    std::string line;
    std::size_t i = 0;
    while (std::getline(in, line)) {
      // Stops at a surplus line before messages[i] would be read past its end. Missing lines are
      // caught by the count after the loop.
      ASSERT_LT(i, messages.size()) << line;
      EXPECT_THAT(line, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                     "\\[error\\] " +
                                     pid + "#" + pid + ": " + messages[i]));
      ++i;
    }
    EXPECT_EQ(i, messages.size());
  }
  EXPECT_EQ(events->events(), want_events);
  // Needs an existence check, because read_file would return the same empty string for an absent
  // file as for an empty one.
  EXPECT_FALSE(fs::exists(path("main-error.log")));
  // Done last, after the captured events have been compared, so that the next test starts with a
  // default subscriber.
  core::log::install(core::log::Subscriber{});
}

// A configuration whose only error_log is "off" opens no error-log file at all; its scope still
// asked for silence, so the message is dropped rather than turned into an event.
TEST_F(RequestLogTest, AnErrorLogSetOffStaysSilentWhenNoFileIsOpen) {
  load("server { listen 8080; error_log off; }\n");
  ASSERT_TRUE(errors_->empty());
  const auto events = core::testing::capture_events();
  report_request_error(*errors_, *model_, 0, std::nullopt, "dropped");
  EXPECT_THAT(events->events(), IsEmpty());
  // A request without a server has no scope that asked for silence, so its message still becomes
  // an event although no error log is open.
  report_request_error(*errors_, *model_, std::nullopt, std::nullopt, "no server");
  EXPECT_THAT(events->events(), ElementsAre("ERROR kiv_proxy::server: no server\n"));
  core::log::install(core::log::Subscriber{});
}

}  // namespace
}  // namespace kiv::proxy::server
