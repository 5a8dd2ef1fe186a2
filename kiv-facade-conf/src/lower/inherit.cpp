/*
 * Carries directive settings down the levels of the configuration, from http to server to
 * location, and writes the final result into a location record. `Inherited::child` copies the
 * parent's settings and empties the lists that the new block sets for itself. It has to run before
 * the block's directives are applied, because applying them appends to those lists. Once the walk
 * of a location is over, `fill_location` copies the merged settings into the record. Access
 * control passes through `AccessSettings`, which takes operations apart in `apply` and puts them
 * together again in `ops`.
 */
#include "kiv/facade_conf/lower/inherit.hpp"

#include <string_view>

#include "kiv/common/overloaded.hpp"
#include "kiv/facade_conf/lower/claim.hpp"

namespace kiv::facade_conf::lower::tree {
namespace {

namespace ao = ir::phase::access_op;

}  // namespace

// Rules and auth requests add up in file order, while `satisfy`, the realm and the user file each
// keep only the latest value. The operation is taken by value so that its strings can be moved
// out.
void AccessSettings::apply(ir::phase::AccessOp op) {
  std::visit(overloaded{
                 [this](ao::Rule& rule) { rules.push_back(std::move(rule)); },
                 [this](ao::Satisfy& s) { satisfy = s.satisfy; },
                 [this](ao::AuthBasic& auth) {
                   // One operation type serves two settings: a filled `user_file` marks the file,
                   // and its realm is then not read. Setting the file leaves `basic` as it was, so
                   // a file alone does not undo an earlier `basic_off`.
                   if (!auth.user_file.empty()) {
                     user_file = std::move(auth.user_file);
                   } else {
                     basic = Basic::Realm;
                     realm = std::move(auth.realm);
                   }
                 },
                 [this](ao::AuthRequest& request) { auth_requests.push_back(std::move(request)); },
             },
             op);
}

// The realm and the file stay stored, and `ops` skips them while the state is Off. A realm applied
// later at an inner level switches back to Realm, and an inherited file then counts again.
void AccessSettings::basic_off() noexcept { basic = Basic::Off; }

// The order of the result is fixed, whatever the order in the file: satisfy, rules, basic
// authentication, auth requests. Only the rules and the requests keep their file order among
// themselves.
std::vector<ir::phase::AccessOp> AccessSettings::ops() const {
  std::vector<ir::phase::AccessOp> out;
  // The 3 covers the entries that occur at most once: satisfy, realm and user file. Two rules and
  // one request reserve room for 6.
  out.reserve(rules.size() + auth_requests.size() + 3);
  if (satisfy) out.emplace_back(ao::Satisfy{*satisfy});
  for (const ao::Rule& rule : rules) out.emplace_back(rule);
  if (basic != Basic::Off) {
    if (basic == Basic::Realm) {
      ao::AuthBasic entry;
      entry.realm = realm;
      out.emplace_back(std::move(entry));
    }
    // The file gets an entry of its own, separate from the realm's, in the same split form that
    // `apply` reads. It is written even when no realm was set, as long as the state is not Off.
    if (user_file) {
      ao::AuthBasic entry;
      entry.realm = ir::Template::literal("");
      entry.user_file = *user_file;
      out.emplace_back(std::move(entry));
    }
  }
  for (const ao::AuthRequest& request : auth_requests) out.emplace_back(request);
  return out;
}

Inherited Inherited::root() { return Inherited{}; }

Inherited Inherited::child(const Inherited& parent, std::span<const Directive> block) {
  // A full copy, so sibling blocks never see each other's changes. Settings that are not emptied
  // below keep the parent's value until a directive of the block replaces them.
  Inherited out = parent;
  // A list is inherited whole or not at all. With three `add_header` in http and one in a server,
  // the server ends up with one; a server with none keeps all three.
  if (has_directive(block, "add_header")) out.headers.clear();
  if (has_directive(block, "proxy_set_header")) out.proxy.set_headers.clear();
  // Both directives fill the same ordered list, so either one alone drops the inherited rules of
  // both kinds.
  if (has_directive(block, "allow") || has_directive(block, "deny")) out.access.rules.clear();
  if (has_directive(block, "index")) out.files.index.clear();
  if (has_directive(block, "gzip_types")) out.gzip.types.clear();
  if (has_directive(block, "sub_filter_types")) out.sub.types.clear();
  // The expiry setting lives among the header operations, so only that kind is removed and
  // inherited `add_header` entries stay. If the block also has `add_header`, the list is already
  // empty here.
  if (has_directive(block, "expires")) {
    std::erase_if(out.headers, [](const ir::phase::HeaderOp& op) {
      return std::holds_alternative<ir::phase::header_op::Expires>(op);
    });
  }
  // `auth_basic` and `auth_basic_user_file` replace their own setting when applied; nothing
  // of the other one is dropped here.
  if (has_directive(block, "auth_request")) out.access.auth_requests.clear();
  if (has_directive(block, "fastcgi_param")) out.fastcgi.params.clear();
  if (has_directive(block, "error_page")) out.error_pages.clear();
  if (has_directive(block, "access_log")) out.access_logs.clear();
  // A server's own certificates replace the inherited ones rather than follow them: the
  // serving side presents the first pair of a server, which would otherwise stay the http
  // block's. An inherited key still waiting for its certificate is kept, so that a key given
  // once at the http level pairs with each server's certificate.
  if (has_directive(block, "ssl_certificate")) {
    out.tls.pairs.clear();
    out.tls.unpaired_certs.clear();
  }
  return out;
}

// Call this after the last directive of the location has been applied, since later changes to the
// settings do not reach the record. The settings are only copied from and stay usable.
void Inherited::fill_location(ir::Location& location) const {
  location.access = access.ops();
  location.headers = headers;
  location.body_filters.clear();
  // A pattern without a replacement, or the reverse, gives no filter. The substitution goes into
  // the list ahead of gzip, as a text search needs the uncompressed body.
  if (sub.pattern && sub.replacement) {
    ir::phase::body_filter::Sub filter;
    filter.pattern = *sub.pattern;
    filter.replacement = *sub.replacement;
    filter.types = sub.types;
    filter.once = sub.once;
    filter.last_modified = sub.last_modified;
    location.body_filters.emplace_back(std::move(filter));
  }
  if (gzip.on) {
    ir::phase::body_filter::Gzip filter;
    filter.types = gzip.types;
    filter.disable = gzip.disable;
    filter.proxied = gzip.proxied;
    filter.min_length = gzip.min_length_bytes;
    filter.vary = gzip.vary;
    filter.http11_only = gzip.http11_only;
    filter.disable_msie6 = gzip.disable_msie6;
    filter.comp_level = gzip.comp_level;
    location.body_filters.emplace_back(std::move(filter));
  }
  location.cache.reset();
  // The zone decides whether the location caches at all: without one, the other cache settings
  // have no effect and `cache` stays empty.
  if (cache.zone) {
    ir::CacheConfig config;
    config.zone = *cache.zone;
    config.key = cache.key ? *cache.key : ir::Template::literal("");
    config.valid = cache.valid;
    config.methods = cache.methods;
    config.use_stale = cache.use_stale;
    config.lock = cache.lock;
    config.revalidate = cache.revalidate;
    config.background_update = cache.background_update;
    config.lock_age_ms = cache.lock_age_ms;
    config.lock_timeout_ms = cache.lock_timeout_ms;
    config.min_uses = cache.min_uses;
    location.cache = std::move(config);
  }
  location.error_pages = error_pages;
  location.types = files.types;
  location.default_type = files.default_type;
  location.access_logs = access_logs;
  location.error_log = error_log;
  location.limits.client_max_body_size = proxy.body_limit_bytes;
  location.limits.read_timeout_secs = proxy.read_timeout_secs;
  location.limits.connect_timeout_secs = proxy.connect_timeout_secs;
  location.limits.send_timeout_secs = proxy.send_timeout_secs;
  location.limits.next_upstream_timeout_ms = proxy.next_upstream_timeout_ms;
  location.limits.next_upstream_tries = proxy.next_upstream_tries;
  location.limits.next_upstream = proxy.next_upstream;
  location.redirect = files.redirect;
  location.if_modified_since = files.if_modified_since;
  location.max_ranges = files.max_ranges;
}

}  // namespace kiv::facade_conf::lower::tree
