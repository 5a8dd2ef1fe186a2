#pragma once

// The response cache's part in a proxied request whose location has `proxy_cache`: the lookup
// before the tries (a stored answer at once, a wait while another request fills the key, or
// a ticket to fill it), the conditional headers of a revalidation, the store step after the
// tries, and the refresh of an expired answer in the background.
//
// Everything runs on the request's serving thread. The lookup and the store step are plain
// parts of the request's task; a ticket the request drops unfinished (its client went away)
// gives back what it held in the store. A background refresh is a detached task of its own on
// the same thread: it owns copies of all it reads, counts among its server's open connections
// (so a retiring generation waits for it within its grace period, and ends it with its event
// loop after that), and is bounded by the request's upstream time-outs like any try.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/engine/action.hpp"
#include "kiv/engine/cache_store.hpp"
#include "kiv/engine/header_edit.hpp"
#include "kiv/engine/lb.hpp"
#include "kiv/engine/response.hpp"
#include "kiv/http/message.hpp"
#include "kiv/ir/upstream.hpp"
#include "kiv/proxy/server/handle.hpp"
#include "kiv/proxy/upstream/cache.hpp"
#include "kiv/proxy/upstream/forward.hpp"
#include "kiv/proxy/upstream/request_body.hpp"

namespace kiv::proxy::server {
class ProxyServer;
class RequestCtx;
}  // namespace kiv::proxy::server

namespace kiv::proxy::upstream {

using server::ProxyServer;
using server::RequestCtx;

// A request's right and duty to fill its key, from the lookup to the store step.
struct CacheFill {
  std::shared_ptr<engine::cache_store::CacheStore> store;
  engine::cache_store::Ticket ticket;
  // Set when the expired copy answers the client at once (STALE) while the ticket refreshes
  // the key in the background.
  std::shared_ptr<const engine::cache_store::StoredResponse> background;

  // The upstream is asked with the stored validators: a 304 confirms the stored copy.
  bool revalidating() const noexcept { return ticket.validators().has_value(); }
};

// The outcome of the lookup.
enum class CacheLookup : std::uint8_t {
  Answered,   // `out` holds a stored answer, and the request's context its status
  Cancelled,  // the request was given up while it waited for another's fill
  Fill,       // the request asks the upstream and fills the key with the ticket it was given
  Bypass,     // the request asks the upstream without a ticket (BYPASS)
};

// Whether the request takes part in the cache at all: its action has a cache decision and
// the decision lets its method use the cache.
bool uses_cache(const engine::phases::Action::Proxy& action, std::string_view method) noexcept;

// Looks the request's key up in `store`, sleeping out other requests' fills on a timer of the
// request's thread. A fresh copy (HIT) or an expired one while another request refreshes it
// (UPDATING) is answered into `out` with the status recorded in `rc`; a ticket is put in
// `fill`. A request with `credentials` is never answered from the store, since the upstream
// may answer its user otherwise than the request that filled the key: where a stored answer
// would be served it bypasses the store, and an expired one it refreshes in the foreground
// and gets the upstream's own answer even where `proxy_cache_use_stale` would put the expired
// copy in its place (a failure, a listed status). Only a 304 to the stored validators, the
// upstream's word to this very request, answers it with the stored copy.
// Borrows its arguments until it completes.
http::Task<CacheLookup> look_up(std::shared_ptr<engine::cache_store::CacheStore> store,
                                const engine::phases::CacheDecision& decision,
                                const engine::response::Presentation& presentation, RequestCtx& rc,
                                http::Response& out, bool credentials,
                                std::optional<CacheFill>& fill);

// The location's header edits for the upstream head, with "If-Modified-Since" and
// "If-None-Match" set from the stored validators when `fill` revalidates: `edits` itself when
// nothing is added, else a copy kept in `storage`.
std::span<const engine::phases::HeaderEdit> revalidation_edits(
    std::span<const engine::phases::HeaderEdit> edits, const CacheFill& fill,
    std::vector<engine::phases::HeaderEdit>& storage);

// The store step after the tries: the split of the upstream's answer in `out` goes to the
// store, and `out` becomes what the client gets: the upstream's own answer with the ticket's
// status (MISS or EXPIRED), or the stored copy instead (STALE after a failure or a listed
// status, REVALIDATED after a 304). The status is recorded in `rc`.
void store_answer(CacheFill fill, const Forwarded& forwarded, const CacheSplitInput& input,
                  const engine::response::Presentation& presentation, RequestCtx& rc,
                  http::Response& out);

// Whether the request carries credentials (an Authorization field of any value).
bool carries_credentials(std::span<const http::HeaderField> fields) noexcept;

// Starts the background refresh of `fill`'s key on `executor` (the request's thread) and
// returns at once: the tries of `t` toward a kept copy of its destination (the same group,
// balancing, TLS settings and time-outs as the request's own tries), with copies of all else
// they borrow, then the store step; nothing of it reaches the client or the access log.
// `body` is a buffered body or none.
void refresh_in_background(http::Executor executor, std::shared_ptr<const ProxyServer> server,
                           const ProxyTry& t, CacheFill fill, OutgoingBody body,
                           const CacheSplitInput& input);

}  // namespace kiv::proxy::upstream
