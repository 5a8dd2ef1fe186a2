#include "kiv/proxy/upstream/cache_use.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <utility>

#include "kiv/common/overloaded.hpp"
#include "kiv/common/text.hpp"
#include "kiv/proxy/server/live_count.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/request_ctx.hpp"

namespace kiv::proxy::upstream {

using server::LiveCount;
using server::LoggedUpstreams;
using server::MatchedScope;
namespace {

using engine::cache::CacheStatus;
using engine::cache_store::Lookup;
using engine::cache_store::Serve;

// Sends a stored answer with `status`; a stored answer that cannot be sent goes out as the
// bare 500 without a status.
void answer_stored(const engine::cache_store::StoredResponse& stored, CacheStatus status,
                   const engine::response::Presentation& presentation, RequestCtx& rc,
                   http::Response& out) {
  if (cached_response(stored, presentation, out)) with_cache_status(rc, status);
}

// Everything a background refresh reads, owned by its task.
struct Refresh {
  Refresh(CacheFill taken, Destination to) : fill(std::move(taken)), destination(std::move(to)) {}

  std::shared_ptr<const ProxyServer> server;  // keeps the generation's snapshot and logs
  CacheFill fill;
  // The request's own destination, kept: the refresh goes where and how its tries went.
  Destination destination;
  engine::cache::CachePolicy policy;
  std::string method;
  std::string head;  // the upstream request head, with the revalidation headers
  MatchedScope scope;
  engine::response::Presentation presentation;
  OutgoingBody body;
  bool authorized = false;
};

http::Task<void> run_refresh(Refresh r) {
  const LiveCount counted(r.server->live());
  const ProxyTry t(*r.server, r.scope, r.destination, r.method, r.head, r.presentation);
  http::Response out;
  LoggedUpstreams tried;
  const Forwarded forwarded = co_await proxy_with_failover(t, std::move(r.body), out, tried);
  // Given up only with the thread's event loop: the ticket, dropped, gives back its refresh.
  if (forwarded.cancelled) co_return;
  const CacheSplitInput input{r.method, r.policy, r.fill.revalidating(), r.authorized};
  r.fill.store->finish(std::move(r.fill.ticket), split_for_cache(forwarded, out, input), r.policy,
                       now_ms());
}

}  // namespace

bool uses_cache(const engine::phases::Action::Proxy& action, std::string_view method) noexcept {
  return action.cache && engine::cache::method_allowed(action.cache->policy.methods, method);
}

http::Task<CacheLookup> look_up(std::shared_ptr<engine::cache_store::CacheStore> store,
                                const engine::phases::CacheDecision& decision,
                                const engine::response::Presentation& presentation, RequestCtx& rc,
                                http::Response& out, bool credentials,
                                std::optional<CacheFill>& fill) {
  std::optional<Lookup> found =
      co_await store->open_waiting(decision.key, decision.policy, &now_ms);
  if (!found) co_return CacheLookup::Cancelled;
  if (credentials && (std::holds_alternative<Lookup::Hit>(found->kind) ||
                      std::holds_alternative<Lookup::Stale>(found->kind))) {
    with_cache_status(rc, CacheStatus::Bypass);
    co_return CacheLookup::Bypass;
  }
  if (auto* hit = std::get_if<Lookup::Hit>(&found->kind)) {
    answer_stored(*hit->response, CacheStatus::Hit, presentation, rc, out);
    co_return CacheLookup::Answered;
  }
  if (auto* stale = std::get_if<Lookup::Stale>(&found->kind)) {
    answer_stored(*stale->response, stale->status, presentation, rc, out);
    co_return CacheLookup::Answered;
  }
  // To a request with credentials the expired copy is another request's answer: it neither
  // answers it at once nor takes the place of what the upstream answers it, however that goes.
  if (auto* background = std::get_if<Lookup::Background>(&found->kind)) {
    if (credentials) background->ticket.drop_stale();
    fill.emplace(CacheFill{std::move(store), std::move(background->ticket),
                           credentials ? nullptr : std::move(background->response)});
    co_return CacheLookup::Fill;
  }
  if (auto* ticket = std::get_if<Lookup::Fill>(&found->kind)) {
    if (credentials) ticket->ticket.drop_stale();
    fill.emplace(CacheFill{std::move(store), std::move(ticket->ticket), nullptr});
    co_return CacheLookup::Fill;
  }
  // open_waiting sleeps out every Wait itself.
  co_return CacheLookup::Cancelled;
}

std::span<const engine::phases::HeaderEdit> revalidation_edits(
    std::span<const engine::phases::HeaderEdit> edits, const CacheFill& fill,
    std::vector<engine::phases::HeaderEdit>& storage) {
  const auto& validators = fill.ticket.validators();
  if (!validators) return edits;
  storage.assign(edits.begin(), edits.end());
  // Set edits, so that they displace whatever conditions the client sent itself: the
  // upstream is asked about the stored copy, not about the client's.
  if (validators->last_modified) {
    storage.push_back(
        {engine::phases::header_edit::Set{"If-Modified-Since", *validators->last_modified}});
  }
  if (validators->etag) {
    storage.push_back({engine::phases::header_edit::Set{"If-None-Match", *validators->etag}});
  }
  return storage;
}

void store_answer(CacheFill fill, const Forwarded& forwarded, const CacheSplitInput& input,
                  const engine::response::Presentation& presentation, RequestCtx& rc,
                  http::Response& out) {
  const Serve served = fill.store->finish(
      std::move(fill.ticket), split_for_cache(forwarded, out, input), input.policy, now_ms());
  std::visit(overloaded{
                 [&](const Serve::Pass& pass) { with_cache_status(rc, pass.status); },
                 [&](const Serve::Stale& stale) {
                   answer_stored(*stale.response, CacheStatus::Stale, presentation, rc, out);
                 },
                 [&](const Serve::Revalidated& revalidated) {
                   answer_stored(*revalidated.response, CacheStatus::Revalidated, presentation, rc,
                                 out);
                 },
             },
             served.kind);
}

bool carries_credentials(std::span<const http::HeaderField> fields) noexcept {
  for (const http::HeaderField& f : fields) {
    if (common::iequals(f.name, "authorization")) return true;
  }
  return false;
}

void refresh_in_background(http::Executor executor, std::shared_ptr<const ProxyServer> server,
                           const ProxyTry& t, CacheFill fill, OutgoingBody body,
                           const CacheSplitInput& input) {
  Refresh r(std::move(fill), t.destination.kept());
  r.server = std::move(server);
  r.fill.background.reset();
  r.policy = input.policy;
  r.method.assign(input.method);
  r.head.assign(t.head);
  r.scope = t.scope;
  r.presentation = t.presentation;
  r.body = std::move(body);
  r.authorized = input.authorized;
  asio::co_spawn(executor, run_refresh(std::move(r)), asio::detached);
}

}  // namespace kiv::proxy::upstream
