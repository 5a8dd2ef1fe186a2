// Static files as clients get them from the running daemon: validators and conditional
// requests, single and multipart byte ranges, gzip and sub_filter, the slash redirect of a
// directory, large files over plain HTTP/1.1, TLS and HTTP/2, clients that leave in the middle
// of a file, the answers of the file-I/O gate when the file system hangs, and files the daemon
// may not read. What a client gets must not depend on the gate, so every test that is not
// about one gate runs under both: file-system calls on the serving thread, and on the pool.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"
#include "support/static_site.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::size_t BIG = 5 * 1024 * 1024;

// Text of `size` bytes whose lines are numbered, for the compression and substitution tests.
std::string text_of(std::size_t size) {
  std::string out;
  out.reserve(size + 64);
  for (std::size_t line = 0; out.size() < size; ++line) {
    out += "line " + std::to_string(line) + " of a text that compresses well\n";
  }
  out.resize(size);
  return out;
}

// The letters a to z over and over.
std::string letters(std::size_t size) {
  std::string out(size, 'a');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

std::string http_date(std::int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

bool has_field(const Fields& fields, const std::string& name) {
  return std::ranges::any_of(fields, [&](const auto& f) { return f.first == name; });
}

// Compares large bodies without printing them: the sizes, and where they first differ.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const auto [g, w] = std::ranges::mismatch(got, want);
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at " << (g - got.begin());
}

// The time `fetch_it` took.
template <typename F>
std::pair<HttpReply, Millis> timed(F&& fetch_it) {
  const auto start = std::chrono::steady_clock::now();
  HttpReply r = fetch_it();
  return {std::move(r),
          std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start)};
}

// The tests whose answers must be the same whichever way the daemon calls the file system:
// each runs once under each gate.
class StaticFilesTest : public StaticSiteGatesTest {
 protected:
  // Starts the daemon on `conf` so that a file's mode can forbid it a read: as root, without
  // the capabilities that read every file. True once it serves.
  bool start_without_read_capabilities(const std::string& conf) {
    kivd_ = ::geteuid() == 0 ? start_program("/usr/bin/setpriv",
                                             {"--bounding-set=-dac_override,-dac_read_search", "--",
                                              kivd_path(), "-c", conf},
                                             SINGLE)
                             : start_kivd({"-c", conf}, SINGLE);
    return kivd_ != nullptr && wait_until_serving(*kivd_);
  }
};

INSTANTIATE_TEST_SUITE_P(FileGates, StaticFilesTest,
                         ::testing::Values(FileGate::Inline, FileGate::Pooled), gate_name);

// The tests of one gate, which their configuration chooses.
class StaticFileGateTest : public StaticSiteTest {};

// ---------------------------------------------------------------------------------------------
// Validators and conditional requests

TEST_P(StaticFilesTest, FilesCarryValidatorsAndConditionalRequestsGet304) {
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN;
      root ROOT;
      add_header X-Loc one;
      location / {}
      location /before/ { if_modified_since before; }
      location /off/ { if_modified_since off; }
    })"));
  for (const std::string path : {"a.txt", "before/a.txt", "off/a.txt"}) {
    document(path, "abcdefghij");
  }
  const std::string tag = "\"6553f100-a\"";
  const std::string date = http_date(MTIME);

  const HttpReply plain = fetch(url("/a.txt"));
  ASSERT_EQ(plain.status, 200) << plain.error;
  EXPECT_EQ(plain.body, "abcdefghij");
  EXPECT_EQ(plain.header("etag"), tag);
  EXPECT_EQ(plain.header("last-modified"), date);
  EXPECT_EQ(date, "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(plain.header("accept-ranges"), "bytes");
  EXPECT_EQ(plain.header("content-type"), "text/plain");
  EXPECT_EQ(plain.header("content-length"), "10");
  EXPECT_EQ(plain.header("x-loc"), "one");

  struct Case {
    std::string path;
    std::vector<std::string> headers;
    long status;
  };
  const std::vector<Case> cases = {
      {"/a.txt", {"If-None-Match: " + tag}, 304},
      {"/a.txt", {"If-None-Match: W/" + tag}, 304},
      {"/a.txt", {"If-None-Match: \"other\", " + tag}, 304},
      {"/a.txt", {"If-None-Match: *"}, 304},
      {"/a.txt", {"If-None-Match: \"6553f100-b\""}, 200},
      {"/a.txt", {"If-Modified-Since: " + date}, 304},
      {"/a.txt", {"If-Modified-Since: " + http_date(MTIME - 1)}, 200},
      // The default compares for equality: a later date is no match either.
      {"/a.txt", {"If-Modified-Since: " + http_date(MTIME + 3600)}, 200},
      {"/a.txt", {"If-Modified-Since: yesterday"}, 200},
      // With both headers both must hold.
      {"/a.txt", {"If-None-Match: " + tag, "If-Modified-Since: " + http_date(MTIME - 3600)}, 200},
      {"/a.txt", {"If-None-Match: " + tag, "If-Modified-Since: " + date}, 304},
      {"/a.txt", {"If-None-Match: \"other\"", "If-Modified-Since: " + date}, 200},
      {"/before/a.txt", {"If-Modified-Since: " + http_date(MTIME + 3600)}, 304},
      {"/before/a.txt", {"If-Modified-Since: " + date}, 304},
      {"/before/a.txt", {"If-Modified-Since: " + http_date(MTIME - 1)}, 200},
      {"/off/a.txt", {"If-Modified-Since: " + date}, 200},
      {"/off/a.txt", {"If-None-Match: " + tag}, 304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + ::testing::PrintToString(c.headers));
    const HttpReply r = fetch(url(c.path), FetchOptions{.headers = c.headers});
    ASSERT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.header("etag"), tag);
    EXPECT_EQ(r.header("last-modified"), date);
    EXPECT_EQ(r.header("x-loc"), "one");
    EXPECT_EQ(r.body, c.status == 200 ? "abcdefghij" : "");
  }

  // On the wire a 304 has no body: the next answer on the connection starts right after its
  // head.
  RawConnection connection(port_.port());
  ASSERT_TRUE(connection.send("GET /a.txt HTTP/1.1\r\nHost: a\r\nIf-None-Match: " + tag +
                              "\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto not_modified = connection.response();
  const auto full = connection.response();
  ASSERT_TRUE(not_modified && full);
  EXPECT_EQ(not_modified->status, 304);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->body, "abcdefghij");
}

