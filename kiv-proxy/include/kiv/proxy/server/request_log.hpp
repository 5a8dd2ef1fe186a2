#pragma once

// The logs of one request: its access-log lines, rendered from the response head as soon as
// request handling returns it (before any of the body is sent, so what a line says of the body
// is what the head announces), and the request-time error-log lines that request handling and
// upstream proxying report while they work on it.
//
// Everything here runs on the request's serving thread. A line is rendered into a buffer and a
// variable context of that thread, both reused from one request to the next, and handed to the
// file's writer (accesslog.hpp), which gathers it with others; so a request's lines cost no
// allocation once the buffers have grown, and no system call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kiv/common/http_date.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/engine/cache.hpp"
#include "kiv/http/fields.hpp"
#include "kiv/http/request_head.hpp"
#include "kiv/ir/model.hpp"
#include "kiv/proxy/accesslog.hpp"
#include "kiv/proxy/server/handle.hpp"
#include "kiv/proxy/server/upstreams.hpp"

namespace kiv::proxy::server {

// The facts of a request that its access-log lines read, taken before the request is handed to
// request handling. The texts view the request head, which outlives the lines: they are
// written before the per-request service returns.
struct LogFacts {
  std::span<const http::HeaderField> headers;
  std::string_view method;
  // The path and query of the target; "/" when it has none (authority form) or is empty.
  std::string_view target;
  // The host the request names, as its host check accepts it; empty when it is refused.
  std::string valid_host;
  common::SocketAddr client;
  std::string_view protocol;  // "HTTP/1.1", "HTTP/2.0", ...
  std::uint64_t head_len = 0;

  // The facts of `head`, whose texts they view, from a connection with `client`. The host check
  // runs only `with_host`: a generation without access logs has no use for its result, and the
  // per-request service asks for it only when there is one.
  static LogFacts capture(const http::RequestHead& head, const common::SocketAddr& client,
                          bool with_host = true);
  // The same with the host check that the per-request service made of `head` for request
  // handling too, so that it is made once per request.
  static LogFacts capture(const http::RequestHead& head, const common::SocketAddr& client,
                          const HostCheck& host);
  // And with the head's target taken apart once for all of them (`split_target`).
  static LogFacts capture(const http::RequestHead& head, const common::SocketAddr& client,
                          const HostCheck& host, const TargetParts& parts);
  // The same written over every fact of `facts`, such as a pooled request context's, whose
  // host buffer is kept rather than made and moved for each request.
  static void capture_into(LogFacts& facts, const http::RequestHead& head,
                           const common::SocketAddr& client, const HostCheck& host,
                           const TargetParts& parts);
};

// The length of a request head counted as HTTP/1.1 text, whatever protocol carried it: the
// request line (method, space, target, space, eight characters of version, line end), each
// field as name, ": ", value and line end, and the empty line.
std::uint64_t request_head_len(std::string_view method, std::string_view target,
                               std::span<const http::HeaderField> fields) noexcept;

// The length of a response head counted as HTTP/1.1 text: the status line with `protocol` and
// the status's reason phrase, each field, the "date" field the protocol engine adds when the
// response has none, "connection: close" when the response has no connection field and the
// request's own connection field lists "close", and the empty line.
std::uint64_t response_head_len(std::string_view protocol, std::uint16_t status,
                                const http::Fields& response_headers,
                                std::span<const http::HeaderField> request_headers) noexcept;

// The response's body length as its content-length field announces it: visible text that reads
// as an unsigned 64-bit decimal number, after an optional "+"; 0 otherwise (no such field, an
// unreadable one, a chunked response).
std::uint64_t announced_body_len(const http::Fields& response_headers) noexcept;

// The access logs that apply to a request that matched `server` and `location`: the
// location's list when the server has that location, else the server's list, and the main
// context's list when no server was matched or the reference is unknown. An empty list is
// kept as it is: the request is not logged, whatever the outer levels say.
std::span<const ir::AccessLog> effective_logs(const ir::IrConfig& model,
                                              std::optional<ir::ServerRef> server,
                                              std::optional<ir::LocationId> location) noexcept;

// The request-time error log that applies: the location's `error_log` when it has one, else
// the server's; null when no server was matched or it has none. The main context's `error_log`
// never applies (it is the diagnostic log).
const ir::ErrorLog* effective_error_log(const ir::IrConfig& model,
                                        std::optional<ir::ServerRef> server,
                                        std::optional<ir::LocationId> location) noexcept;

// Everything one request's access-log lines are made of.
struct LoggedRequest {
  const LogFacts& facts;
  std::uint16_t status;
  const http::Fields& response_headers;
  // The attempts of a proxied request; null when it was not proxied.
  const LoggedUpstreams* upstreams = nullptr;
  std::optional<engine::cache::CacheStatus> cache_status{};
  // From the start of the per-request service to the return of the response head.
  std::chrono::nanoseconds elapsed{0};
  std::string_view scheme;  // "http" or "https"
  std::optional<ir::ServerRef> server{};
  std::optional<ir::LocationId> location{};
  std::uint64_t conn_id = 0;
  std::uint64_t request_no = 0;
  std::uint64_t request_length = 0;  // head and body bytes read
  std::uint64_t start_ms = 0;        // wall clock at the start, milliseconds since the epoch
  // The length the protocol engine frames the body with when the head announces none but the
  // body's size is known (a file region, a buffer): the engine then writes the content-length
  // field itself, and the line counts it as if the head had it.
  std::optional<std::uint64_t> framed_body_len;
};

// Renders the request's line for each access log of effective_logs whose `if=` condition holds
// (every variable computed once for all of them) and appends it to that log's writer in `logs`.
// `listener` is the index of the listener the request came in on; its configured address is
// the line's server address.
void write_access_lines(const accesslog::AccessLogs& logs, const ir::IrConfig& model,
                        std::size_t listener, const LoggedRequest& request);

// "1970/01/01 00:00:05": the UTC date with slashes and the time, as error-log lines begin.
std::string_view error_log_time(std::int64_t unix_secs, common::http_date::Buffer& out) noexcept;

// How often a request's problem may reach the diagnostic events when no error_log applies.
enum class ReportRate : std::uint8_t {
  // What a client alone can cause: at most one of a kind per second, each one that passes
  // counting those held back before it.
  Limited,
  // A failing upstream: the operator needs every line to see which servers fail.
  Every,
};

// Reports a problem with a request that matched `server` and `location`: one line in the
// request-time error log that applies (effective_error_log), written at once; dropped when that
// log is "off" or set to a level above error (crit, alert, emerg); an ERROR diagnostic event of
// the target kiv_proxy::server when no such log applies (or it is not open in `logs`), at `rate`.
void report_request_error(const accesslog::ErrorLogs& logs, const ir::IrConfig& model,
                          std::optional<ir::ServerRef> server,
                          std::optional<ir::LocationId> location, std::string_view message,
                          ReportRate rate = ReportRate::Limited);

}  // namespace kiv::proxy::server
