#pragma once

// Operations of the request phases of a location, and the small value types they carry.
//
// Like the rest of the configuration model these are plain data: the front end builds them
// while it lowers a configuration, and every serving thread then reads them without locks.
// Nothing here holds a pointer into another record; every operation copies deeply (a copied
// pattern is compiled again) and compares field by field.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/ir/matcher.hpp"
#include "kiv/ir/pattern.hpp"
#include "kiv/ir/upstream.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::ir::phase {

// ---------------------------------------------------------------------------------------------
// Client address rules: `allow`/`deny` and the trusted proxies of the real-IP settings.

// The addresses a rule is written for. `Any` is the rule "all": it covers every client of both
// families, so that `deny all` after IPv4 rules shuts out IPv6 clients as well.
enum class IpFamily : std::uint8_t { V4, V6, Any };

// An address prefix. The address is kept as written: bits beyond the prefix are not cleared,
// so "192.168.1.77/24" still prints as written and covers 192.168.1.5.
struct IpCidr {
  IpFamily family = IpFamily::V4;
  // An IPv4 address in the first four bytes, the rest zero; all zero for `Any`.
  std::array<std::uint8_t, 16> bytes{};
  // At most 32 for IPv4 and 128 for IPv6; 0 for `Any`.
  std::uint8_t prefix_len = 0;

  // The rule "all".
  static IpCidr all() noexcept { return {IpFamily::Any, {}, 0}; }
  // The prefix of `addr`'s family; `prefix_len` is cut to the width of that family.
  static IpCidr of(const common::IpAddr& addr, std::uint8_t prefix_len) noexcept;

  // Whether the rule covers `client`. An IPv4-mapped IPv6 client (::ffff:a.b.c.d, as a
  // dual-stack socket reports an IPv4 peer) is the IPv4 client it carries for IPv4 rules, and
  // stays an IPv6 address for IPv6 rules; so one client gets one verdict whichever socket
  // accepted it, and a rule list that admits only IPv4 prefixes never admits an IPv6 client.
  bool contains(const common::IpAddr& client) const noexcept;

  friend bool operator==(const IpCidr&, const IpCidr&) = default;
};

// Whether the first `bits` bits of `a` and `b` agree. 0 bits always agree. Callers pass byte
// strings long enough for `bits`; shorter ones never agree.
bool prefix_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
               std::uint32_t bits) noexcept;

// What the address argument of `allow`, `deny` and `set_real_ip_from` says.
namespace acl_arg {

// The word "all": the caller decides what it stands for (`IpCidr::all()` for access rules).
struct All {
  friend bool operator==(const All&, const All&) = default;
};
// The text "unix:", which no caller accepts but each refuses with its own message.
struct Unix {
  friend bool operator==(const Unix&, const Unix&) = default;
};

}  // namespace acl_arg

using AclArg = std::variant<IpCidr, acl_arg::All, acl_arg::Unix>;

// An address argument that does not read. `part` is the refused text: the address text, or
// the text after "/".
struct AclArgError {
  enum class Kind : std::uint8_t { BadAddress, BadPrefix };
  Kind kind = Kind::BadAddress;
  std::string part;

  // "invalid address `{part}`" or "invalid prefix length `{part}`"
  std::string message() const;

  friend bool operator==(const AclArgError&, const AclArgError&) = default;
};

