#include "kiv/proxy/upstream/request_head.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::proxy::upstream {
namespace {

using engine::phases::HeaderEdit;
namespace header_edit = engine::phases::header_edit;

// Edits view their texts, as they view the configuration's: the texts of the cases are kept
// for the whole run here.
std::string_view kept(std::string text) {
  static std::forward_list<std::string> texts;
  return texts.emplace_front(std::move(text));
}
HeaderEdit set(std::string name, std::string value) {
  return {header_edit::Set{kept(std::move(name)), kept(std::move(value))}};
}
HeaderEdit append(std::string name, std::string value) {
  return {header_edit::Append{kept(std::move(name)), kept(std::move(value))}};
}
HeaderEdit remove(std::string name) { return {header_edit::Remove{kept(std::move(name))}}; }

// One request's inputs, owning what ProxyRequestParts views.
struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::vector<http::HeaderField> client{};
  std::vector<HeaderEdit> edits{};
  std::uint64_t body_length = 0;
  bool http11 = false;
  std::string host = "app";

  ProxyRequestParts parts() const {
    return {method, client, target, edits, body_length, http11, host};
  }
};

// ---------------------------------------------------------------------------------------------
// The head, byte for byte.

struct HeadCase {
  std::string name;
  Request request;
  std::string head;
};

