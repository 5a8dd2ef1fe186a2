#include "kiv/http/response_writer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "kiv/http/date.hpp"

namespace kiv::http {
namespace {

using Framing = ResponsePlan::Framing;

// A response as the writer sees it: a status, fields and a body length (if known).
struct Response {
  std::uint16_t status = 200;
  Fields headers;
  std::optional<std::uint64_t> body_size = 0;
};

std::string head_of(const Response& r, Version v, bool is_head, bool keep) {
  std::string out;
  write_response_head(out, r.status, r.headers,
                      plan_response(r.status, r.headers, r.body_size, v, is_head), v, keep, "DATE");
  return out;
}

TEST(ResponseWriter, TitleCaseDateAndLength) {
  Response r;
  r.headers.add("content-type", "text/plain");
  r.headers.add("x-custom-NAME", "v");
  r.headers.add("connection", "keep-alive");
  r.body_size = 5;
  EXPECT_EQ(head_of(r, Version::Http11, false, true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Custom-Name: v\r\n"
            "Date: DATE\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(head_of(r, Version::Http11, false, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Custom-Name: v\r\n"
            "Date: DATE\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head_of(r, Version::Http10, false, true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Custom-Name: v\r\n"
            "Date: DATE\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n");
}

// The length is written two digits at a time: every count of digits, odd and even, with the
// zeros and nines at its edges, reads back as the number given.
TEST(ResponseWriter, LengthsOfEveryCountOfDigits) {
  std::vector<std::uint64_t> lengths = {0, 18446744073709551615u, 10000000000000000000u};
  for (std::uint64_t p = 10; p <= 10000000000000000000u; p *= 10) {
    for (const std::uint64_t v : {p - 1, p, p + 1, p + p / 2 + 7}) lengths.push_back(v);
    if (p == 10000000000000000000u) break;
  }
  for (const std::uint64_t length : lengths) {
    Response r;
    r.body_size = length;
    EXPECT_EQ(
        head_of(r, Version::Http11, false, true),
        "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
  }
}

// The engine frames the body itself, but a Content-Length the answer gives keeps its place in
// the head (once, with the body's true length), so that the head keeps its maker's order.
TEST(ResponseWriter, TheLengthTakesThePlaceOfTheAnswersOwn) {
  Response r;
  r.headers.add("content-type", "multipart/byteranges; boundary=B");
  r.headers.add("server", "kiv");
  r.headers.add("content-length", "999");
  r.headers.add("last-modified", "then");
  r.headers.add("content-length", "998");
  r.headers.add("etag", "\"t\"");
  r.body_size = 5;
  EXPECT_EQ(head_of(r, Version::Http11, false, true),
            "HTTP/1.1 200 OK\r\nContent-Type: multipart/byteranges; boundary=B\r\n"
            "Server: kiv\r\nContent-Length: 5\r\nLast-Modified: then\r\nEtag: \"t\"\r\n"
            "Date: DATE\r\n\r\n");
  // A chunked body has no length: the given one goes.
  r.body_size = std::nullopt;
  EXPECT_EQ(head_of(r, Version::Http11, false, true),
            "HTTP/1.1 200 OK\r\nContent-Type: multipart/byteranges; boundary=B\r\n"
            "Server: kiv\r\nLast-Modified: then\r\nEtag: \"t\"\r\n"
            "Date: DATE\r\nTransfer-Encoding: chunked\r\n\r\n");
}

TEST(ResponseWriter, KeepsAGivenDateAndUpgradeConnection) {
  Response r;
  r.status = 101;
  r.headers.add("date", "then");
  r.headers.add("connection", "upgrade");
  r.headers.add("upgrade", "echo");
  EXPECT_EQ(head_of(r, Version::Http11, false, false),
            "HTTP/1.1 101 Switching Protocols\r\nDate: then\r\nConnection: upgrade\r\n"
            "Upgrade: echo\r\n\r\n");
}

TEST(ResponseWriter, FieldsThatWouldBreakTheHeadAreLeftOut) {
  // A line break in a field would end it early and let the rest of the value start fields,
  // or a body, of its own.
  struct Case {
    const char* name;
    std::string field_name, value;
    bool written;
  };
  const std::vector<Case> cases = {
      {"CRLF in value", "x-a", "v\r\nSet-Cookie: s=1", false},
      {"LF in value", "x-a", "v\nSet-Cookie: s=1", false},
      {"CR in value", "x-a", "v\rw", false},
      {"NUL in value", "x-a", std::string("v\0w", 3), false},
      {"line break in name", "x-a\r\nset-cookie", "s=1", false},
      {"colon in name", "x-a: v\r\nx-b", "w", false},
      {"empty name", "", "v", false},
      {"tab and obs-text kept", "x-a", "v\tw\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    r.headers.add(c.field_name, c.value);
    r.body_size = 2;
    const std::string head = head_of(r, Version::Http11, false, true);
    const std::string expected_field = c.written ? "X-A: " + c.value + "\r\n" : "";
    EXPECT_EQ(head,
              "HTTP/1.1 200 OK\r\n" + expected_field + "Date: DATE\r\nContent-Length: 2\r\n\r\n");
  }
}

// The names the writer copies whole from a list are written as the byte-by-byte title-casing
// writes any other spelling of them; names near them (another length, another letter) are
// not mistaken for them.
TEST(ResponseWriter, ListedNamesReadAsAnyOtherSpelling) {
  const std::string names[] = {
      "etag",          "vary",          "date",          "server",
      "expires",       "location",      "content-type",  "accept-ranges",
      "last-modified", "content-range", "cache-control", "content-encoding",
      "etags",         "serve",         "content-typo",  "x-content-type",
      "accept_ranges", "vary-",         "-vary",         "a",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string shouted = name;
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Response lower, upper;
    lower.headers.add(name, "v");
    upper.headers.add(shouted, "v");
    const std::string head = head_of(lower, Version::Http11, false, true);
    EXPECT_EQ(head, head_of(upper, Version::Http11, false, true));
    // The name's line, whatever the list holds: capitals at the start and after each dash.
    std::string title = name;
    for (std::size_t i = 0; i < title.size(); ++i) {
      if (i == 0 || title[i - 1] == '-')
        title[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[i])));
    }
    EXPECT_NE(head.find("\r\n" + title + ": v\r\n"), std::string::npos) << head;
  }
}

// The listed names are recognized in any mix of cases, as upstreams spell them, and written as
// the title-casing writes them; a byte that only looks like a listed name's byte once its case
// bit is set (a CR where a dash stands) is not taken for it.
TEST(ResponseWriter, ListedNamesInMixedCaseAndTheirLookalikes) {
  struct Case {
    std::string name;
    std::string line;  // the field's line, or empty when it is left out
  };
  const Case cases[] = {
      {"Content-type", "Content-Type: v\r\n"},
      {"cONTENT-tYPE", "Content-Type: v\r\n"},
      {"ETag", "Etag: v\r\n"},
      {"Last-modified", "Last-Modified: v\r\n"},
      {"Content-Encoding", "Content-Encoding: v\r\n"},
      {"LOCATION", "Location: v\r\n"},
      {"Server", "Server: v\r\n"},
      {"vAry", "Vary: v\r\n"},
      {"content\rtype", ""},
      {"cache\rcontrol", ""},
      {"content_type", "Content_type: v\r\n"},
      {"content-typE2", "Content-Type2: v\r\n"},
      {"Content-Typf", "Content-Typf: v\r\n"},
      {"Content-TypeX", "Content-Typex: v\r\n"},
      {"Etah", "Etah: v\r\n"},
      {"\xc5tag", ""},
      {"et\xc1g", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    r.headers.add(c.name, "v");
    r.body_size = 2;
    EXPECT_EQ(head_of(r, Version::Http11, false, true),
              "HTTP/1.1 200 OK\r\n" + c.line + "Date: DATE\r\nContent-Length: 2\r\n\r\n");
  }
}

// Every status line, from the ones made ahead of time and from the others.
TEST(ResponseWriter, StatusLines) {
  for (std::uint16_t status = 100; status <= 999; ++status) {
    Response r;
    r.status = status;
    const std::string head = head_of(r, Version::Http11, false, true);
    const std::string line = head.substr(0, head.find("\r\n") + 2);
    EXPECT_EQ(line, "HTTP/1.1 " + std::to_string(status) + " " +
                        std::string(reason_phrase(status)) + "\r\n");
  }
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(reason_phrase(299), "");
  EXPECT_EQ(reason_phrase(99), "");
  EXPECT_EQ(reason_phrase(1000), "");
  Response unknown;
  unknown.status = 299;
  EXPECT_EQ(head_of(unknown, Version::Http11, false, true).substr(0, 15), "HTTP/1.1 299 \r\n");
}

TEST(ResponseWriter, Plans) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::optional<std::uint64_t> size;
    bool length_header;
    Version version;
    bool is_head;
    Framing framing;
    std::uint64_t length;
    bool send_body;
  };
  const std::optional<std::uint64_t> unknown;
  const std::vector<Case> cases = {
      {"buffer", 200, 5, false, Version::Http11, false, Framing::Length, 5, true},
      {"empty", 200, 0, false, Version::Http11, false, Framing::Length, 0, true},
      {"stream unknown", 200, unknown, false, Version::Http11, false, Framing::Chunked, 0, true},
      {"stream unknown 1.0", 200, unknown, false, Version::Http10, false, Framing::UntilClose, 0,
       true},
      {"stream known", 200, 7, false, Version::Http11, false, Framing::Length, 7, true},
      {"HEAD", 200, 5, false, Version::Http11, true, Framing::Length, 5, false},
      {"HEAD given length", 200, 0, true, Version::Http11, true, Framing::PassThrough, 0, false},
      {"HEAD unknown", 200, unknown, false, Version::Http11, true, Framing::None, 0, false},
      {"204", 204, 5, false, Version::Http11, false, Framing::None, 0, false},
      {"101", 101, 0, false, Version::Http11, false, Framing::None, 0, false},
      {"304", 304, 0, false, Version::Http11, false, Framing::None, 0, false},
      {"304 given length", 304, 0, true, Version::Http11, false, Framing::PassThrough, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields fields;
    if (c.length_header) fields.add("content-length", "42");
    const auto plan = plan_response(c.status, fields, c.size, c.version, c.is_head);
    EXPECT_EQ(plan.framing, c.framing);
    EXPECT_EQ(plan.send_body, c.send_body);
    if (c.framing == Framing::Length) {
      EXPECT_EQ(plan.length, c.length);
    }
  }
}

TEST(ResponseWriter, HttpDate) {
  char text[29];
  format_http_date(784111777, text);
  EXPECT_EQ(std::string_view(text, 29), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date_now().size(), 29u);
  EXPECT_EQ(http_date_now().substr(25), " GMT");
}

TEST(Fields, AddSetRemove) {
  Fields f;
  f.add("a", "1");
  f.add("B", "2");
  f.add("a", "3");
  EXPECT_EQ(f.get("A"), "1");
  f.set("a", "4");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f.at(0).name, "B");
  EXPECT_EQ(f.at(1).value, "4");
  f.remove("b");
  EXPECT_FALSE(f.contains("b"));
  EXPECT_EQ(f.size(), 1u);
  // A value that is a default view (no bytes, no pointer), as a header line without a value
  // may give: the sanitizer build catches a copy from its null pointer.
  f.add("empty", std::string_view());
  EXPECT_EQ(f.get("empty"), "");
}

// Texts of every length around the sizes the copy treats apart (1-3, 4-7, 8-15, 16 and more
// bytes), side by side in one arena: each field reads back exactly, and no copy runs over
// into its neighbour.
TEST(Fields, EveryLengthReadsBackExactly) {
  Fields f;
  std::string alphabet;
  for (int i = 0; i < 40; ++i) alphabet += static_cast<char>('a' + i % 26);
  for (std::size_t n = 0; n <= 33; ++n) {
    const std::string name = alphabet.substr(n % 7, n);
    const std::string value(alphabet.rbegin(), alphabet.rbegin() + static_cast<std::ptrdiff_t>(n));
    f.add(name, value);
    f.add("x", "");
  }
  ASSERT_EQ(f.size(), 68u);
  for (std::size_t n = 0; n <= 33; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(f.at(2 * n).name, alphabet.substr(n % 7, n));
    EXPECT_EQ(f.at(2 * n).value,
              std::string(alphabet.rbegin(), alphabet.rbegin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_EQ(f.at(2 * n + 1).name, "x");
    EXPECT_EQ(f.at(2 * n + 1).value, "");
  }
}

// Many fields, as an upstream's answer may bring: the arena holds their bytes and nothing
// else, however often it grows.
TEST(Fields, GrowthKeepsOnlyTheFieldsBytes) {
  Fields fields;
  std::size_t bytes = 0;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "x-field-" + std::to_string(i);
    fields.add(name, "v");
    bytes += name.size() + 1;
  }
  EXPECT_EQ(fields.text_bytes(), bytes);
  EXPECT_EQ(fields.size(), 64u);
  EXPECT_EQ(fields.at(63).name, "x-field-63");
  EXPECT_EQ(fields.get("x-field-40"), "v");
}

TEST(Fields, ListsMatchWholeElements) {
  Fields f;
  f.add("Connection", "keep-alive, Upgrade");
  f.add("connection", " x ,CLOSE ");
  f.add("x-other", "close");
  EXPECT_TRUE(f.lists("connection", "close"));
  EXPECT_TRUE(f.lists("CONNECTION", "upgrade"));
  EXPECT_FALSE(f.lists("connection", "clos"));
  EXPECT_FALSE(f.lists("connection", "keep"));
  EXPECT_FALSE(f.lists("upgrade", "close"));
}

}  // namespace
}  // namespace kiv::http
