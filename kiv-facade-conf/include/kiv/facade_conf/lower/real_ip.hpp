#pragma once

// The real-IP directives of an http block (`set_real_ip_from`, `real_ip_header`,
// `real_ip_recursive`): which peers may name the client address, and in which request header.

#include <optional>
#include <span>
#include <vector>

#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/ir/model.hpp"

namespace kiv::facade_conf::lower::real_ip {

// Reads the three directives of one http block, in file order among themselves, and appends an
// error for each faulty one to `errors`. The setting is made only when the block trusts at
// least one address: the header and recursion of a block without `set_real_ip_from` have
// nothing to apply to and are dropped. `set_real_ip_from all` trusts every peer of both
// families. The header defaults to "x-real-ip" and is kept in lower case; recursion is off
// unless `real_ip_recursive on`.
std::optional<ir::RealIp> lower(std::span<const Directive> block, std::vector<LowerError>& errors);

}  // namespace kiv::facade_conf::lower::real_ip