std::vector<HeadCase> head_cases() {
  std::vector<HeadCase> cases;
  auto add = [&](std::string name, Request request, std::string head) {
    cases.push_back({std::move(name), std::move(request), std::move(head)});
  };

  // The text's edge cases.
  add("no edits, GET without body, HTTP/1.0",
      {.client = {{"Host", "www.example"}, {"Accept", "*/*"}, {"User-Agent", "t/1"}}},
      "GET / HTTP/1.0\r\n"
      "host: app\r\n"
      "accept: */*\r\n"
      "user-agent: t/1\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("a Set edit Host with a value is the only host line, in the edit block",
      {.client = {{"host", "www.example"}, {"accept", "*/*"}},
       .edits = {set("X-Real-IP", "192.0.2.1"), set("Host", "back.example")},
       .http11 = true},
      "GET / HTTP/1.1\r\n"
      "X-Real-IP: 192.0.2.1\r\n"
      "Host: back.example\r\n"
      "accept: */*\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("a Set edit Host with an empty value leaves no host line, also with HTTP/1.1",
      {.client = {{"host", "www.example"}}, .edits = {set("Host", "")}, .http11 = true},
      "GET / HTTP/1.1\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("a Set edit Connection with an empty value leaves no connection line",
      {.client = {{"connection", "keep-alive"}}, .edits = {set("Connection", "")}},
      "GET / HTTP/1.0\r\n"
      "host: app\r\n"
      "content-length: 0\r\n"
      "\r\n");
  add("an upgrade passes through edits only; the connection line is the last header line",
      {.target = "/ws",
       .client = {{"Host", "www.example"},
                  {"Upgrade", "websocket"},
                  {"Connection", "Upgrade"},
                  {"Sec-WebSocket-Key", "k"}},
       .edits = {set("Upgrade", "websocket"), set("Connection", "upgrade")},
       .http11 = true},
      "GET /ws HTTP/1.1\r\n"
      "Upgrade: websocket\r\n"
      "host: app\r\n"
      "sec-websocket-key: k\r\n"
      "content-length: 0\r\n"
      "connection: upgrade\r\n"
      "\r\n");
  add("of two Set edits Connection the last decides",
      {.edits = {set("Connection", "a"), set("connection", "b")}},
      "GET / HTTP/1.0\r\n"
      "host: app\r\n"
      "content-length: 0\r\n"
      "connection: b\r\n"
      "\r\n");
  add("a Set edit Content-Length is ignored",
      {.method = "POST",
       .client = {{"Content-Length", "3"}},
       .edits = {set("Content-Length", "99")},
       .body_length = 3},
      "POST / HTTP/1.0\r\n"
      "host: app\r\n"
      "content-length: 3\r\n"
      "connection: close\r\n"
      "\r\n");
  add("an expect field passes unchanged",
      {.method = "PUT",
       .client = {{"Expect", "100-continue"}, {"Content-Length", "10"}},
       .body_length = 10,
       .http11 = true},
      "PUT / HTTP/1.1\r\n"
      "host: app\r\n"
      "expect: 100-continue\r\n"
      "content-length: 10\r\n"
      "connection: close\r\n"
      "\r\n");
  add("two cookie fields give two lines in the order received",
      {.client = {{"Cookie", "a=1"}, {"cookie", "b=2"}}},
      "GET / HTTP/1.0\r\n"
      "host: app\r\n"
      "cookie: a=1\r\n"
      "cookie: b=2\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("a Set edit displaces a client field named in another letter case",
      {.client = {{"X-Forwarded-For", "198.51.100.7"}},
       .edits = {set("x-forwarded-for", "192.0.2.1")}},
      "GET / HTTP/1.0\r\n"
      "x-forwarded-for: 192.0.2.1\r\n"
      "host: app\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("a streamed body's declared length",
      {.method = "POST", .client = {{"Transfer-Encoding", "chunked"}}, .body_length = 100000},
      "POST / HTTP/1.0\r\n"
      "host: app\r\n"
      "content-length: 100000\r\n"
      "connection: close\r\n"
      "\r\n");

  // Which line wins for one name.
  add("two Set edits with values: both lines, in list order",
      {.client = {{"X-A", "client"}}, .edits = {set("X-A", "1"), set("X-A", "2")}},
      "GET / HTTP/1.0\r\n"
      "X-A: 1\r\n"
      "X-A: 2\r\n"
      "host: app\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("an Append edit: its line in the edit block, the client's lines later",
      {.client = {{"Via", "1.1 a"}, {"Via", "1.1 b"}}, .edits = {append("Via", "1.1 kivd")}},
      "GET / HTTP/1.0\r\n"
      "Via: 1.1 kivd\r\n"
      "host: app\r\n"
      "via: 1.1 a\r\n"
      "via: 1.1 b\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("a Set edit with an empty value: no line for the name",
      {.client = {{"Accept-Encoding", "gzip"}}, .edits = {set("Accept-Encoding", "")}},
      "GET / HTTP/1.0\r\n"
      "host: app\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("a Remove edit anywhere in the list displaces Set, Append and client lines",
      {.client = {{"X-A", "client"}, {"Accept", "*/*"}},
       .edits = {set("X-A", "1"), append("X-A", "2"), remove("x-a"), set("X-B", "3")}},
      "GET / HTTP/1.0\r\n"
      "X-B: 3\r\n"
      "host: app\r\n"
      "accept: */*\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");

  // Host and connection lines.
  add("an Append edit Host does not suppress the host line", {.edits = {append("Host", "extra")}},
      "GET / HTTP/1.0\r\n"
      "Host: extra\r\n"
      "host: app\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("a Remove edit Host: no host line",
      {.client = {{"Host", "www.example"}}, .edits = {remove("HOST")}},
      "GET / HTTP/1.0\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("a Remove edit Connection wins over a Set edit after it",
      {.edits = {remove("Connection"), set("Connection", "keep-alive")}},
      "GET / HTTP/1.0\r\n"
      "host: app\r\n"
      "content-length: 0\r\n"
      "\r\n");
  add("an Append edit Connection decides too, the name in lower case",
      {.edits = {append("CONNECTION", "keep-alive")}, .http11 = true},
      "GET / HTTP/1.1\r\n"
      "host: app\r\n"
      "content-length: 0\r\n"
      "connection: keep-alive\r\n"
      "\r\n");
  add("the last connection edit with an empty value leaves no line",
      {.edits = {set("Connection", "upgrade"), append("Connection", "")}},
      "GET / HTTP/1.0\r\n"
      "host: app\r\n"
      "content-length: 0\r\n"
      "\r\n");

  // Client fields.
  add("values of a name follow its first appearance; names in lower case",
      {.client = {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}, {"X-C", "4"}, {"X-B", "5"}}},
      "GET / HTTP/1.0\r\n"
      "host: app\r\n"
      "x-a: 1\r\n"
      "x-a: 3\r\n"
      "x-b: 2\r\n"
      "x-b: 5\r\n"
      "x-c: 4\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("the seven names of the text are dropped",
      {.client = {{"TE", "trailers"},
                  {"Host", "h"},
                  {"Upgrade", "h2c"},
                  {"Keep-Alive", "timeout=5"},
                  {"Content-Length", "0"},
                  {"Transfer-Encoding", "chunked"},
                  {"Trailer", "x-t"},
                  {"Connection", "close"}}},
      "GET / HTTP/1.0\r\n"
      "host: app\r\n"
      "trailer: x-t\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("values and the target are written unchanged; the method byte for byte",
      {.method = "PURGE",
       .target = "/a%20b/%2e?x=1&y=%0D",
       .client = {{"X-Odd", "  two  spaces\t"}, {"X-Empty", ""}}},
      "PURGE /a%20b/%2e?x=1&y=%0D HTTP/1.0\r\n"
      "host: app\r\n"
      "x-odd:   two  spaces\t\r\n"
      "x-empty: \r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("the largest body length", {.method = "PUT", .body_length = UINT64_MAX},
      "PUT / HTTP/1.0\r\n"
      "host: app\r\n"
      "content-length: 18446744073709551615\r\n"
      "connection: close\r\n"
      "\r\n");

  // Fix 1: the names a client's connection fields list, and proxy-connection, stay behind.
  add("a name the client's connection field lists is not passed",
      {.client = {{"Connection", "keep-alive, X-Custom"},
                  {"X-Custom", "1"},
                  {"Keep-Alive", "timeout=5"},
                  {"Accept", "*/*"}}},
      "GET / HTTP/1.0\r\n"
      "host: app\r\n"
      "accept: */*\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("every connection field counts; case and white space around elements are ignored",
      {.client = {{"X-One", "1"},
                  {"connection", " x-one ,"},
                  {"X-Two", "2"},
                  {"CONNECTION", "\tX-TWO\t, , close"},
                  {"X-Twofold", "3"},
                  {"Proxy-Connection", "keep-alive"},
                  {"X-Three", "4"}}},
      "GET / HTTP/1.0\r\n"
      "host: app\r\n"
      "x-twofold: 3\r\n"
      "x-three: 4\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  add("a listed name never drops an edit",
      {.client = {{"Connection", "x-a, x-b"}, {"X-A", "client"}, {"X-B", "client"}},
       .edits = {set("X-A", "edit"), append("X-B", "edit")}},
      "GET / HTTP/1.0\r\n"
      "X-A: edit\r\n"
      "X-B: edit\r\n"
      "host: app\r\n"
      "content-length: 0\r\n"
      "connection: close\r\n"
      "\r\n");
  return cases;
}

