#pragma once

// The proxy branch of request handling: the engine answered a request with a proxy action.
// Chooses the upstream group, prepares the request body, builds the upstream request head,
// runs the tries, and makes the client's response from the upstream's with the location's
// header edits.

#include <cstdint>
#include <optional>

#include "kiv/engine/action.hpp"
#include "kiv/http/message.hpp"
#include "kiv/http/pooled_task.hpp"

namespace kiv::proxy::server {
class ProxyServer;
class RequestCtx;
}  // namespace kiv::proxy::server

namespace kiv::proxy::upstream {

using server::ProxyServer;
using server::RequestCtx;

// Answers `request` into `out` by way of the upstream that `action` names. Early refusals (the
// body too large, not collected in time or failed, an unknown group, a head that must not be
// sent) are final; every other answer takes `replacement` as the handling of engine answers
// does. Reads and fills the request's context (scope, meter, presentation, upstream
// attempts). Borrows its arguments until it completes.
http::PooledTask<void> serve_proxy(ProxyServer& server, http::Request& request, RequestCtx& rc,
                                   const engine::phases::Action::Proxy& action,
                                   std::optional<std::uint16_t> replacement, http::Response& out);

}  // namespace kiv::proxy::upstream