TEST_P(StaticFilesTest, AFileChangedBefore1970HasNoValidatorsAndIsAlwaysSent) {
  ASSERT_TRUE(serve("server { LISTEN; root ROOT; location / {} }"));
  document("old.txt", "from long ago", -86400 * 365);
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{},
        {"If-None-Match: *"},
        {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"},
        {"If-Modified-Since: " + http_date(-86400 * 365)}}) {
    SCOPED_TRACE(::testing::PrintToString(headers));
    const HttpReply r = fetch(url("/old.txt"), FetchOptions{.headers = headers});
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "from long ago");
    EXPECT_EQ(r.header("etag"), std::nullopt);
    EXPECT_EQ(r.header("last-modified"), std::nullopt);
  }
}

// ---------------------------------------------------------------------------------------------
// Byte ranges

TEST_P(StaticFilesTest, ASingleRangeIsAnswered206WithItsHeadersInOrder) {
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN;
      root ROOT;
      add_header X-Loc one;
      location / {}
      location /v/ { gzip on; gzip_vary on; }
      location /none/ { max_ranges 0; }
      location /one/ { max_ranges 1; }
    })"));
  document("ten.txt", "abcdefghij");
  document("v/page.html", "<html>abcdefghijklmnopqrstuvwxyz</html>");
  document("none/ten.txt", "abcdefghij");
  document("one/k.txt", letters(1000));
  const std::string date = http_date(MTIME);

  struct Case {
    std::string target;
    std::string range;
    std::string body;
    Fields fields;  // in order, without Date
  };
  const Fields validators = {{"Last-Modified", date}, {"Etag", "\"6553f100-a\""}};
  const auto ten = [&](const std::string& range, const std::string& body) {
    Fields f = {{"X-Loc", "one"}, {"Content-Type", "text/plain"}};
    f.insert(f.end(), validators.begin(), validators.end());
    f.insert(f.end(), {{"Content-Range", "bytes " + range + "/10"},
                       {"Server", "kiv/0.1.0"},
                       {"Content-Length", std::to_string(body.size())}});
    return f;
  };
  const std::vector<Case> cases = {
      {"/ten.txt", "bytes=0-0", "a", ten("0-0", "a")},
      {"/ten.txt", "bytes=2-5", "cdef", ten("2-5", "cdef")},
      {"/ten.txt", "bytes=-3", "hij", ten("7-9", "hij")},
      {"/ten.txt", "bytes=8-", "ij", ten("8-9", "ij")},
      {"/ten.txt", "bytes=5-100", "fghij", ten("5-9", "fghij")},
      // A location that may compress the file tells caches so even when this client takes
      // no gzip, and the range is served as asked.
      {"/v/page.html",
       "bytes=0-5",
       "<html>",
       {{"X-Loc", "one"},
        {"Content-Type", "text/html"},
        {"Vary", "Accept-Encoding"},
        {"Last-Modified", date},
        {"Etag", "\"6553f100-27\""},
        {"Content-Range", "bytes 0-5/39"},
        {"Server", "kiv/0.1.0"},
        {"Content-Length", "6"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.range);
    const auto r = raw("GET", c.target, "Range: " + c.range + "\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(r->head, ::testing::StartsWith("HTTP/1.1 206 Partial Content\r\n"));
    EXPECT_THAT(without(without(fields_of(r->head), "Date"), "Connection"),
                ElementsAreArray(c.fields));
    EXPECT_EQ(r->body, c.body);
  }

  // Beyond the end of the file: 416 with the size, and the location's headers.
  const auto beyond = raw("GET", "/ten.txt", "Range: bytes=20-30\r\n");
  ASSERT_TRUE(beyond.has_value());
  EXPECT_EQ(beyond->status, 416);
  const Fields fields = fields_of(beyond->head);
  EXPECT_THAT(fields, ::testing::Contains(
                          std::pair<std::string, std::string>("Content-Range", "bytes */10")));
  EXPECT_THAT(fields, ::testing::Contains(std::pair<std::string, std::string>("X-Loc", "one")));
  EXPECT_FALSE(has_field(fields, "Accept-Ranges"));
  EXPECT_THAT(beyond->body, HasSubstr("416"));

  // Ranges that are not served as ranges: the whole file with 200.
  struct Whole {
    std::string target;
    std::string range;
    std::string body;
    bool accept_ranges;
  };
  const std::vector<Whole> whole = {
      {"/ten.txt", "items=0-1", "abcdefghij", true},
      {"/ten.txt", "bytes=abc", "abcdefghij", true},
      {"/none/ten.txt", "bytes=0-1", "abcdefghij", false},   // ranges switched off
      {"/one/k.txt", "bytes=0-1,5-6", letters(1000), true},  // more than allowed
  };
  for (const Whole& w : whole) {
    SCOPED_TRACE(w.target + " " + w.range);
    const HttpReply r = fetch(url(w.target), FetchOptions{.headers = {"Range: " + w.range}});
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, w.body);
    EXPECT_EQ(r.header("accept-ranges").has_value(), w.accept_ranges);
    EXPECT_EQ(r.header("content-range"), std::nullopt);
  }
}

TEST_P(StaticFilesTest, SeveralRangesMakeAMultipartBodyToTheByte) {
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN;
      root ROOT;
      location / { add_header X-Loc one; }
    })"));
  const std::string content = letters(1000);
  document("k.txt", content);
  const std::string date = http_date(MTIME);
  const std::string tag = "\"6553f100-3e8\"";

  struct Case {
    std::string range;
    std::vector<std::pair<int, int>> parts;  // inclusive, in the order served
  };
  const std::vector<Case> cases = {
      {"bytes=0-0,2-3", {{0, 0}, {2, 3}}},
      // The order of the request, repeats and overlaps included.
      {"bytes=500-509, 0-1,-2,500-501", {{500, 509}, {0, 1}, {998, 999}, {500, 501}}},
  };
  // Every file answer takes a boundary from the count, so after a dozen of them the
  // boundaries hold hexadecimal letters.
  for (const HttpReply& r : fetch_all(std::vector<std::string>(12, url("/k.txt")))) {
    ASSERT_EQ(r.status, 200) << r.error;
  }
  std::vector<std::string> boundaries;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const auto r = raw("GET", "/k.txt", "Range: " + c.range + "\r\n");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 206) << r->head;
    const Fields fields = fields_of(r->head);
    ASSERT_FALSE(fields.empty());
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(fields[0].first, "Content-Type");
    ASSERT_THAT(fields[0].second, ::testing::StartsWith(prefix));
    const std::string boundary = fields[0].second.substr(prefix.size());
    EXPECT_TRUE(
        boundary.size() == 16 &&
        std::ranges::all_of(
            boundary, [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'); }))
        << boundary;
    boundaries.push_back(boundary);

    std::string want;
    for (const auto& [first, last] : c.parts) {
      want += "\r\n--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes " +
              std::to_string(first) + "-" + std::to_string(last) + "/1000\r\n\r\n" +
              content.substr(static_cast<std::size_t>(first),
                             static_cast<std::size_t>(last - first + 1));
    }
    want += "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(r->body, want);
    // The head in its own order, without the location's headers or accept-ranges.
    EXPECT_THAT(without(without(fields, "Date"), "Connection"),
                ElementsAreArray(Fields{{"Content-Type", prefix + boundary},
                                        {"Server", "kiv/0.1.0"},
                                        {"Content-Length", std::to_string(want.size())},
                                        {"Last-Modified", date},
                                        {"Etag", tag}}));
  }
  ASSERT_EQ(boundaries.size(), 2u);
  EXPECT_NE(boundaries[0], boundaries[1]);

  // The same over TLS and HTTP/2 is left to the single-range and whole-file tests; here one
  // more answer with libcurl shows the framing agrees with the body.
  const HttpReply again = fetch(url("/k.txt"), FetchOptions{.headers = {"Range: bytes=1-1,3-3"}});
  EXPECT_EQ(again.status, 206) << again.error;
  EXPECT_EQ(again.header("content-length"), std::to_string(again.body.size()));
  EXPECT_EQ(again.header("x-loc"), std::nullopt);
}

TEST_P(StaticFilesTest, AMultipartBodyTooLargeToBuildSendsTheWholeFile) {
  ASSERT_TRUE(serve("server { LISTEN; root ROOT; location / {} }"));
  const std::string content = noise(10 * 1024 * 1024);
  document("large.bin", content);
  // 9000000 bytes of parts: shorter than the file, so worth serving as ranges, but more than
  // a multipart body may hold.
  const HttpReply r =
      fetch(url("/large.bin"), FetchOptions{.headers = {"Range: bytes=0-4499999,5000000-9499999"}});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("content-length"), std::to_string(content.size()));
  EXPECT_TRUE(same_bytes(r.body, content));
}

