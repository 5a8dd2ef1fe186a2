#include "kiv/proxy/server/handle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kiv/http/request_head.hpp"

namespace kiv::proxy::server {
namespace {

// The head of `text`, parsed as the connection parses it; `text` must outlive the result.
http::RequestHead parse(const std::string& text) {
  static http::RequestHeadParser parser;
  parser.reset();
  EXPECT_EQ(parser.parse(text), http::RequestHeadParser::Status::Complete) << text;
  return parser.head();
}

TEST(SplitTargetTest, EachFormOfTarget) {
  struct Case {
    std::string_view target, authority, path;
    std::optional<std::string_view> query;
  };
  const Case cases[] = {
      {"/a/b?x=1&y", "", "/a/b", "x=1&y"},
      {"/a?", "", "/a", ""},
      {"/", "", "/", std::nullopt},
      {"http://Example.com:8080/p?q", "Example.com:8080", "/p", "q"},
      {"https://u:pw@h", "u:pw@h", "", std::nullopt},
      {"http://h?q", "h", "", "q"},
      {"example.com:443", "example.com:443", "", std::nullopt},
      {"*", "", "*", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const TargetParts parts = split_target(c.target);
    EXPECT_EQ(parts.authority, c.authority);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
  }
}

TEST(ValidateClientHostTest, HostOrTheReasonOfTheRefusal) {
  struct Case {
    std::string request;
    kiv::Expected<std::string, std::string_view> want;
  };
  const auto refused = [](std::string_view detail) { return std::unexpected(detail); };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: WWW.Example.COM:8080\r\n\r\n", "www.example.com"},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "[::1]"},
      {"GET / HTTP/1.1\r\nHost: example.com.\r\n\r\n", "example.com"},
      {"GET / HTTP/1.0\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\n\r\n", refused(MISSING_HOST)},
      // The target's authority does not stand in for a missing Host header.
      {"GET http://a.example/ HTTP/1.1\r\n\r\n", refused(MISSING_HOST)},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", refused(DUPLICATE_HOST)},
      {"GET / HTTP/1.1\r\nHost: a..b\r\n\r\n", refused(INVALID_HOST)},
      {"GET / HTTP/1.1\r\nHost: :80\r\n\r\n", refused(INVALID_HOST)},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", refused(INVALID_HOST)},
      // The target's host (without user information and port) wins over the Host header.
      {"GET http://user:pw@Other.Example:81/x HTTP/1.1\r\nHost: a.example\r\n\r\n",
       "other.example"},
      {"GET http://[::2]:81/ HTTP/1.1\r\nHost: a\r\n\r\n", "[::2]"},
      {"GET http://a..b/ HTTP/1.1\r\nHost: a\r\n\r\n", refused(INVALID_TARGET_HOST)},
      // A bad Host value is refused even when the target names a good host.
      {"GET http://a/ HTTP/1.1\r\nHost: a..b\r\n\r\n", refused(INVALID_HOST)},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(validate_client_host(parse(c.request)), c.want);
  }
}

TEST(ApplyReplacementStatusTest, TheStatusAndTheHeadersThatGoWithIt) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs file_headers = {{"content-type", "text/html"},
                              {"last-modified", "Thu, 01 Jan 1970 00:00:01 GMT"},
                              {"etag", "\"1-2\""},
                              {"accept-ranges", "bytes"},
                              {"x-added", "1"},
                              {"server", "kiv"}};
  struct Case {
    const char* what;
    std::uint16_t status;
    std::optional<std::uint16_t> replacement;
    std::uint16_t want_status;
    std::vector<std::string> want_names;
  };
  const std::vector<std::string> all = {"content-type",  "last-modified", "etag",
                                        "accept-ranges", "x-added",       "server"};
  const Case cases[] = {
      {"none", 200, std::nullopt, 200, all},
      {"out of range", 200, 1000, 200, all},
      {"a redirect stays", 301, 404, 301, all},
      {"a 206 stays", 206, 404, 206, all},
      {"404 over a file", 200, 404, 404, {"content-type", "etag"}},
      {"200 over a 404 page keeps everything", 404, 200, 200, all},
      {"416 keeps added headers but loses the file's dates",
       200,
       416,
       416,
       {"content-type", "etag", "x-added", "server"}},
      {"a 1xx in range is set", 200, 199, 199, {"content-type", "etag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Response response;
    response.status = c.status;
    for (const auto& [name, value] : file_headers) response.headers.add(name, value);
    apply_replacement_status(c.replacement, response);
    EXPECT_EQ(response.status, c.want_status);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < response.headers.size(); ++i) {
      names.emplace_back(response.headers.at(i).name);
    }
    EXPECT_EQ(names, c.want_names);
  }
}

}  // namespace
}  // namespace kiv::proxy::server
