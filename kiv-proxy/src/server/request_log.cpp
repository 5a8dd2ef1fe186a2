/*
 * Turns a handled request into access-log lines and sends its errors to an error log or, when none
 * takes them, to the program's own events. LogFacts holds what the request head says; log_access
 * joins it with the response and the matched scope, and write_access_lines picks the logs, works
 * out the sizes and renders one line per log. The buffers for this belong to the thread and are
 * reused by the next request. The logged target is a view of the request head, so the head must
 * outlive the logging.
 */
#include "kiv/proxy/server/request_log.hpp"

#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/request_ctx.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "kiv/common/text.hpp"
#include "kiv/core/log.hpp"
#include "kiv/engine/request.hpp"
#include "kiv/engine/rewrite.hpp"
#include "kiv/engine/router.hpp"
#include "kiv/engine/vars.hpp"
#include "kiv/http/response_writer.hpp"
#include "kiv/proxy/server/handle.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/runtime.hpp"

namespace kiv::proxy::server {
namespace {

using engine::vars::UpstreamField;

// "date: " + 29 characters of IMF-fixdate + line end.
constexpr std::uint64_t DATE_FIELD_BYTES = 37;
// "connection: close" + line end.
constexpr std::uint64_t CONNECTION_CLOSE_BYTES = 19;

// "content-length: " + line end, without the digits.
constexpr std::uint64_t CONTENT_LENGTH_FIELD_BYTES = 18;

// Starts at one so that 0 counts as one digit; 1234 is divided down to 123, 12 and 1, which gives
// 4.
std::uint64_t decimal_digits(std::uint64_t n) noexcept {
  std::uint64_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// What a serving thread renders its access-log lines with, kept from one request to the next
// so that their buffers keep their capacity. Borrowed for one request at a time: nothing that
// runs while a line is rendered logs another request.
struct Scratch {
  std::string line;
  std::vector<http::HeaderField> response_fields;
  // One buffer for each field, since the views of all five are held in the same RequestState; a
  // field's numeric value is the index and must stay below 5.
  std::string upstream[5];  // by UpstreamField
  std::optional<engine::vars::VarContext> vars;
};
thread_local Scratch SCRATCH;

// Other kinds of name are skipped, and a server without an exact one gives an empty view. The
// result borrows from the model.
std::string_view first_exact_name(const ir::Server& server) noexcept {
  for (const ir::ServerName& name : server.names) {
    if (const auto* exact = std::get_if<ir::server_name::Exact>(&name)) return exact->name;
  }
  return {};
}

// Null both without a server and for an index past the end, so callers need a single test; with
// three servers, index 3 gives null.
const ir::Server* find_server(const ir::IrConfig& model,
                              std::optional<ir::ServerRef> server) noexcept {
  if (!server || *server >= model.servers.size()) return nullptr;
  return &model.servers[*server];
}

// The joined value of `field` over every attempt, or nothing without attempts.
std::optional<std::string_view> upstream_value(const LoggedUpstreams* upstreams,
                                               UpstreamField field, Scratch& scratch) {
  if (upstreams == nullptr) return std::nullopt;
  std::string& out = scratch.upstream[static_cast<std::size_t>(field)];
  out.clear();
  if (!engine::vars::join_upstream_field_into(upstreams->groups, field, out)) return std::nullopt;
  // The view points into the thread's buffer and holds until the same field is joined again.
  return std::string_view(out);
}

}  // namespace

// Without the host, a failed check is passed on, which leaves valid_host empty and spares the
// validation.
LogFacts LogFacts::capture(const http::RequestHead& head, const common::SocketAddr& client,
                           bool with_host) {
  if (with_host) return capture(head, client, validate_client_host(head));
  return capture(head, client, HostCheck(std::unexpected(std::string_view())));
}

LogFacts LogFacts::capture(const http::RequestHead& head, const common::SocketAddr& client,
                           const HostCheck& host) {
  return capture(head, client, host, split_target(head.target));
}

// The parts must come from this same head, since capture_into measures from their path to the end
// of its target.
LogFacts LogFacts::capture(const http::RequestHead& head, const common::SocketAddr& client,
                           const HostCheck& host, const TargetParts& parts) {
  LogFacts facts;
  capture_into(facts, head, client, host, parts);
  return facts;
}

void LogFacts::capture_into(LogFacts& facts, const http::RequestHead& head,
                            const common::SocketAddr& client, const HostCheck& host,
                            const TargetParts& parts) {
  facts.headers = head.fields;
  facts.method = head.method;
  // Only the path and query of an absolute-form target; the text stays a view of the head, so a
  // target without a path (authority form, or an absolute form that names none) logs as "/".
  if (parts.path.empty()) {
    facts.target = "/";
  } else {
    const char* const begin = parts.path.data();
    // The length is the distance from the path to the end of the whole target, which keeps the
    // query: a path starting at offset 8 of a 15-character target gives 7 characters. This works
    // only while the path points into the head's own text.
    facts.target = std::string_view(begin, head.target.data() + head.target.size() - begin);
  }
  if (host) {
    facts.valid_host = *host;
  } else {
    // Facts may be filled again for another request, whose failed check must not leave the earlier
    // host standing.
    facts.valid_host.clear();
  }
  facts.client = client;
  facts.protocol = proto_str(head.version);
  // Comes after the target is set and counts the shortened one, so the scheme and authority of an
  // absolute-form target are not in the length.
  facts.head_len = request_head_len(facts.method, facts.target, facts.headers);
}

// Computes the size the head has when written plainly, with ": " after each name, rather than
// counting received bytes. "GET", "/" and one field "host: a" give 16 + 9 + 2 = 27.
std::uint64_t request_head_len(std::string_view method, std::string_view target,
                               std::span<const http::HeaderField> fields) noexcept {
  // "HTTP/1.1" and the line end.
  std::uint64_t n = method.size() + 1 + target.size() + 1 + 8 + 2;
  for (const http::HeaderField& field : fields) n += field.name.size() + 2 + field.value.size() + 2;
  return n + 2;
}

// Sums the status line, the given fields and the fields expected to be added on sending. An
// 8-character protocol with status 200 and "OK" starts at 8 + 1 + 3 + 1 + 2 + 2 = 17. An added
// content-length is left to the caller, which knows the body's length.
std::uint64_t response_head_len(std::string_view protocol, std::uint16_t status,
                                const http::Fields& response_headers,
                                std::span<const http::HeaderField> request_headers) noexcept {
  std::uint64_t n = protocol.size() + 1 + 3 + 1 + http::reason_phrase(status).size() + 2;
  bool date = false;
  bool connection = false;
  for (std::size_t i = 0; i < response_headers.size(); ++i) {
    const http::HeaderField field = response_headers.at(i);
    n += field.name.size() + 2 + field.value.size() + 2;
    date = date || common::iequals(field.name, "date");
    connection = connection || common::iequals(field.name, "connection");
  }
  if (!date) n += DATE_FIELD_BYTES;
  if (!connection) {
    // A request may carry several connection fields, so each is looked at until one lists "close";
    // a value that is not visible text does not count.
    const bool close = std::ranges::any_of(request_headers, [](const http::HeaderField& f) {
      return common::iequals(f.name, "connection") && engine::vars::is_visible_text(f.value) &&
             http::list_has(f.value, "close");
    });
    if (close) n += CONNECTION_CLOSE_BYTES;
  }
  return n + 2;
}

namespace {

// The body length that a content-length value announces; see announced_body_len.
std::uint64_t announced_len(std::optional<std::string_view> value) noexcept {
  // Zero stands for a missing or unusable value as well as for a real zero. "+42" gives 42, while
  // "+" and "4x" give 0.
  if (!value || !engine::vars::is_visible_text(*value)) return 0;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161 a next digit of 5 just reaches the largest value, and a 6 gives 0.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// A caller that must tell an absent field from a zero length has to look for the field itself, as
// write_access_lines does.
std::uint64_t announced_body_len(const http::Fields& response_headers) noexcept {
  return announced_len(response_headers.get("content-length"));
}

// The innermost scope found replaces the outer ones; lists are not merged. A location's empty list
// is returned as it is, so nothing is logged there even when its server has logs. A location id
// that is not found falls back to the server, and a request without a server uses the global list.
std::span<const ir::AccessLog> effective_logs(const ir::IrConfig& model,
                                              std::optional<ir::ServerRef> server,
                                              std::optional<ir::LocationId> location) noexcept {
  const ir::Server* s = find_server(model, server);
  if (s == nullptr) return model.globals.access_logs;
  if (location) {
    if (const ir::Location* l = engine::router::find_location(*s, *location)) {
      return l->access_logs;
    }
  }
  return s->access_logs;
}

// Unlike the access logs, a location without an error_log of its own inherits the server's, and
// there is no global fallback: null means that no log is configured for the scope. A log that is
// switched off is still returned, for the caller to honour.
const ir::ErrorLog* effective_error_log(const ir::IrConfig& model,
                                        std::optional<ir::ServerRef> server,
                                        std::optional<ir::LocationId> location) noexcept {
  const ir::Server* s = find_server(model, server);
  if (s == nullptr) return nullptr;
  if (location) {
    const ir::Location* l = engine::router::find_location(*s, *location);
    if (l != nullptr && l->error_log) return &*l->error_log;
  }
  return s->error_log ? &*s->error_log : nullptr;
}

// Computes the variables once, then tests and renders them for each log of the scope. Both early
// returns come before that work, so a request that is not logged costs little.
void write_access_lines(const accesslog::AccessLogs& logs, const ir::IrConfig& model,
                        std::size_t listener, const LoggedRequest& request) {
  if (logs.empty()) return;
  const std::span<const ir::AccessLog> list =
      effective_logs(model, request.server, request.location);
  if (list.empty()) return;

  Scratch& scratch = SCRATCH;
  const LogFacts& facts = request.facts;
  // Only the first question mark separates: "/a?b=1?c" gives the path "/a" and the query "b=1?c".
  const std::size_t question = facts.target.find('?');
  const std::string_view path = facts.target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : facts.target.substr(question + 1);

  // The header map for the variables is built over a vector, so the fields are gathered into the
  // thread's one; clearing it keeps its storage.
  scratch.response_fields.clear();
  for (std::size_t i = 0; i < request.response_headers.size(); ++i) {
    scratch.response_fields.push_back(request.response_headers.at(i));
  }

  // One look for the field, which a response head has among several.
  const std::optional<std::string_view> content_length =
      request.response_headers.get("content-length");
  // A content-length field wins even when its value is unusable: the body then counts as 0 and the
  // framed length is not consulted.
  const bool announced = content_length.has_value();
  const std::uint64_t body_len =
      announced ? announced_len(content_length) : request.framed_body_len.value_or(0);
  std::uint64_t head_len =
      response_head_len(facts.protocol, request.status, request.response_headers, facts.headers);
  // The framing will add a content-length field that the response does not hold yet. For a body of
  // 1234 bytes it takes 18 + 4 = 22 bytes of the head.
  if (!announced && request.framed_body_len) {
    head_len += CONTENT_LENGTH_FIELD_BYTES + decimal_digits(*request.framed_body_len);
  }
  const ir::Server* server = find_server(model, request.server);
  // An index outside the model gives a default address, so the line is still written.
  const common::SocketAddr server_addr =
      listener < model.listeners.size() ? model.listeners[listener].addr : common::SocketAddr();
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(request.elapsed).count();

  engine::vars::RequestState state;
  state.uri = path;
  state.args = query;
  state.method = facts.method;
  state.request_uri = facts.target;
  state.protocol = facts.protocol;
  state.host = facts.valid_host;
  state.server_name = server != nullptr ? first_exact_name(*server) : std::string_view();
  state.scheme = request.scheme;
  state.headers = engine::phases::HeaderMap(facts.headers);
  state.response_headers = engine::phases::HeaderMap(scratch.response_fields);
  state.upstream_addr = upstream_value(request.upstreams, UpstreamField::Addr, scratch);
  state.upstream_status = upstream_value(request.upstreams, UpstreamField::Status, scratch);
  state.upstream_response_time =
      upstream_value(request.upstreams, UpstreamField::ResponseTime, scratch);
  state.upstream_connect_time =
      upstream_value(request.upstreams, UpstreamField::ConnectTime, scratch);
  state.upstream_header_time =
      upstream_value(request.upstreams, UpstreamField::HeaderTime, scratch);
  if (request.cache_status)
    state.upstream_cache_status = engine::cache::as_str(*request.cache_status);
  state.request_length = request.request_length;
  // Derived from the head's computed size and the body's length, not counted on the socket;
  // body_bytes_sent below is the body part alone.
  state.bytes_sent = head_len + body_len;
  state.connection = request.conn_id;
  state.connection_requests = request.request_no;
  state.client = facts.client;
  state.server_addr = server_addr.ip();
  state.server_port = server_addr.port();
  state.status = request.status;
  state.body_bytes_sent = body_len;
  // A negative duration becomes 0, since the cast to unsigned would turn it into a huge one.
  state.request_time_ms = elapsed_ms < 0 ? 0 : static_cast<std::uint64_t>(elapsed_ms);
  // Capped before the cast, so that an oversized start time cannot turn negative.
  state.start_unix_ms = static_cast<std::int64_t>(
      std::min<std::uint64_t>(request.start_ms, std::numeric_limits<std::int64_t>::max()));

  const std::span<const ir::MapTable> maps = model.maps;
  // The first line on a thread builds the context; later requests reset it and keep its buffers.
  if (scratch.vars) {
    scratch.vars->reset(state, *model.vars, maps);
  } else {
    scratch.vars.emplace(state, *model.vars, maps);
  }
  engine::vars::VarContext& vars = *scratch.vars;
  for (const ir::AccessLog& log : list) {
    // A condition that fails skips this log only; the others in the list are still tried.
    if (log.condition && !engine::rewrite::eval(*log.condition, vars)) continue;
    vars.render_log_into(log.format, log.escape, scratch.line);
    logs.write(log.path, scratch.line);
  }
}

// The text is edited inside the caller's buffer and the result is a view of it, so the buffer must
// outlive the result.
std::string_view error_log_time(std::int64_t unix_secs, common::http_date::Buffer& out) noexcept {
  // "1970-01-01T00:00:05+00:00" becomes "1970/01/01 00:00:05".
  const std::string_view iso = common::http_date::format_iso8601(unix_secs, out);
  const std::size_t t = iso.find('T');
  if (t == std::string_view::npos) return iso;
  // The formatted text is a read-only view that need not start at the buffer's first byte, so its
  // offset is used to reach the same characters for writing.
  char* const base = out.data() + (iso.data() - out.data());
  std::replace(base, base + t, '-', '/');
  base[t] = ' ';
  const std::size_t plus = iso.find('+', t);
  // Cuts off the zone offset; when there is no plus sign, the position is npos and the whole text
  // stays.
  return iso.substr(0, plus);
}

namespace {

// A request's problem that no error_log takes: an ERROR event.
void report_as_event(std::string_view message, ReportRate rate) {
  if (rate == ReportRate::Every) {
    KIV_ERROR(TARGET, message);
    return;
  }
  KIV_ERROR_LIMITED_PER_KIND(TARGET, message);
}

}  // namespace

// A log that is off or set to a graver level ends the report here, without an event. A scope with
// no log, or a log whose write does not succeed, passes the message on as an event. The rate
// applies to events only, not to lines written to a log.
void report_request_error(const accesslog::ErrorLogs& logs, const ir::IrConfig& model,
                          std::optional<ir::ServerRef> server,
                          std::optional<ir::LocationId> location, std::string_view message,
                          ReportRate rate) {
  // Levels are ordered by gravity, the graver comparing greater.
  if (const ir::ErrorLog* log = effective_error_log(model, server, location)) {
    // The operator silenced this scope, or asked only for what is graver than an error.
    if (log->off || log->level > ir::LogLevel::Error) return;
    // A clock set before 1970 gives a negative count, which is logged as the epoch.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    common::http_date::Buffer buffer;
    if (logs.write(log->path, error_log_time(secs < 0 ? 0 : secs, buffer), message)) return;
  }
  report_as_event(message, rate);
}

namespace {

// What the protocol engine will frame the body of `response` with, when that is a length it
// writes itself: the head has no content-length field and the body's size is known.
std::optional<std::uint64_t> framed_body_len(const http::Response& response,
                                             std::string_view method) noexcept {
  if (response.headers.contains("content-length")) return std::nullopt;
  const http::ResponsePlan plan =
      http::plan_response(response.status, response.headers, http::body_size(response.body),
                          http::Version::Http11, method == "HEAD");
  // With any other framing there is no length to report, and write_access_lines then counts the
  // body as 0.
  if (plan.framing != http::ResponsePlan::Framing::Length) return std::nullopt;
  return plan.length;
}

}  // namespace

// Gathers what one access line needs from the request context and the response. It leaves before
// planning the framing when there are no logs to write to.
void ProxyServer::log_access(const RequestCtx& rc, const http::Response& response,
                             std::chrono::nanoseconds elapsed) const {
  if (!access_logs_ || access_logs_->empty()) return;
  const RequestMeter& meter = rc.meter;
  // Built for this one call from the context and the response, which must stay as they are until
  // the lines are written. Empty upstream groups are passed as null, which leaves the upstream
  // variables unset, and a context without a connection logs the scheme as "http".
  const LoggedRequest request{
      .facts = rc.log,
      .status = response.status,
      .response_headers = response.headers,
      .upstreams = rc.upstreams.groups.empty() ? nullptr : &rc.upstreams,
      .cache_status = rc.cache_status,
      .elapsed = elapsed,
      .scheme = rc.connection != nullptr ? rc.connection->scheme : std::string_view("http"),
      .server = rc.scope.server,
      .location = rc.scope.location,
      .conn_id = meter.conn_id,
      .request_no = meter.request_no,
      .request_length = meter.head_len + meter.body_len,
      .start_ms = meter.start_ms,
      .framed_body_len = framed_body_len(response, rc.log.method)};
  write_access_lines(*access_logs_, **routing_, listener_, request);
}

// Without error logs the configuration is not consulted at all, so even a scope that silences its
// errors is reported as an event.
void ProxyServer::diag(const MatchedScope& scope, std::string_view message, ReportRate rate) const {
  if (!error_logs_) {
    report_as_event(message, rate);
    return;
  }
  report_request_error(*error_logs_, **routing_, scope.server, scope.location, message, rate);
}

}  // namespace kiv::proxy::server