// ---------------------------------------------------------------------------------------------
// gzip and sub_filter

TEST_P(StaticFilesTest, GzipAndSubFilterRewriteFilesOverEveryTransport) {
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN;
      LISTEN_TLS;
      root ROOT;
      location /z/ { gzip on; gzip_types text/plain; gzip_vary on; }
      location /s/ { sub_filter '@NAME@' 'kiv'; sub_filter_once off; }
      location /sz/ { sub_filter '@NAME@' 'kiv'; sub_filter_once off; gzip on; }
    })"));
  const std::string small = text_of(5000);
  const std::string large = text_of(600000);  // beyond what is read whole
  document("z/small.txt", small);
  document("z/large.txt", large);
  // The pattern at the edges of the 64 KiB reads, and split over them.
  std::string page = "<html>@NAME@ " + text_of(300000) + "</html>";
  for (const std::size_t at : {65536 - 6, 65536 - 3, 2 * 65536, 3 * 65536 - 1, 262144 - 2}) {
    page.replace(at, 6, "@NAME@");
  }
  const std::string small_page = "<p>@NAME@ and @NAME@, @NAME</p>";
  document("s/page.html", page);
  document("s/small.html", small_page);
  document("sz/small.html", small_page);
  const auto substituted = [](const std::string& text) {
    return replace_all(text, "@NAME@", "kiv");
  };

  struct Case {
    std::string path;
    std::vector<std::string> headers;
    std::string want;  // the body, unpacked when gzipped
    bool gzipped;
  };
  const std::vector<Case> cases = {
      {"/z/small.txt", {"Accept-Encoding: gzip"}, small, true},
      {"/z/large.txt", {"Accept-Encoding: gzip, deflate"}, large, true},
      {"/z/small.txt", {}, small, false},
      // A range of a file that is compressed is not served: the whole file is.
      {"/z/small.txt", {"Accept-Encoding: gzip", "Range: bytes=0-9"}, small, true},
      {"/s/small.html", {}, substituted(small_page), false},
      {"/s/page.html", {}, substituted(page), false},
      {"/s/small.html", {"Range: bytes=0-3"}, substituted(small_page), false},
      {"/sz/small.html", {"Accept-Encoding: gzip"}, substituted(small_page), true},
  };
  for (const Transport& t : transports()) {
    if (t.name == "HTTP/1.1 over TLS") continue;  // the same streams as HTTP/2 over TLS
    for (const Case& c : cases) {
      SCOPED_TRACE(t.name + " " + c.path + " " + ::testing::PrintToString(c.headers));
      FetchOptions options = t.options;
      options.headers = c.headers;
      const HttpReply r = fetch(t.url(c.path), options);
      ASSERT_EQ(r.status, 200) << r.error;
      EXPECT_EQ(r.header("content-range"), std::nullopt);
      if (c.gzipped) {
        EXPECT_EQ(r.header("content-encoding"), "gzip");
        EXPECT_EQ(r.header("accept-ranges"), std::nullopt);
        const auto unpacked = gunzip(r.body);
        ASSERT_TRUE(unpacked.has_value()) << "not a gzip stream";
        EXPECT_TRUE(same_bytes(*unpacked, c.want));
      } else {
        EXPECT_EQ(r.header("content-encoding"), std::nullopt);
        EXPECT_TRUE(same_bytes(r.body, c.want));
      }
      if (c.path.starts_with("/z/")) {
        // Compressed or not, the answer varies with what the client accepts.
        EXPECT_EQ(r.header("vary"), "Accept-Encoding");
        EXPECT_TRUE(r.header("etag").has_value());
        if (const auto length = r.header("content-length")) {
          EXPECT_EQ(*length, std::to_string(r.body.size()));
        }
      } else {
        // The substituted body is another entity than the file.
        EXPECT_EQ(r.header("etag"), std::nullopt);
        EXPECT_EQ(r.header("last-modified"), std::nullopt);
        EXPECT_EQ(r.header("accept-ranges"), std::nullopt);
      }
    }
  }
}

