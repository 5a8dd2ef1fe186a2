// The layer above the serving core, for subrequests: the status of one whose engine pass named
// a proxy or FastCGI destination, found by contacting that destination (see subrequest.hpp).

#include "kiv/proxy/server/proxy_server.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/core/log.hpp"
#include "kiv/engine/action.hpp"
#include "kiv/engine/lb.hpp"
#include "kiv/engine/request.hpp"
#include "kiv/engine/response.hpp"
#include "kiv/engine/upstream.hpp"
#include "kiv/http/clock.hpp"
#include "kiv/proxy/fastcgi/client.hpp"
#include "kiv/proxy/fastcgi/serve.hpp"
#include "kiv/proxy/server/handle.hpp"
#include "kiv/proxy/server/runtime.hpp"
#include "kiv/proxy/server/subrequest.hpp"
#include "kiv/proxy/upstream/destination.hpp"
#include "kiv/proxy/upstream/forward.hpp"
#include "kiv/proxy/upstream/request_body.hpp"
#include "kiv/proxy/upstream/request_head.hpp"

namespace kiv::proxy::server {
namespace {

using engine::phases::Action;
using namespace asio::experimental::awaitable_operators;

// The status of a proxied subrequest: one try on one endpoint, on a connection of its own.
// Borrows its arguments until it completes.
http::Task<std::uint16_t> proxied_status(const ProxyServer& server, const Action::Proxy& action,
                                         const engine::phases::HeaderMap& headers) {
  const Routing& routing = *server.routing();
  const ir::IrConfig& model = *routing;

  // The destination, found as for the parent's proxied requests.
  auto found =
      upstream::find_destination(routing, action, "GET", model.globals.client_body_timeout_secs);
  if (found && !found->resolved()) {
    auto resolved = co_await upstream::resolve_destination(*found, *server.state());
    if (!resolved) found = std::unexpected(std::move(resolved).error());
  }
  if (!found) {
    if (!found.error().message.empty()) {
      KIV_ERROR_LIMITED(TARGET, found.error().message);
    }
    co_return 500;
  }
  const upstream::Destination& destination = *found;

  // One endpoint, chosen as the parent's first try chooses, so that subrequests take their turn
  // in the group's rotation and count as in flight. The attempt state gives the in-flight mark
  // back when it goes, and records nothing about the endpoint's health: a subrequest's failure
  // is its own.
  engine::upstream::Attempts attempts = destination.attempts("GET", upstream::now_ms());
  engine::lb::Selector own_selector;
  const std::optional<engine::upstream::Chosen> chosen =
      attempts.next(destination.selector(own_selector), upstream::now_ms(), destination.inputs());
  if (!chosen) co_return 500;

  // A GET without a body, with the parent's headers.
  std::vector<http::HeaderField> fields;
  fields.reserve(headers.size());
  for (const engine::phases::HeaderField field : headers) {
    fields.push_back(http::HeaderField{field.name, field.value});
  }
  const upstream::ProxyRequestParts parts{"GET",
                                          fields,
                                          action.destination.uri,
                                          action.header_edits.list(),
                                          0,
                                          action.destination.http11,
                                          destination.group().name};
  if (upstream::unsafe_proxy_request(parts)) co_return 500;
  const std::string head = upstream::build_proxy_request(parts);

  // Neither the scope nor the presentation is read: a subrequest's try logs nothing, and the
  // answer it builds on a failure is dropped.
  const MatchedScope scope;
  const engine::response::Presentation presentation;
  const upstream::ProxyTry t(server, scope, destination, "GET", head, presentation, nullptr, true);
  http::Response response;
  const upstream::Forwarded forwarded =
      co_await forward(t, chosen->addr, upstream::OutgoingBody(), response);
  if (forwarded.outcome != engine::retry::TryKind::Response || forwarded.status == 101) {
    co_return 500;
  }
  co_return forwarded.status;
}

// The status of a FastCGI subrequest: the application's, or the dispatcher's for a failure.
// Borrows its arguments until it completes.
http::Task<std::uint16_t> fastcgi_status(const ir::IrConfig& model, const Action::FastCgi& action) {
  auto request = fastcgi::client::encode_request(action.params, std::string_view());
  if (!request) {
    // As the parent's path answers a parameter too long for the record format.
    KIV_ERROR_LIMITED(TARGET, request.error());
    co_return 502;
  }
  // The response is dropped, so no header is added to it.
  const engine::HeaderList no_added;
  const fastcgi::client::ResponseEdits edits{*action.hidden_headers, no_added};
  http::Response response;
  const fastcgi::serve::Dispatched dispatched =
      co_await fastcgi::serve::dispatch(model, action.target, *request, nullptr,
                                        fastcgi::serve::timeouts_from(action), edits, response);
  if (dispatched.cancelled) co_return 500;
  if (dispatched.status != 0) co_return dispatched.status;
  co_return response.status;
}

// How long a mirror's destination may take in all: the sum of its connect, send and read
// time-outs. Nothing when that sum has no deadline (see upstream::UpstreamTimeout).
std::optional<std::chrono::seconds> mirror_budget(const ir::Limits& limits) noexcept {
  constexpr std::uint64_t MAX_SECS = 10ull * 365 * 24 * 3600;
  const std::uint64_t parts[] = {limits.connect_timeout_secs, limits.send_timeout_secs,
                                 limits.read_timeout_secs};
  std::uint64_t total = 0;
  for (const std::uint64_t secs : parts) {
    if (secs > MAX_SECS - total) return std::nullopt;
    total += secs;
  }
  return std::chrono::seconds(total);
}

http::Task<void> sleep_for(std::chrono::seconds duration) {
  http::SteadyTimer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(http::use_task_result);
}

// `status`, or 500 once `budget` has passed first; the work is then given up, its connection
// closed.
http::Task<std::uint16_t> within(http::Task<std::uint16_t> status,
                                 std::optional<std::chrono::seconds> budget) {
  if (!budget) co_return co_await std::move(status);
  http::Task<void> expiry = sleep_for(*budget);
  const std::variant<std::uint16_t, std::monostate> first =
      co_await (std::move(status) || std::move(expiry));
  if (const auto* done = std::get_if<std::uint16_t>(&first)) co_return *done;
  co_return 500;
}

}  // namespace

// Not a coroutine: the subrequest awaits the task of its budget's watch, which runs the
// destination's own, with no frame of this call between them.
http::Task<std::uint16_t> ProxyServer::hand_off_subrequest(
    SubrequestKind kind, const Action& action, const engine::phases::HeaderMap& headers) {
  // A mirror holds its parent up for no longer than its own time-outs allow in all.
  if (const auto* proxy = std::get_if<Action::Proxy>(&action.kind)) {
    const std::optional<std::chrono::seconds> budget =
        kind == SubrequestKind::Mirror ? mirror_budget(proxy->limits) : std::nullopt;
    http::Task<std::uint16_t> status = proxied_status(*this, *proxy, headers);
    return within(std::move(status), budget);
  }
  const auto& application = std::get<Action::FastCgi>(action.kind);
  const std::optional<std::chrono::seconds> budget =
      kind == SubrequestKind::Mirror ? mirror_budget(application.limits) : std::nullopt;
  http::Task<std::uint16_t> status = fastcgi_status(**routing_, application);
  return within(std::move(status), budget);
}

}  // namespace kiv::proxy::server
