#pragma once

// The request handling driver's parts that stand on their own: what a request names as its
// host and path, the facts of a request that its logs read (`MatchedScope`, `RequestMeter`),
// and the last step of most responses (`apply_replacement_status`). The driver itself is
// `ProxyServer::handle_request` (proxy_server.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/http/message.hpp"
#include "kiv/http/request_head.hpp"
#include "kiv/ir/matcher.hpp"
#include "kiv/ir/model.hpp"

namespace kiv::proxy::server {

// The server and the location that handling matched for a request, for its logs: both absent
// when the request starts; set by the driver before the engine runs and not moved by the
// engine's rewrites, internal redirects or error pages.
struct MatchedScope {
  std::optional<ir::ServerRef> server;
  std::optional<ir::LocationId> location;
};

// The counts and times of one request, made by the per-request service; request handling
// keeps `body_len` equal to the request-body bytes it has read.
struct RequestMeter {
  std::uint64_t conn_id = 0;     // serial number of the connection
  std::uint64_t request_no = 0;  // on the connection, from 1
  std::uint64_t head_len = 0;    // bytes of the request head
  std::uint64_t body_len = 0;    // bytes of the request body read
  std::uint64_t start_ms = 0;    // wall clock, milliseconds since the Unix epoch
};

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_unix_ms() noexcept;

// "HTTP/1.0", "HTTP/1.1", "HTTP/2.0".
std::string_view proto_str(http::Version version) noexcept;

// A request target taken apart, every text a view into it.
struct TargetParts {
  std::string_view authority;             // of the absolute and the authority form
  std::string_view path;                  // "*" for the asterisk form; empty for authority form
  std::optional<std::string_view> query;  // after the first "?", when there is one
};

// `parts` with the path and query of `rest`, a target's "/p?q" (either may be empty).
inline TargetParts with_path_and_query(TargetParts parts, std::string_view rest) noexcept {
  const std::size_t question = rest.find('?');
  parts.path = rest.substr(0, question);
  if (question != std::string_view::npos) parts.query = rest.substr(question + 1);
  return parts;
}

// The forms other than the origin form: absolute form ("http://host:port/p?q"), authority
// form ("host:port") and asterisk form ("*").
TargetParts split_other_target(std::string_view target) noexcept;

// Origin form ("/p?q"), absolute form ("http://host:port/p?q"), authority form ("host:port")
// and asterisk form ("*"). Inline for the origin form, which nearly every request uses: each
// request takes its target apart once, and a call would cost more than the split.
inline TargetParts split_target(std::string_view target) noexcept {
  if (!target.starts_with('/')) return split_other_target(target);
  return with_path_and_query(TargetParts{}, target);
}

// Whether the path of a URI that the engine takes as it stands, without normalizing it (an
// internal redirect's, a subrequest's), could lead out of the location it names: a "." or ".."
// segment, in plain or escaped form, or a control byte.
bool unsafe_internal_path(std::string_view path) noexcept;

// The details of the 400 answers to a request whose host or path cannot be used.
inline constexpr std::string_view DUPLICATE_HOST = "duplicate Host header";
inline constexpr std::string_view MISSING_HOST = "missing Host header";
inline constexpr std::string_view INVALID_HOST = "invalid Host header";
inline constexpr std::string_view INVALID_TARGET_HOST = "invalid host in request target";
inline constexpr std::string_view INVALID_PATH = "invalid request path";

// The host a request names, lower case and without its port (empty when it names none), or
// the detail of its refusal.
using HostCheck = kiv::Expected<std::string, std::string_view>;

// The host check of a request (HostCheck): a repeated Host header; an HTTP/1.1 request without one;
// a Host value, or the host of a target's authority, that the engine's host check refuses. The
// target's authority, when it has one, names the host in place of the Host header.
HostCheck validate_client_host(const http::RequestHead& head);
// The same with the head's target already taken apart (`split_target`).
HostCheck validate_client_host(const http::RequestHead& head, const TargetParts& parts);

// The status that an error_page rule with a replacement code puts on its answer: a 206 and a
// redirect (3xx) stay as they are, and so does everything without a replacement in 100-999.
// A replacement in 300-599 removes "last-modified" and "accept-ranges"; one whose status does
// not keep added headers removes every header that is not a protocol header.
void apply_replacement_status(std::optional<std::uint16_t> status, http::Response& response);

// The task of an answer that is complete already.
http::Task<void> answered();

}  // namespace kiv::proxy::server
