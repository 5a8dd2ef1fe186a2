#include "syntax.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kiv::http::syntax {
namespace {

// The word-at-a-time tests must agree with the table for every byte value at every place in
// a word, in texts shorter than a word, of whole words, and with a last word that overlaps
// the one before it.
TEST(Syntax, WordTestsAgreeWithTheTable) {
  for (std::size_t size = 1; size <= 25; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string text(size, 'v');
        text[at] = static_cast<char>(b);
        SCOPED_TRACE(testing::Message() << "size " << size << ", byte " << b << " at " << at);
        ASSERT_EQ(is_value_text(text), all_of_bytes(text, VALUE));
        ASSERT_EQ(is_target_text(text), all_of_bytes(text, TARGET));
        ASSERT_EQ(is_lower_name_text(text), all_of_bytes(text, LOWER_TCHAR));
      }
    }
  }
}

// The first control byte is found exactly even when others follow it in the same word: a
// borrow from the first may mark bytes above it that are not control bytes.
TEST(Syntax, FindControlFindsTheFirstOfSeveral) {
  const unsigned char bytes[] = {0x00, 0x01, 0x09, 0x0D, 0x1F, 0x20, 0x21,
                                 0x30, 0x7E, 0x7F, 0x80, 0xA0, 0xFF};
  const auto is_control = [](unsigned char b, unsigned char below) {
    return b < below || b == 0x7F;
  };
  for (const unsigned char below : {0x20, 0x21}) {
    for (std::size_t i = 0; i < 17; ++i) {
      for (std::size_t j = i + 1; j < 17; ++j) {
        for (const unsigned char x : bytes) {
          for (const unsigned char y : bytes) {
            std::string text(17, 'v');
            text[i] = static_cast<char>(x);
            text[j] = static_cast<char>(y);
            std::size_t want = text.size();
            for (std::size_t k = 0; k < text.size(); ++k) {
              if (is_control(static_cast<unsigned char>(text[k]), below)) {
                want = k;
                break;
              }
            }
            SCOPED_TRACE(testing::Message() << int(x) << " at " << i << ", " << int(y) << " at "
                                            << j << ", below " << int(below));
            for (std::size_t from = 0; from <= want && from < text.size(); from += 3)
              ASSERT_EQ(word::find_control(text, from, below), want);
          }
        }
      }
    }
  }
}

// The one-pass scan of a plain field line must take exactly the lines that the general line
// search and field-line rules take, and give the same field and end: every byte value at
// every place of a name and of a value, in heads that end right after the line (too short
// for the wider steps) and in heads that go on past it.
TEST(Syntax, FieldLineScanAgreesWithTheGeneralRules) {
  const auto check = [](const std::string& data) {
    const std::optional<ScannedField> scanned = scan_field_line(data, 0);
    const NextLine found = next_crlf_line(data, 0);
    const FieldLine parsed = found.scan == LineScan::Line ? parse_field_line(found.line)
                                                          : FieldLine{FieldLineError::NoColon, {}};
    ASSERT_EQ(scanned.has_value(), parsed.error == FieldLineError::None);
    if (!scanned) return;
    EXPECT_EQ(scanned->field.name, parsed.field.name);
    EXPECT_EQ(scanned->field.value, parsed.field.value);
    EXPECT_EQ(scanned->next, found.next);
  };
  const char* const rests[] = {"", "\r\n",
                               "accept: */*\r\nuser-agent: a long enough agent\r\n\r\n"};
  for (const std::string rest : rests) {
    for (std::size_t size = 1; size <= 20; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        for (int b = 0; b < 256; ++b) {
          std::string name(size, 'n');
          name[size / 2] = 'X';
          name[at] = static_cast<char>(b);
          std::string value(size, 'v');
          value[at] = static_cast<char>(b);
          SCOPED_TRACE(testing::Message() << "size " << size << ", byte " << b << " at " << at
                                          << ", rest " << rest.size());
          check(name + ": value\r\n" + rest);
          check("Name:" + value + "\r\n" + rest);
          check("N: " + value + " \r\n" + rest);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kiv::http::syntax
