#pragma once

// The `fastcgi_*` directives of an http, server or location block.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/facade_conf/lower/inherit.hpp"
#include "kiv/ir/location.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::facade_conf::lower::fastcgi {

// One directive into the block's FastCGI settings; the time-out directives write the block's
// upstream time-outs, which it shares with the proxy directives. Only names of its own are
// claimed: another `fastcgi_` name is left for the general refusal. A refused directive
// changes nothing. The form of a `fastcgi_pass` target (group name, address or "unix:" path)
// is read when its location is assembled.
Claimed apply(const Directive& d, FastCgiSpec& spec, proxy::ProxySpec& timeouts,
              ir::VarTable& vars);

// The single argument of a time-out directive, in whole seconds (read as
// `proxy::parse_duration_secs` reads it).
Expected<std::uint64_t, LowerError> duration(const Directive& d);

// The first argument of a flag directive, "on" or "off"; a missing one reads as the empty
// text and is refused like any other word.
Expected<bool, LowerError> on_off(const Directive& d);

// The capturing groups of a regular expression, counted on its source text: every "(" outside
// a bracket class and not escaped, except the "(?" forms that do not capture (non-capturing
// groups, look-arounds, inline flags). Named groups, "(?<name>", "(?'name'" and "(?P<name>",
// count.
std::size_t capture_group_count(std::string_view source) noexcept;

// The upstream response headers a location with a `fastcgi_pass` keeps from the client: the
// x-accel control headers, then each `fastcgi_hide_header` name not listed yet, less every
// `fastcgi_pass_header` name.
std::shared_ptr<const ir::HeaderNames> resolve_hidden_headers(const FastCgiSpec& spec);

}  // namespace kiv::facade_conf::lower::fastcgi