// Reads "unix:", "all", an address, or an address with "/" and a prefix length: dotted-decimal
// IPv4 (no leading zeros) or IPv6 text (with "::" and a dotted IPv4 tail); the length is
// decimal with at most one leading "+" and at most 32 or 128; without it the whole address.
Expected<AclArg, AclArgError> parse_acl_arg(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Proxy targets resolved per request.

// The name servers and settings of a run-time resolver, for a `proxy_pass` whose host is
// rendered per request. Resolvers are made once per distinct value, so equality compares
// every field, the addresses in order.
struct ResolverConfig {
  // When present, every answer is cached this long instead of for its own lifetime.
  std::optional<std::uint64_t> valid_ms;
  std::vector<common::SocketAddr> addresses;
  std::uint64_t timeout_ms = 30000;
  bool ipv6 = true;  // ask for IPv6 addresses too

  friend bool operator==(const ResolverConfig&, const ResolverConfig&) = default;
};

// ---------------------------------------------------------------------------------------------
// Rewrite phase: `set`, `rewrite`, `return`, `if` and `break`, in directive order.

// What a `rewrite` does once its pattern matched.
enum class RewriteFlag : std::uint8_t { Plain, Break, Last, Redirect, Permanent };

struct RewriteOp;

namespace rewrite_op {

struct Set {
  VarRef var = 0;
  Template value;
  friend bool operator==(const Set&, const Set&) = default;
};
struct Rewrite {
  pattern::Pattern pattern;
  Template replacement;
  RewriteFlag flag = RewriteFlag::Plain;
  friend bool operator==(const Rewrite&, const Rewrite&) = default;
};
struct Return {
  std::uint16_t code = 0;
  std::optional<Template> body;
  std::optional<Template> location;
  friend bool operator==(const Return&, const Return&) = default;
};
// An `if` block: its operations, nested to any depth, run when the condition holds.
struct If {
  matcher::Condition condition;
  std::vector<RewriteOp> ops;
  friend bool operator==(const If&, const If&) = default;
};
struct Break {
  friend bool operator==(const Break&, const Break&) = default;
};

}  // namespace rewrite_op

struct RewriteOp {
  std::variant<rewrite_op::Set, rewrite_op::Rewrite, rewrite_op::Return, rewrite_op::If,
               rewrite_op::Break>
      kind;
  friend bool operator==(const RewriteOp&, const RewriteOp&) = default;
};

// ---------------------------------------------------------------------------------------------
// Pre-access phase: request-rate checks.

namespace pre_access_op {

// `limit_req`: `zone` names a `LimitReqZone` of the configuration.
struct LimitReq {
  std::string zone;
  std::uint32_t burst = 0;
  bool nodelay = false;
  friend bool operator==(const LimitReq&, const LimitReq&) = default;
};

}  // namespace pre_access_op

using PreAccessOp = std::variant<pre_access_op::LimitReq>;

// ---------------------------------------------------------------------------------------------
// Access phase. The list keeps every operation in order; the engine takes the first `Satisfy`
// (else `All`), the first rule that covers the client, and the first non-empty realm and user
// file.

enum class Satisfy : std::uint8_t { All, Any };

namespace access_op {

// `allow` (allow set) or `deny`.
struct Rule {
  bool allow = false;
  IpCidr cidr;
  friend bool operator==(const Rule&, const Rule&) = default;
};
// `auth_basic` gives the realm with an empty user file; `auth_basic_user_file` the reverse.
struct AuthBasic {
  Template realm;
  std::string user_file;  // as written
  friend bool operator==(const AuthBasic&, const AuthBasic&) = default;
};
struct AuthRequest {
  Template uri;
  friend bool operator==(const AuthRequest&, const AuthRequest&) = default;
};
struct Satisfy {
  phase::Satisfy satisfy = phase::Satisfy::All;
  friend bool operator==(const Satisfy&, const Satisfy&) = default;
};

}  // namespace access_op

using AccessOp =
    std::variant<access_op::Rule, access_op::AuthBasic, access_op::AuthRequest, access_op::Satisfy>;

// ---------------------------------------------------------------------------------------------
// Pre-content phase: `try_files` and `mirror`.

namespace try_files_fallback {

// A status, 100 to 999.
struct Code {
  std::uint16_t code = 0;
  friend bool operator==(const Code&, const Code&) = default;
};
// A named location, without its "@".
struct Named {
  std::string name;
  friend bool operator==(const Named&, const Named&) = default;
};
// An internal redirect to the rendered URI.
struct Uri {
  Template uri;
  friend bool operator==(const Uri&, const Uri&) = default;
};

}  // namespace try_files_fallback

using TryFilesFallback =
    std::variant<try_files_fallback::Code, try_files_fallback::Named, try_files_fallback::Uri>;

namespace pre_content_op {

struct TryFiles {
  std::vector<Template> files;  // tried in order
  TryFilesFallback fallback;
  friend bool operator==(const TryFiles&, const TryFiles&) = default;
};
struct Mirror {
  Template uri;
  friend bool operator==(const Mirror&, const Mirror&) = default;
};

}  // namespace pre_content_op

using PreContentOp = std::variant<pre_content_op::TryFiles, pre_content_op::Mirror>;

// ---------------------------------------------------------------------------------------------
// Header operations: request-header edits toward an upstream and headers added to responses.

namespace expiry {

struct Off {
  friend bool operator==(const Off&, const Off&) = default;
};
struct Epoch {
  friend bool operator==(const Epoch&, const Epoch&) = default;
};
struct Max {
  friend bool operator==(const Max&, const Max&) = default;
};
struct Seconds {
  std::uint64_t secs = 0;
  friend bool operator==(const Seconds&, const Seconds&) = default;
};

}  // namespace expiry

// The `expires` setting, expanded into cache-control and expires headers by the engine.
using Expiry = std::variant<expiry::Off, expiry::Epoch, expiry::Max, expiry::Seconds>;

namespace header_op {

// `proxy_set_header`: the name as written. Only in a proxy handler's list; one found in a
// location's response headers is added like `Add`.
struct Set {
  std::string name;
  Template value;
  friend bool operator==(const Set&, const Set&) = default;
};
// `add_header`: the name in ASCII lower case.
struct Add {
  std::string name;
  Template value;
  friend bool operator==(const Add&, const Add&) = default;
};
struct Expires {
  Expiry expiry;
  friend bool operator==(const Expires&, const Expires&) = default;
};

}  // namespace header_op

using HeaderOp = std::variant<header_op::Set, header_op::Add, header_op::Expires>;

// ---------------------------------------------------------------------------------------------
// Content handlers.

namespace proxy_target {

// A `proxy_pass` host with variables, resolved per request.
struct Dynamic {
  Template host;
  std::uint16_t port = 80;  // 443 for "https://"
  std::optional<ResolverConfig> resolver;
  friend bool operator==(const Dynamic&, const Dynamic&) = default;
};
// A named or implicit upstream group.
struct Upstream {
  UpstreamRef upstream = 0;
  friend bool operator==(const Upstream&, const Upstream&) = default;
};

}  // namespace proxy_target

using ProxyTarget = std::variant<proxy_target::Dynamic, proxy_target::Upstream>;

namespace fastcgi_target {

struct Upstream {
  UpstreamRef upstream = 0;
  friend bool operator==(const Upstream&, const Upstream&) = default;
};
// The socket path after "unix:".
struct Unix {
  std::string path;
  friend bool operator==(const Unix&, const Unix&) = default;
};

}  // namespace fastcgi_target

using FastCgiTarget = std::variant<fastcgi_target::Upstream, fastcgi_target::Unix>;

struct FastCgiParam {
  std::string name;  // as written, case kept
  Template value;
  bool if_not_empty = false;  // sent only when the value renders non-empty
  friend bool operator==(const FastCgiParam&, const FastCgiParam&) = default;
};

namespace content_handler {

// `root` or `alias`.
struct Static {
  Template root;
  std::vector<Template> index;
  bool alias = false;  // `root` holds the alias path
  bool autoindex = false;
  friend bool operator==(const Static&, const Static&) = default;
};
struct Proxy {
  ProxyTarget target;
  std::optional<Template> uri;        // the URI part of `proxy_pass`
  std::vector<HeaderOp> set_headers;  // `proxy_set_header`, in order
  std::optional<UpstreamTls> tls;     // present for an "https://" URL
  bool http11 = false;                // HTTP/1.1 toward the upstream, else HTTP/1.0
  bool pass_request_body = true;
  bool intercept_errors = false;
  friend bool operator==(const Proxy&, const Proxy&) = default;
};
struct FastCgi {
  FastCgiTarget target;
  std::vector<FastCgiParam> params;  // in order
  std::optional<std::string> index;  // `fastcgi_index`
  std::optional<pattern::Pattern> split_path_info;
  Template root;  // the static root or alias; one empty literal when there is none
  bool pass_request_body = true;
  bool pass_request_headers = true;
  bool alias = false;  // `root` holds an alias path
  friend bool operator==(const FastCgi&, const FastCgi&) = default;
};
// A fixed answer. The front end turns `return` into a rewrite operation instead, so only other
// builders of the model produce this one.
struct Return {
  std::uint16_t code = 0;
  std::optional<Template> body;
  std::optional<Template> location;
  friend bool operator==(const Return&, const Return&) = default;
};
// Nothing produces the answer (no content directive and no root applies, or building the
// handler failed): the engine answers 404.
struct NotFound {
  friend bool operator==(const NotFound&, const NotFound&) = default;
};

}  // namespace content_handler

using ContentHandler =
    std::variant<content_handler::Static, content_handler::Proxy, content_handler::FastCgi,
                 content_handler::Return, content_handler::NotFound>;

// ---------------------------------------------------------------------------------------------
// Body filters: at most one `Sub` then at most one `Gzip` in a location's list.

// The `gzip_proxied` switches; all clear means proxied answers are not compressed.
struct GzipProxied {
  bool any = false;
  bool expired = false;
  bool no_cache = false;
  bool no_store = false;
  bool private_ = false;  // the word "private"
  bool no_last_modified = false;
  bool no_etag = false;
  bool auth = false;
  friend bool operator==(const GzipProxied&, const GzipProxied&) = default;
};

namespace body_filter {

struct Gzip {
  std::vector<std::string> types;         // lower-case content types
  std::vector<pattern::Pattern> disable;  // user agents not served compressed answers
  GzipProxied proxied;
  std::uint64_t min_length = 20;  // bytes
  bool vary = false;
  bool http11_only = true;
  bool disable_msie6 = false;
  std::uint8_t comp_level = 1;  // 1 to 9
  friend bool operator==(const Gzip&, const Gzip&) = default;
};
struct Sub {
  Template pattern;
  Template replacement;
  std::vector<std::string> types;  // lower-case content types
  bool once = true;
  bool last_modified = false;
  friend bool operator==(const Sub&, const Sub&) = default;
};

}  // namespace body_filter

using BodyFilter = std::variant<body_filter::Gzip, body_filter::Sub>;

}  // namespace kiv::ir::phase
