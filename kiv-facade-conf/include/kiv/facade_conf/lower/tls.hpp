#pragma once

// The `ssl_*` directives of the http and server blocks: how a server terminates TLS.

#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/claim.hpp"

namespace kiv::facade_conf::lower::tls {

// One `ssl_*` directive of the http or server level. Only names of its own are claimed: an
// unknown `ssl_` name is left for the general refusal.
Claimed apply(const Directive& d);

}  // namespace kiv::facade_conf::lower::tls
