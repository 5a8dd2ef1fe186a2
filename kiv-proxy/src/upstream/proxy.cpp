#include "kiv/proxy/upstream/proxy.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/text.hpp"
#include "kiv/core/log.hpp"
#include "kiv/engine/response.hpp"
#include "kiv/engine/vars.hpp"
#include "kiv/http/fields.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/request_ctx.hpp"
#include "kiv/proxy/server/responses.hpp"
#include "kiv/proxy/server/runtime.hpp"
#include "kiv/proxy/upstream/cache_use.hpp"
#include "kiv/proxy/upstream/destination.hpp"
#include "kiv/proxy/upstream/forward.hpp"
#include "kiv/proxy/upstream/request_body.hpp"
#include "kiv/proxy/upstream/request_head.hpp"

namespace kiv::proxy::upstream {

using server::apply_replacement_status;
using server::build_status;
using server::Routing;
namespace {

using engine::phases::Action;

// A header a response may carry: a field name, and a value without a control byte but tab.
bool settable(std::string_view name, std::string_view value) noexcept {
  return http::is_field_name(name) && http::is_field_value(value);
}

// The location's edits of a proxied response: hidden headers out, redirects rewritten, added
// headers set on the statuses that keep them.
void edit_response(const Action::Proxy& action, const engine::response::Presentation& presentation,
                   http::Response& out) {
  for (const std::string& name : *action.hidden_headers) out.headers.remove(name);

  if (!action.redirects->empty()) {
    engine::HeaderList pairs;
    for (std::size_t i = 0; i < out.headers.size(); ++i) {
      const http::HeaderField f = out.headers.at(i);
      if ((common::iequals(f.name, "location") || common::iequals(f.name, "refresh")) &&
          engine::vars::is_visible_text(f.value)) {
        pairs.emplace_back(std::string(f.name), std::string(f.value));
      }
    }
    if (!pairs.empty()) {
      engine::response::rewrite_proxy_redirects(pairs, *action.redirects, presentation);
      for (const auto& [name, value] : pairs) {
        if (settable(name, value)) out.headers.set(name, value);
      }
    }
  }

  if (engine::response::keep_added_headers(out.status)) {
    for (const auto& [name, value] : action.headers) {
      if (settable(name, value)) out.headers.set(name, value);
    }
  }
}

}  // namespace

// Its frame, large and made for every proxied request, comes from the thread's pool.
http::PooledTask<void> serve_proxy(ProxyServer& server, http::Request& request, RequestCtx& rc,
                                   const Action::Proxy& action,
                                   std::optional<std::uint16_t> replacement, http::Response& out) {
  const Routing& routing = *server.routing();
  const ir::IrConfig& model = *routing;
  const engine::response::Presentation& presentation = rc.presentation;

  // Where the tries go: a configured group by reference or by the rendered host, else a group
  // resolved for this request alone.
  auto found = find_destination(routing, action, request.head.method,
                                model.globals.client_body_timeout_secs);
  if (found && !found->resolved()) {
    auto resolved = co_await resolve_destination(*found, *server.state());
    if (!resolved) found = std::unexpected(std::move(resolved).error());
  }
  if (!found) {
    if (!found.error().message.empty()) server.diag(rc.scope, found.error().message);
    build_status(found.error().status, presentation, out);
    co_return;
  }
  const Destination& destination = *found;

  // The body: refused when declared too large, left unread when not passed on, streamed when
  // declared long, else collected.
  const std::uint64_t limit = action.limits.client_max_body_size;
  const std::optional<std::uint64_t> declared = request.body.declared_length();
  if (declared && limit != 0 && *declared > limit) {
    build_status(413, presentation, out);
    co_return;
  }
  OutgoingBody body;
  // A body passed through as the client sends it: the first try that reads from it consumes it.
  std::optional<ClientStream> stream;
  if (!action.pass_request_body) {
    body = OutgoingBody();
  } else if (declared && *declared > MAX_BUFFERED_BODY_BYTES) {
    stream.emplace(ClientStream{request.body, *declared});
    body = OutgoingBody::streamed(*stream);
  } else if (!request.body.at_end()) {
    // Collected, so that later tries can send it again: a declared length of 64 KiB at most
    // stays in memory; a body without one (chunked, or an HTTP/2 stream without one) is known
    // only at its end, and past the in-memory bound it waits in a temporary file, so that no
    // body of any size holds more memory than that.
    std::string spool_error;
    auto collected =
        co_await collect_or_spool(request.body, limit, spool_dir(), &server.file_io(), spool_error);
    if (!collected) {
      if (collected.error() == CollectFailure::Spool) {
        server.diag(rc.scope, fmt::format("request body could not be buffered in {}: {}",
                                          spool_dir(), spool_error));
      }
      build_status(collect_status(collected.error()), presentation, out);
      co_return;
    }
    body = std::move(*collected);
  }
  rc.meter.body_len = body.len();

  // The response cache: a stored answer at once, or the ticket this request fills. Stored
  // answers get the location's edits as the upstream's own do.
  std::optional<CacheFill> fill;
  const bool cached = uses_cache(action, request.head.method);
  const bool authorized = cached && carries_credentials(request.head.fields);
  if (cached) {
    const CacheLookup looked = co_await look_up(server.state()->cache(), *action.cache,
                                                presentation, rc, out, authorized, fill);
    if (looked == CacheLookup::Cancelled) co_return;
    if (looked == CacheLookup::Answered) {
      edit_response(action, presentation, out);
      apply_replacement_status(replacement, out);
      co_return;
    }
  }
  std::vector<engine::phases::HeaderEdit> revalidating;
  const std::span<const engine::phases::HeaderEdit> edits =
      fill ? revalidation_edits(action.header_edits.list(), *fill, revalidating)
           : action.header_edits.list();

  // The head every try sends.
  const ProxyRequestParts parts{
      request.head.method, request.head.fields,       action.destination.uri,  edits,
      body.len(),          action.destination.http11, destination.group().name};
  if (std::optional<std::string> refused = unsafe_proxy_request(parts)) {
    server.diag(rc.scope, *refused);
    build_status(500, presentation, out);
    co_return;
  }
  build_proxy_request(parts, rc.proxy_head);
  const std::string_view head = rc.proxy_head;

  const ProxyTry t(server, rc.scope, destination, request.head.method, head, presentation,
                   request.upgrade);
  const bool revalidates = fill && fill->revalidating();
  // An expired copy answered at once while the key is refreshed in the background; a body that
  // streams cannot outlive the request, so such a request refreshes in the foreground.
  if (fill && fill->background && !body.is_streaming()) {
    const std::shared_ptr<const engine::cache_store::StoredResponse> stale = fill->background;
    const http::Executor executor = co_await asio::this_coro::executor;
    refresh_in_background(
        executor, server.shared_from_this(), t, std::move(*fill), body.share(),
        CacheSplitInput{request.head.method, action.cache->policy, revalidates, authorized});
    if (cached_response(*stale, presentation, out)) {
      with_cache_status(rc, engine::cache::CacheStatus::Stale);
    }
    edit_response(action, presentation, out);
    apply_replacement_status(replacement, out);
    co_return;
  }
  const Forwarded forwarded = co_await proxy_with_failover(t, std::move(body), out, rc.upstreams);
  if (forwarded.cancelled) co_return;
  if (fill) {
    store_answer(
        std::move(*fill), forwarded,
        CacheSplitInput{request.head.method, action.cache->policy, revalidates, authorized},
        presentation, rc, out);
  }

  // An answer that asks for an internal redirect is never the client's: the internal pass
  // answers instead, as it is. The upstream's answer goes with it, and so does its record:
  // the access log sees the internal pass's answer alone.
  if (const auto target = out.headers.get("x-accel-redirect");
      target && engine::vars::is_visible_text(*target)) {
    std::string internal(*target);
    rc.upstreams.groups.clear();
    rc.cache_status.reset();
    co_await server.serve_internal(request, rc, std::move(internal), out);
    co_return;
  }

  edit_response(action, presentation, out);
  apply_replacement_status(replacement, out);
}

}  // namespace kiv::proxy::upstream
