#pragma once

// `map` blocks of the http context: a variable whose value is looked up, per request, in a
// table keyed by the value of another variable.

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::facade_conf::lower::map {

// `map $SOURCE $TARGET { KEY VALUE; ... }` into one table; the caller appends it to the walk's
// maps. `$TARGET` is declared in the walk's variable table as the map at the position the
// table will take, so that templates anywhere in the configuration, also above the block, read
// it. Entries, in order: `default VALUE`, `hostnames` (the source value is compared in lower
// case), a key beginning "~" (a regular expression; "~*" ignores case) or "." (the name and
// every name below it), or any other key, compared exactly. A map is all or nothing: its
// first faulty entry is the one error, reported at that entry, and no table is made.
Expected<ir::MapTable, LowerError> lower(tree::Walk& walk, const Directive& d);

}  // namespace kiv::facade_conf::lower::map
