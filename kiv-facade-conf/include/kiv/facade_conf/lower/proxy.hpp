#pragma once

// The `proxy_*` directives of an http, server or location block, with the response-cache
// directives and the readers they share: times in seconds and on/off flags.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/facade_conf/lower/inherit.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::facade_conf::lower::proxy {

// A time in whole seconds: ASCII digits (no sign) with an optional unit "ms", "s" (the
// default), "m" or "h". Milliseconds are cut to whole seconds, except that a non-zero time
// below one second reads as 1: 0 means "no time-out" or "at once" to the settings that use
// it, which "500ms" never means. Nothing for any other form ("1d", "1.5s", "-1", "") or when
// the value does not fit in 64 bits.
std::optional<std::uint64_t> parse_duration_secs(std::string_view text) noexcept;

// The value of a directive that takes exactly one "on" or "off".
Expected<bool, LowerError> flag(const Directive& d);

// The response-cache directives (`proxy_cache` and `proxy_cache_*`, and the temporary-file
// directives, which are accepted without effect) into the block's cache settings. A refused
// directive changes nothing.
Claimed apply_cache(const Directive& d, CacheSpec& cache, ir::VarTable& vars);

// The other `proxy_*` directives and `client_max_body_size`, into the block's proxy settings.
Claimed apply(const Directive& d, ProxySpec& proxy, ir::VarTable& vars);

}  // namespace kiv::facade_conf::lower::proxy
