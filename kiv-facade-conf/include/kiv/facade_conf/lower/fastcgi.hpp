#pragma once

// The `fastcgi_*` directives of an http, server or location block.

#include <memory>

#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/inherit.hpp"
#include "kiv/ir/location.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::facade_conf::lower::fastcgi {

// One directive into the block's FastCGI settings; the time-out directives write the block's
// upstream time-outs, which it shares with the proxy directives. Only names of its own are
// claimed: another `fastcgi_` name is left for the general refusal.
Claimed apply(const Directive& d, FastCgiSpec& spec, proxy::ProxySpec& timeouts,
              ir::VarTable& vars);

// The upstream response headers a location with a `fastcgi_pass` keeps from the client: the
// x-accel control headers, then each `fastcgi_hide_header` name not listed yet, less every
// `fastcgi_pass_header` name.
std::shared_ptr<const ir::HeaderNames> resolve_hidden_headers(const FastCgiSpec& spec);

}  // namespace kiv::facade_conf::lower::fastcgi