TEST_P(StaticFilesTest, ARewrittenFileThatShrinksWhileSentCutsItsAnswer) {
  // A chunked answer ends with its last chunk only when the whole file went through the
  // filters: a file cut while it streams must not pass for a whole, shorter one.
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN;
      root ROOT;
      location /z/ { gzip on; gzip_types text/plain; }
      location /s/ { sub_filter 'never-there' 'x'; sub_filter_types text/plain; }
    })"));
  constexpr std::size_t SIZE = 48 * 1024 * 1024;
  constexpr std::size_t CUT = 1024 * 1024;
  // Noise does not compress, so the answer is as long as the file and the slow client below
  // holds the daemon back for long enough to cut the file in the middle.
  const std::string content = noise(SIZE, 5);
  struct Case {
    std::string target;
    std::string extra;
  };
  const std::vector<Case> cases = {
      {"/z/cut.txt", "Accept-Encoding: gzip\r\n"},
      {"/s/cut.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string path = document(c.target.substr(1), content);
    RawConnection client(port_.port(), 64 * 1024);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET " + c.target + " HTTP/1.1\r\nHost: a\r\n" + c.extra + "\r\n"));
    std::string got;
    ASSERT_TRUE(client.receive_slowly(got, 4, 50ms));
    ASSERT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
    ASSERT_TRUE(holds_open(kivd_->pid(), path));
    ASSERT_EQ(::truncate(path.c_str(), CUT), 0);
    // The rest, as it comes, until the daemon closes the connection.
    while (client.receive(got, 10s)) {
    }
    EXPECT_LT(got.size(), SIZE);
    EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n")) << "the cut answer ended as a whole one";
  }
}

