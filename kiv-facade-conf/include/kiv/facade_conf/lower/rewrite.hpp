#pragma once

// The rewrite directives (`set`, `rewrite`, `return`, `break` and `if`) as rewrite-phase
// operations, and the condition of `if`. The server walk appends the operations of a server
// block to the server's rewrite list and the location walk those of a location to the
// location's; the engine runs each list in order.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/ir/matcher.hpp"
#include "kiv/ir/phase.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::facade_conf::lower::rewrite {

// `set`, `rewrite`, `return` and `break` as one operation; nothing for any other name (`if`
// included, which is `lower_if`'s). Names referenced by templates are interned in `vars`;
// `set` declares its variable there.
//
//   set $NAME VALUE             writes VALUE (with variables) to the variable; a built-in,
//                               family or map variable is written in its own slot
//   rewrite REGEX REPLACEMENT [last|break|redirect|permanent]
//                               without a flag, a replacement that begins with "http://",
//                               "https://" or $scheme is a redirect (302), as with `redirect`
//   return CODE [TEXT|URL]      a URL for 301, 302, 303, 307 and 308, a body otherwise
//   return URL                  a 302 to a URL that begins with "http://" or "https://"
//   break
Expected<std::optional<ir::phase::RewriteOp>, LowerError> lower(const Directive& d,
                                                                ir::VarTable& vars);

// `if (CONDITION) { ... }` as one operation; nothing for any other name. Its block may hold
// only `set`, `rewrite`, `return` and `break`; the first faulty directive inside refuses the
// whole `if`, reported on that directive.
Expected<std::optional<ir::phase::RewriteOp>, LowerError> lower_if(const Directive& d,
                                                                   ir::VarTable& vars);

// The condition of `if` from its words, the surrounding parentheses already removed:
//   $NAME                       the value is neither empty nor "0"
//   $NAME = TEXT, $NAME != TEXT byte-wise comparison with TEXT (with variables)
//   $NAME ~ RE, ~*, !~, !~*     a regular expression match; "*" ignores case, "!" negates
//   -f PATH, -d, -e, -x         and the same with "!": file tests
// Errors are reported on `d` and show every word. The variable is interned before the
// operator is read, so a refused condition may leave its name in `vars`.
Expected<ir::matcher::Condition, LowerError> lower_condition(std::span<const std::string> args,
                                                             const Directive& d,
                                                             ir::VarTable& vars);

// How the server and location walks offer a directive to this module: `lower_if` for `if`,
// `lower` for the others. The operation is appended to `ops`; a refused directive appends
// nothing and its error is returned; any other name is `NotMine`.
Claimed lower_into(const Directive& d, ir::VarTable& vars, std::vector<ir::phase::RewriteOp>& ops);

}  // namespace kiv::facade_conf::lower::rewrite
