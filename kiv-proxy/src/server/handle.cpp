#include "kiv/proxy/server/handle.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/quoted.hpp"
#include "kiv/common/text.hpp"
#include "kiv/core/log.hpp"
#include "kiv/engine/action.hpp"
#include "kiv/engine/gzip.hpp"
#include "kiv/engine/phases.hpp"
#include "kiv/engine/request.hpp"
#include "kiv/engine/response.hpp"
#include "kiv/engine/router.hpp"
#include "kiv/engine/static_file.hpp"
#include "kiv/engine/uri.hpp"
#include "kiv/engine/vars.hpp"
#include "kiv/http/clock.hpp"
#include "kiv/proxy/server/listing.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/request_ctx.hpp"
#include "kiv/proxy/server/responses.hpp"
#include "kiv/proxy/server/signature.hpp"
#include "kiv/proxy/server/static_file.hpp"

namespace kiv::proxy::server {
namespace {

using engine::phases::Action;
using engine::response::EngineResponse;
using engine::response::Presentation;

// The request headers that the answers of this module read, found in one pass over the
// fields: the first value of each name, when it is visible text.
struct RequestFields {
  std::optional<std::string_view> accept_encoding;
  std::optional<std::string_view> user_agent;
  std::optional<std::string_view> if_none_match;
  std::optional<std::string_view> if_modified_since;
  std::optional<std::string_view> range;
  bool via = false;
  bool authorization = false;

  explicit RequestFields(const http::RequestHead& head) noexcept {
    // Only a name's first field counts, visible or not.
    bool seen[5] = {};
    for (const http::HeaderField& field : head.fields) {
      const std::string_view name = field.name;
      std::optional<std::string_view>* slot = nullptr;
      int index = 0;
      // Told apart by length first, so that most fields cost one comparison.
      switch (name.size()) {
        case 3:
          if (common::iequals(name, "via")) via = true;
          break;
        case 5:
          if (common::iequals(name, "range")) {
            slot = &range;
            index = 4;
          }
          break;
        case 10:
          if (common::iequals(name, "user-agent")) {
            slot = &user_agent;
            index = 1;
          }
          break;
        case 13:
          if (common::iequals(name, "if-none-match")) {
            slot = &if_none_match;
            index = 2;
          } else if (common::iequals(name, "authorization")) {
            authorization = true;
          }
          break;
        case 15:
          if (common::iequals(name, "accept-encoding")) {
            slot = &accept_encoding;
            index = 0;
          }
          break;
        case 17:
          if (common::iequals(name, "if-modified-since")) {
            slot = &if_modified_since;
            index = 3;
          }
          break;
        default:
          break;
      }
      if (slot == nullptr || seen[index]) continue;
      seen[index] = true;
      // A value with a byte outside visible text counts as no header at all.
      if (engine::vars::is_visible_text(field.value)) *slot = field.value;
    }
  }
};

// Whether a handler of the layer above the core carries out `action`: a proxy or FastCGI
// destination's (see ProxyServer::hand_off).
bool handed_off(const Action& action) noexcept {
  return std::holds_alternative<Action::Proxy>(action.kind) ||
         std::holds_alternative<Action::FastCgi>(action.kind);
}

// What the engine's gzip decisions read of a request.
engine::gzip::GzipRequest gzip_facts(const http::RequestHead& head, const RequestFields& fields,
                                     const RequestMeter& meter) noexcept {
  engine::gzip::GzipRequest gzip;
  gzip.accept_encoding = fields.accept_encoding;
  gzip.user_agent = fields.user_agent;
  gzip.http11 = head.version != http::Version::Http10;
  gzip.via = fields.via;
  gzip.authorization = fields.authorization;
  gzip.now_unix_secs = static_cast<std::int64_t>(meter.start_ms / 1000);
  return gzip;
}

// What a listing reads of its request.
ListingRequest listing_facts(const http::RequestHead& head, const RequestMeter& meter,
                             std::optional<std::uint16_t> replacement) noexcept {
  const RequestFields fields(head);
  ListingRequest facts;
  facts.if_none_match = fields.if_none_match;
  facts.if_modified_since = fields.if_modified_since.has_value();
  facts.gzip = gzip_facts(head, fields, meter);
  facts.replacement = replacement;
  return facts;
}

// An answer the engine made itself: a `return`, a redirect, an error page. A 200 whose entity
// tag the request's If-None-Match names (and that has no If-Modified-Since) becomes 304.
void answer_engine_response(Action::Respond& respond, const http::RequestHead& head,
                            const RequestFields& fields, std::string_view path,
                            const RequestMeter& meter, const Presentation& presentation,
                            http::Response& out) {
  Presentation own = presentation;
  own.default_type = *respond.default_type;
  own.types = *respond.types;
  own.path = path;
  EngineResponse response =
      engine::response::respond(respond.status, std::move(respond.headers), std::move(respond.text),
                                std::move(respond.location), own);
  if (response.status == 200) {
    std::optional<std::string_view> etag;
    for (const auto& [name, value] : response.headers) {
      if (common::iequals(name, "etag")) {
        etag = value;
        break;
      }
    }
    if (engine::response::none_match_satisfied(fields.if_none_match,
                                               fields.if_modified_since.has_value(), etag)) {
      response.status = 304;
      response.body.clear();
      std::erase_if(response.headers, [](const engine::Header& h) {
        return common::iequals(h.first, "content-type");
      });
      build(std::move(response), out);
      return;
    }
  }
  if (!respond.filters.empty()) {
    const engine::gzip::GzipRequest gzip = gzip_facts(head, fields, meter);
    response = engine::response::maybe_sub(std::move(response), respond.filters);
    response = engine::response::maybe_gzip(std::move(response), respond.filters, gzip);
  }
  build(std::move(response), out);
}

}  // namespace

std::uint64_t now_unix_ms() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string_view proto_str(http::Version version) noexcept {
  switch (version) {
    case http::Version::Http10:
      return "HTTP/1.0";
    case http::Version::Http11:
      return "HTTP/1.1";
    case http::Version::Http2:
      return "HTTP/2.0";
  }
  return "HTTP/1.1";
}

TargetParts split_other_target(std::string_view target) noexcept {
  TargetParts parts;
  if (target == "*") {
    parts.path = target;
    return parts;
  }
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 ||
      target.find_first_of("/?") < scheme_end) {
    // The authority form names only a host and port.
    parts.authority = target;
    return parts;
  }
  std::string_view rest = target.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?");
  parts.authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  return with_path_and_query(std::move(parts), rest);
}

