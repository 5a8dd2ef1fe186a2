#pragma once

// What the response cache needs of proxying: the upstream's answer split into what the store
// takes and what the client gets (`split_for_cache`), a stored answer made into a client's
// response (`cached_response`), and the cache status the access log shows
// (`with_cache_status`). Plain calls on the request's thread; the store's own decisions are
// the engine's (`cache_store`, `cache::cacheability`).

#include <cstdint>
#include <string_view>

#include "kiv/engine/cache.hpp"
#include "kiv/engine/cache_store.hpp"
#include "kiv/engine/response.hpp"
#include "kiv/http/message.hpp"
#include "kiv/proxy/upstream/forward.hpp"

namespace kiv::proxy::server {
class RequestCtx;
}  // namespace kiv::proxy::server

namespace kiv::proxy::upstream {

using server::RequestCtx;

// What the split reads of the request besides the upstream's answer.
struct CacheSplitInput {
  std::string_view method;
  const engine::cache::CachePolicy& policy;  // its valid list and methods
  // The ticket carries validators: a 304 then confirms the stored copy.
  bool revalidating = false;
  // The request carried Authorization: its answer is kept only when the origin allows that.
  bool authorized = false;
};

// How a cached request's upstream exchange ended, as the store takes it; `out` (the client's
// response) is read, never changed. A failed try (error, time-out, invalid head) is Failed
// with its cause; a 304 to a revalidation is NotModified, fresh for what the valid list gives
// 200 (0 when nothing); any other answer is Response with a copy of its headers (a value that
// is not visible text copied as empty) and of its body, and a time to live only when it may be
// stored: `cacheability` allows it, it is `shareable`, it asks for no internal redirect (the
// client never sees such an answer, so no hit may show it), and the exchange held its body
// whole in memory (a relayed body is never gathered for the cache).
engine::cache_store::FillOutcome split_for_cache(const Forwarded& forwarded,
                                                 const http::Response& out,
                                                 const CacheSplitInput& input);

// `stored` as the client gets it, into `out`: its status, its headers in stored order but for
// content-length, date, x-pad and server, then "server" with the signature and
// "content-length"; the body shares the stored bytes, which never change. A stored answer that
// cannot be sent (a status outside 100-999, a header the response refuses) gives the bare 500
// of `presentation` instead, and false.
bool cached_response(const engine::cache_store::StoredResponse& stored,
                     const engine::response::Presentation& presentation, http::Response& out);

// Records what the cache did for the request, for `$upstream_cache_status`; replaces an
// earlier status.
void with_cache_status(RequestCtx& rc, engine::cache::CacheStatus status) noexcept;

}  // namespace kiv::proxy::upstream
