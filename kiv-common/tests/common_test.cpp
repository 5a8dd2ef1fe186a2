#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kiv/common/checked.hpp"
#include "kiv/common/expected.hpp"
#include "kiv/common/text.hpp"

namespace kiv::common {
namespace {

TEST(OsErrorText, CarriesTextAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Utf8, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},              // U+00E9
      {"\xE2\x82\xAC", true},          // U+20AC
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xC0\xAF", false},             // overlong "/"
      {"\xE0\x80\xAF", false},         // overlong, three bytes
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xC3", false},                 // truncated
      {"a\x80", false},                // stray continuation byte
      {std::string("a\0b", 3), true},  // NUL is valid UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(Ascii, FoldsOnlyAscii) {
  EXPECT_TRUE(iequals("Content-Length", "content-length"));
  EXPECT_FALSE(iequals("content-length", "content-lengt"));
  EXPECT_TRUE(istarts_with("Basic abc", "basic "));
  EXPECT_EQ(to_ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
}

TEST(UnicodeSpace, TrimsEveryWhiteSpaceCharacterAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // ("x" is no hexadecimal digit, so it ends the escape before it.)
  const Case cases[] = {
      {" \t\r\n\v\fa b\t ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                  // no-break space, ideographic space
      {"\xe2\x80\x8ax\xe2\x80\xa8\xe2\x81\x9f", "x"},  // hair space, line separator, ...
      {"\xc2\x85\xe1\x9a\x80x", "x"},                  // next line, ogham space mark
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},              // a zero-width space is no white space
      {"\xc2x", "\xc2x"},                              // a lone lead byte stays
      {"x\xa0", "x\xa0"},                              // a lone continuation byte stays
      {" \xc2\xa0 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
  }
}

TEST(UnicodeLower, FoldsLettersOfEveryScript) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"Example.COM", "example.com"},
      {"\xc3\x89"
       "COLE.fr",
       "\xc3\xa9"
       "cole.fr"},                                               // É
      {"\xd0\x9f\xd0\xa0\xd0\x98", "\xd0\xbf\xd1\x80\xd0\xb8"},  // ПРИ
      {"\xce\xa3", "\xcf\x83"},                                  // Σ
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},  // no case: unchanged
      {"A\xff\xc3\x89", "a\xff\xc3\x89"},                        // not UTF-8: ASCII letters only
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_unicode_lower(c.text), c.lower);
  }
}

TEST(Checked, RefusesOverflow) {
  EXPECT_EQ(checked_mul<std::uint64_t>(1ULL << 32, 1ULL << 31), 1ULL << 63);
  EXPECT_FALSE(checked_mul<std::uint64_t>(1ULL << 32, 1ULL << 32).has_value());
  EXPECT_FALSE(checked_add<std::uint32_t>(0xFFFFFFFFu, 1u).has_value());
}

struct Err {
  int code;
};
Expected<int, Err> half(int x) {
  if (x % 2 != 0) return std::unexpected(Err{x});
  return x / 2;
}
Expected<int, Err> quarter(int x) {
  const int h = KIV_TRY(half(x));
  return KIV_TRY(half(h));
}

TEST(Try, PropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().code, 3);
}

}  // namespace
}  // namespace kiv::common