TEST(ProxyRequestTest, HeadBytes) {
  for (const HeadCase& c : head_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_proxy_request(c.request.parts()), c.head);
  }
}

TEST(ProxyRequestTest, ReusesTheStorageOfOut) {
  std::string out = "left over";
  const std::string long_value(2000, 'v');  // the fields view it
  const Request big{.client = {{"X-Long", long_value}}};
  build_proxy_request(big.parts(), out);
  EXPECT_EQ(out, build_proxy_request(big.parts()));
  const char* storage = out.data();
  const std::size_t capacity = out.capacity();

  const Request small{.client = {{"Accept", "*/*"}}};
  build_proxy_request(small.parts(), out);
  EXPECT_EQ(out,
            "GET / HTTP/1.0\r\nhost: app\r\naccept: */*\r\ncontent-length: 0\r\n"
            "connection: close\r\n\r\n");
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out.capacity(), capacity);
}

// A head that outgrows its room a line at a time (the storage then grows by doubling) holds
// exactly its lines, nothing between or after them.
TEST(ProxyRequestTest, AHeadThatOutgrowsItsRoomHoldsOnlyItsLines) {
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) names.push_back("X-Field-" + std::to_string(i));
  Request request;
  for (const std::string& name : names) request.client.push_back({name, "value"});
  std::string expected = "GET / HTTP/1.0\r\nhost: app\r\n";
  for (int i = 0; i < 60; ++i) expected += "x-field-" + std::to_string(i) + ": value\r\n";
  expected += "content-length: 0\r\nconnection: close\r\n\r\n";
  std::string out;
  build_proxy_request(request.parts(), out);
  EXPECT_EQ(out, expected);
}

