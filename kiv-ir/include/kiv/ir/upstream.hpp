#pragma once

// Configuration-wide tables that locations refer to by identifier or by name: upstream groups
// with their resolved endpoints, the value tables of `map` blocks, request-rate zones and cache
// zones, and the settings that proxied locations carry toward an upstream (TLS, next-upstream
// switches).
//
// All of it is plain data built once per configuration by the front end and then read without
// locks by every serving thread. Run-time state that belongs to these tables (endpoint health,
// limiter buckets, cached answers) lives outside the model, keyed by the identifier or name
// given here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/socket_addr.hpp"
#include "kiv/common/text_map.hpp"
#include "kiv/ir/cert.hpp"
#include "kiv/ir/pattern.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::ir {

// ---------------------------------------------------------------------------------------------
// Upstream groups.

// The position of an upstream group in the configuration's upstream list.
using UpstreamRef = std::uint32_t;

// How a group spreads requests over its endpoints.
namespace lb_policy {

struct RoundRobin {
  friend bool operator==(const RoundRobin&, const RoundRobin&) = default;
};
struct LeastConn {
  friend bool operator==(const LeastConn&, const LeastConn&) = default;
};
struct IpHash {
  friend bool operator==(const IpHash&, const IpHash&) = default;
};
// The endpoint is chosen by the rendered key.
struct Hash {
  Template key;
  friend bool operator==(const Hash&, const Hash&) = default;
};
// `two`: pick two endpoints at random and take the less loaded one.
struct Random {
  bool two = false;
  friend bool operator==(const Random&, const Random&) = default;
};

}  // namespace lb_policy

using LbPolicy = std::variant<lb_policy::RoundRobin, lb_policy::LeastConn, lb_policy::IpHash,
                              lb_policy::Hash, lb_policy::Random>;

// One resolved address of a `server` line; a name that resolves to several addresses gives
// several endpoints with the same settings.
struct Endpoint {
  common::SocketAddr addr;
  std::uint32_t weight = 1;     // 0 is accepted
  std::uint32_t max_fails = 1;  // 0: failures never take the endpoint out
  std::uint64_t fail_timeout_secs = 10;
  bool down = false;
  bool backup = false;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Upstream {
  // The block's argument; for a group made from a literal `proxy_pass` or `fastcgi_pass`
  // address, the host text as written.
  std::string name;
  LbPolicy policy;
  // The `server` lines in order, each line's addresses in resolver order. Never empty for a
  // named block.
  std::vector<Endpoint> endpoints;
  std::uint64_t keepalive = 0;  // idle connections to keep; 0: none
  UpstreamRef id = 0;           // the group's own position
  friend bool operator==(const Upstream&, const Upstream&) = default;
};

// The `proxy_next_upstream` switches: which failures of one try let the request go on to the
// next endpoint. The try and time limits travel beside them in the location's limits.
struct NextUpstream {
  bool error = true;
  bool timeout = true;
  bool invalid_header = false;
  bool http_500 = false;
  bool http_502 = false;
  bool http_503 = false;
  bool http_504 = false;
  bool http_403 = false;
  bool http_404 = false;
  bool http_429 = false;
  bool non_idempotent = false;
  bool off = false;
  friend bool operator==(const NextUpstream&, const NextUpstream&) = default;
};

// The lowest TLS version offered to an upstream; nothing older than 1.2 exists.
enum class TlsVersion : std::uint8_t {
  Tls12,  // TLS 1.2 and 1.3
  Tls13,  // TLS 1.3 only
};

// TLS toward an "https://" upstream.
struct UpstreamTls {
  std::optional<std::string> trusted_certificate;  // file of trusted certificates
  // The name the upstream certificate is checked against and, with `server_name`, sent.
  std::optional<std::string> name;
  // The client identity; a half that was never configured is the empty text.
  std::optional<CertPair> certificate;
  std::uint32_t verify_depth = 1;
  bool verify = false;
  bool server_name = false;  // send the server name
  TlsVersion min_version = TlsVersion::Tls12;
  friend bool operator==(const UpstreamTls&, const UpstreamTls&) = default;
};

// ---------------------------------------------------------------------------------------------
// Zones.

// A `limit_req_zone`: requests with the same rendered key share one bucket.
struct LimitReqZone {
  std::string name;
  Template key;
  // Thousandths of a request per second: 1r/s is 1000, 30r/m is 500.
  std::uint64_t rate = 0;
  std::uint64_t size = 0;  // bytes
  friend bool operator==(const LimitReqZone&, const LimitReqZone&) = default;
};

// A `proxy_cache_path`; the store itself is in memory, the path is kept as written.
struct CacheZone {
  std::string name;
  std::string path;
  std::optional<std::uint64_t> max_size;  // bytes
  std::uint64_t zone_size = 0;            // bytes
  std::uint64_t inactive_secs = 600;
  friend bool operator==(const CacheZone&, const CacheZone&) = default;
};

}  // namespace kiv::ir

namespace kiv::ir::var {

// One `map` block. Its target variable is declared in the variable table with the `Map` kind
// carrying the table's position in the configuration's map list.
struct MapTable {
  common::TextMap<std::string> exact;  // searched with the request's value
  // Wildcard keys in configuration order; a key beginning with "." is kept whole.
  std::vector<std::pair<std::string, std::string>> suffixes;
  // Tried in configuration order.
  std::vector<std::pair<pattern::Pattern, std::string>> regex;
  std::optional<std::string> default_value;
  VarRef source = 0;  // the variable whose value is looked up
  bool hostnames = false;
  friend bool operator==(const MapTable&, const MapTable&) = default;
};

}  // namespace kiv::ir::var

namespace kiv::ir {

using var::MapTable;

}  // namespace kiv::ir
