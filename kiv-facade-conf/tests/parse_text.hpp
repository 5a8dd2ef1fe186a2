#pragma once

// Directive trees from configuration text, for tests of the lowering steps.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lexer.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/resolver/system.hpp"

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

// The one directive of `text`; an empty directive (and a test failure) when `text` holds
// another number of them.
inline Directive one_directive(std::string_view text) {
  auto directives = parse_text(text);
  if (directives.size() != 1) {
    ADD_FAILURE() << "expected one directive in " << text;
    return {};
  }
  return std::move(directives[0]);
}

// The line of every lowering error, as the loader prints it before locating it.
inline std::vector<std::string> lines(const std::vector<lower::LowerError>& errors) {
  std::vector<std::string> out;
  for (const lower::LowerError& e : errors) out.push_back(e.message());
  return out;
}

// The names that lowering tests may look up, answered from a table: no test sends a DNS query.
// "localhost" is the loopback address of each family; "backend.invalid" and every other name
// are unknown.
inline resolver::HostLookup& local_lookup() {
  static resolver::TableLookup lookup(resolver::TableLookup::Answers{
      {"localhost",
       {common::SocketAddr(*common::IpAddr::parse("127.0.0.1"), 0),
        common::SocketAddr(*common::IpAddr::parse("::1"), 0)}}});
  return lookup;
}

}  // namespace kiv::facade_conf::testing
