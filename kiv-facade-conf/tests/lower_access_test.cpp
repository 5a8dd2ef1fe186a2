#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kiv/facade_conf/lower/access.hpp"
#include "parse_text.hpp"

namespace kiv::facade_conf::lower::access {
namespace {

using ir::LogLevel;

TEST(ParseLogLevel, WordsAreExact) {
  EXPECT_EQ(parse_log_level("debug"), LogLevel::Debug);
  EXPECT_EQ(parse_log_level("notice"), LogLevel::Notice);
  EXPECT_EQ(parse_log_level("emerg"), LogLevel::Emerg);
  EXPECT_EQ(parse_log_level("WARN"), std::nullopt);
  EXPECT_EQ(parse_log_level("warning"), std::nullopt);
  EXPECT_EQ(parse_log_level(""), std::nullopt);
}

TEST(LowerErrorLog, Table) {
  struct Case {
    std::string text;
    std::optional<ir::ErrorLog> log;  // absent: `message` is the error
    std::string message;
  };
  const Case cases[] = {
      {"error_log logs/e.log;", ir::ErrorLog{"logs/e.log", false, LogLevel::Error}, ""},
      {"error_log logs/e.log warn;", ir::ErrorLog{"logs/e.log", false, LogLevel::Warn}, ""},
      {"error_log /l/$host crit;", ir::ErrorLog{"/l/$host", false, LogLevel::Crit}, ""},
      {"error_log off;", ir::ErrorLog{"", true, LogLevel::Error}, ""},
      {"error_log;", std::nullopt, "expected 1 or 2 arguments, got 0"},
      {"error_log off debug;", std::nullopt, "expected 1 arguments, got 2"},
      {"error_log a b c;", std::nullopt, "expected 1 or 2 arguments, got 3"},
      {"error_log logs/e.log WARN;", std::nullopt, "invalid value `WARN` for error_log level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto directives = testing::parse_text(c.text);
    ASSERT_EQ(directives.size(), 1u);
    const auto got = lower_error_log(directives[0]);
    if (c.log) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.log);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().directive, "error_log");
      EXPECT_EQ(kind_message(got.error().kind), c.message);
    }
  }
}

}  // namespace
}  // namespace kiv::facade_conf::lower::access
