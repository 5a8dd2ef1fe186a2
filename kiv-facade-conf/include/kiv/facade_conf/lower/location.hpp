#pragma once

// How a `location` directive's arguments say which requests reach the block. The block itself
// is lowered by `tree::Walk::location`, which starts from this.

#include <optional>
#include <string>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/ir/location.hpp"

namespace kiv::facade_conf::lower::location {

// The kind of a location, and its name when it was declared "@name".
struct LocationArgs {
  ir::LocationKind kind;
  // A named location is reached only by this name (from try_files and error_page), never by
  // path matching; its kind is the exact text "@name".
  std::optional<std::string> name;
};

// The arguments of a `location` directive:
//   "@name"          a named location, `Exact` on the whole argument
//   "PATH"           a plain prefix (regular expressions still win over it)
//   "= PATH"         `Exact`
//   "^~ PATH"        a prefix that, when longest, ends the search before regular expressions
//   "~ RE", "~* RE"  a regular expression, case-sensitive or caseless
// A modifier is recognised only as a separate first argument, compared byte for byte ("=/x"
// alone is the plain prefix "=/x"). Paths are taken as written.
Expected<LocationArgs, LowerError> parse_location_args(const Directive& d);

}  // namespace kiv::facade_conf::lower::location
