#pragma once

// Upstream groups: `upstream` blocks of the http context, their `server` lines and balancing
// directives, and the duration syntax of the proxy directives. Every host of a `server` line is
// looked up once, while the configuration loads; the model holds one endpoint per address.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/ir/upstream.hpp"
#include "kiv/resolver/system.hpp"

namespace kiv::facade_conf::lower::upstream {

// Port of a `server` line that names none.
inline constexpr std::uint16_t DEFAULT_SERVER_PORT = 80;

// One `upstream` block into a group whose id is the current length of the walk's upstream
// list; template names of a `hash` key are interned in the walk's variable table. All or
// nothing: the first problem ends the block and is the only error returned. The walk's lists
// are not changed otherwise (see `declare`).
Expected<ir::Upstream, LowerError> lower(const Directive& d, tree::Walk& walk);

// One `server` line of an upstream block: one endpoint per address its host resolved to
// through `lookup`, all with the line's options.
Expected<std::vector<ir::Endpoint>, LowerError> lower_server(const Directive& d,
                                                             resolver::HostLookup& lookup);

// The text after "fail_timeout=": digits with an optional "+" and an optional unit "s" (the
// default) or "m", in seconds. Nothing when it does not read or does not fit in 64 bits.
std::optional<std::uint64_t> parse_fail_timeout(std::string_view text) noexcept;

// A duration in milliseconds: digits with an optional "+" and one unit of "ms", "s" (the
// default), "m", "h" or "d". Nothing when it does not read or does not fit in 64 bits.
std::optional<std::uint64_t> parse_duration_ms(std::string_view text) noexcept;

// Lowers one `upstream` block for the http walk: a group that lowered is appended to the
// walk's upstream list and takes over the map entry of its name; otherwise the error is
// recorded and no group is left behind.
void declare(const Directive& d, tree::Walk& walk);

}  // namespace kiv::facade_conf::lower::upstream
