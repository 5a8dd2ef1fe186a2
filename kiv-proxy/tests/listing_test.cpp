#include "kiv/proxy/server/listing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "kiv/proxy/server/proxy_server.hpp"
#include "model_support.hpp"
#include "pipe_support.hpp"

namespace kiv::proxy::server {
namespace {

using engine::autoindex::ListingEntry;

void set_mtime(const std::string& path, std::int64_t secs) {
  const struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const ListingEntry* find(const std::vector<ListingEntry>& entries, std::string_view name) {
  const auto it = std::ranges::find(entries, name, &ListingEntry::name);
  return it == entries.end() ? nullptr : &*it;
}

// Each entry is described by its own status: a link is a link (its own size, not a
// directory, even when it points to one), a time before 1970 is shown as 0, a name that is
// not UTF-8 is repaired, and names beginning with "." are entries like any other.
TEST(ListingReadTest, EntriesAreDescribedByTheirOwnStatus) {
  e2e::TempDir dir;
  const std::string file = dir.write("d/file.txt", "0123456789");
  set_mtime(file, 1700000000);
  const std::string old = dir.write("d/old.txt", "");
  set_mtime(old, -86400);
  dir.write("d/.hidden", "x");
  dir.write("d/sub/inner.txt", "x");
  const std::string link = dir.file("d/link");
  ASSERT_EQ(::symlink(dir.file("d/sub").c_str(), link.c_str()), 0);
  set_mtime(link, 1600000000);
  dir.write(std::string("d/bad\xff") + "name", "");

  auto read = read_directory(dir.file("d"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_FALSE(read->cut);
  const auto& entries = read->entries;
  EXPECT_EQ(entries.size(), 6u);
  ASSERT_NE(find(entries, "file.txt"), nullptr);
  EXPECT_EQ(*find(entries, "file.txt"), (ListingEntry{"file.txt", 10, 1700000000, false}));
  ASSERT_NE(find(entries, "old.txt"), nullptr);
  EXPECT_EQ(find(entries, "old.txt")->mtime, 0);
  EXPECT_NE(find(entries, ".hidden"), nullptr);
  ASSERT_NE(find(entries, "sub"), nullptr);
  EXPECT_TRUE(find(entries, "sub")->is_dir);
  ASSERT_NE(find(entries, "link"), nullptr);
  EXPECT_EQ(*find(entries, "link"),
            (ListingEntry{"link", dir.file("d/sub").size(), 1600000000, false}));
  EXPECT_NE(find(entries, "bad\xEF\xBF\xBDname"), nullptr);
  EXPECT_EQ(find(entries, "."), nullptr);
  EXPECT_EQ(find(entries, ".."), nullptr);
}

// A directory with more entries than the bound is read up to the bound and marked cut; one
// with exactly as many is whole.
TEST(ListingReadTest, TheReadStopsAtItsBound) {
  e2e::TempDir dir;
  for (int i = 0; i < 5; ++i) dir.write("d/" + std::to_string(i), "");
  struct Case {
    std::size_t limit;
    std::size_t listed;
    bool cut;
  };
  for (const Case c : {Case{3, 3, true}, Case{5, 5, false}, Case{9, 5, false}}) {
    SCOPED_TRACE(c.limit);
    auto read = read_directory(dir.file("d"), c.limit);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->entries.size(), c.listed);
    EXPECT_EQ(read->cut, c.cut);
  }
}

// What cannot be opened as a directory is an error, at once: a missing path, a file, and a
// named pipe nobody writes to (which must not hold the reading thread).
TEST(ListingReadTest, OnlyADirectoryCanBeRead) {
  e2e::TempDir dir;
  const std::string file = dir.write("file.txt", "x");
  const std::string pipe = dir.file("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  for (const std::string& path : {dir.file("missing"), file, pipe}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(read_directory(path).has_value());
  }
}

// A server over DIR/www that logs to DIR/error.log, with `globals` in its http context.
std::shared_ptr<ProxyServer> make_server(const e2e::TempDir& dir, std::string_view globals) {
  auto model = test_support::load_model(
      dir, "events {}\nhttp {\n" + std::string(globals) + "\nserver { listen 127.0.0.1:1; root " +
               dir.path() + "/www; error_log " + dir.path() + "/error.log; location / { } }\n}\n");
  auto prepared = Prepared::load(*model);
  EXPECT_TRUE(prepared.has_value());
  return *ProxyServer::create(std::make_shared<const Runtime>(model),
                              std::make_shared<const Prepared>(std::move(*prepared)), 0);
}

engine::response::Presentation presentation_of() {
  engine::response::Presentation presentation;
  presentation.signature = "kiv";
  return presentation;
}

// The read is one call through the gate: with a pooled gate whose one permit a hung call
// holds, the listing gets 503 with the standard page, nothing logged; once the permit is back
// the listing is served.
TEST(ListingServeTest, TheReadTakesAPermitOfTheGate) {
  e2e::TempDir dir;
  dir.write("www/d/a.txt", "x");
  const std::shared_ptr<ProxyServer> server =
      make_server(dir, "kiv_file_io_timeout 1; kiv_file_io_concurrency 1;");
  ASSERT_FALSE(server->file_io().is_inline());
  engine::phases::Action::Autoindex action;
  action.dir = dir.file("www/d");
  action.uri = "/d/";
  const ListingRequest request;
  const engine::response::Presentation presentation = presentation_of();

  // Not answered at once: the pooled gate must be waited for.
  http::Response response;
  EXPECT_FALSE(try_serve_listing(*server, action, request, presentation, MatchedScope(), response));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  http::Response listed;
  asio::io_context context;
  // Refused while the hung call holds the permit; served once that call has ended and given
  // the permit back on this loop.
  auto twice = [&]() -> http::Task<void> {
    co_await serve_listing(*server, action, request, presentation, MatchedScope(), response);
    release.set_value();
    co_await serve_listing(*server, action, request, presentation, MatchedScope(), listed);
  };
  asio::co_spawn(context, testing::hold_gate(server->file_io(), released), asio::detached);
  asio::co_spawn(context, twice(), asio::detached);
  context.run();
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.headers.get("content-type"), "text/html");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.headers.get("content-type"), "text/html");
  EXPECT_EQ(read_file(dir.file("error.log")), "");
}

// A directory that can no longer be opened (gone since the engine's lookup) is forbidden: the
// standard page without the location's headers, and nothing logged; a replacement status
// still applies.
TEST(ListingServeTest, ADirectoryThatCannotBeOpenedIsForbidden) {
  e2e::TempDir dir;
  dir.write("www/kept.txt", "x");
  const std::shared_ptr<ProxyServer> server = make_server(dir, "");
  engine::phases::Action::Autoindex action;
  action.dir = dir.file("www/gone");
  action.uri = "/gone/";
  action.headers = {{"X-Loc", "one"}};
  MatchedScope scope;
  scope.server = 0;
  struct Case {
    std::optional<std::uint16_t> replacement;
    std::uint16_t status;
  };
  for (const Case c : {Case{std::nullopt, 403}, Case{std::uint16_t{404}, 404}}) {
    SCOPED_TRACE(c.status);
    ListingRequest request;
    request.replacement = c.replacement;
    http::Response response;
    ASSERT_TRUE(try_serve_listing(*server, action, request, presentation_of(), scope, response));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.get("content-type"), "text/html");
    EXPECT_FALSE(response.headers.get("x-loc").has_value());
  }
  EXPECT_EQ(read_file(dir.file("error.log")), "");
}

// A directory larger than the bound is listed by the entries read up to it, and the error log
// says the listing was cut; one at the bound is listed whole without a word.
TEST(ListingServeTest, ADirectoryBeyondTheBoundIsListedCutAndLogged) {
  e2e::TempDir dir;
  const std::string path = dir.file("www/big");
  ASSERT_EQ(::mkdir(dir.file("www").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  for (std::size_t i = 0; i < MAX_LISTING_ENTRIES; ++i) {
    const int fd = ::open((path + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const std::shared_ptr<ProxyServer> server = make_server(dir, "");
  ASSERT_TRUE(server->file_io().is_inline());
  engine::phases::Action::Autoindex action;
  action.dir = path;
  action.uri = "/big/";
  MatchedScope scope;
  scope.server = 0;
  const auto rows = [](const http::Response& response) {
    const auto* body = std::get_if<http::BufferBody>(&response.body);
    const std::string text = body == nullptr ? std::string() : std::string(body->bytes());
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("<a href=", at)) != std::string::npos; ++at) ++n;
    return n - 1;  // the "../" line
  };

  http::Response whole;
  ASSERT_TRUE(try_serve_listing(*server, action, {}, presentation_of(), scope, whole));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(rows(whole), MAX_LISTING_ENTRIES);
  EXPECT_EQ(read_file(dir.file("error.log")), "");

  dir.write("www/big/one-more", "");
  http::Response cut;
  ASSERT_TRUE(try_serve_listing(*server, action, {}, presentation_of(), scope, cut));
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(rows(cut), MAX_LISTING_ENTRIES);
  EXPECT_NE(
      read_file(dir.file("error.log")).find("directory listing cut at 10000 entries path=" + path),
      std::string::npos)
      << read_file(dir.file("error.log"));
}

}  // namespace
}  // namespace kiv::proxy::server
