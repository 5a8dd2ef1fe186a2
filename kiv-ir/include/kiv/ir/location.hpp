#pragma once

// The record of one `location` block: how it is matched, the operations of each request phase
// in order, the content handler, the response headers and body filters it adds, and its cache,
// error-page, log, proxy and limit settings.
//
// Built once per configuration by the front end, moved into its server's location list and
// never changed afterwards. Tables that many locations inherit unchanged (content types,
// proxy redirect rules, hidden headers) are held by reference count, so a copy of a location
// shares them instead of copying them; everything else copies deeply (a copied pattern is
// compiled again).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/ir/log.hpp"
#include "kiv/ir/matcher.hpp"
#include "kiv/ir/phase.hpp"
#include "kiv/ir/type_table.hpp"
#include "kiv/ir/upstream.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::ir {

using matcher::LocationId;
using matcher::LocationKind;

// Body size, time-out and retry settings of a location; the defaults are the http level's.
struct Limits {
  std::uint64_t client_max_body_size = 1048576;  // bytes
  std::uint64_t read_timeout_secs = 60;
  std::uint64_t connect_timeout_secs = 60;
  std::uint64_t send_timeout_secs = 60;
  std::uint64_t next_upstream_timeout_ms = 0;  // 0: no limit
  std::uint32_t next_upstream_tries = 0;       // 0: no limit
  NextUpstream next_upstream;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// How the engine forms the URLs of its redirects; copied into every answer.
struct RedirectPolicy {
  bool absolute_redirect = true;
  bool port_in_redirect = true;
  bool server_name_in_redirect = false;  // the front end refuses to set it
  friend bool operator==(const RedirectPolicy&, const RedirectPolicy&) = default;
};

// When a file counts as not modified since the request's date.
enum class IfModifiedSince : std::uint8_t { Exact, Before, Off };

// The `proxy_cache_use_stale` conditions.
struct CacheUseStale {
  std::vector<std::uint16_t> codes;
  bool error = false;
  bool timeout = false;
  bool invalid_header = false;
  bool updating = false;
  friend bool operator==(const CacheUseStale&, const CacheUseStale&) = default;
};

// How long answers with the given statuses stay fresh; no status means any status.
struct CacheValid {
  std::vector<std::uint16_t> codes;
  std::uint64_t secs = 0;
  friend bool operator==(const CacheValid&, const CacheValid&) = default;
};

// The cache settings of a location to which a cache zone applies.
struct CacheConfig {
  std::string zone;  // the name of a `CacheZone`
  Template key = Template::literal("");
  std::vector<CacheValid> valid;
  std::vector<std::string> methods;  // as written; no default list is filled in
  CacheUseStale use_stale;
  bool lock = false;
  bool revalidate = false;
  bool background_update = false;
  std::uint64_t lock_age_ms = 5000;
  std::uint64_t lock_timeout_ms = 5000;
  std::uint32_t min_uses = 1;
  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

namespace error_page_target {

// An internal redirect to the rendered URI.
struct Uri {
  Template uri;
  friend bool operator==(const Uri&, const Uri&) = default;
};
// A named location, without its "@".
struct Named {
  std::string name;
  friend bool operator==(const Named&, const Named&) = default;
};
// A URL beginning "http://" or "https://", sent to the client as a redirect.
struct Redirect {
  Template url;
  friend bool operator==(const Redirect&, const Redirect&) = default;
};

}  // namespace error_page_target

using ErrorPageTarget =
    std::variant<error_page_target::Uri, error_page_target::Named, error_page_target::Redirect>;

// One `error_page` rule.
struct ErrorPage {
  std::vector<std::uint16_t> codes;  // each 300 to 599, duplicates kept
  ErrorPageTarget target;
  std::optional<std::uint16_t> status;  // the "=code" form: the answer's status instead
  friend bool operator==(const ErrorPage&, const ErrorPage&) = default;
};

// (from, to) rewriting rules for Location and Refresh headers of proxied answers.
using RedirectRules = std::vector<std::pair<std::string, std::string>>;
// Upstream response header names not passed to the client.
using HeaderNames = std::vector<std::string>;

// The values a location holds before the front end gives it its own. Defaults are made once
// and shared, like the tables a front end hands to every location that inherits them.
const std::shared_ptr<const TypeTable>& empty_type_table();
const std::shared_ptr<const std::string>& text_plain_type();
const std::shared_ptr<const RedirectRules>& empty_redirect_rules();
const std::shared_ptr<const HeaderNames>& empty_header_names();

struct Location {
  LocationKind kind;
  std::vector<phase::RewriteOp> rewrite;
  std::vector<phase::PreAccessOp> pre_access;
  std::vector<phase::AccessOp> access;
  std::vector<phase::PreContentOp> pre_content;
  phase::ContentHandler content = phase::content_handler::NotFound{};
  std::vector<phase::HeaderOp> headers;         // `add_header` and `expires`, in directive order
  std::vector<phase::BodyFilter> body_filters;  // at most one `Sub`, then at most one `Gzip`
  std::optional<CacheConfig> cache;             // only when a cache zone applies
  std::vector<ErrorPage> error_pages;
  // Never null; shared by every location that inherits the same table.
  std::shared_ptr<const TypeTable> types = empty_type_table();
  std::shared_ptr<const std::string> default_type = text_plain_type();
  std::vector<AccessLog> access_logs;
  std::optional<ErrorLog> error_log;
  std::shared_ptr<const RedirectRules> proxy_redirects = empty_redirect_rules();
  // The FastCGI list when a `fastcgi_pass` applies, the proxy list otherwise.
  std::shared_ptr<const HeaderNames> hidden_headers = empty_header_names();
  Limits limits;
  RedirectPolicy redirect;
  IfModifiedSince if_modified_since = IfModifiedSince::Exact;
  // Most byte ranges served per request: absent, no limit; 0, ranges disabled.
  std::optional<std::uint32_t> max_ranges;
  bool internal = false;  // reachable by internal redirects only
  LocationId id = 0;
};

}  // namespace kiv::ir
