#pragma once

// The settings of one http, server or location block while it is lowered, and how an inner
// block inherits them.
//
// Each block's walk owns one `Inherited`: the http walk derives it from `Inherited::root`, the
// server walk from the http block's record and the location walk from the server's, always
// with `Inherited::child`. The block's own directives are then applied to it in order, and
// the record is read into the model when the block's server or location is assembled; it is
// discarded afterwards. An inner block starts as a complete copy of its parent's record: a
// scalar setting given in the block replaces the copied value, a list setting appends to it,
// and some lists are emptied first when the block itself holds a directive of their kind.
//
// The per-area records below are filled by the handlers of their directives; a setting that no
// block gives keeps its default.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/facade_conf/ast.hpp"
#include "kiv/ir/cert.hpp"
#include "kiv/ir/location.hpp"
#include "kiv/ir/log.hpp"
#include "kiv/ir/pattern.hpp"
#include "kiv/ir/phase.hpp"
#include "kiv/ir/upstream.hpp"
#include "kiv/ir/var.hpp"
#include "kiv/resolver/directive.hpp"

namespace kiv::facade_conf::lower {

namespace fastcgi {

// The `fastcgi_*` settings of a block. Its time-outs are the proxy record's: one read,
// connect and send time-out per block, whichever family of directive set it last.
struct FastCgiSpec {
  std::optional<ir::pattern::Pattern> split_path_info;
  std::vector<ir::phase::FastCgiParam> params;  // in directive order
  std::vector<std::string> hide_headers;        // lower case
  std::vector<std::string> pass_headers;        // lower case
  std::optional<std::string> pass;              // the target as written
  std::optional<std::string> index;
  bool pass_request_body = true;
  bool pass_request_headers = true;
};

}  // namespace fastcgi

namespace proxy {

// One `proxy_redirect` rule before the location's redirect pairs are resolved.
namespace raw_redirect {
struct Off {
  friend bool operator==(const Off&, const Off&) = default;
};
struct Default {
  friend bool operator==(const Default&, const Default&) = default;
};
struct Replace {
  std::string from;
  std::string to;
  friend bool operator==(const Replace&, const Replace&) = default;
};
}  // namespace raw_redirect

using RawRedirect = std::variant<raw_redirect::Off, raw_redirect::Default, raw_redirect::Replace>;

// The `proxy_*` settings of a block, with `client_max_body_size`.
struct ProxySpec {
  std::vector<ir::phase::header_op::Set> set_headers;  // names as written
  std::vector<RawRedirect> redirects;
  std::vector<std::string> hide_headers;      // lower case
  std::vector<std::string> pass_headers;      // lower case
  std::optional<std::string> host;            // the URL's host part, port included when written
  std::optional<ir::Template> host_template;  // when the host holds variables
  std::optional<ir::Template> uri;            // the URL's path part
  ir::UpstreamTls tls;                        // used only for an "https://" URL
  std::uint64_t body_limit_bytes = 1048576;
  std::uint64_t read_timeout_secs = 60;
  std::uint64_t connect_timeout_secs = 60;
  std::uint64_t send_timeout_secs = 60;
  std::uint64_t next_upstream_timeout_ms = 0;  // 0: no limit
  std::uint32_t next_upstream_tries = 0;       // 0: no limit
  ir::NextUpstream next_upstream;              // error and timeout
  std::uint16_t port = 80;                     // the URL's default port
  bool pass_request_body = true;
  bool http11 = false;  // HTTP/1.0 toward the upstream unless set
  bool https = false;   // the URL began with "https://"