HostCheck validate_client_host(const http::RequestHead& head) {
  return validate_client_host(head, split_target(head.target));
}

HostCheck validate_client_host(const http::RequestHead& head, const TargetParts& parts) {
  std::optional<std::string_view> host_field;
  for (const http::HeaderField& field : head.fields) {
    if (!common::iequals(field.name, "host")) continue;
    if (host_field) return std::unexpected(DUPLICATE_HOST);
    host_field = field.value;
  }
  if (!host_field && head.version == http::Version::Http11) {
    return std::unexpected(MISSING_HOST);
  }
  // The host is written into the result itself, and every return below returns that one
  // object, so that the common request copies its host once.
  HostCheck checked(std::in_place);
  if (host_field) {
    const bool valid =
        common::is_valid_utf8(*host_field)
            ? engine::router::validate_host_into(*host_field, *checked)
            : engine::router::validate_host_into(common::to_text_lossy(*host_field), *checked);
    if (!valid) {
      checked = std::unexpected(INVALID_HOST);
      return checked;
    }
  }
  if (!parts.authority.empty()) {
    std::string_view authority = parts.authority;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close != std::string_view::npos) authority = authority.substr(0, close + 1);
    } else {
      authority = authority.substr(0, authority.find(':'));
    }
    // The authority's host replaces the field's, which was only checked.
    if (!engine::router::validate_host_into(authority, *checked)) {
      checked = std::unexpected(INVALID_TARGET_HOST);
    }
  }
  return checked;
}

void apply_replacement_status(std::optional<std::uint16_t> status, http::Response& response) {
  if (response.status == 206 || (response.status >= 300 && response.status <= 399)) return;
  if (!status || *status < 100 || *status > 999) return;
  response.status = *status;
  if (*status >= 300 && *status <= 599) {
    response.headers.remove("last-modified");
    response.headers.remove("accept-ranges");
  }
  if (engine::response::keep_added_headers(*status)) return;
  std::vector<std::string> doomed;
  for (std::size_t i = 0; i < response.headers.size(); ++i) {
    const std::string_view name = response.headers.at(i).name;
    if (!engine::response::is_protocol_header(name)) doomed.emplace_back(name);
  }
  for (const std::string& name : doomed) response.headers.remove(name);
}

http::Task<void> ProxyServer::handle_request(http::Request& request, const HostCheck& host,
                                             const ConnectionFacts& connection, MatchedScope& scope,
                                             RequestMeter& meter, http::Response& out) {
  RequestCtx::Lease rc = RequestCtx::acquire();
  rc->connection = &connection;
  rc->meter = meter;
  rc->host = host;
  rc->target = split_target(request.head.target);
  co_await handle_request(request, *rc, out);
  scope = rc->scope;
  meter = rc->meter;
}

