/*
 * Runs the unsigned-number parser and the byte-size parser over tables of text, each row pairing
 * an input with the value it must give or with nullopt for a refusal. The sizes build on plain
 * numbers by adding a one-letter unit, so overflow is tested twice: in the digits themselves and
 * in the product with the unit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/facade_conf/lower/number.hpp"

namespace kiv::facade_conf::lower {
namespace {

TEST(ParseUnsigned, Table) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> u64;
    // The same text is parsed at both widths, so a row such as 4294967296 can succeed in 64 bits
    // and still be refused in 32.
    std::optional<std::uint32_t> u32;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"+4", 4, 4},
      {"0007", 7, 7},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967296u, std::nullopt},  // too large for 32 bits: refused, not cut
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1k", std::nullopt, std::nullopt},
      {"four", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_unsigned(c.text), c.u64);
    EXPECT_EQ(parse_unsigned<std::uint32_t>(c.text), c.u32);
  }
}

TEST(ParseSizeBytes, SuffixesAndRefusals) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
  };
  // Units are powers of 1024 in either case, so 10m is 10 * 1048576 = 10485760. The row
  // 17179869184g is 2^34 * 2^30 = 2^64, which would wrap to exactly 0 if the product went
  // unchecked.
  const Case cases[] = {
      {"512", 512},
      {"+5", 5},
      {"0", 0},
      {"1K", 1024},
      {"1k", 1024},
      {"10m", 10485760},
      {"10M", 10485760},
      {"2g", 2147483648u},
      {"2G", 2147483648u},
      {"18446744073709551615", UINT64_MAX},
      {"16777215k", 17179868160u},
      // The number fits but the product does not: refused, never wrapped.
      {"20000000000g", std::nullopt},
      {"17179869184g", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"k", std::nullopt},
      {"+", std::nullopt},
      {"+k", std::nullopt},
      {"-5", std::nullopt},
      {"5x", std::nullopt},
      {"1.5m", std::nullopt},
      {"10mb", std::nullopt},
      {"1 k", std::nullopt},
      {"kk", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_size_bytes(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace kiv::facade_conf::lower
