#pragma once

// The FastCGI branch of request handling: the engine answered a request with a FastCGI
// action. Prepares the request body, chooses the endpoints (a configured group in a rotating
// order per serving thread, or one Unix-domain socket) and tries them in turn until one
// produces a response head.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The outcome of the tries: the response is in `out`, or the status to answer with.
struct Dispatched {
  std::uint16_t status = 0;  // 0: `out` holds the response
  bool cancelled = false;    // the request was given up: nothing to answer
  bool final = false;        // the client body's own failure: answered as it is
};

// Tries the endpoints of `target` in this thread's order with `request` (see client::serve)
// until one gives a response head; reports each failure. Borrows everything until it
// completes.
http::Task<Dispatched> dispatch(const ir::IrConfig& model, const ir::phase::FastCgiTarget& target,
                                std::string_view request, client::BodyStream* stream,
                                const client::Timeouts& timeouts,
                                const client::ResponseEdits& edits, http::Response& out);

// The answer to a request without a body to pass on from the outcome of its exchange with its
// one endpoint (see client::serve_answering): a failure is reported and answered with its
// status; every answer takes `replacement`.
void answer_outcome(const client::Target& endpoint,
                    const kiv::Expected<void, client::Error>& served,
                    const engine::response::Presentation& presentation,
                    std::optional<std::uint16_t> replacement, http::Response& out);

// The action's connect, send and read time-outs, whole seconds as they are.
client::Timeouts timeouts_from(const engine::phases::Action::FastCgi& action) noexcept;

// The number of endpoints `target` offers in `model`, and the one to try at position `k` of
// this request's order, which starts at `start`: the group's servers not marked down, in
// configuration order, from the start on; or the one socket.
std::size_t endpoint_count(const ir::IrConfig& model, const ir::phase::FastCgiTarget& target);
client::Target endpoint_at(const ir::IrConfig& model, const ir::phase::FastCgiTarget& target,
                           std::size_t start, std::size_t k);
// Where this thread's next request to `target` starts, moving the rotation on by one.
std::size_t next_start(const ir::phase::FastCgiTarget& target);

}  // namespace kiv::proxy::fastcgi::serve
