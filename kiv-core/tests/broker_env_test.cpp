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

}  // namespace
}  // namespace kiv::core::broker::env
