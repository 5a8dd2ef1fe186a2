#include "kiv/engine/fastcgi.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/engine/phases.hpp"

namespace kiv::engine::fastcgi {
namespace {

ir::pattern::Pattern compile(std::string_view source) {
  auto pattern = ir::pattern::Pattern::config(source, false);
  EXPECT_TRUE(pattern.has_value());
  return std::move(*pattern);
}

TEST(FastCgiDocumentRoot, DropsOneTrailingSlash) {
  EXPECT_EQ(document_root("/srv/app/"), "/srv/app");
  EXPECT_EQ(document_root("/srv/app"), "/srv/app");
  EXPECT_EQ(document_root("/srv//"), "/srv/");
  EXPECT_EQ(document_root("/"), "");
  EXPECT_EQ(document_root(""), "");
}

TEST(FastCgiSplit, ScriptNameAndPathInfo) {
  const auto php = compile(R"(^(.+\.php)(/.+)$)");
  const auto optional_info = compile(R"(^(.+\.php)(/.*)?$)");
  const auto one_group = compile(R"(^(.+\.php)/)");
  // Group 1 ends inside the two-byte "é" of the URI: the URI stays whole.
  const auto cut = compile(R"(^(/\xC3)(.*)$)");
  struct Case {
    std::string uri;
    const ir::pattern::Pattern* pattern;
    std::optional<std::string> index;
    Split want;
  };
  const Case cases[] = {
      {"/app/index.php/users/7", &php, std::nullopt, {"/app/index.php", "/users/7"}},
      {"/app/index.php", &php, std::nullopt, {"/app/index.php", ""}},
      {"/app/index.php", &optional_info, std::nullopt, {"/app/index.php", ""}},
      {"/a.php/x", &one_group, std::nullopt, {"/a.php/x", ""}},
      {"/app/", nullptr, "index.php", {"/app/index.php", ""}},
      {"/app/x.php", nullptr, "index.php", {"/app/x.php", ""}},
      {"/dir.php/sub/", &php, "index.php", {"/dir.php", "/sub/"}},
      {"/d/", &php, "i.php", {"/d/i.php", ""}},
      {"/\xC3\xA9.php", &cut, std::nullopt, {"/\xC3\xA9.php", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(split(c.uri, c.pattern, c.index), c.want);
  }
}

// A header field's name becomes its parameter's name with each lower-case ASCII letter in
// upper case and each "-" as "_", at every position of names of every length; the letters'
// neighbours and the bytes from 0x80 up whose low seven bits spell a letter stay as they are.
TEST(FastCgiHttpParams, NamesOfEveryLengthAndByte) {
  const std::string bytes = "az-AZ@[`{09m-\x80\xE1\xFA\xC1\xAD.~q";
  const auto expected = [](std::string_view name) {
    std::string out = "HTTP_";
    for (const char c : name) {
      out.push_back(c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c));
    }
    return out;
  };
  for (std::size_t length = 1; length <= 25; ++length) {
    for (std::size_t offset = 0; offset < bytes.size(); ++offset) {
      std::string name;
      for (std::size_t i = 0; i < length; ++i) name.push_back(bytes[(offset + i) % bytes.size()]);
      SCOPED_TRACE(name);
      const std::vector<phases::HeaderField> fields = {{name, "v"}};
      phases::FastCgiParams params;
      phases::append_http_params(params, phases::HeaderMap(fields));
      const phases::FastCgiParams::Pairs want = {{expected(name), "v"}};
      EXPECT_EQ(params.pairs(), want);
    }
  }
}

TEST(FastCgiHttpParams, OneParameterPerHeaderName) {
  const std::vector<phases::HeaderField> fields = {
      {"Host", "example.test"}, {"Accept-Language", "a"}, {"X_Custom", "1"},
      {"X-Custom", "2"},        {"accept-language", "b"}, {"Content-Type", "text/plain"},
      {"Content-Length", "3"},  {"X-Bad", "a\r\nb"},      {"x-bad", "ok"},
      {"X-Only-Bad", "\x01"},   {"Proxy", "p"},
  };
  const phases::HeaderMap headers(fields);

  phases::FastCgiParams params = {{"SCRIPT_NAME", "/i.php"}, {"HTTP_PROXY", ""}};
  phases::append_http_params(params, headers);
  const phases::FastCgiParams::Pairs want = {
      {"SCRIPT_NAME", "/i.php"},
      {"HTTP_PROXY", ""},  // configured: the header does not add a second one
      {"HTTP_HOST", "example.test"},
      {"HTTP_ACCEPT_LANGUAGE", "a, b"},
      {"HTTP_X_CUSTOM", "2"},  // X_Custom could pose as X-Custom: skipped
      {"HTTP_CONTENT_TYPE", "text/plain"},
      {"HTTP_CONTENT_LENGTH", "3"},
      {"HTTP_X_BAD", "ok"},     // values that are not visible text are dropped
      {"HTTP_X_ONLY_BAD", ""},  // all of them: the parameter stays, empty
  };
  EXPECT_EQ(params.pairs(), want);

  // Without a configured "HTTP_..." name every header gives its parameter.
  phases::FastCgiParams plain = {{"SCRIPT_NAME", "/i.php"}, {"HTTP", ""}, {"QUERY_STRING", ""}};
  phases::append_http_params(plain, headers);
  ASSERT_EQ(plain.size(), want.size() + 2);
  EXPECT_EQ(plain.pairs()[3], (std::pair<std::string, std::string>{"HTTP_HOST", "example.test"}));
  EXPECT_EQ(plain.pairs().back(), (std::pair<std::string, std::string>{"HTTP_PROXY", "p"}));

  phases::FastCgiParams none;
  phases::append_http_params(none, phases::HeaderMap());
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kiv::engine::fastcgi
