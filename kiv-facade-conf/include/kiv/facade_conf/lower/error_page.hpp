#pragma once

// `error_page`, `add_header` and `expires` as model values. The block walk appends what they
// give, in directive order, to the block's error-page and header-operation lists, which inner
// blocks inherit (see `Inherited::child` for when a block starts its own lists).

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/ir/location.hpp"
#include "kiv/ir/phase.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::facade_conf::lower::error_page {

// `error_page code ... [=[status]] target`: codes 300 to 599; a target beginning with "@" names
// a location, one beginning with "http://" or "https://" is a redirect, anything else an
// internal redirect to that URI. Templates reference names in `vars`.
Expected<ir::ErrorPage, LowerError> lower_error_page(const Directive& d, ir::VarTable& vars);

// `add_header name value [always]` or `expires time|off|epoch|max` as one header operation;
// nothing when the directive is neither (the caller asks its next handler).
Expected<std::optional<ir::phase::HeaderOp>, LowerError> lower_header(const Directive& d,
                                                                      ir::VarTable& vars);

// The value of `expires`: "off", "epoch", "max", or a time in whole seconds: ASCII digits
// with an optional unit "ms" (cut to whole seconds, so "999ms" is 0), "s" (the default), "m"
// or "h". Nothing for any other text or when the seconds do not fit in 64 bits.
std::optional<ir::phase::Expiry> parse_expires(std::string_view text) noexcept;

}  // namespace kiv::facade_conf::lower::error_page