http::Task<void> answered() { co_return; }

// Not a coroutine itself: the usual request is answered at once or goes straight to its
// exchange's task, so that no frame of its own sits between the caller and that task. What it
// runs here it runs when called, which is when the caller awaits it.
http::Task<void> ProxyServer::handle_request(http::Request& request, RequestCtx& rc,
                                             http::Response& out) {
  if (start_handling(request, rc, out)) return answered();
  if (rc.pass.calls.pending()) return handle_after_calls(request, rc, out);
  return answer(request, rc, out);
}

http::Task<void> ProxyServer::handle_after_calls(http::Request& request, RequestCtx& rc,
                                                 http::Response& out) {
  // A run that had to stop at a service that must be waited for is run again once that call
  // has been answered, over the answers recorded so far; only then does this frame suspend.
  while (rc.pass.calls.pending()) {
    co_await rc.pass.calls.resolve();
    run_pass(rc);
  }
  co_await answer(request, rc, out);
}

http::Task<void> ProxyServer::answer(http::Request& request, RequestCtx& rc, http::Response& out) {
  // No other request of the thread runs between the end of the final run and the answer's
  // start, so the file the lookup opened is still in the thread's slot.
  if (answer_at_once(request, rc, out)) return answered();
  // A proxied or FastCGI request without a delay goes straight to its exchange.
  const engine::phases::UnwrappedView unwrapped = engine::phases::unwrap_in_place(*rc.action);
  if (unwrapped.delay_ms == 0 && unwrapped.action != nullptr && handed_off(*unwrapped.action)) {
    return hand_off(request, rc, *unwrapped.action, unwrapped.status, out);
  }
  return answer_after_wait(request, rc, out);
}

bool ProxyServer::start_handling(http::Request& request, RequestCtx& rc, http::Response& out) {
  const http::RequestHead& head = request.head;
  const ConnectionFacts& connection = *rc.connection;
  const HostCheck& host = rc.host;
  const TargetParts& target = rc.target;
  MatchedScope& scope = rc.scope;
  RequestMeter& meter = rc.meter;
  const ir::IrConfig& model = **routing_;
  const bool scoped = routing_->scoped_logs();
  // An access-log line names the matched server ($server_name) even when every scope logs to
  // the same files; the location matters only when some scope logs elsewhere.
  const bool named = scoped || (access_logs_ && !access_logs_->empty());

  if (!host) {
    if (named) scope.server = engine::router::select_server(model, listener_, "");
    bad_request(host.error(), out);
    return true;
  }
  // Chosen once, for the engine pass and the logs, by the host as the check left it.
  const std::optional<ir::ServerRef> chosen =
      engine::router::select_server_validated(model, listener_, *host);
  if (named) scope.server = chosen;

  if (!engine::uri::normalize_request_path_into(target.path, rc.path)) {
    bad_request(INVALID_PATH, out);
    return true;
  }
  const std::string_view path = rc.path;
  const std::string_view query = target.query.value_or(std::string_view());
  if (scoped && scope.server && *scope.server < model.servers.size()) {
    scope.location = engine::router::select_location(model.servers[*scope.server], path);
  }

  // The target as the engine reads it: the path with its query. An origin-form target is that
  // already; the others are put together.
  std::string_view target_text = head.target;
  if (!head.target.starts_with('/')) {
    std::string& assembled = rc.engine_target;
    assembled.assign(target.path.empty() ? std::string_view("/") : target.path);
    if (target.query) {
      assembled += '?';
      assembled += *target.query;
    }
    target_text = assembled;
  }

  engine::phases::RequestView& view = rc.view;
  view.peer = connection.peer;
  view.method = head.method;
  view.path = path;
  view.args = query;
  view.request_uri = target_text;
  view.headers = engine::phases::HeaderMap(head.fields);
  view.host = *host;
  view.chosen_server = chosen;
  view.scheme = connection.scheme;
  view.protocol = proto_str(head.version);
  view.start_unix_ms = meter.start_ms;
  view.connection = meter.conn_id;
  view.connection_requests = meter.request_no;
  view.request_length = meter.head_len;

  rc.authorizer.bind(*this, connection.peer, *host);

  // The pass is a plain call; its state stays in the request's context for what runs after it.
  rc.action.reset();
  run_pass(rc);
  return false;
}

