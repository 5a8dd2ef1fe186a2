#pragma once

// The `proxy_*` directives of an http, server or location block, with the response-cache
// directives and the readers they share: times in seconds, sizes and on/off flags.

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

// A byte count: ASCII digits (no sign) with an optional unit "k"/"K" (1024), "m"/"M"
// (1048576) or "g"/"G" (1073741824). Nothing for any other form ("10mb", "m", "+5") or when
// the product does not fit in 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view text) noexcept;

// The one argument of a time-out directive, read by `parse_duration_secs`; a value that does
// not read is refused as "invalid value `{}` for duration". The FastCGI time-outs read theirs
// the same way.
Expected<std::uint64_t, LowerError> duration_secs(const Directive& d);

// The value of a directive that takes exactly one "on" or "off".
Expected<bool, LowerError> flag(const Directive& d);

// The response-cache directives (`proxy_cache` and `proxy_cache_*`, and the temporary-file
// directives, which are accepted without effect) into the block's cache settings. A refused
// directive changes nothing.
Claimed apply_cache(const Directive& d, CacheSpec& cache, ir::VarTable& vars);

// The other `proxy_*` directives and `client_max_body_size`, into the block's proxy settings.
// Every `proxy_ssl_` name is claimed: the known ones are lowered, the others refused. A
// refused directive changes nothing. `proxy_pass` only splits its URL here: which group or
// run-time target it names is decided when its location is assembled, from the finished
// settings.
Claimed apply(const Directive& d, ProxySpec& proxy, ir::VarTable& vars);

}  // namespace kiv::facade_conf::lower::proxy
