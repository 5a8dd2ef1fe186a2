#pragma once

// Records of the configuration model: listeners and their TLS settings, server names, the
// process-wide settings and the log records. All of it is plain data, built once by the front
// end, validated, and then read without locks by every serving thread; records refer to each
// other by position, never by pointer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/common/socket_addr.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::ir {

// The position of a server in the configuration's server list.
using ServerRef = std::uint32_t;

// Severity of the error log, in increasing order; the serving side compares levels before it
// writes a line.
enum class LogLevel : std::uint8_t { Debug, Info, Notice, Warn, Error, Crit, Alert, Emerg };

// How values are escaped in access-log lines.
enum class LogEscape : std::uint8_t { Default, Json, None };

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

// An error log: the process's diagnostic log at the top level, a request-time error log in a
// server or location. `error_log off` is `off` with an empty path.
struct ErrorLog {
  std::string path;
  bool off = false;
  LogLevel level = LogLevel::Error;
  friend bool operator==(const ErrorLog&, const ErrorLog&) = default;
};

// Settings of the main and http contexts that apply to the whole process. The defaults are
// those of a configuration that does not mention the setting.
struct Globals {
  // Absent: one serving thread per available CPU. 0 is kept as written.
  std::optional<std::uint32_t> worker_processes;
  std::optional<RunAs> run_as;
  std::optional<std::string> pid_file;
  std::optional<ErrorLog> error_log;  // the later of the main and http contexts' error_log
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

// The certificate chain and private key files of one identity.
struct CertPair {
  std::string cert;
  std::string key;
  friend bool operator==(const CertPair&, const CertPair&) = default;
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
// The name "_", which matches no host.
struct CatchAll {
  friend bool operator==(const CatchAll&, const CatchAll&) = default;
};

}  // namespace server_name

using ServerName = std::variant<server_name::Exact, server_name::LeadingWildcard,
                                server_name::TrailingWildcard, server_name::CatchAll>;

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

// The model version the front end writes; validation refuses any other.
inline constexpr std::uint32_t MODEL_VERSION = 1;

// The root of one configuration model. Built once by the front end, then shared read-only by
// reference count (`std::shared_ptr<const IrConfig>`) with every serving thread until a
// reload replaces it.
struct IrConfig {
  std::vector<Listener> listeners;  // a listener's position is its index
  // Never null: a configuration that names no variable still has its (empty) table, so that
  // readers can size per-request variable contexts from it without a check.
  std::shared_ptr<const VarTable> vars = std::make_shared<const VarTable>();
  Globals globals;
  // Texts the front end noticed while lowering; start-up emits each as a warning event.
  std::vector<std::string> warnings;
  std::uint32_t version = MODEL_VERSION;
};

}  // namespace kiv::ir
