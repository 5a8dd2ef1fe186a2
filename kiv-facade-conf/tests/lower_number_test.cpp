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

}  // namespace
}  // namespace kiv::facade_conf::lower
