#pragma once

// Which server and which location serve a request: the usable form of the host a client gave
// (`validate_host`), the server block of the listener that answers for it (`select_server`,
// ranked by `server_name` with the listener's default server as the fallback), and the
// location of that server for a path (`select_location`, `select_location_matching`,
// `select_named`). `HeaderFacts` is how route guards read the request.
//
// Every function is a pure read of the configuration and the request, safe on any serving
// thread without locks; none fails other than by answering nothing. Selection runs for every
// request, so nothing here allocates on the common path: a host already in lower case is
// used as it stands and any other is lowered into a per-thread buffer, and a server's
// locations are found by identifier with a binary search.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kiv/engine/request.hpp"
#include "kiv/ir/location.hpp"
#include "kiv/ir/model.hpp"

namespace kiv::engine::router {

// The host a client gave (a Host header value, or the authority of an absolute request
// target, port included) in the form servers are chosen by: without the port and without one
// trailing dot, ASCII letters in lower case. Nothing when it is unusable: empty, holding a
// control byte, a space, DEL or "/", an empty label ("a..b", also in the port part), or an
// empty host part (":80", "."). "[::1]:8080" gives "[::1]"; an unclosed "[::1" stays whole.
std::optional<std::string> validate_host(std::string_view host);
// The same written into `out`, whose storage is reused; false, with `out` as it was, when the
// host is unusable.
bool validate_host_into(std::string_view host, std::string& out);

// How well one server name matched a host. Greater is better: an exact name beats a leading
// wildcard ("*.example.com"), which beats a trailing wildcard ("www.example.*"), which beats a
// regular expression; a longer wildcard text beats a shorter one, and an earlier regular
// expression a later one. Two exact matches are equal.
struct NameRank {
  enum class Kind : std::uint8_t {
    Regex = 0,
    TrailingWildcard = 1,
    LeadingWildcard = 2,
    Exact = 3
  };
  Kind kind = Kind::Exact;
  // The stored suffix or prefix length of a wildcard, the order number of a regular
  // expression among those of the listener's servers, 0 for an exact name.
  std::size_t value = 0;

  friend std::strong_ordering operator<=>(const NameRank& a, const NameRank& b) noexcept;
  friend bool operator==(const NameRank&, const NameRank&) = default;
};

// The rank of `name` for a normalized `host`, or nothing when it does not match. `regexes_seen`
// counts the regular-expression names examined so far; each one raises it, matched or not.
std::optional<NameRank> rank_one(const ir::ServerName& name, std::string_view host,
                                 std::size_t& regexes_seen);

// The server for a request that came in on `listener` with the host text `host` (as the
// client gave it; empty when it gave none): among the servers bound to the listener, the one
// whose name ranks best, the first one on equal ranks. A host that no name matches, or one
// that `validate_host` refuses, goes to `default_server`. Nothing only when no server is
// bound to the listener.
std::optional<ir::ServerRef> select_server(const ir::IrConfig& config, std::size_t listener,
                                           std::string_view host);

// select_server for a host that `validate_host` gave, or for the empty host of a request that
// named none: the same answer as select_server over the text the host came from, without
// taking it apart a second time. Whoever validated the host already chooses by its result.
std::optional<ir::ServerRef> select_server_validated(const ir::IrConfig& config,
                                                     std::size_t listener,
                                                     std::string_view validated);

// The listener's configured default server, else the first server bound to it, else nothing.
std::optional<ir::ServerRef> default_server(const ir::IrConfig& config, std::size_t listener);

// The location of `server` that bears `id`, or null.
const ir::Location* find_location(const ir::Server& server, ir::LocationId id) noexcept;

// Whether the location `id` of `server` may serve: always after an internal redirect
// (`internal`), otherwise only when it is not marked `internal`. False when the server has no
// location with that identifier.
bool reachable(const ir::Server& server, ir::LocationId id, bool internal) noexcept;

// A request-header value as route guards see it: borrowed from the request when one field
// gives it, owned when several fields are joined.
class HeaderValue {
 public:
  explicit HeaderValue(std::string_view borrowed) noexcept : value_(borrowed) {}
  explicit HeaderValue(std::string joined) noexcept : value_(std::move(joined)) {}

  std::string_view view() const noexcept {
    if (const auto* s = std::get_if<std::string>(&value_)) return *s;
    return std::get<std::string_view>(value_);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as text

 private:
  std::variant<std::string_view, std::string> value_;
};

// The request as route guards read it (`ir::matcher::RequestFacts`). Borrows the method, the
// header fields and the query string, which outlive it.
class HeaderFacts {
 public:
  HeaderFacts(std::string_view method, phases::HeaderMap headers, std::string_view query) noexcept
      : method_(method), headers_(headers), query_(query) {}

  // The values of the fields named `name` (any letter case) that are visible text, in the
  // order received: one value as it stands, several joined with "," (no space); nothing when
  // no value is left.
  std::optional<HeaderValue> header(std::string_view name) const;
  std::string_view method() const noexcept { return method_; }
  // The query string without "?" ($args).
  std::string_view query() const noexcept { return query_; }

 private:
  std::string_view method_;
  phases::HeaderMap headers_;
  std::string_view query_;
};

// The location for an external request path, without evaluating route guards; an `internal`
// location is never the answer.
std::optional<ir::LocationId> select_location(const ir::Server& server, std::string_view path);

// The location for the current URI with route guards read through `facts`; an `internal`
// location only when `internal` is set (after an internal redirect, or for a pass that may
// reach internal locations).
std::optional<ir::LocationId> select_location_matching(const ir::Server& server,
                                                       std::string_view path, bool internal,
                                                       const HeaderFacts& facts);

// The first named location called `name` (without "@", compared byte for byte).
std::optional<ir::LocationId> select_named(
    std::span<const std::pair<std::string, ir::LocationId>> named, std::string_view name) noexcept;

}  // namespace kiv::engine::router
