#include "kiv/engine/uri.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kiv::engine::uri {
namespace {

TEST(NormalizeRequestPath, DecodesResolvesAndRefuses) {
  struct Case {
    std::string path;
    std::optional<std::string> normalized;  // nothing: refused
  };
  const Case cases[] = {
      // Segments: repeated slashes, "." and ".." with the trailing slash they leave.
      {"/", "/"},
      {"//", "/"},
      {"/a//b/./c/", "/a/b/c/"},
      {"/a/b/..", "/a/"},
      {"/a/b/.", "/a/b/"},
      {"/a/..", "/"},
      {"/a/../b", "/b"},
      {"/a/b", "/a/b"},
      {"/..a/b..", "/..a/b.."},  // only whole segments are dot segments
      {"/.hidden/...", "/.hidden/..."},
      {"/..", std::nullopt},
      {"/a/../..", std::nullopt},
      {"/a/../../b", std::nullopt},
      // Decoding comes first, once: %2F separates, %2E%2E climbs, %25 stays a "%".
      {"/a%2Fb", "/a/b"},
      {"/a%2fb", "/a/b"},
      {"/%41", "/A"},
      {"/a/%2e%2e/%2e%2e", std::nullopt},
      {"/a/%2E%2E", "/"},
      {"/%2541", "/%41"},
      {"/%C3%A9", "/\xC3\xA9"},
      {"/a%20b", "/a b"},
      // Bad escapes, the zero byte and text that is not UTF-8.
      {"/%4", std::nullopt},
      {"/%", std::nullopt},
      {"/a%", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4g", std::nullopt},
      {"/%g4", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/%C3", std::nullopt},
      {"/%C0%AF", std::nullopt},     // an overlong "/" stays refused, never a separator
      {"/%ED%A0%80", std::nullopt},  // a surrogate
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/caf\xE9", std::nullopt},               // raw bytes that are not UTF-8 are refused too
      {std::string("/a\0b", 4), std::nullopt},  // and so is a raw zero byte
      // Control bytes decode and are kept for matching (see escape_control_bytes).
      {"/a%0D%0Ab", "/a\r\nb"},
      {"/%09/%7F", "/\t/\x7F"},
      // Not an absolute path.
      {"", std::nullopt},
      {"*", std::nullopt},
      {"a/b", std::nullopt},
      {"%2Fa", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalize_request_path(c.path), c.normalized);
  }
}

// A path already in canonical form is copied without the general pass; the shortcut must give
// what the general pass gives (result and refusal) for paths on either side of its conditions.
TEST(NormalizeRequestPath, ShortcutAgreesWithGeneralPass) {
  const std::string paths[] = {
      "/",
      "/hello.php",
      "/a/b/",
      "/a/b/c.d",
      "/a/.b",
      "/a/..b",
      "/a/b.",
      "/a/b..",
      "/a/.../b",
      "/.",
      "/..",
      "/./",
      "/../",
      "/a/.",
      "/a/..",
      "/a/./b",
      "/a/../b",
      "//",
      "//a",
      "/a//",
      "/a//b",
      "/a/b//",
      "/a%2Fb",
      "/%",
      "/50%",
      "/a?b=c",
      "/tab\there",
      "/\x01\x7F",
      "/caf\xC3\xA9",
      "/caf\xE9",
      std::string("/a\0b", 4),
      std::string("/\0", 2),
      // Longer than a word, with the byte that decides at each place in one.
      "/static/app/main.css",
      "/static/app/main.css/",
      "/static/app//main.css",
      "/static/app/./main.css",
      "/static/app/../main.css",
      "/static/app/main.css/..",
      "/static/app/main%2Ecss",
      "/static/app/m\xC3\xA9in.css",
      "/static/app/m\xE9in.css",
      std::string("/static/app\0/main.css", 21),
      "/abcdefg/",
      "/abcdefg//",
      "/abcdefgh/.",
      "/abcdefghijklmno/..",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::string fast = "stale";
    std::string general = "stale";
    const bool fast_ok = normalize_request_path_into(path, fast);
    const bool general_ok = detail::normalize_request_path_general_into(path, general);
    EXPECT_EQ(fast_ok, general_ok);
    EXPECT_EQ(fast, general);
  }
}

// The shortcut reads the last bytes of a path in a word that overlaps bytes already looked at;
// the byte or segment that decides is put at every place of paths of one to three words.
TEST(NormalizeRequestPath, ShortcutAgreesAtEveryPlaceOfTheLastWord) {
  const std::string tokens[] = {"/",   "//", "/.",  "/..",  "/./",      "/../",
                                "/.x", "%",  "%41", "\x80", "\xC3\xA9", std::string(1, '\0'),
                                "."};
  for (std::size_t size = 2; size <= 24; ++size) {
    for (std::size_t at = 1; at <= size; ++at) {
      for (const std::string& token : tokens) {
        std::string path = "/" + std::string(size - 1, 'a');
        path.insert(at, token);
        SCOPED_TRACE(::testing::Message() << size << " " << at << " " << path);
        std::string fast = "stale";
        std::string general = "stale";
        const bool fast_ok = normalize_request_path_into(path, fast);
        const bool general_ok = detail::normalize_request_path_general_into(path, general);
        ASSERT_EQ(fast_ok, general_ok);
        ASSERT_EQ(fast, general);
      }
    }
  }
}

TEST(ControlBytes, AreFoundAndEscaped) {
  struct Case {
    std::string text;
    bool control;
    std::string escaped;
  };
  const Case cases[] = {
      {"/plain/path?q=1", false, "/plain/path?q=1"},
      {"/a\r\nSet-Cookie: x", true, "/a%0D%0ASet-Cookie: x"},
      {std::string("/\x01\x1F\x20\x7E\x7F\xC3\xA9", 8), true, "/%01%1F ~%7F\xC3\xA9"},
      {"/tab\there", true, "/tab%09here"},
      {"/50%", false, "/50%"},  // only control bytes are escaped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_control_byte(c.text), c.control);
    EXPECT_EQ(escape_control_bytes(c.text), c.escaped);
  }
}

}  // namespace
}  // namespace kiv::engine::uri
