/*
 * Translates between proxied exchanges and the cache store. On the way in, the result of an
 * upstream try becomes the outcome that finishes a fill: a failure cause, a renewed lifetime, or a
 * copy of the answer with or without a lifetime. `out` is only read there, so it can still go to
 * the client. On the way out, a stored answer is rebuilt into a cleared response, or replaced by a
 * 500.
 */
#include "kiv/proxy/upstream/cache.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "kiv/common/text.hpp"
#include "kiv/engine/vars.hpp"
#include "kiv/http/fields.hpp"
#include "kiv/proxy/server/request_ctx.hpp"
#include "kiv/proxy/server/responses.hpp"
#include "kiv/proxy/server/signature.hpp"

namespace kiv::proxy::upstream {

using server::build_status;
using server::signature;
namespace {

using engine::cache_store::FillOutcome;

// The body of `out` when the exchange held it whole: absent for a relayed or file body.
std::optional<std::string_view> whole_body(const http::Body& body) noexcept {
  // An empty body counts as held whole, so it does not prevent storing; only nullopt does.
  if (std::holds_alternative<http::EmptyBody>(body)) return std::string_view();
  if (const auto* buffer = std::get_if<http::BufferBody>(&body)) return buffer->bytes();
  return std::nullopt;
}

// Headers the serving side writes itself on a stored answer, or never sends from one.
bool replaced_on_serve(std::string_view name) noexcept {
  return common::iequals(name, "content-length") || common::iequals(name, "date") ||
         common::iequals(name, "x-pad") || common::iequals(name, "server");
}

}  // namespace

FillOutcome split_for_cache(const Forwarded& forwarded, const http::Response& out,
                            const CacheSplitInput& input) {
  switch (forwarded.outcome) {
    case engine::retry::TryKind::Error:
      return FillOutcome{FillOutcome::Failed{engine::cache::StaleCause::error()}};
    case engine::retry::TryKind::Timeout:
      return FillOutcome{FillOutcome::Failed{engine::cache::StaleCause::timeout()}};
    case engine::retry::TryKind::InvalidHeader:
      return FillOutcome{FillOutcome::Failed{engine::cache::StaleCause::invalid_header()}};
    case engine::retry::TryKind::Response:
      break;
  }
  // The lifetime is looked up under 200, not 304, and is 0 when the policy gives none. A 304
  // outside revalidation is handled below like any other status.
  if (input.revalidating && out.status == 304) {
    return FillOutcome{
        FillOutcome::NotModified{engine::cache::ttl_for(input.policy.valid, 200).value_or(0)}};
  }

  FillOutcome::Response response;
  response.status = out.status;
  response.headers.reserve(out.headers.size());
  bool internal_redirect = false;
  for (std::size_t i = 0; i < out.headers.size(); ++i) {
    const http::HeaderField f = out.headers.at(i);
    if (common::iequals(f.name, "x-accel-redirect")) internal_redirect = true;
    // A value that fails the text check is kept as an empty string, so the checks below still see
    // the header's name.
    response.headers.emplace_back(std::string(f.name), engine::vars::is_visible_text(f.value)
                                                           ? std::string(f.value)
                                                           : std::string());
  }
  response.ttl_secs =
      engine::cache::cacheability(input.policy, input.method, out.status, response.headers);
  const std::optional<std::string_view> body = whole_body(out.body);
  // Any one of these vetoes storing by clearing the lifetime. A lifetime that survives therefore
  // implies a present body, which the dereference below relies on.
  if (!body || internal_redirect || !engine::cache::shareable(response.headers, input.authorized)) {
    response.ttl_secs.reset();
  }
  // Only an answer that may be stored pays for the copy of its body.
  if (response.ttl_secs && !body->empty()) {
    response.body = std::make_shared<const std::string>(*body);
  }
  return FillOutcome{std::move(response)};
}

bool cached_response(const engine::cache_store::StoredResponse& stored,
                     const engine::response::Presentation& presentation, http::Response& out) {
  out.reset();
  // A refusal can come after some headers were added, so the partial answer is cleared first.
  const auto refuse = [&] {
    out.reset();
    build_status(500, presentation, out);
    return false;
  };
  if (stored.status < 100 || stored.status > 999) return refuse();
  out.status = stored.status;
  for (const auto& [name, value] : stored.headers) {
    if (replaced_on_serve(name)) continue;
    // One bad field refuses the whole answer; it is not skipped.
    if (!http::is_field_name(name) || !http::is_field_value(value)) return refuse();
    out.headers.add(name, value);
  }
  // A null body means an empty one: split_for_cache leaves it unset for zero bytes, and
  // content-length becomes 0.
  const std::shared_ptr<const std::string>& body =
      stored.body ? stored.body : engine::cache_store::empty_body();
  out.headers.add("server", signature());
  out.headers.add("content-length", fmt::format_int(body->size()).c_str());
  // The stored bytes never change once stored, so the response lends them rather than
  // copying them, and keeps them alive while it is sent.
  out.body = http::borrowed(*body, body);
  return true;
}

void with_cache_status(RequestCtx& rc, engine::cache::CacheStatus status) noexcept {
  rc.cache_status = status;
}

}  // namespace kiv::proxy::upstream
