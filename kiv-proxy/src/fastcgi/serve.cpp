#include "kiv/proxy/fastcgi/serve.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>
#include <variant>

#include "kiv/core/log.hpp"
#include "kiv/proxy/server/handle.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/request_ctx.hpp"
#include "kiv/proxy/server/responses.hpp"
#include "kiv/proxy/upstream/request_body.hpp"

namespace kiv::proxy::fastcgi::serve {

namespace {

using engine::phases::Action;

constexpr std::string_view TARGET = "kiv_proxy::fastcgi::serve";

const ir::Upstream* group_of(const ir::IrConfig& model, const ir::phase::FastCgiTarget& target) {
  const auto* upstream = std::get_if<ir::phase::fastcgi_target::Upstream>(&target);
  if (upstream == nullptr) return nullptr;
  // A group's reference is its position in the configuration's list.
  if (upstream->upstream < model.upstreams.size() &&
      model.upstreams[upstream->upstream].id == upstream->upstream) {
    return &model.upstreams[upstream->upstream];
  }
  return nullptr;
}

// The group's one endpoint that is not down, when it has exactly one.
const ir::Endpoint* only_endpoint(const ir::IrConfig& model,
                                  const ir::phase::FastCgiTarget& target) {
  const ir::Upstream* group = group_of(model, target);
  if (group == nullptr) return nullptr;
  const ir::Endpoint* only = nullptr;
  for (const ir::Endpoint& endpoint : group->endpoints) {
    if (endpoint.down) continue;
    if (only != nullptr) return nullptr;
    only = &endpoint;
  }
  return only;
}

// What a failed try answers, its failure logged when it is the application's.
Dispatched failed_try(const client::Error& error, const client::Target& endpoint) {
  if (error.kind() == client::Error::Kind::Cancelled) return Dispatched{.cancelled = true};
  // The client's own failures are answered as they are, and are not the application's.
  if (error.kind() == client::Error::Kind::ClientBody) {
    return Dispatched{.status = error.status(), .final = true};
  }
  KIV_ERROR(TARGET, fmt::format("{} while reading response header from upstream, upstream: \"{}\"",
                                error.message(), endpoint.display()));
  return Dispatched{.status = error.status()};
}

}  // namespace

http::Task<Dispatched> dispatch(const ir::IrConfig& model, const ir::phase::FastCgiTarget& target,
                                std::string_view request, client::BodyStream* stream,
                                const client::Timeouts& timeouts,
                                const client::ResponseEdits& edits, http::Response& out) {
  const std::size_t count = endpoint_count(model, target);
  if (count == 0) {
    KIV_ERROR(TARGET, "no endpoint available for fastcgi_pass");
    co_return Dispatched{.status = 502};
  }
  const std::size_t start = count == 1 ? 0 : next_start(target);
  Dispatched result{.status = 502};
  for (std::size_t k = 0; k < count; ++k) {
    const client::Target endpoint = endpoint_at(model, target, start, k);
    auto served = co_await client::serve(endpoint, request, stream, timeouts, edits, out);
    if (served) co_return Dispatched{};
    const client::Error& error = served.error();
    const Dispatched tried = failed_try(error, endpoint);
    if (tried.cancelled || tried.final) co_return tried;
    result.status = tried.status;
    // A body already taken from the client cannot go to another endpoint.
    if (!error.next_endpoint() || (stream != nullptr && stream->touched())) break;
  }
  co_return result;
}

client::Timeouts timeouts_from(const Action::FastCgi& action) noexcept {
  return client::Timeouts{
      .connect = client::UpstreamTimeout(action.limits.connect_timeout_secs),
      .send = client::UpstreamTimeout(action.limits.send_timeout_secs),
      .read = client::UpstreamTimeout(action.limits.read_timeout_secs),
  };
}

std::size_t endpoint_count(const ir::IrConfig& model, const ir::phase::FastCgiTarget& target) {
  if (std::holds_alternative<ir::phase::fastcgi_target::Unix>(target)) return 1;
  const ir::Upstream* group = group_of(model, target);
  if (group == nullptr) return 0;
  std::size_t n = 0;
  for (const ir::Endpoint& endpoint : group->endpoints) n += endpoint.down ? 0 : 1;
  return n;
}

client::Target endpoint_at(const ir::IrConfig& model, const ir::phase::FastCgiTarget& target,
                           std::size_t start, std::size_t k) {
  if (const auto* unix = std::get_if<ir::phase::fastcgi_target::Unix>(&target)) {
    return client::Target{std::string_view(unix->path)};
  }
  const ir::Upstream& group = *group_of(model, target);
  std::size_t wanted = (start + k) % endpoint_count(model, target);
  for (const ir::Endpoint& endpoint : group.endpoints) {
    if (endpoint.down) continue;
    if (wanted == 0) return client::Target{endpoint.addr};
    --wanted;
  }
  return client::Target{group.endpoints.front().addr};  // not reached: k is below the count
}

std::size_t next_start(const ir::phase::FastCgiTarget& target) {
  // Per serving thread, by group reference, for the thread's life: references are positions,
  // so the map holds at most one entry per group a configuration can have.
  thread_local std::unordered_map<ir::UpstreamRef, std::size_t> cursor;
  const auto* upstream = std::get_if<ir::phase::fastcgi_target::Upstream>(&target);
  if (upstream == nullptr) return 0;
  return cursor[upstream->upstream]++;
}

namespace {

// The one endpoint of `target` when there is nothing to fail over to: a socket, or a group with
// one server up.
std::optional<client::Target> single_endpoint(const ir::IrConfig& model,
                                              const ir::phase::FastCgiTarget& target) {
  if (const auto* unix = std::get_if<ir::phase::fastcgi_target::Unix>(&target)) {
    return client::Target{std::string_view(unix->path)};
  }
  if (const ir::Endpoint* only = only_endpoint(model, target)) return client::Target{only->addr};
  return std::nullopt;
}

// What the tries leave for the client: a failure's status, and the replacement status on every
// answer but the client body's own failures.
void finish(const Dispatched& dispatched, const engine::response::Presentation& presentation,
            std::optional<std::uint16_t> replacement, http::Response& out) {
  if (dispatched.cancelled) return;
  if (dispatched.status != 0) {
    server::build_status(dispatched.status, presentation, out);
    // The client body's own failures are final, as when the body is collected first.
    if (dispatched.final) return;
  }
  server::apply_replacement_status(replacement, out);
}

// A request whose parameters cannot be encoded is not sent: it is answered 502.
void refuse_unencodable(std::string_view error, const engine::response::Presentation& presentation,
                        std::optional<std::uint16_t> replacement, http::Response& out) {
  KIV_ERROR(TARGET, error);
  server::build_status(502, presentation, out);
  server::apply_replacement_status(replacement, out);
}

// A request without a body to pass on, for a group of several servers: tried in turn.
http::Task<void> serve_group(const ir::IrConfig& model, const ir::phase::FastCgiTarget& target,
                             std::string_view request, client::Timeouts timeouts,
                             client::ResponseEdits edits,
                             const engine::response::Presentation& presentation,
                             std::optional<std::uint16_t> replacement, http::Response& out) {
  const Dispatched dispatched =
      co_await dispatch(model, target, request, nullptr, timeouts, edits, out);
  finish(dispatched, presentation, replacement, out);
}

// A request whose body goes to the application. One declared longer than the memory bound is
// sent on as it arrives, so that it is never held whole. Any other is gathered first: in memory
// up to that bound, which a declared one never passes, beyond it (only a body without a declared
// length gets there) in a temporary file; the application reads exactly CONTENT_LENGTH bytes,
// and of a body without a declared length only its end tells that number.
http::Task<void> serve_with_body(server::ProxyServer& server, http::Request& request,
                                 server::RequestCtx& rc, const Action::FastCgi& action,
                                 std::optional<std::uint16_t> replacement, http::Response& out) {
  const ir::IrConfig& model = **server.routing();
  const engine::response::Presentation& presentation = rc.presentation;
  const std::uint64_t limit = action.limits.client_max_body_size;
  const std::optional<std::uint64_t> declared = request.body.declared_length();
  std::string& bytes = rc.proxy_head;  // the request's reused storage
  bytes.clear();
  upstream::OutgoingBody collected;  // holds a gathered body's bytes or file until the end
  client::BodyStream stream;
  client::BodyStream* streamed = nullptr;
  kiv::Expected<void, std::string> encoded;
  if (declared && *declared > upstream::MAX_BUFFERED_BODY_BYTES) {
    encoded = client::encode_head(action.params, bytes);
    stream.reader = &request.body;
    stream.limit = limit;
    streamed = &stream;
  } else {
    std::string spool_error;
    auto body = co_await upstream::collect_or_spool(request.body, limit, upstream::spool_dir(),
                                                    &server.file_io(), spool_error);
    if (!body) {
      if (body.error() == upstream::CollectFailure::Spool) {
        KIV_ERROR(TARGET, fmt::format("request body could not be buffered in {}: {}",
                                      upstream::spool_dir(), spool_error));
      }
      server::build_status(upstream::collect_status(body.error()), presentation, out);
      co_return;
    }
    collected = std::move(*body);
    rc.meter.body_len = collected.len();
    if (declared) {
      encoded = client::encode_head(action.params, bytes);
    } else {
      encoded = client::encode_head(action.params, collected.len(), bytes);
    }
    if (collected.is_spooled()) {
      stream.spooled = &collected;
      streamed = &stream;
    } else {
      client::append_stdin(bytes, collected.buffered_bytes());
    }
  }
  if (!encoded) {
    refuse_unencodable(encoded.error(), presentation, replacement, out);
    co_return;
  }

  const client::Timeouts timeouts = timeouts_from(action);
  const client::ResponseEdits edits{*action.hidden_headers, action.headers, request.head.is_head};
  Dispatched dispatched;
  // One endpoint and nothing to fail over to: tried here, without a task of dispatch's own, at
  // one place that awaits it, which keeps this frame small.
  const std::optional<client::Target> single = single_endpoint(model, action.target);
  if (single) {
    auto served = co_await client::serve(*single, bytes, streamed, timeouts, edits, out);
    if (!served) dispatched = failed_try(served.error(), *single);
  } else {
    dispatched = co_await dispatch(model, action.target, bytes, streamed, timeouts, edits, out);
  }
  if (stream.reader != nullptr) rc.meter.body_len = stream.read;
  finish(dispatched, presentation, replacement, out);
}

}  // namespace

void answer_outcome(const client::Target& endpoint,
                    const kiv::Expected<void, client::Error>& served,
                    const engine::response::Presentation& presentation,
                    std::optional<std::uint16_t> replacement, http::Response& out) {
  finish(served ? Dispatched{} : failed_try(served.error(), endpoint), presentation, replacement,
         out);
}

// Not a coroutine itself: a request without a body to pass on goes straight to the task of its
// exchange, which answers it, or of its tries, so that no frame of its own sits between the
// caller and that task. What it runs here it runs when called, which is when the caller awaits
// it.
http::Task<void> serve_fastcgi(server::ProxyServer& server, http::Request& request,
                               server::RequestCtx& rc, const Action::FastCgi& action,
                               std::optional<std::uint16_t> replacement, http::Response& out) {
  const engine::response::Presentation& presentation = rc.presentation;

  // The body: refused when declared too large, left unread when not passed on, and otherwise
  // passed on by a task of its own.
  const std::uint64_t limit = action.limits.client_max_body_size;
  const std::optional<std::uint64_t> declared = request.body.declared_length();
  if (declared && limit != 0 && *declared > limit) {
    server::build_status(413, presentation, out);
    return server::answered();
  }
  if (action.pass_request_body && !request.body.at_end()) {
    return serve_with_body(server, request, rc, action, replacement, out);
  }
  std::string& bytes = rc.proxy_head;  // the request's reused storage
  bytes.clear();
  const kiv::Expected<void, std::string> encoded = client::encode_head(action.params, bytes);
  if (!encoded) {
    refuse_unencodable(encoded.error(), presentation, replacement, out);
    return server::answered();
  }
  client::append_stdin(bytes, {});

  const ir::IrConfig& model = **server.routing();
  const client::Timeouts timeouts = timeouts_from(action);
  const client::ResponseEdits edits{*action.hidden_headers, action.headers, request.head.is_head};
  if (const std::optional<client::Target> single = single_endpoint(model, action.target)) {
    return client::serve_answering(*single, bytes, timeouts, edits, presentation, replacement, out);
  }
  return serve_group(model, action.target, bytes, timeouts, edits, presentation, replacement, out);
}

}  // namespace kiv::proxy::fastcgi::serve