TEST_P(StaticFilesTest, TheConfiguredTypeNamesAFileWhateverItsSizeOrRange) {
  // A client sees one type for one file: whether it is read whole or streamed, or asked for
  // in parts, is the server's business.
  ASSERT_TRUE(serve(R"(
    types { text/x-log log; }
    server { LISTEN; root ROOT; location / {} })"));
  document("small.log", letters(1000));
  document("large.log", letters(300000));
  struct Case {
    std::string path;
    std::string range;
    long status;
  };
  const std::vector<Case> cases = {
      {"/small.log", "", 200},
      {"/large.log", "", 200},
      {"/small.log", "bytes=0-9", 206},
      {"/large.log", "bytes=0-9", 206},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    FetchOptions options;
    if (!c.range.empty()) options.headers = {"Range: " + c.range};
    const HttpReply r = fetch(url(c.path), options);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.header("content-type"), "text/x-log");
  }
  const HttpReply parts =
      fetch(url("/large.log"), FetchOptions{.headers = {"Range: bytes=0-0,5-5"}});
  EXPECT_EQ(parts.status, 206) << parts.error;
  EXPECT_THAT(parts.body, HasSubstr("\r\nContent-Type: text/x-log\r\n"));
}

// ---------------------------------------------------------------------------------------------
// Directories

TEST_P(StaticFilesTest, ADirectoryWithoutItsSlashIsRedirectedAndItsIndexServed) {
  ASSERT_TRUE(serve("server { LISTEN; root ROOT; location / {} }"));
  document("docs/index.html", "<h1>docs</h1>\n");
  struct Case {
    std::string target;
    std::string location;
  };
  for (const Case& c : {Case{"/docs", "/docs/"}, Case{"/docs?x=1&y=2", "/docs/?x=1&y=2"}}) {
    SCOPED_TRACE(c.target);
    const HttpReply r = fetch(url(c.target));
    EXPECT_EQ(r.status, 301) << r.error;
    EXPECT_EQ(r.header("location"), url(c.location));
  }
  const HttpReply index = fetch(url("/docs/"));
  EXPECT_EQ(index.status, 200) << index.error;
  EXPECT_EQ(index.body, "<h1>docs</h1>\n");
  EXPECT_EQ(index.header("content-type"), "text/html");
  EXPECT_EQ(index.header("etag"), "\"6553f100-e\"");
}

// ---------------------------------------------------------------------------------------------
// Large files

