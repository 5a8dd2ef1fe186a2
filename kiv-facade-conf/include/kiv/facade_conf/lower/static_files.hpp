#pragma once

// The directives that shape static-file answers, compression and substitution, offered by the
// block walk in this order: `apply_sub`, `apply_gzip`, `apply`.

#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/inherit.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::facade_conf::lower::static_files {

// `sub_filter` and `sub_filter_*`.
Claimed apply_sub(tree::Walk& walk, const Directive& d, SubSpec& sub);
// `gzip` and `gzip_*`.
Claimed apply_gzip(tree::Walk& walk, const Directive& d, GzipSpec& gzip);
// Files, index, types, listings, ranges, redirects and `server_tokens`.
Claimed apply(tree::Walk& walk, const Directive& d, StaticSpec& files, ir::VarTable& vars);

}  // namespace kiv::facade_conf::lower::static_files
