#pragma once

// The pre-content directives of a location: `try_files`, `mirror` and `mirror_request_body`.
// Each gives at most one operation, which the location walk appends to the location's
// pre-content list in directive order.

#include <optional>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/ir/phase.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::facade_conf::lower::try_files {

// `try_files file ... fallback`: the files are templates tried in order; the fallback is
// "=code" (100 to 999), "@name" (a named location, the name taken as written) or a URI
// template. Template names are interned in `vars`.
Expected<ir::phase::PreContentOp, LowerError> lower(const Directive& d, ir::VarTable& vars);

// `mirror uri` or `mirror off`: a mirror operation, or nothing for "off" (mirrors given
// earlier in the block stay).
Expected<std::optional<ir::phase::PreContentOp>, LowerError> lower_mirror(const Directive& d,
                                                                          ir::VarTable& vars);

// `mirror_request_body on|off`: only checked. A mirror subrequest never carries the client's
// body, so neither value changes anything.
Expected<void, LowerError> check_mirror_request_body(const Directive& d);

}  // namespace kiv::facade_conf::lower::try_files
