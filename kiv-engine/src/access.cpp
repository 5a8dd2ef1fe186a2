/*
 * Reduces the access operations to one decision: a single pass gathers the address verdict, the
 * satisfy mode and whether Basic authentication applies, then the mode decides how the two checks
 * combine.
 */
#include "kiv/engine/access.hpp"

#include <optional>
#include <variant>

namespace kiv::engine::access {

Decision evaluate(std::span<const ir::phase::AccessOp> ops, const common::IpAddr& client,
                  phases::CredentialCheck credentials) noexcept {
  namespace op = ir::phase::access_op;
  std::optional<ir::phase::Satisfy> satisfy;
  std::optional<bool> address_allows;  // the verdict of the first rule that covers the client
  bool basic_auth = false;
  for (const auto& entry : ops) {
    if (const auto* rule = std::get_if<op::Rule>(&entry)) {
      if (!address_allows && rule->cidr.contains(client)) address_allows = rule->allow;
    } else if (const auto* s = std::get_if<op::Satisfy>(&entry)) {
      if (!satisfy) satisfy = s->satisfy;
    } else if (std::holds_alternative<op::AuthBasic>(entry)) {
      basic_auth = true;
    }
  }
  // A client that no rule covers counts as allowed, so under `Any` it needs no credentials.
  const bool allowed = address_allows.value_or(true);
  const bool accepted = credentials == phases::CredentialCheck::Accepted;

  if (satisfy.value_or(ir::phase::Satisfy::All) == ir::phase::Satisfy::All) {
    if (!allowed) return Decision::Deny;
    if (!basic_auth || accepted) return Decision::Allow;
    return Decision::AuthRequired;
  }
  if (allowed) return Decision::Allow;
  if (!basic_auth) return Decision::Deny;
  return accepted ? Decision::Allow : Decision::AuthRequired;
}

}  // namespace kiv::engine::access
