#pragma once

// The answer of a per-area directive handler. The block walk offers every directive it does
// not claim itself to the handlers of each area in a fixed order; the first handler that
// claims the name ends the offer, so a directive is lowered, or refused, exactly once.

#include <cstdint>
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

// The one argument of a directive that takes exactly one, as a view into `d`; otherwise
// "expected 1 arguments, got N". A block is not looked at.
Expected<std::string_view, LowerError> one_argument(const Directive& d);

// The refusal of a block after a directive that takes none: "NAME does not take a block".
// Without it, a directive that lost its ";" would swallow the block after it unseen.
LowerError no_block(const Directive& d);

}  // namespace kiv::facade_conf::lower
