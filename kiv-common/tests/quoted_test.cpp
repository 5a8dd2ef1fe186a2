/*
 * Checks the quoted form and the lossy conversion against tables of input bytes and exact output,
 * from plain text to escapes, invisible characters and ill-formed UTF-8.
 */
#include "kiv/common/quoted.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::common {
namespace {

TEST(QuotedForm, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Some literals are split before "b" because it is a hexadecimal digit and would extend the
  // escape. The text with a NUL passes its length, since a bare literal would end there.
  const Case cases[] = {
      {"", "\"\""},
      {"/usr/share/kiv", "\"/usr/share/kiv\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},                                   // C1 control
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable text stays
      {"a\xE2\x80\xAE"
       "b",
       "\"a\\u{202e}b\""},                // right-to-left override
      {"\xEF\xBB\xBF", "\"\\u{feff}\""},  // byte-order mark
      {"'", "\"'\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},  // ill-formed byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quoted_form(c.text), c.want);
  }
}

TEST(TextLossy, ReplacesEachBadByte) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // A failed sequence advances by one byte only: C0 AF is refused as overlong, then AF as a stray
  // continuation byte, which makes two replacements. The surrogate ED A0 80 makes three in the
  // same way.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},                // truncated at the end
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(to_text_lossy(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace kiv::common
