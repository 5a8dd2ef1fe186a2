#pragma once

// The root of the configuration model and its records: listeners and their TLS settings,
// servers and their names, and the process-wide settings. All of it is plain data, built once
// by the front end, validated, and then read without locks by every serving thread; records
// refer to each other by position or identifier, never by pointer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/socket_addr.hpp"
#include "kiv/ir/cert.hpp"
#include "kiv/ir/location.hpp"
#include "kiv/ir/log.hpp"
#include "kiv/ir/matcher.hpp"
#include "kiv/ir/pattern.hpp"
#include "kiv/ir/phase.hpp"
#include "kiv/ir/upstream.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::ir {

// The position of a server in the configuration's server list.
using ServerRef = std::uint32_t;

// The account the serving process switches to when it starts as root.
struct RunAs {
  std::string user;
  std::optional<std::string> group;
  friend bool operator==(const RunAs&, const RunAs&) = default;
};

namespace cpu_affinity {

// Let the runtime pin serving threads to the CPUs available to the process.
struct Auto {
  friend bool operator==(const Auto&, const Auto&) = default;
};
// One entry per serving thread, each the CPU numbers it may run on (CPU 0 is the rightmost
// character of the configured mask).
struct Masks {
  std::vector<std::vector<std::uint32_t>> masks;
  friend bool operator==(const Masks&, const Masks&) = default;
};

}  // namespace cpu_affinity

using CpuAffinity = std::variant<cpu_affinity::Auto, cpu_affinity::Masks>;

// Which proxies may name the client address, and where they name it.
struct RealIp {
  std::vector<phase::IpCidr> trusted;
  std::string header = "x-real-ip";  // ASCII lower case
  bool recursive = false;
  friend bool operator==(const RealIp&, const RealIp&) = default;
};

// Settings of the main and http contexts that apply to the whole process. The defaults are
// those of a configuration that does not mention the setting.
struct Globals {
  // Absent: one serving thread per available CPU. 0 is kept as written.
  std::optional<std::uint32_t> worker_processes;
  std::optional<RunAs> run_as;
  std::optional<std::string> pid_file;
  std::vector<AccessLog> access_logs;  // those of the http context
  std::optional<ErrorLog> error_log;   // the later of the main and http contexts' error_log
  std::optional<RealIp> real_ip;
  std::optional<CpuAffinity> cpu_affinity;
  std::uint32_t worker_connections = 512;  // per listener and serving thread; 0: no limit
  std::uint64_t keepalive_timeout_secs = 75;
  std::uint64_t keepalive_requests = 1000;
  std::uint64_t client_max_body_size = 1048576;  // bytes
  std::uint64_t client_header_timeout_secs = 60;
  std::uint64_t client_body_timeout_secs = 60;
  std::uint64_t send_timeout_secs = 60;
  std::uint64_t file_io_timeout_secs = 0;  // 0: file-system calls have no deadline
  std::uint64_t file_io_concurrency = 256;
  bool server_tokens = true;  // publish the version in the server signature
};

namespace server_name {

// Every text is in lower case.
struct Exact {
  std::string name;
  friend bool operator==(const Exact&, const Exact&) = default;
};
// "*.example.com" is stored as ".example.com".
struct LeadingWildcard {
  std::string suffix;
  friend bool operator==(const LeadingWildcard&, const LeadingWildcard&) = default;
};
// "www.example.*" is stored as "www.example.".
struct TrailingWildcard {
  std::string prefix;
  friend bool operator==(const TrailingWildcard&, const TrailingWildcard&) = default;
};
// A regular expression, matched against the host.
struct Regex {
  pattern::Pattern pattern;
  friend bool operator==(const Regex&, const Regex&) = default;
};
// The name "_", which matches no host.
struct CatchAll {
  friend bool operator==(const CatchAll&, const CatchAll&) = default;
};

}  // namespace server_name

using ServerName =
    std::variant<server_name::Exact, server_name::LeadingWildcard, server_name::TrailingWildcard,
                 server_name::Regex, server_name::CatchAll>;

// Certificates chosen by the server name a TLS client asks for.
struct SniCert {
  std::vector<ServerName> names;
  std::vector<CertPair> certs;
  friend bool operator==(const SniCert&, const SniCert&) = default;
};

// TLS settings of one listener, gathered from every server that brings certificates to its
// address.
struct TlsConfig {
  std::vector<CertPair> certs;  // the default certificates
  std::vector<SniCert> sni;
  std::optional<std::string> client_certificate;  // trusted certificates for client checks
  std::vector<std::string> alpn;                  // protocol names offered, in order
  std::optional<std::string> ciphers;             // cipher list as written
  std::optional<std::uint32_t> session_cache;     // entries
  std::uint32_t session_timeout_secs = 300;
  bool verify_client = false;
  bool tls13_only = false;
  bool session_tickets = true;
  bool prefer_server_ciphers = false;
  friend bool operator==(const TlsConfig&, const TlsConfig&) = default;
};

// One listening address. No two listeners of a configuration have equal addresses; servers
// refer to a listener by its position in the configuration's list.
struct Listener {
  std::optional<TlsConfig> tls;  // present when some server brings certificates here
  // Absent: the first server bound to the listener serves hosts that no name matches.
  std::optional<ServerRef> default_server;
  common::SocketAddr addr;
  std::int32_t backlog = 511;
  bool http2 = false;  // offered by ALPN, so only on TLS listeners
  bool reuseport = false;
  friend bool operator==(const Listener&, const Listener&) = default;
};

// One `server` block.
struct Server {
  std::vector<ServerName> names;
  std::vector<std::uint32_t> listeners;   // positions in the listener list; repeats possible
  std::vector<phase::RewriteOp> rewrite;  // the server-level rewrite phase
  std::vector<Location> locations;        // named locations included
  matcher::LocationSet location_set;      // over the locations that are not named
  // (name without "@", identifier) of each named location.
  std::vector<std::pair<std::string, LocationId>> named_locations;
  std::vector<ErrorPage> error_pages;  // used when no location applies
  std::vector<AccessLog> access_logs;
  std::optional<ErrorLog> error_log;  // request-time error log
  ServerRef id = 0;                   // the server's own position
};

// The model version the front end writes; validation refuses any other.
inline constexpr std::uint32_t MODEL_VERSION = 1;

// The root of one configuration model. Built once by the front end, then shared read-only by
// reference count (`std::shared_ptr<const IrConfig>`) with every serving thread until a
// reload replaces it.
struct IrConfig {
  std::vector<Listener> listeners;  // a listener's position is its index
  std::vector<Server> servers;      // in configuration order
  std::vector<Upstream> upstreams;
  // A map's position is the number its target variable's `Map` kind carries.
  std::vector<MapTable> maps;
  std::vector<LimitReqZone> limit_req_zones;
  std::vector<CacheZone> cache_zones;
  // Never null: a configuration that names no variable still has its (empty) table, so that
  // readers can size per-request variable contexts from it without a check.
  std::shared_ptr<const VarTable> vars = std::make_shared<const VarTable>();
  Globals globals;
  // Texts the front end noticed while lowering; start-up emits each as a warning event.
  std::vector<std::string> warnings;
  std::uint32_t version = MODEL_VERSION;
};

}  // namespace kiv::ir
