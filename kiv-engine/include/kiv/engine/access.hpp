#pragma once

// The access decision of a location: its `allow`/`deny` rules, its `satisfy` setting and the
// outcome of the Basic-credential check, combined into one answer that the access phase turns
// into a pass, a 403 or a 401 challenge. A pure function over the configuration.

#include <cstdint>
#include <span>

#include "kiv/common/socket_addr.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/ir/phase.hpp"

namespace kiv::engine::access {

enum class Decision : std::uint8_t {
  Allow = 0,
  Deny = 1,
  AuthRequired = 2,  // missing or rejected Basic credentials
};

// Combines, for `client`:
// - the setting of the first `satisfy` operation (`All` when there is none);
// - the address verdict: the first rule, in order, that covers the client decides; a client
//   that no rule covers is allowed. "all" covers clients of both families, and an
//   IPv4-mapped IPv6 client is matched by IPv4 rules as the IPv4 client it carries;
// - whether the list asks for Basic authentication, and whether the credentials were
//   accepted (`NotChecked` never counts as accepted).
//
// | satisfy | Basic auth | address | credentials  | decision     |
// |---------|------------|---------|--------------|--------------|
// | All     | no         | allow   | any          | Allow        |
// | All     | no         | deny    | any          | Deny         |
// | All     | yes        | allow   | accepted     | Allow        |
// | All     | yes        | allow   | not accepted | AuthRequired |
// | All     | yes        | deny    | any          | Deny         |
// | Any     | no         | allow   | any          | Allow        |
// | Any     | no         | deny    | any          | Deny         |
// | Any     | yes        | allow   | any          | Allow        |
// | Any     | yes        | deny    | accepted     | Allow        |
// | Any     | yes        | deny    | not accepted | AuthRequired |
//
// With `satisfy any` and no Basic authentication the address rules alone decide: there is no
// other way to be admitted, so `satisfy any; deny all;` shuts every client out.
Decision evaluate(std::span<const ir::phase::AccessOp> ops, const common::IpAddr& client,
                  phases::CredentialCheck credentials) noexcept;

}  // namespace kiv::engine::access
