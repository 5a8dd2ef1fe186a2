#pragma once

// A compact picture of a directive tree for test expectations: name(args){children}.

#include <string>
#include <vector>

#include "kiv/facade_conf/ast.hpp"

namespace kiv::facade_conf::testing {

inline std::string show(const std::vector<Directive>& list) {
  std::string out;
  for (const Directive& d : list) {
    if (!out.empty()) out += ' ';
    out += d.name;
    out += '(';
    for (std::size_t i = 0; i < d.args.size(); ++i) out += (i ? "," : "") + d.args[i];
    out += ')';
    if (d.block) out += '{' + show(*d.block) + '}';
  }
  return out;
}

}  // namespace kiv::facade_conf::testing
