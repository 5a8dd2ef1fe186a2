#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "kiv/core/broker/env.hpp"

namespace kiv::core::broker::env {
namespace {

TEST(Role, OnlyTheExactWordMarksTheServingProcess) {
  struct Case {
    std::optional<std::string> value;
    bool serving;
  };
  const Case cases[] = {
      {"serving", true},  {std::nullopt, false}, {"", false},
      {"Serving", false}, {"serving ", false},   {" serving", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      ::setenv("KIV_ROLE", c.value->c_str(), 1);
    } else {
      ::unsetenv("KIV_ROLE");
    }
    EXPECT_EQ(role(), c.serving);
  }
  ::unsetenv("KIV_ROLE");
}

TEST(BrokerDisabled, AnyTextButEmptyAndZero) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false},     {"0", false}, {"1", true},
      {"yes", true},         {"false", true}, {"00", true}, {"\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      ::setenv("KIV_NO_BROKER", c.value->c_str(), 1);
    } else {
      ::unsetenv("KIV_NO_BROKER");
    }
    EXPECT_EQ(broker_disabled(), c.disabled);
  }
  ::unsetenv("KIV_NO_BROKER");
}

}  // namespace
}  // namespace kiv::core::broker::env
