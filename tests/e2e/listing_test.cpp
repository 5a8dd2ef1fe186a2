// Directory listings as clients get them from the running daemon: the page to the byte for
// names that need escaping, cutting or counting by characters, and for links; the one
// conditional request a listing answers; HEAD; gzip; and the answers of the file-I/O gate when
// the file system hangs. What a client gets must not depend on the gate, so the tests that are
// not about one gate run under both.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"
#include "support/static_site.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;

// One row of a listing, written out from the page's format: the link, the shown name, the
// spaces that pad the name's column, the date and the right-aligned size column.
std::string row(const std::string& href, const std::string& shown, std::size_t spaces,
                const std::string& size) {
  return "<a href=\"" + href + "\">" + shown + "</a>" + std::string(spaces, ' ') +
         "14-Nov-2023 22:13" + std::string(20 - size.size(), ' ') + size + "\r\n";
}

// The listing of URI "/l&st/" over the directory that `make_listed` fills.
std::string expected_page() {
  const std::string long_name = "long-" + std::string(51, 'n') + ".txt";  // 60 characters
  return "<html>\r\n<head><title>Index of /l&amp;st/</title></head>\r\n<body>\r\n"
         "<h1>Index of /l&amp;st/</h1><hr><pre><a href=\"../\">../</a>\r\n" +
         // Directories first, whatever their names.
         row("sub/", "sub/", 47, "-") + row("a%26b%3Cc%3E.txt", "a&amp;b&lt;c&gt;.txt", 41, "3") +
         // A link to a directory is listed as the link: no "/", its own size (of "sub").
         row("link", "link", 47, "3") +
         // 47 characters, the cut mark, one space.
         row(long_name, long_name.substr(0, 47) + "..&gt;", 1, "0") +
         // Ten characters in sixteen bytes: padded by characters, linked by bytes.
         row("%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82.txt", "привет.txt", 41, "6") +
         "</pre><hr></body>\r\n</html>\r\n";
}

void set_link_mtime(const std::string& path) {
  const struct timespec times[2] = {{MTIME, 0}, {MTIME, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class ListingsTest : public StaticSiteGatesTest {
 protected:
  // The directory listed as "/l&st/", with every entry changed at MTIME.
  void make_listed() {
    document("l&st/a&b<c>.txt", "abc");
    document("l&st/long-" + std::string(51, 'n') + ".txt", "");
    document("l&st/привет.txt", "мир");
    document("l&st/sub/inner.txt", "x");
    const std::string sub = root_ + "/l&st/sub";
    set_link_mtime(sub);
    const std::string link = root_ + "/l&st/link";
    ASSERT_EQ(::symlink("sub", link.c_str()), 0);
    set_link_mtime(link);
  }
};

INSTANTIATE_TEST_SUITE_P(FileGates, ListingsTest,
                         ::testing::Values(FileGate::Inline, FileGate::Pooled), gate_name);

TEST_P(ListingsTest, ThePageIsWrittenToTheByteAndHeadGetsItsHead) {
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN;
      LISTEN_TLS;
      root ROOT;
      location / { autoindex on; add_header X-Loc one; }
    })"));
  make_listed();
  const std::string page = expected_page();

  for (const Transport& t : transports()) {
    SCOPED_TRACE(t.name);
    const HttpReply r = fetch(t.url("/l%26st/"), t.options);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, page);
  }

  const auto get = raw("GET", "/l&st/");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, page);
  const Fields fields = without(without(fields_of(get->head), "Date"), "Connection");
  // The location's headers come before the type; a generated page has no validators and no
  // ranges.
  EXPECT_EQ(fields, (Fields{{"X-Loc", "one"},
                            {"Content-Type", "text/html"},
                            {"Server", "kiv/0.1.0"},
                            {"Content-Length", std::to_string(page.size())}}))
      << get->head;

  const auto head = raw("HEAD", "/l&st/");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(without(without(fields_of(head->head), "Date"), "Connection"), fields);
  EXPECT_EQ(head->body, "");
}

TEST_P(ListingsTest, OnlyIfNoneMatchStarIsAnsweredNotModified) {
  ASSERT_TRUE(serve("server { LISTEN; root ROOT; location / { autoindex on; } }"));
  document("d/a.txt", "abc");
  struct Case {
    std::string extra;
    int status;
  };
  for (const Case& c : {Case{"If-None-Match: *\r\n", 304}, Case{"If-None-Match:  *  \r\n", 304},
                        Case{"If-None-Match: *\r\nIf-Modified-Since: " +
                                 std::string("Tue, 14 Nov 2023 22:13:20 GMT") + "\r\n",
                             200},
                        Case{"If-None-Match: \"6553f100-3\"\r\n", 200}}) {
    SCOPED_TRACE(c.extra);
    const auto r = raw("GET", "/d/", c.extra);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    const Fields fields = fields_of(r->head);
    const bool typed =
        std::ranges::any_of(fields, [](const auto& f) { return f.first == "Content-Type"; });
    EXPECT_EQ(typed, c.status == 200) << r->head;
    EXPECT_EQ(r->body.empty(), c.status == 304);
  }
}

TEST_P(ListingsTest, ThePageIsCompressedWhateverTheMinimumLength) {
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN;
      root ROOT;
      location / { autoindex on; gzip on; gzip_types text/html; gzip_min_length 1000000; }
    })"));
  document("d/a.txt", "abc");
  FetchOptions gz;
  gz.headers = {"Accept-Encoding: gzip"};
  const HttpReply r = fetch(url("/d/"), gz);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("content-encoding"), "gzip");
  const std::optional<std::string> page = gunzip(r.body);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, fetch(url("/d/")).body);
}

class ListingGateTest : public StaticSiteTest {};

// A listing waits on the gate like a file: a call that hangs is given up after the time-out
// (500) and keeps the only permit, so the next listing gets none in time (503).
TEST_F(ListingGateTest, AHeldGateGives500ThenWithoutAPermit503) {
  ASSERT_TRUE(serve(R"(
    kiv_file_io_timeout 1;
    kiv_file_io_concurrency 1;
    server { LISTEN; root ROOT; location / { autoindex on; } })"));
  document("d/a.txt", "abc");
  // The first call starts the blocking pool's thread.
  ASSERT_EQ(fetch(url("/d/")).status, 200);

  HeldFileCalls hung(kivd_->pid(), "kiv-blocking");
  ASSERT_GT(hung.found(), 0u) << "no thread of the blocking pool";
  if (hung.count() == 0) GTEST_SKIP() << "the blocking pool's threads cannot be held here";
  const HttpReply failed = fetch(url("/d/"));
  EXPECT_EQ(failed.status, 500) << failed.error;
  EXPECT_TRUE(hung.holding()) << "the call never reached the file system";
  const HttpReply refused = fetch(url("/d/"));
  EXPECT_EQ(refused.status, 503) << refused.error;
  EXPECT_THAT(refused.body, ::testing::HasSubstr("503"));

  hung.release();
  EXPECT_TRUE(eventually([&] { return fetch(url("/d/")).status == 200; }));
}

}  // namespace
}  // namespace kiv::e2e
