#pragma once

// Directive trees from configuration text, for tests of the lowering steps.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lexer.hpp"
#include "kiv/facade_conf/lower/error.hpp"

namespace kiv::facade_conf::testing {

// The directives of `text`; an empty list (and a test failure) when it does not parse.
inline std::vector<Directive> parse_text(std::string_view text) {
  auto tokens = lex(text);
  if (!tokens) {
    ADD_FAILURE() << "lex: " << tokens.error().message();
    return {};
  }
  auto directives = parse(std::move(*tokens));
  if (!directives) {
    ADD_FAILURE() << "parse: " << directives.error().message();
    return {};
  }
  return std::move(*directives);
}

// The line of every lowering error, as the loader prints it before locating it.
inline std::vector<std::string> lines(const std::vector<lower::LowerError>& errors) {
  std::vector<std::string> out;
  for (const lower::LowerError& e : errors) out.push_back(e.message());
  return out;
}

}  // namespace kiv::facade_conf::testing
