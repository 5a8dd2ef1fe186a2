/*
 * Gathers the three real-IP directives of one block into a single setting and leaves other
 * directives alone. A faulty directive adds an error and is skipped, so one pass reports every
 * fault in the block. Addresses add up, while the last valid header and the last valid switch win.
 */
#include "kiv/facade_conf/lower/real_ip.hpp"

#include <string>
#include <utility>

#include "kiv/common/text.hpp"
#include "kiv/facade_conf/cidr.hpp"
#include "kiv/facade_conf/lower/claim.hpp"

namespace kiv::facade_conf::lower::real_ip {
namespace {

namespace ek = lower_error_kind;

}  // namespace

std::optional<ir::RealIp> lower(std::span<const Directive> block, std::vector<LowerError>& errors) {
  std::vector<ir::phase::IpCidr> trusted;
  std::optional<std::string> header;
  bool recursive = false;

  for (const Directive& d : block) {
    const std::string& name = d.name;
    const bool ours =
        name == "set_real_ip_from" || name == "real_ip_header" || name == "real_ip_recursive";
    if (!ours) continue;
    if (d.block) {
      errors.push_back(no_block(d));
      continue;
    }
    // Each reads its first argument only.
    if (name == "set_real_ip_from") {
      if (d.args.empty()) {
        errors.push_back(LowerError::arity(d, "1", 0));
        continue;
      }
      const auto parsed = cidr::parse_acl_arg(d.args[0]);
      // An argument may parse and still have no address prefix; both cases end in the same error.
      const auto prefix = parsed ? cidr::rule_prefix(*parsed) : std::nullopt;
      if (!prefix) {
        errors.push_back(LowerError::invalid(d, d.args[0], "address"));
        continue;
      }
      trusted.push_back(*prefix);
    } else if (name == "real_ip_header") {
      if (d.args.empty()) {
        errors.push_back(LowerError::arity(d, "1", 0));
        continue;
      }
      if (d.args[0] == "proxy_protocol") {
        errors.push_back(
            LowerError::at(d, ek::Message{"real_ip_header proxy_protocol is not supported"}));
        continue;
      }
      header = common::to_ascii_lower(d.args[0]);
    } else if (auto on = first_on_off(d, "on/off")) {
      recursive = *on;
    } else {
      errors.push_back(std::move(on).error());
    }
  }

  // Without a trusted address there is no setting, even if a header was named. This also happens
  // when every address was refused, so the caller has to look at `errors` too.
  if (trusted.empty()) return std::nullopt;
  ir::RealIp out;
  out.trusted = std::move(trusted);
  // With no header named, the default of `ir::RealIp` stays.
  if (header) out.header = std::move(*header);
  out.recursive = recursive;
  return out;
}

}  // namespace kiv::facade_conf::lower::real_ip
