#pragma once

// The directives that shape static-file answers, compression and substitution, offered by the
// block walk in this order: `apply_sub`, `apply_gzip`, `apply`.

#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/inherit.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::facade_conf::lower::static_files {

// Each handler claims its own names and leaves every other one to the next; a claimed
// directive that is refused changes nothing.

// `sub_filter` and `sub_filter_*`. The pattern and replacement may hold variables (interned in
// the walk's table); media types are kept in lower case.
Claimed apply_sub(tree::Walk& walk, const Directive& d, SubSpec& sub);
// `gzip` and `gzip_*`. `gzip_disable` expressions ignore case and add up over the levels;
// `gzip_buffers` is accepted without effect.
Claimed apply_gzip(tree::Walk& walk, const Directive& d, GzipSpec& gzip);
// Files, index, types, listings, ranges, redirects and `server_tokens`. `server_tokens` also
// sets the walk's global value, since the signature is the process's: the last one met wins.
Claimed apply(tree::Walk& walk, const Directive& d, StaticSpec& files, ir::VarTable& vars);

}  // namespace kiv::facade_conf::lower::static_files
