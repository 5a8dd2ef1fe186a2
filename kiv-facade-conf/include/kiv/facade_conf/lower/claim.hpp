#pragma once

// The answer of a per-area directive handler, and the argument shapes that every area reads
// the same way. The block walk offers every directive it does not claim itself to the handlers
// of each area in a fixed order; the first handler that claims the name ends the offer, so a
// directive is lowered, or refused, exactly once.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/error.hpp"

namespace kiv::facade_conf::lower {

enum class Claim : std::uint8_t {
  NotMine,  // not one of the handler's names: the next handler is asked
  Handled,  // lowered (or accepted without effect)
};

// A handler's answer; an error is a claimed directive that was refused and changed nothing.
using Claimed = Expected<Claim, LowerError>;

// Whether `name` is one of `names`, compared exactly: the tables of directive names and
// keywords of each area.
bool listed(std::span<const std::string_view> names, std::string_view name) noexcept;

// Whether `block` holds a directive named `name` itself; the blocks nested in it are not
// searched.
bool has_directive(std::span<const Directive> block, std::string_view name) noexcept;

// The one argument of a directive that takes exactly one, as a view into `d`; otherwise
// "expected 1 arguments, got N". A block is not looked at.
Expected<std::string_view, LowerError> one_argument(const Directive& d);

// The first argument of a directive that reads only its first one, as a view into `d`; the
// empty text when it has none, which its reader then refuses like any other value.
std::string_view first_argument(const Directive& d) noexcept;

// "on" or "off", compared exactly; nothing for any other text.
std::optional<bool> parse_on_off(std::string_view text) noexcept;

// The first argument of `d` read as "on" or "off" (see `first_argument`); any other value is
// refused as "invalid value `{value}` for {what}".
Expected<bool, LowerError> first_on_off(const Directive& d, std::string_view what);

// The refusal of a block after a directive that takes none: "NAME does not take a block".
// Without it, a directive that lost its ";" would swallow the block after it unseen.
LowerError no_block(const Directive& d);

// The refusal of a block directive written without its block: "NAME requires a block".
LowerError needs_block(const Directive& d);

}  // namespace kiv::facade_conf::lower
