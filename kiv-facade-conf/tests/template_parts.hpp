#pragma once

// A readable picture of a lowered template for test expectations: its literals as written and
// its variables as "$name".

#include <string>
#include <variant>
#include <vector>

#include "kiv/ir/var.hpp"

namespace kiv::facade_conf::testing {

inline std::vector<std::string> template_parts(const ir::Template& t, const ir::VarTable& vars) {
  std::vector<std::string> names;
  for (const auto entry : vars.entries()) names.emplace_back(entry.name);
  std::vector<std::string> out;
  for (const ir::TemplatePart& part : t.parts()) {
    if (const auto* lit = std::get_if<ir::var::template_part::Literal>(&part)) {
      out.push_back(lit->text);
    } else {
      out.push_back("$" + names.at(std::get<ir::var::template_part::Var>(part).ref));
    }
  }
  return out;
}

// The name of slot `ref`.
inline std::string var_name(const ir::VarTable& vars, ir::VarRef ref) {
  std::size_t i = 0;
  for (const auto entry : vars.entries()) {
    if (i++ == ref) return std::string(entry.name);
  }
  return {};
}

}  // namespace kiv::facade_conf::testing