  // What a location takes from its finished settings.
  //
  // The TLS settings toward the upstream: only for an "https://" URL.
  std::optional<ir::UpstreamTls> resolve_tls() const;
  // The upstream response headers kept from the client: the x-accel control headers, then
  // each hidden name not listed yet, less every passed name (names compared without regard to
  // ASCII case). date, server and x-pad never enter the list: the upstream side drops them
  // from every answer anyway.
  std::shared_ptr<const ir::HeaderNames> resolve_hidden_headers() const;
  // The rewriting pairs for Location and Refresh headers of a location matched by `kind`.
  // Without rules the "default" rule applies, which maps the proxied URL back to the
  // location's path; "off" anywhere leaves every header as the upstream sent it.
  std::shared_ptr<const ir::RedirectRules> resolve_redirects(const ir::LocationKind& kind) const;
};

// The response-cache settings of a block.
struct CacheSpec {
  std::optional<std::string> zone;  // absent: no caching
  std::optional<ir::Template> key;
  std::vector<ir::CacheValid> valid;
  std::vector<std::string> methods;  // as written
  ir::CacheUseStale use_stale;
  std::uint64_t lock_timeout_ms = 5000;
  std::uint64_t lock_age_ms = 5000;
  std::uint32_t min_uses = 1;
  bool lock = false;
  bool revalidate = false;
  bool background_update = false;
};

}  // namespace proxy

namespace static_files {

// Files, index, content types, listings, ranges and redirects of a block.
struct StaticSpec {
  std::optional<ir::Template> root;  // from `root`, or from `alias` when `alias` is set
  bool alias = false;
  std::vector<ir::Template> index = {ir::Template::literal("index.html")};
  bool autoindex = false;
  std::optional<std::uint32_t> max_ranges;  // absent: no limit
  ir::IfModifiedSince if_modified_since = ir::IfModifiedSince::Exact;
  std::shared_ptr<const std::string> default_type = ir::text_plain_type();
  std::shared_ptr<const ir::TypeTable> types = ir::empty_type_table();
  bool server_tokens = true;
  ir::RedirectPolicy redirect;
};

struct GzipSpec {
  std::vector<std::string> types;  // lower case
  std::vector<ir::pattern::Pattern> disable;
  ir::phase::GzipProxied proxied;
  std::uint64_t min_length_bytes = 20;
  bool on = false;
  bool vary = false;
  bool http11_only = true;
  bool disable_msie6 = false;
  std::uint8_t comp_level = 1;
};

struct SubSpec {
  std::optional<ir::Template> pattern;  // set together with `replacement`
  std::optional<ir::Template> replacement;
  std::vector<std::string> types;  // lower case
  bool once = true;
  bool last_modified = false;
};

}  // namespace static_files

namespace tls {

// The `ssl_*` settings of an http or server block. Certificates and keys pair up by order of
// appearance, each list on its own, so how the two directives interleave does not matter.
struct TlsSpec {
  std::vector<ir::CertPair> pairs;          // in pairing order
  std::vector<std::string> unpaired_certs;  // waiting for a key
  std::vector<std::string> unpaired_keys;   // waiting for a certificate
  std::optional<std::string> client_certificate;
  std::optional<std::string> ciphers;          // as written; absent: the default suites
  std::optional<std::uint32_t> session_cache;  // entries; absent: no session cache
  std::uint32_t session_timeout_secs = 300;
  bool verify_client = false;
  bool session_tickets = true;
  bool prefer_server_ciphers = false;
  std::optional<bool> tls13_only;  // not said counts as false
  friend bool operator==(const TlsSpec&, const TlsSpec&) = default;
};

}  // namespace tls

namespace tree {

// The access settings of a block (`allow`, `deny`, `satisfy`, `auth_basic`,
// `auth_basic_user_file`, `auth_request`).
//
// Rules and authorization subrequests are lists; `satisfy`, the Basic-authentication realm
// and the password file are three separate scalars, each inherited until the block gives its
// own. Kept as one list of access operations, a block's own `satisfy` would stand behind the
// inherited one and never be read, and a location that names only a realm (or only a file)
// would lose the inherited file (or be checked against the inherited file instead of its own).
//
// How the engine reads a location's access list (`ops`): it holds at most one `Satisfy`
// (absent means all), the rules in directive order with the inherited ones first (the first
// rule that covers the client decides), at most one `AuthBasic` entry with a realm (its
// `user_file` empty) and at most one with a password file (its realm one empty literal), and
// the authorization subrequests. Basic authentication applies when either `AuthBasic` entry
// is present; the realm comes from the entry with a realm, else the engine's default realm,
// and the password file from the entry with a file. So "the first of each kind" reads every
// setting correctly.
struct AccessSettings {
  // Whether `auth_basic` applies: not said by any block, switched off, or given a realm.
  enum class Basic : std::uint8_t { Unset, Off, Realm };

  std::vector<ir::phase::access_op::Rule> rules;
  std::optional<ir::phase::Satisfy> satisfy;
  Basic basic = Basic::Unset;
  ir::Template realm;                    // read only when `basic` is `Realm`
  std::optional<std::string> user_file;  // as written
  std::vector<ir::phase::access_op::AuthRequest> auth_requests;

  // Applies one operation made from a directive of the block: rules and subrequests are
  // appended; `satisfy`, a realm (an `AuthBasic` without a file) and a password file (an
  // `AuthBasic` with one) replace the block's value.
  void apply(ir::phase::AccessOp op);
  // `auth_basic off`: Basic authentication no longer applies here, whatever file is
  // inherited; an inner block that names a realm switches it on again with that file.
  void basic_off() noexcept;

  // The location's access list, in the shape described above.
  std::vector<ir::phase::AccessOp> ops() const;
};

// The settings of one http, server or location block.
struct Inherited {
  fastcgi::FastCgiSpec fastcgi;
  proxy::ProxySpec proxy;
  proxy::CacheSpec cache;
  static_files::StaticSpec files;
  static_files::GzipSpec gzip;
  static_files::SubSpec sub;
  std::vector<ir::phase::HeaderOp> headers;  // `add_header` and `expires`, in order
  AccessSettings access;
  std::vector<ir::ErrorPage> error_pages;
  std::vector<ir::AccessLog> access_logs;
  std::optional<ir::ErrorLog> error_log;
  std::optional<resolver::ResolverSettings> resolver;
  resolver::DurationMs resolver_timeout{30000};
  // Read at the http and server levels only: TLS is settled before any location is chosen.
  tls::TlsSpec tls;

  // The values every block starts from when no outer block sets anything.
  static Inherited root();

  // The starting settings of an inner block: a copy of `parent` (shared tables stay shared)
  // with the lists emptied that `block`'s own directives reset. Only the block's own list is
  // searched, never the blocks nested in it.
  static Inherited child(const Inherited& parent, std::span<const Directive> block);

  // Writes the settings a location takes from its finished record: access list, response
  // headers, body filters, cache, error pages, types, logs, limits and presentation. The
  // location's kind, phase lists, content handler and identifier are its walk's to set.
  void fill_location(ir::Location& location) const;
};

}  // namespace tree
}  // namespace kiv::facade_conf::lower
