/*
 * Checks the request value validators byte by byte, since they decide which paths, methods and
 * authorities a request may carry. One test is a table of whole values with the expected verdict
 * of each validator; the other runs every byte value through both the validators and the nghttp2
 * functions and requires equal verdicts. The table thus fixes the meaning by example, and the
 * comparison fixes the exact character sets.
 */
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <string>

#include "kiv/http/h2/request_checks.hpp"

namespace kiv::http::h2 {
namespace {

using namespace std::string_literals;

TEST(H2RequestChecks, TypicalAndHostileValues) {
  struct Case {
    const char* name;
    // A std::string, not a C string, so that the NUL case keeps its full four bytes instead of
    // ending after "/a".
    std::string value;
    bool path, method, authority;
  };
  const Case cases[] = {
      {"a path with a query", "/a/b?c=d&e=%41", true, false, false},
      {"asterisk", "*", true, true, true},
      {"a method", "GET", true, true, true},
      {"an extension method", "M-SEARCH", true, true, true},
      {"host and port", "example.test:8443", true, false, true},
      {"user information", "u%20ser:pw@h.test", true, false, true},
      {"an IPv6 literal", "[::1]:443", true, false, true},
      {"a path with a fragment", "/a#b", true, false, false},
      {"a space", "/a b", false, false, false},
      {"a tab", "/a\tb", false, false, false},
      {"a line break", "/a\r\nx: y", false, false, false},
      {"a NUL", "/a\0b"s, false, false, false},
      {"DEL", "/a\x7f", false, false, false},
      {"a byte above 0x7f", "/caf\xc3\xa9", true, false, false},
      {"a slash in a host", "h.test/x", true, false, false},
      {"a backslash in a host", "h.test\\x", true, false, false},
      {"a quote in a method", "GE\"T", true, false, false},
      {"braces in a host", "{h}", true, false, false},
      {"empty", "", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_path(c.value), c.path);
    EXPECT_EQ(valid_method(c.value), c.method);
    EXPECT_EQ(valid_authority(c.value), c.authority);
  }
}

// Each byte alone and between others: the checks accept exactly what the checks of the HTTP/2
// library the server used before accept.
TEST(H2RequestChecks, EveryByteAgreesWithTheFormerChecks) {
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would never
  // end.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // std::string(1, byte) keeps a zero byte as a value of length one.
    for (const std::string& v :
         {std::string(1, static_cast<char>(b)), "a" + std::string(1, static_cast<char>(b)) + "z"}) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
      EXPECT_EQ(valid_path(v), nghttp2_check_path(p, v.size()) != 0);
      EXPECT_EQ(valid_method(v), nghttp2_check_method(p, v.size()) != 0);
      EXPECT_EQ(valid_authority(v), nghttp2_check_authority(p, v.size()) != 0);
    }
  }
}

}  // namespace
}  // namespace kiv::http::h2