TEST_P(StaticFilesTest, LargeFilesAreSentExactlyOverEveryTransport) {
  ASSERT_TRUE(serve("server { LISTEN; LISTEN_TLS; root ROOT; location / {} }"));
  const std::string big = noise(BIG);
  // At most this many bytes are read whole; one more and the file is streamed.
  const std::string at_limit = noise(262144, 7);
  const std::string past_limit = noise(262145, 11);
  document("big.bin", big);
  document("at-limit.bin", at_limit);
  document("past-limit.bin", past_limit);

  for (const Transport& t : transports()) {
    SCOPED_TRACE(t.name);
    const auto replies =
        fetch_all({t.url("/big.bin"), t.url("/at-limit.bin"), t.url("/past-limit.bin")}, t.options);
    const std::vector<const std::string*> want = {&big, &at_limit, &past_limit};
    for (std::size_t i = 0; i < replies.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(replies[i].status, 200) << replies[i].error;
      EXPECT_EQ(replies[i].header("content-length"), std::to_string(want[i]->size()));
      EXPECT_EQ(replies[i].header("accept-ranges"), "bytes");
      EXPECT_TRUE(same_bytes(replies[i].body, *want[i]));
    }

    // A range in the middle of a streamed file, and one at its end.
    FetchOptions ranged = t.options;
    ranged.headers = {"Range: bytes=1000000-3999999"};
    const HttpReply middle = fetch(t.url("/big.bin"), ranged);
    EXPECT_EQ(middle.status, 206) << middle.error;
    EXPECT_EQ(middle.header("content-range"), "bytes 1000000-3999999/" + std::to_string(BIG));
    EXPECT_TRUE(same_bytes(middle.body, big.substr(1000000, 3000000)));
    ranged.headers = {"Range: bytes=-70000"};
    const HttpReply tail = fetch(t.url("/past-limit.bin"), ranged);
    EXPECT_EQ(tail.status, 206) << tail.error;
    EXPECT_TRUE(same_bytes(tail.body, past_limit.substr(262145 - 70000)));

    FetchOptions head = t.options;
    head.method = "HEAD";
    const HttpReply h = fetch(t.url("/big.bin"), head);
    EXPECT_EQ(h.status, 200) << h.error;
    EXPECT_EQ(h.header("content-length"), std::to_string(BIG));
    EXPECT_EQ(h.header("etag"), replies[0].header("etag"));
    EXPECT_EQ(h.body, "");
  }

  // On the wire a HEAD answer carries no body: the next answer follows its head directly.
  RawConnection connection(port_.port());
  ASSERT_TRUE(
      connection.send("HEAD /big.bin HTTP/1.1\r\nHost: a\r\n\r\n"
                      "GET /past-limit.bin HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto head = connection.response(true);
  const auto next = connection.response();
  ASSERT_TRUE(head && next);
  EXPECT_TRUE(head->has("Content-Length: " + std::to_string(BIG))) << head->head;
  EXPECT_EQ(next->status, 200);
  EXPECT_TRUE(same_bytes(next->body, past_limit));
}

TEST_P(StaticFilesTest, AClientLeavingInTheMiddleOfAFileReleasesIt) {
  ASSERT_TRUE(serve("server { LISTEN; LISTEN_TLS; root ROOT; location / {} }"));
  const std::string big = noise(BIG);
  const std::string path = document("big.bin", big);
  for (const Transport& t : transports()) {
    SCOPED_TRACE(t.name);
    FetchOptions leaving = t.options;
    leaving.abort_after_bytes = 100000;
    const HttpReply gone = fetch(t.url("/big.bin"), leaving);
    EXPECT_LT(gone.body.size(), BIG);
    // The daemon closes the file once it notices, and serves the next client in full.
    EXPECT_TRUE(eventually([&] { return !holds_open(kivd_->pid(), path); }))
        << "the file is still open";
    const HttpReply whole = fetch(t.url("/big.bin"), t.options);
    EXPECT_EQ(whole.status, 200) << whole.error;
    EXPECT_TRUE(same_bytes(whole.body, big));
  }
}

TEST_P(StaticFilesTest, AFileThatShrinksWhileSentEndsItsAnswerEarly) {
  ASSERT_TRUE(serve("server { LISTEN; LISTEN_TLS; root ROOT; location / {} }"));
  constexpr std::size_t SIZE = 64 * 1024 * 1024;
  const std::string content = noise(SIZE, 3);
  for (const Transport& t : transports()) {
    SCOPED_TRACE(t.name);
    const std::string path = document("shrinking.bin", content);
    // A slow client: the whole file would take 16 s.
    FetchOptions slow = t.options;
    slow.max_receive_speed = 4 * 1024 * 1024;
    slow.timeout = 40s;
    std::optional<std::pair<HttpReply, Millis>> got;
    std::thread client([&] { got = timed([&] { return fetch(t.url("/shrinking.bin"), slow); }); });
    // Cut once the daemon has the file open for this answer.
    EXPECT_TRUE(eventually([&] { return holds_open(kivd_->pid(), path); }));
    ::truncate(path.c_str(), 1024 * 1024);
    client.join();
    ASSERT_TRUE(got.has_value());
    const auto& [reply, took] = *got;
    // The answer ends soon after the file did, with what was sent of it: neither the rest of
    // the announced length nor a wait for it.
    EXPECT_LT(took, 12s) << reply.error;
    EXPECT_LT(reply.body.size(), SIZE);
    // The client can tell the answer is incomplete.
    EXPECT_NE(reply.error, "");
    // What is left of the file came as it was. (Bytes past the cut that were already on their
    // way may hold anything: a zero-copy send shares the pages the cut gives up.)
    const std::size_t kept = std::min<std::size_t>(reply.body.size(), 1024 * 1024);
    EXPECT_TRUE(same_bytes(reply.body.substr(0, kept), content.substr(0, kept)));
    const HttpReply after = fetch(t.url("/shrinking.bin"), t.options);
    EXPECT_EQ(after.status, 200) << after.error;
    EXPECT_TRUE(same_bytes(after.body, content.substr(0, 1024 * 1024)));
  }
}

TEST_P(StaticFilesTest, AFileOpenedForOneRequestIsNeverServedToAnother) {
  ASSERT_TRUE(serve("server { LISTEN; root ROOT; location / {} }"));
  const std::string path = document("a.txt", "first version");
  const std::string next = document("next.txt", "second, longer version", MTIME + 60);
  const std::string pipe = root_ + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  // One connection, so one serving thread for every request. A POST to a file is refused
  // after the lookup has opened the file, which is then left unserved.
  RawConnection connection(port_.port());
  const auto exchange = [&](const std::string& method, const std::string& target) {
    const std::string body = method == "POST" ? "Content-Length: 0\r\n" : "";
    EXPECT_TRUE(
        connection.send(method + " " + target + " HTTP/1.1\r\nHost: a\r\n" + body + "\r\n"));
    return connection.response();
  };
  const auto first = exchange("GET", "/a.txt");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "first version");
  const auto refused = exchange("POST", "/a.txt");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 405);

  // The file is replaced: the next request gets the new one, not what was opened before.
  ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
  const auto second = exchange("GET", "/a.txt");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, "second, longer version");
  EXPECT_TRUE(second->has("Etag: \"6553f13c-16\"")) << second->head;

  // Nor does a request for another path get the file left open.
  ASSERT_TRUE(exchange("POST", "/a.txt").has_value());
  const auto other = exchange("GET", "/pipe");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->body, "");
}