void ProxyServer::run_pass(RequestCtx& rc) {
  rc.action.emplace(engine::phases::handle(rc.pass, **routing_, rc.view, fs_, *services_,
                                           *services_, rc.authorizer, listener_));
}

bool ProxyServer::answer_at_once(http::Request& request, RequestCtx& rc, http::Response& out) {
  std::optional<Action>& result = rc.action;
  const engine::phases::UnwrappedView unwrapped = engine::phases::unwrap_in_place(*result);
  if (unwrapped.action != nullptr) {
    if (const auto* file = std::get_if<Action::File>(&unwrapped.action->kind)) {
      rc.opened = take_opened(file->path);
    }
  }
  const std::string_view signature_text = signature();
  Presentation& presentation = rc.presentation;
  presentation.default_type = "text/plain";
  presentation.host =
      rc.host->empty() ? std::string_view(listener_host_) : std::string_view(*rc.host);
  presentation.scheme = rc.connection->scheme;
  presentation.signature = signature_text;
  presentation.port = listener_port_;
  presentation.redirect = engine::phases::redirect_policy(*result);

  // A file the thread's cache keeps stays open across a wait: the request holds a lease on it.
  if (unwrapped.delay_ms > 0) return false;
  return dispatch(request, rc, out);
}

http::Task<void> ProxyServer::answer_after_wait(http::Request& request, RequestCtx& rc,
                                                http::Response& out) {
  const std::uint64_t delay_ms = engine::phases::unwrap_in_place(*rc.action).delay_ms;
  if (delay_ms > 0) {
    http::SteadyTimer delay(co_await asio::this_coro::executor,
                            std::chrono::milliseconds(delay_ms));
    co_await delay.async_wait(http::use_task_result);
    if (dispatch(request, rc, out)) co_return;
  }
  const engine::phases::UnwrappedView unwrapped = engine::phases::unwrap_in_place(*rc.action);
  Action* core = unwrapped.action;
  if (handed_off(*core)) {
    co_await hand_off(request, rc, *core, unwrapped.status, out);
    co_return;
  }
  // A listing whose directory is read on the blocking pool; the coroutine puts the replacement
  // status on every answer.
  if (const auto* listing = std::get_if<Action::Autoindex>(&core->kind)) {
    const ListingRequest facts = listing_facts(request.head, rc.meter, unwrapped.status);
    co_await serve_listing(*this, *listing, facts, rc.presentation, rc.scope, out);
    co_return;
  }
  // A file whose answer must wait: the whole of it goes through the coroutine, which puts the
  // replacement status on the answers that take it.
  auto& file = std::get<Action::File>(core->kind);
  co_await serve_static_file(*this, file, std::move(rc.opened), rc.file_request, rc.presentation,
                             rc.scope, out);
}

bool ProxyServer::dispatch(http::Request& request, RequestCtx& rc, http::Response& out) {
  const http::RequestHead& head = request.head;
  const engine::phases::UnwrappedView action = engine::phases::unwrap_in_place(*rc.action);
  const Presentation& presentation = rc.presentation;
  if (action.action == nullptr) {
    build_status(500, presentation, out);
  } else if (auto* respond = std::get_if<Action::Respond>(&action.action->kind)) {
    if (respond->reason) diag(rc.scope, *respond->reason);
    answer_engine_response(*respond, head, RequestFields(head), rc.path, rc.meter, presentation,
                           out);
  } else if (auto* file = std::get_if<Action::File>(&action.action->kind)) {
    const RequestFields fields(head);
    FileRequest& facts = rc.file_request;
    facts.if_none_match = fields.if_none_match;
    facts.if_modified_since = fields.if_modified_since;
    facts.range = fields.range;
    facts.gzip = gzip_facts(head, fields, rc.meter);
    facts.replacement = action.status;
    facts.replaced = action.status && (*action.status < 200 || *action.status > 299);
    facts.file_regions = rc.connection->file_regions;
    facts.regions_read = rc.connection->regions_read();
    facts.head = head.is_head;
    // Puts the replacement status on the answers that take it.
    return try_serve_static_file(*this, *file, rc.opened, facts, presentation, rc.scope, out);
  } else if (const auto* listing = std::get_if<Action::Autoindex>(&action.action->kind)) {
    // Puts the replacement status on every answer.
    return try_serve_listing(*this, *listing, listing_facts(head, rc.meter, action.status),
                             presentation, rc.scope, out);
  } else {
    // A proxy or FastCGI action always waits: for the body, the upstream, the answer.
    return false;
  }
  apply_replacement_status(action.status, out);
  return true;
}

}  // namespace kiv::proxy::server