TEST(ProxyRequestTest, StartsWithRoomFor512Bytes) {
  std::string out;
  build_proxy_request(Request{}.parts(), out);
  EXPECT_GE(out.capacity(), 512u);
}

// ---------------------------------------------------------------------------------------------
// Fix 2: a head that rendered values would break is refused.

constexpr std::string_view TARGET_ERROR =
    "upstream request refused: invalid character in request target";

struct UnsafeCase {
  std::string name;
  Request request;
  std::optional<std::string> error;
};

std::vector<UnsafeCase> unsafe_cases() {
  using namespace std::string_literals;
  std::vector<UnsafeCase> cases;
  auto add = [&](std::string name, Request request, std::optional<std::string> error) {
    cases.push_back({std::move(name), std::move(request), std::move(error)});
  };
  auto header_error = [](std::string_view name) {
    return "upstream request refused: invalid character in header " + std::string(name);
  };
  auto name_error = [](std::string_view name) {
    return "upstream request refused: invalid header name " + std::string(name);
  };

  add("an ordinary request",
      {.target = "/a?b=%0D%0A", .edits = {set("X-A", "a\tb"), set("Connection", "upgrade")}},
      std::nullopt);
  add("bytes 0x80-0xFF in the target and in values",
      {.target = "/caf\xC3\xA9", .edits = {set("X-A", "caf\xC3\xA9")}}, std::nullopt);
  for (const std::string& bad :
       {"\r"s, "\n"s, "\r\n"s, "\0"s, "\t"s, "\x01"s, "\x1F"s, "\x7F"s, " "s}) {
    std::string shown;
    for (const char ch : bad) shown += std::to_string(static_cast<unsigned char>(ch)) + " ";
    add("target with byte " + shown, {.target = "/a" + bad + "b"}, std::string(TARGET_ERROR));
  }
  for (const std::string& bad : {"\r"s, "\n"s, "\0"s, "\x01"s, "\x1F"s, "\x7F"s}) {
    const std::string shown = std::to_string(static_cast<unsigned char>(bad[0]));
    add("Set value with byte " + shown, {.edits = {set("X-A", "v" + bad)}}, header_error("X-A"));
    add("Append value with byte " + shown, {.edits = {append("X-B", bad + "v")}},
        header_error("X-B"));
  }
  add("a second request smuggled in a value",
      {.edits = {set("X-Forwarded-For", "1\r\n\r\nGET /admin HTTP/1.1\r\nhost: x")}},
      header_error("X-Forwarded-For"));
  add("the connection edit that is written", {.edits = {set("Connection", "upgrade\r\nx: y")}},
      header_error("Connection"));
  add("the error names the first bad edit in list order",
      {.edits = {set("Connection", "\n"), set("X-A", "\r")}}, header_error("Connection"));
  add("the target is checked first", {.target = "/ a", .edits = {set("X-A", "\r")}},
      std::string(TARGET_ERROR));
  add("an edit that writes nothing: displaced by a Remove",
      {.edits = {set("X-A", "\r\n"), remove("x-a")}}, std::nullopt);
  add("an edit that writes nothing: Content-Length", {.edits = {set("Content-Length", "1\r\n")}},
      std::nullopt);
  add("an edit that writes nothing: a connection edit that a later one overrides",
      {.edits = {set("Connection", "\r\n"), set("Connection", "close")}}, std::nullopt);
  add("an edit that writes nothing: connection removed",
      {.edits = {set("Connection", "\r\n"), remove("Connection")}}, std::nullopt);
  add("client values are not checked here", {.client = {{"X-A", "a\r\nb"}}}, std::nullopt);

  add("an edit name with a space", {.edits = {set("X A", "v")}}, name_error("X A"));
  add("an edit name with a colon", {.edits = {append("X-A:", "v")}}, name_error("X-A:"));
  add("an empty edit name", {.edits = {set("", "v")}}, name_error(""));
  add("an edit name outside ASCII", {.edits = {set("X-\xC3\xA9", "v")}}, name_error("X-\xC3\xA9"));
  add("an edit name with control bytes stays on one line",
      {.edits = {set("X-A\r\nGET / HTTP/1.1\x7F\xC3\xA9", "v")}},
      name_error("X-A??GET?/?HTTP/1.1???"));
  add("an edit name with a NUL", {.edits = {set("X\0A"s, "v")}}, name_error("X?A"));
  add("the name is checked before the value", {.edits = {set("X A", "\r")}}, name_error("X A"));
  add("a connection edit with a bad name", {.edits = {set("Connection\n", "close")}},
      name_error("Connection?"));
  return cases;
}

