/*
 * Gives callers references to shared immutable defaults: each function builds its object once, in
 * a static local on the first call, so later calls allocate nothing and get the same pointer back.
 */
#include "kiv/ir/location.hpp"

namespace kiv::ir {

const std::shared_ptr<const TypeTable>& empty_type_table() {
  static const auto table = std::make_shared<const TypeTable>();
  return table;
}

const std::shared_ptr<const std::string>& text_plain_type() {
  static const auto type = std::make_shared<const std::string>("text/plain");
  return type;
}

const std::shared_ptr<const RedirectRules>& empty_redirect_rules() {
  static const auto rules = std::make_shared<const RedirectRules>();
  return rules;
}

const std::shared_ptr<const HeaderNames>& empty_header_names() {
  static const auto names = std::make_shared<const HeaderNames>();
  return names;
}

}  // namespace kiv::ir
