#pragma once

// The FastCGI branch of request handling: the engine answered a request with a FastCGI
// action. Prepares the request body, chooses the endpoints (a configured group in a rotating
// order per serving thread, or one Unix-domain socket) and tries them in turn until one
// produces a response head.

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/engine/action.hpp"
#include "kiv/http/message.hpp"
#include "kiv/ir/model.hpp"
#include "kiv/proxy/fastcgi/client.hpp"

namespace kiv::proxy::server {
class ProxyServer;
class RequestCtx;
}  // namespace kiv::proxy::server

namespace kiv::proxy::fastcgi::serve {

// Answers `request` into `out` by way of the application that `action` names. The early
// answers about the body (413, 408, 502) are final; every other answer takes `replacement` as
// the handling of engine answers does. Borrows its arguments until it completes.
http::Task<void> serve_fastcgi(server::ProxyServer& server, http::Request& request,
                               server::RequestCtx& rc,
                               const engine::phases::Action::FastCgi& action,
                               std::optional<std::uint16_t> replacement, http::Response& out);

// The number of endpoints `target` offers in `model`, and the one to try at position `k` of
// this request's order, which starts at `start`: the group's servers not marked down, in
// configuration order, from the start on; or the one socket.
std::size_t endpoint_count(const ir::IrConfig& model, const ir::phase::FastCgiTarget& target);
client::Target endpoint_at(const ir::IrConfig& model, const ir::phase::FastCgiTarget& target,
                           std::size_t start, std::size_t k);
// Where this thread's next request to `target` starts, moving the rotation on by one.
std::size_t next_start(const ir::phase::FastCgiTarget& target);

}  // namespace kiv::proxy::fastcgi::serve