TEST(ProxyRequestTest, Unsafe) {
  for (const UnsafeCase& c : unsafe_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unsafe_proxy_request(c.request.parts()), c.error);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(SplitAuthorityTest, Table) {
  struct Case {
    std::string_view text;
    std::string_view host;
    std::uint16_t port;
  };
  constexpr std::uint16_t DEFAULT = 80;
  const Case cases[] = {
      // The text's table.
      {"[::1]:8080", "::1", 8080},
      {"[::1]", "::1", DEFAULT},
      {"[::1]x", "::1", DEFAULT},
      {"a.example:81", "a.example", 81},
      {"a.example:+81", "a.example", 81},
      {"a.example:99999", "a.example:99999", DEFAULT},
      {"a.example:", "a.example:", DEFAULT},
      {"::1", ":", 1},
      {"[::1", "[:", 1},
      {"", "", DEFAULT},
      // Valid and invalid ports.
      {"a.example", "a.example", DEFAULT},
      {"a.example:0", "a.example", 0},
      {"a.example:00081", "a.example", 81},
      {"a.example:65535", "a.example", 65535},
      {"a.example:65536", "a.example:65536", DEFAULT},
      {"a.example:4294967377", "a.example:4294967377", DEFAULT},
      {"a.example:+", "a.example:+", DEFAULT},
      {"a.example:-1", "a.example:-1", DEFAULT},
      {"a.example:8 ", "a.example:8 ", DEFAULT},
      {"a.example:++8", "a.example:++8", DEFAULT},
      {"a:b:81", "a:b", 81},
      {":81", "", 81},
      // Brackets.
      {"[::1]:+443", "::1", 443},
      {"[::1]:", "::1", DEFAULT},
      {"[::1]:65536", "::1", DEFAULT},
      {"[::1]:8x", "::1", DEFAULT},
      {"[::1] :81", "::1", DEFAULT},
      {"[::1]]:81", "::1", DEFAULT},
      {"[]:81", "", 81},
      {"[a]b]:81", "a", DEFAULT},
      {"x[::1]:81", "x[::1]", 81},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Authority got = split_authority(c.text, DEFAULT);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
    if (!c.host.empty()) {  // a part of the text given, not a copy
      EXPECT_GE(got.host.data(), c.text.data());
      EXPECT_LE(got.host.data() + got.host.size(), c.text.data() + c.text.size());
    }
  }
}

}  // namespace
}  // namespace kiv::proxy::upstream