TEST_P(StaticFilesTest, ConcurrentClientsEachGetTheirOwnFile) {
  // One serving thread interleaves the requests of every connection; each must get the file
  // it asked for, small ones read whole and large ones streamed alike.
  ASSERT_TRUE(serve("server { LISTEN; LISTEN_TLS; root ROOT; location / {} }"));
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i) {
    contents.push_back(noise(i % 2 == 0 ? 1000 + static_cast<std::size_t>(i) : 300000 + i,
                             static_cast<std::uint32_t>(i + 1)));
    document("f" + std::to_string(i) + ".bin", contents.back());
  }
  const std::vector<Transport> all = transports();
  std::vector<std::vector<HttpReply>> replies(6);
  std::vector<std::vector<int>> asked(6);
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < replies.size(); ++c) {
    const Transport& t = all[c % all.size()];
    std::vector<std::string> urls;
    for (int n = 0; n < 24; ++n) {
      const int file = static_cast<int>((c * 5 + static_cast<std::size_t>(n) * 3) % 8);
      asked[c].push_back(file);
      urls.push_back(t.url("/f" + std::to_string(file) + ".bin"));
    }
    clients.emplace_back(
        [&, c, urls, options = t.options] { replies[c] = fetch_all(urls, options); });
  }
  for (std::thread& client : clients) client.join();
  for (std::size_t c = 0; c < replies.size(); ++c) {
    SCOPED_TRACE(all[c % all.size()].name + " client " + std::to_string(c));
    ASSERT_EQ(replies[c].size(), asked[c].size());
    for (std::size_t n = 0; n < asked[c].size(); ++n) {
      EXPECT_EQ(replies[c][n].status, 200) << replies[c][n].error;
      EXPECT_TRUE(same_bytes(replies[c][n].body, contents[static_cast<std::size_t>(asked[c][n])]))
          << "request " << n << " for f" << asked[c][n];
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The file-I/O gate

TEST_F(StaticFileGateTest, TheGateAnswers500ForAHungCallAnd503WithoutAPermit) {
  ASSERT_TRUE(serve(R"(
    kiv_file_io_timeout 1;
    kiv_file_io_concurrency 1;
    server { LISTEN; root ROOT; location / {} })"));
  document("small.txt", "small file");

  // With a timeout the calls run on the blocking pool; the first one starts its thread.
  const HttpReply small = fetch(url("/small.txt"));
  EXPECT_EQ(small.status, 200) << small.error;
  EXPECT_EQ(small.body, "small file");

  HeldFileCalls hung(kivd_->pid(), "kiv-blocking");
  ASSERT_GT(hung.found(), 0u) << "no thread of the blocking pool";
  // Some sandboxes forbid tracing even a child.
  if (hung.count() == 0) GTEST_SKIP() << "the blocking pool's threads cannot be held here";
  // The lookup's call does not come back: it is given up after its second.
  const auto [failed, failed_took] = timed([&] { return fetch(url("/small.txt")); });
  EXPECT_EQ(failed.status, 500) << failed.error;
  EXPECT_GE(failed_took, 900ms);
  EXPECT_LT(failed_took, 5s);
  EXPECT_TRUE(hung.holding()) << "the call never reached the file system";
  // The call given up still holds the only permit: the next request waits a second for one.
  const auto [refused, refused_took] = timed([&] { return fetch(url("/small.txt")); });
  EXPECT_EQ(refused.status, 503) << refused.error;
  EXPECT_GE(refused_took, 900ms);
  EXPECT_LT(refused_took, 5s);

  // Once the call has run its permit is back.
  hung.release();
  EXPECT_TRUE(eventually([&] { return fetch(url("/small.txt")).status == 200; }));
}

TEST_F(StaticFileGateTest, WithoutALimitOnCallsFilesAreReadOnThePool) {
  ASSERT_TRUE(serve(R"(
    kiv_file_io_timeout 1;
    kiv_file_io_concurrency 0;
    server { LISTEN; LISTEN_TLS; root ROOT; location / {} })"));
  document("small.txt", "small file");
  const std::string big = noise(BIG, 5);
  document("big.bin", big);
  // Also on plain connections a large file is read in chunks on the pool, not sent by the
  // kernel from the file.
  for (const Transport& t : transports()) {
    SCOPED_TRACE(t.name);
    const auto replies = fetch_all({t.url("/small.txt"), t.url("/big.bin")}, t.options);
    EXPECT_EQ(replies[0].status, 200) << replies[0].error;
    EXPECT_EQ(replies[0].body, "small file");
    EXPECT_EQ(replies[1].status, 200) << replies[1].error;
    EXPECT_TRUE(same_bytes(replies[1].body, big));
    FetchOptions ranged = t.options;
    ranged.headers = {"Range: bytes=4000000-"};
    const HttpReply tail = fetch(t.url("/big.bin"), ranged);
    EXPECT_EQ(tail.status, 206) << tail.error;
    EXPECT_TRUE(same_bytes(tail.body, big.substr(4000000)));
  }
}

TEST_F(StaticFileGateTest, ANamedPipeHoldsNoServingThread) {
  // Without a timeout every call runs on the serving thread itself: a pipe that nobody writes
  // to must not stop it.
  ASSERT_TRUE(serve("server { LISTEN; root ROOT; location / {} }"));
  document("small.txt", "small file");
  const std::string pipe = root_ + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  FetchOptions quick;
  quick.timeout = 5s;
  const HttpReply r = fetch(url("/pipe"), quick);
  EXPECT_NE(r.status, 0) << r.error;
  EXPECT_EQ(fetch(url("/small.txt"), quick).body, "small file");
}

// ---------------------------------------------------------------------------------------------
// Files that change between requests

TEST_P(StaticFilesTest, AChangedFileIsSeenByTheNextRequestAfterTheChange) {
  // A serving thread reuses what it found of a file within one turn of its event loop only: a
  // request sent after a change completed, on a new connection or on one that was served the
  // file before, gets the file as it is now, however it changed.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string conf = write_config("server { LISTEN; root ROOT; location / {} }");
  ASSERT_FALSE(conf.empty());
  ASSERT_TRUE(start_without_read_capabilities(conf));

  const std::string original = "the original text";  // small: kept whole by the daemon
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& spare)> change;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"replaced by a rename",
       [](const std::string& p, const std::string& spare) {
         ASSERT_EQ(::rename(spare.c_str(), p.c_str()), 0);
       },
       200, "a replacement text"},
      // The same length and modification time: only the time of change and the bytes differ.
      // (Changes are stamped with a coarse clock: the pause puts this one on another tick.)
      {"rewritten in place",
       [](const std::string& p, const std::string&) {
         std::this_thread::sleep_for(20ms);
         std::FILE* f = std::fopen(p.c_str(), "r+");
         ASSERT_NE(f, nullptr);
         std::fputs("THE", f);
         std::fclose(f);
         const struct timespec times[2] = {{MTIME, 0}, {MTIME, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       200, "THE original text"},
      {"truncated",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::truncate(p.c_str(), 3), 0); },
       200, "the"},
      {"made unreadable",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::chmod(p.c_str(), 0), 0); }, 403,
       ""},
      {"removed",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::unlink(p.c_str()), 0); }, 404,
       ""},
  };
  const auto get = [](RawConnection& c, const std::string& target) {
    EXPECT_TRUE(c.send("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    return c.response();
  };
  const auto name_of = [](std::size_t i, bool same_connection) {
    return "changing-" + std::to_string(i) + (same_connection ? "s" : "n");
  };
  for (const bool same_connection : {false, true}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      document(name_of(i, same_connection) + ".txt", original);
      document(name_of(i, same_connection) + ".spare", "a replacement text");
    }
  }
  // The daemon keeps the bytes of a file only once it has not changed for a while.
  std::this_thread::sleep_for(3s);
  for (const bool same_connection : {false, true}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.what) + (same_connection ? ", same connection" : ", new one"));
      const std::string name = name_of(i, same_connection);
      const std::string path = root_ + "/" + name + ".txt";
      const std::string spare = root_ + "/" + name + ".spare";
      RawConnection before(port_.port());
      // Served more than once, so that the daemon has kept the file and its bytes.
      for (int n = 0; n < 3; ++n) {
        const auto r = get(before, "/" + name + ".txt");
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->body, original);
      }
      c.change(path, spare);
      RawConnection fresh(port_.port());
      const auto after = get(same_connection ? before : fresh, "/" + name + ".txt");
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->status, c.status) << after->head;
      if (c.status == 200) {
        EXPECT_EQ(after->body, c.body);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Files the daemon may not read

TEST_P(StaticFilesTest, AFileTheDaemonMayNotReadIsForbidden) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  document("open.txt", "anyone may read this");
  const std::string secret = document("secret.txt", "nobody may read this");
  ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
  const std::string conf = write_config(R"(
    server {
      LISTEN;
      root ROOT;
      error_log DIR/error.log;
      location / {}
      location /marker { add_header X-Echo $uri; return 200; }
    })");
  ASSERT_FALSE(conf.empty());
  ASSERT_TRUE(start_without_read_capabilities(conf));

  EXPECT_EQ(fetch(url("/open.txt")).body, "anyone may read this");
  const HttpReply r = fetch(url("/secret.txt"));
  EXPECT_EQ(r.status, 403) << r.error;
  EXPECT_THAT(r.body, HasSubstr("<title>403 Forbidden</title>"));
  EXPECT_THAT(r.body, Not(HasSubstr("nobody may read this")));

  // The lookup already finds the file forbidden and logs nothing.
  expect_not_logged("secret.txt");
}

}  // namespace
}  // namespace kiv::e2e
