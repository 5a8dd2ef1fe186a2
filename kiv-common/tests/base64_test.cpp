#include "kiv/common/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kiv::common::base64 {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // The test vectors of the Base64 definition, each length class of the last group.
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      // The two characters outside letters and digits, and bytes above 0x7F.
      {"\xFB\xFF\xBF", "+/+/"},
      {std::string_view("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode(c.bytes), c.text);
    EXPECT_EQ(encoded_size(c.bytes.size()), c.text.size());
    EXPECT_EQ(decode(c.text), std::optional<std::string>(std::string(c.bytes)));
  }

  std::string out = "prefix:";
  encode_into("foo", out);
  EXPECT_EQ(out, "prefix:Zm9v");
}

TEST(Base64, DecodingRefusesEveryLooseSpelling) {
  const std::string_view refused[] = {
      "Zg",           // padding left out
      "Zg=",          // too little padding
      "Zm9",          // length not a multiple of four
      "Zg===",        // too much padding
      "Z===",         // three padding characters
      "====",         // padding alone
      "Zg==Zm8=",     // padding in the middle
      "Z=g=",         // padding between data characters
      "Zm9v\n",       // a line break
      " Zm9v",        // leading white space
      "Zm 9v",        // inner white space
      "Zm9v Zm9v",    // white space between groups
      "Zm9-",         // the URL-safe alphabet
      "Zm9_",         //
      "Zh==",         // non-zero bits left over in a one-byte group
      "Zm9=",         // non-zero bits left over in a two-byte group
      "Zm9v\xC3\xA9"  // a byte outside ASCII
  };
  for (std::string_view text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode(text), std::nullopt);
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(255 - i);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string_view piece = std::string_view(bytes).substr(0, n);
    EXPECT_EQ(decode(encode(piece)), std::optional<std::string>(std::string(piece)));
  }
}

}  // namespace
}  // namespace kiv::common::base64
