#pragma once

// The address argument of `allow`, `deny` and `set_real_ip_from`. The text is read by the
// model's own reader, so that a rule means exactly what the engine will match; what the front
// end adds is the prefix each answer stands for in a rule.

#include <optional>
#include <variant>

#include "kiv/ir/phase.hpp"

namespace kiv::facade_conf::cidr {

using ir::phase::AclArg;
using ir::phase::AclArgError;
using ir::phase::parse_acl_arg;

// The prefix a rule holds for `arg`: the address as written, or for "all" the prefix that
// covers every client of both families (an IPv4-mapped IPv6 client is matched as the IPv4
// address it carries). Nothing for "unix:", which each directive refuses in its own words.
inline std::optional<ir::phase::IpCidr> rule_prefix(const AclArg& arg) noexcept {
  if (const auto* cidr = std::get_if<ir::phase::IpCidr>(&arg)) return *cidr;
  if (std::holds_alternative<ir::phase::acl_arg::All>(arg)) return ir::phase::IpCidr::all();
  return std::nullopt;
}

}  // namespace kiv::facade_conf::cidr
