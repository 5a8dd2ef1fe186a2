/*
 * Reads proxy directives one at a time into a `ProxySpec` or a `CacheSpec`, then works out from
 * the gathered settings the values a location needs. `apply` and `apply_cache` answer `NotMine`
 * for a name outside their families; for their own they hand over to a helper that writes the spec
 * or returns an error. The three `resolve_` methods combine several directives, such as the URL's
 * scheme with the TLS settings, so they must run after the last directive has been applied.
 * Variables met in templates go into the `VarTable` that the caller passes along.
 */
#include "kiv/facade_conf/lower/proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/text.hpp"
#include "kiv/facade_conf/lower/number.hpp"
#include "kiv/facade_conf/lower/upstream.hpp"
#include "kiv/facade_conf/template.hpp"

namespace kiv::facade_conf::lower::proxy {
namespace {

namespace ek = lower_error_kind;

// The statuses a `proxy_cache_valid` without codes applies to.
constexpr std::array<std::uint16_t, 3> DEFAULT_VALID_CODES = {200, 301, 302};

// The response-cache directives, at every level.
constexpr auto CACHE_DIRECTIVES = std::to_array<std::string_view>({
    "proxy_cache",
    "proxy_cache_key",
    "proxy_cache_valid",
    "proxy_cache_methods",
    "proxy_cache_min_uses",
    "proxy_cache_use_stale",
    "proxy_cache_lock",
    "proxy_cache_revalidate",
    "proxy_cache_background_update",
    "proxy_cache_lock_timeout",
    "proxy_cache_lock_age",
});

// Accepted without effect: answers are cached in memory, never in temporary files.
constexpr auto CACHE_IGNORED = std::to_array<std::string_view>({
    "proxy_temp_path",
    "proxy_temp_file_write_size",
    "proxy_max_temp_file_size",
});

// Control headers of the upstream's answer, meant for this server and never for the client.
constexpr auto X_ACCEL_HEADERS = std::to_array<std::string_view>({
    "x-accel-expires",
    "x-accel-limit-rate",
    "x-accel-buffering",
    "x-accel-charset",
});

// The proxy directives besides the `proxy_ssl_` family, every one claimed by `apply`.
constexpr auto PROXY_DIRECTIVES = std::to_array<std::string_view>({
    "proxy_pass",
    "proxy_set_header",
    "proxy_http_version",
    "proxy_pass_request_body",
    "proxy_read_timeout",
    "proxy_connect_timeout",
    "proxy_send_timeout",
    "proxy_next_upstream",
    "proxy_next_upstream_tries",
    "proxy_next_upstream_timeout",
    "proxy_redirect",
    "proxy_hide_header",
    "proxy_pass_header",
    "proxy_ignore_headers",
    "proxy_intercept_errors",
    "client_max_body_size",
});

// The time-outs toward the upstream. The FastCGI time-out directives write the same fields.
struct Timeout {
  std::string_view name;
  // A pointer to member, so that one loop in `lower_proxy` serves all three directives. The value
  // is in whole seconds.
  std::uint64_t ProxySpec::*field;
};
constexpr auto TIMEOUTS = std::to_array<Timeout>({
    {"proxy_read_timeout", &ProxySpec::read_timeout_secs},
    {"proxy_connect_timeout", &ProxySpec::connect_timeout_secs},
    {"proxy_send_timeout", &ProxySpec::send_timeout_secs},
});

// The `proxy_next_upstream` keywords, each with the switch it sets.
constexpr auto NEXT_UPSTREAM_FLAGS =
    std::to_array<std::pair<std::string_view, bool ir::NextUpstream::*>>({
        {"error", &ir::NextUpstream::error},
        {"timeout", &ir::NextUpstream::timeout},
        {"invalid_header", &ir::NextUpstream::invalid_header},
        {"http_500", &ir::NextUpstream::http_500},
        {"http_502", &ir::NextUpstream::http_502},
        {"http_503", &ir::NextUpstream::http_503},
        {"http_504", &ir::NextUpstream::http_504},
        {"http_403", &ir::NextUpstream::http_403},
        {"http_404", &ir::NextUpstream::http_404},
        {"http_429", &ir::NextUpstream::http_429},
        {"non_idempotent", &ir::NextUpstream::non_idempotent},
        {"off", &ir::NextUpstream::off},
    });

// `proxy_cache_valid [code ...|any] time`: one freshness rule.
Expected<ir::CacheValid, LowerError> lower_valid(const Directive& d) {
  if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));
  // The time is the last argument and whatever stands before it is a code: `404 1m` gives the code
  // 404 and 60 seconds. A single argument is therefore the time, and the default codes apply.
  const std::string& time = d.args.back();
  const auto secs = parse_duration_secs(time);
  if (!secs) return std::unexpected(LowerError::invalid(d, time, "duration"));
  ir::CacheValid rule;
  rule.secs = *secs;
  const std::span<const std::string> codes(d.args.data(), d.args.size() - 1);
  if (codes.empty()) {
    rule.codes.assign(DEFAULT_VALID_CODES.begin(), DEFAULT_VALID_CODES.end());
    return rule;
  }
  // This pass runs before a code is stored, because `any` may stand at any place. In `200 any 1m`
  // the 200 must not end up in the list, or the rule would cover that status alone.
  for (const std::string& code : codes) {
    if (code == "any") return rule;  // an empty list: every status
  }
  for (const std::string& code : codes) {
    const auto status = parse_unsigned<std::uint16_t>(code);
    if (!status) return std::unexpected(LowerError::invalid(d, code, "status code"));
    rule.codes.push_back(*status);
  }
  return rule;
}

// `proxy_cache_use_stale keyword ...`: the whole setting, read from nothing.
Expected<ir::CacheUseStale, LowerError> lower_use_stale(const Directive& d) {
  if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));
  // Keywords that stand for a status of the upstream's answer. They go into a list of codes, while
  // the other keywords set switches of their own.
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 7> STATUSES{{
      {"http_403", 403},
      {"http_404", 404},
      {"http_429", 429},
      {"http_500", 500},
      {"http_502", 502},
      {"http_503", 503},
      {"http_504", 504},
  }};
  ir::CacheUseStale stale;
  for (const std::string& word : d.args) {
    if (word == "off") {
      // Drops what the words before it set, but reading goes on: `error off timeout` leaves only
      // `timeout` on.
      stale = ir::CacheUseStale{};
    } else if (word == "error") {
      stale.error = true;
    } else if (word == "timeout") {
      stale.timeout = true;
    } else if (word == "invalid_header") {
      stale.invalid_header = true;
    } else if (word == "updating") {
      stale.updating = true;
    } else if (word == "non_idempotent") {
      // Answers to such requests are never cached, so there is nothing stale to serve.
    } else {
      bool known = false;
      for (const auto& [name, status] : STATUSES) {
        if (word == name) {
          // Codes keep the order they were written in, and a repeated keyword adds its status
          // again.
          stale.codes.push_back(status);
          known = true;
          break;
        }
      }
      // One unknown word refuses the whole directive. The words already read are lost with the
      // local `stale`, so the caller's setting stays as it was.
      if (!known) return std::unexpected(LowerError::at(d, ek::UnknownFlag{word}));
    }
  }
  return stale;
}

// Reads a single duration in milliseconds, for the cache lock times and the limit on trying
// further upstreams. `duration_secs` is the counterpart for fields that hold seconds; mixing the
// two up would put a value off by a factor of 1000 into a field.
Expected<std::uint64_t, LowerError> one_duration_ms(const Directive& d) {
  const std::string_view value = KIV_TRY(one_argument(d));
  const auto ms = upstream::parse_duration_ms(value);
  if (!ms) return std::unexpected(LowerError::invalid(d, std::string(value), "duration"));
  return *ms;
}

// Lowers one directive of `CACHE_DIRECTIVES` or `CACHE_IGNORED`; each assigns only once it
// has read, so a refused directive changes nothing.
Claimed lower_cache(const Directive& d, CacheSpec& cache, ir::VarTable& vars) {
  const std::string_view name = d.name;
  if (d.block) return std::unexpected(no_block(d));
  if (name == "proxy_cache") {
    const std::string_view zone = KIV_TRY(one_argument(d));
    if (zone == "off") {
      // Clears a zone that `cache` already holds, so `off` also undoes an earlier `proxy_cache`.
      // The other cache settings stay in place.
      cache.zone.reset();
    } else {
      cache.zone = std::string(zone);
    }
  } else if (name == "proxy_cache_key") {
    const std::string_view text = KIV_TRY(one_argument(d));
    auto key = parse_template(text, vars);
    if (!key) return std::unexpected(LowerError::invalid(d, std::string(text), "key"));
    cache.key = std::move(*key);
  } else if (name == "proxy_cache_valid") {
    // Each directive adds a rule after those already present, in contrast to the settings below,
    // where a later directive replaces the earlier value.
    cache.valid.push_back(KIV_TRY(lower_valid(d)));
  } else if (name == "proxy_cache_methods") {
    if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));
    // The list is replaced as a whole and the method names are taken as written, without a check
    // against known methods.
    cache.methods = d.args;
  } else if (name == "proxy_cache_min_uses") {
    const std::string_view value = KIV_TRY(one_argument(d));
    const auto uses = parse_unsigned<std::uint32_t>(value);
    if (!uses) return std::unexpected(LowerError::invalid(d, std::string(value), "number"));
    cache.min_uses = *uses;
  } else if (name == "proxy_cache_use_stale") {
    cache.use_stale = KIV_TRY(lower_use_stale(d));
  } else if (name == "proxy_cache_lock") {
    cache.lock = KIV_TRY(flag(d));
  } else if (name == "proxy_cache_revalidate") {
    cache.revalidate = KIV_TRY(flag(d));
  } else if (name == "proxy_cache_background_update") {
    cache.background_update = KIV_TRY(flag(d));
  } else if (name == "proxy_cache_lock_timeout") {
    cache.lock_timeout_ms = KIV_TRY(one_duration_ms(d));
  } else if (name == "proxy_cache_lock_age") {
    cache.lock_age_ms = KIV_TRY(one_duration_ms(d));
  }
  // The `CACHE_IGNORED` names match no branch above and arrive here with their arguments unread.
  // They are still refused when they carry a block.
  return Claim::Handled;
}

// The parts of a `proxy_pass` URL: "http://" or "https://", a host (port included when
// written), then the URI part from the first "/" on.
struct ProxyUrl {
  std::string host;
  std::optional<ir::Template> host_template;  // when the host names variables
  std::optional<ir::Template> uri;
  bool https = false;
};

Expected<ProxyUrl, LowerError> split_url(const Directive& d, std::string_view url,
                                         ir::VarTable& vars) {
  const auto bad_url = [&] {
    return std::unexpected(LowerError::invalid(d, std::string(url), "proxy_pass URL"));
  };
  ProxyUrl out;
  std::string_view rest = url;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
    out.https = true;
  } else {
    return bad_url();
  }
  const std::size_t slash = rest.find('/');
  // Without a slash `find` returns `npos`, and `substr` then takes the whole rest as the host.
  const std::string_view host = rest.substr(0, slash);
  if (host.empty()) return bad_url();
  out.host = std::string(host);
  // `host` keeps the raw text, "$" included, even when a template is stored beside it. A reader
  // has to look at `host_template` first to know whether the text is final.
  if (host.find('$') != std::string_view::npos) {
    auto host_template = parse_template(host, vars);
    if (!host_template) return bad_url();
    out.host_template = std::move(*host_template);
  }
  if (slash != std::string_view::npos) {
    auto uri = parse_template(rest.substr(slash), vars);
    if (!uri) return bad_url();
    out.uri = std::move(*uri);
  }
  return out;
}

// `proxy_redirect`: one rule, checked against the block's rules as they stand (inherited ones
// included, since the list is not emptied for a block's own rules). "off" stands alone: with
// other rules beside it, which of them would apply is anybody's guess.
Expected<RawRedirect, LowerError> lower_redirect(const Directive& d,
                                                 const std::vector<RawRedirect>& rules) {
  const auto alone = [&] {
    return std::unexpected(LowerError::at(
        d, ek::Message{"proxy_redirect off cannot be combined with another proxy_redirect in "
                       "the same location"}));
  };
  const bool has_off = std::any_of(rules.begin(), rules.end(), [](const RawRedirect& r) {
    return std::holds_alternative<raw_redirect::Off>(r);
  });
  // Comes before the arguments are looked at, so once `off` is in the list, every further
  // `proxy_redirect` gets this error, a second `off` included.
  if (has_off) return alone();
  if (d.args.size() == 1) {
    const std::string& word = d.args[0];
    if (word == "off") {
      // The opposite order: `off` after other rules. Together with the test above this keeps `off`
      // the only entry of a list that contains it, which lets `resolve_redirects` return early on
      // it.
      if (!rules.empty()) return alone();
      return raw_redirect::Off{};
    }
    if (word == "default") return raw_redirect::Default{};
    return std::unexpected(LowerError::invalid(d, word, "off, default, or `<from> <to>`"));
  }
  if (d.args.size() != 2) return std::unexpected(LowerError::arity(d, "1 or 2", d.args.size()));
  const std::string& from = d.args[0];
  const std::string& to = d.args[1];
  if (from.starts_with('~')) {
    return std::unexpected(
        LowerError::at(d, ek::Message{"proxy_redirect with a regex `from` is not supported"}));
  }
  // Read only to learn whether the replacement names variables, so a refused one leaves no
  // names behind in the configuration's table.
  ir::VarTable scratch;
  const auto replacement = parse_template(to, scratch);
  if (!replacement) return std::unexpected(LowerError::invalid(d, to, "replacement"));
  // Yields a text only for a replacement without variables, which is what the stored rule can
  // hold.
  const auto text = replacement->as_literal();
  if (!text) {
    return std::unexpected(
        LowerError::at(d, ek::Message{"proxy_redirect's replacement must not contain variables"}));
  }
  return raw_redirect::Replace{from, std::string(*text)};
}

// `proxy_next_upstream keyword ...`: the whole set of switches, read from nothing.
Expected<ir::NextUpstream, LowerError> lower_next_upstream(const Directive& d) {
  if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));
  ir::NextUpstream next;
  // Clears whatever switches a fresh `NextUpstream` starts with. Otherwise those defaults would
  // stay on beside the written keywords, and `http_502` alone could not mean just that status.
  for (const auto& [keyword, field] : NEXT_UPSTREAM_FLAGS) next.*field = false;
  for (const std::string& word : d.args) {
    const auto* known = std::find_if(NEXT_UPSTREAM_FLAGS.begin(), NEXT_UPSTREAM_FLAGS.end(),
                                     [&](const auto& entry) { return entry.first == word; });
    if (known == NEXT_UPSTREAM_FLAGS.end()) {
      return std::unexpected(LowerError::at(d, ek::UnknownFlag{word}));
    }
    // `off` is a switch like the others and clears nothing, unlike in `lower_use_stale`: `error
    // off` sets both fields.
    next.*(known->second) = true;
  }
  return next;
}

Expected<std::uint32_t, LowerError> lower_next_upstream_tries(const Directive& d) {
  const std::string_view value = KIV_TRY(one_argument(d));
  const auto tries = parse_unsigned<std::uint32_t>(value);
  if (!tries) return std::unexpected(LowerError::invalid(d, std::string(value), "tries"));
  return *tries;
}

Expected<std::uint64_t, LowerError> lower_next_upstream_timeout(const Directive& d) {
  return one_duration_ms(d);
}

// One of the `PROXY_DIRECTIVES`; each assigns only once it has read, so a refused directive
// changes nothing.
Claimed lower_proxy(const Directive& d, ProxySpec& proxy, ir::VarTable& vars) {
  const std::string_view name = d.name;
  if (d.block) return std::unexpected(no_block(d));
  // The time-outs are matched through the table first, so they have no branch in the chain below.
  for (const Timeout& timeout : TIMEOUTS) {
    if (name != timeout.name) continue;
    proxy.*timeout.field = KIV_TRY(duration_secs(d));
    return Claim::Handled;
  }
  if (name == "proxy_pass") {
    const std::string_view url = KIV_TRY(one_argument(d));
    ProxyUrl parts = KIV_TRY(split_url(d, url, vars));
    // All parts of the target are overwritten together. A second `proxy_pass` without a URI must
    // also remove the URI and the host template of the first, or the two URLs would mix.
    proxy.host = std::move(parts.host);
    proxy.host_template = std::move(parts.host_template);
    proxy.uri = std::move(parts.uri);
    proxy.https = parts.https;
    // The port that belongs to the scheme. A port written in the URL is not read here; it stays in
    // the text of `host`.
    proxy.port = parts.https ? 443 : 80;
  } else if (name == "proxy_set_header") {
    if (d.args.size() != 2) return std::unexpected(LowerError::arity(d, "2", d.args.size()));
    auto value = parse_template(d.args[1], vars);
    if (!value) return std::unexpected(LowerError::invalid(d, d.args[1], "value"));
    // Headers add up in the order written, and the name keeps its case. A repeated name gives a
    // second entry.
    proxy.set_headers.push_back(ir::phase::header_op::Set{d.args[0], std::move(*value)});
  } else if (name == "proxy_http_version") {
    const std::string_view version = KIV_TRY(one_argument(d));
    if (version != "1.0" && version != "1.1") {
      return std::unexpected(LowerError::invalid(d, std::string(version), "http version"));
    }
    proxy.http11 = version == "1.1";
  } else if (name == "proxy_pass_request_body") {
    proxy.pass_request_body = KIV_TRY(flag(d));
  } else if (name == "proxy_next_upstream") {
    proxy.next_upstream = KIV_TRY(lower_next_upstream(d));
  } else if (name == "proxy_next_upstream_tries") {
    proxy.next_upstream_tries = KIV_TRY(lower_next_upstream_tries(d));
  } else if (name == "proxy_next_upstream_timeout") {
    proxy.next_upstream_timeout_ms = KIV_TRY(lower_next_upstream_timeout(d));
  } else if (name == "proxy_redirect") {
    // The new rule is checked against the list before it joins it, so a refused rule leaves the
    // list unchanged.
    proxy.redirects.push_back(KIV_TRY(lower_redirect(d, proxy.redirects)));
  } else if (name == "proxy_hide_header") {
    // Stored in lower case, like the names in `X_ACCEL_HEADERS`, so the list that
    // `resolve_hidden_headers` builds is in lower case throughout.
    proxy.hide_headers.push_back(common::to_ascii_lower(KIV_TRY(one_argument(d))));
  } else if (name == "proxy_pass_header") {
    proxy.pass_headers.push_back(common::to_ascii_lower(KIV_TRY(one_argument(d))));
  } else if (name == "proxy_ignore_headers") {
    // Accepted so that configurations keep loading; the names are not read and no setting
    // holds them.
    if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));
  } else if (name == "proxy_intercept_errors") {
    // Checked for its value only; no setting holds it.
    if (auto checked = flag(d); !checked) return std::unexpected(std::move(checked).error());
  } else if (name == "client_max_body_size") {
    const std::string_view value = KIV_TRY(one_argument(d));
    const auto bytes = parse_size(value);
    if (!bytes) return std::unexpected(LowerError::invalid(d, std::string(value), "size"));
    proxy.body_limit_bytes = *bytes;
  }
  return Claim::Handled;
}

// A `proxy_ssl_` directive into the TLS settings toward the upstream, which apply only when
// the block's `proxy_pass` URL is "https://".
Claimed lower_ssl(const Directive& d, ir::UpstreamTls& tls) {
  const std::string_view name = d.name;
  if (d.block) return std::unexpected(no_block(d));
  if (name == "proxy_ssl_verify") {
    tls.verify = KIV_TRY(flag(d));
  } else if (name == "proxy_ssl_server_name") {
    tls.server_name = KIV_TRY(flag(d));
  } else if (name == "proxy_ssl_trusted_certificate") {
    tls.trusted_certificate = std::string(KIV_TRY(one_argument(d)));
  } else if (name == "proxy_ssl_name") {
    tls.name = std::string(KIV_TRY(one_argument(d)));
  } else if (name == "proxy_ssl_verify_depth") {
    const std::string_view value = KIV_TRY(one_argument(d));
    const auto depth = parse_unsigned<std::uint32_t>(value);
    if (!depth) return std::unexpected(LowerError::invalid(d, std::string(value), "depth"));
    tls.verify_depth = *depth;
  } else if (name == "proxy_ssl_certificate") {
    const std::string_view path = KIV_TRY(one_argument(d));
    // Certificate and key come from two directives in either order. The first one read creates the
    // pair, and the other must find it and fill in its own half without resetting it.
    if (!tls.certificate) tls.certificate.emplace();
    tls.certificate->cert = std::string(path);
  } else if (name == "proxy_ssl_certificate_key") {
    const std::string_view path = KIV_TRY(one_argument(d));
    if (!tls.certificate) tls.certificate.emplace();
    tls.certificate->key = std::string(path);
  } else if (name == "proxy_ssl_protocols") {
    if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));
    // Only the lowest version is kept, whatever the order: `TLSv1.3 TLSv1.2` gives `Tls12`, and
    // `TLSv1.3` alone gives `Tls13`. No upper bound is stored, so `TLSv1.2` alone has the same
    // result as both.
    bool tls12 = false;
    for (const std::string& word : d.args) {
      if (word == "TLSv1.2") {
        tls12 = true;
      } else if (word != "TLSv1.3") {
        return std::unexpected(LowerError::at(
            d,
            ek::Message{fmt::format("{} is not supported; kiv speaks TLSv1.2 and TLSv1.3", word)}));
      }
    }
    tls.min_version = tls12 ? ir::TlsVersion::Tls12 : ir::TlsVersion::Tls13;
  } else if (name == "proxy_ssl_ciphers" || name == "proxy_ssl_session_reuse") {
    // The TLS library's cipher choice and session cache serve every upstream.
  } else {
    // `apply` claims this family by its prefix and not by a list, so an unknown name ends here
    // with an error instead of `NotMine`. A new `proxy_ssl_` directive needs only a branch above.
    return std::unexpected(
        LowerError::at(d, ek::Message{fmt::format("{} is not supported", name)}));
  }
  return Claim::Handled;
}

}  // namespace

// A time flagged `cut_to_zero` becomes 1 second, which keeps it apart from a plain zero. Text that
// can't be read gives `nullopt`, and the callers turn that into an error naming the directive.
std::optional<std::uint64_t> parse_duration_secs(std::string_view text) noexcept {
  const auto time = parse_whole_seconds(text);
  if (!time) return std::nullopt;
  return time->cut_to_zero ? 1 : time->secs;
}

std::optional<std::uint64_t> parse_size(std::string_view text) noexcept {
  // A leading plus sign is refused here, before `parse_size_bytes` gets to see the text.
  if (text.starts_with('+')) return std::nullopt;
  return parse_size_bytes(text);
}

Expected<std::uint64_t, LowerError> duration_secs(const Directive& d) {
  const std::string_view value = KIV_TRY(one_argument(d));
  const auto secs = parse_duration_secs(value);
  if (!secs) return std::unexpected(LowerError::invalid(d, std::string(value), "duration"));
  return *secs;
}

// Wants exactly one argument, on or off; anything else becomes an error that quotes the value.
Expected<bool, LowerError> flag(const Directive& d) {
  const std::string_view value = KIV_TRY(one_argument(d));
  if (const auto on = parse_on_off(value)) return *on;
  return std::unexpected(LowerError::invalid(d, std::string(value), "on/off"));
}

// The lists decide which names are claimed, and the chain in `lower_cache` decides what happens to
// them. A new directive needs both: listed without a branch, it would be accepted and do nothing.
Claimed apply_cache(const Directive& d, CacheSpec& cache, ir::VarTable& vars) {
  if (!listed(CACHE_DIRECTIVES, d.name) && !listed(CACHE_IGNORED, d.name)) return Claim::NotMine;
  return lower_cache(d, cache, vars);
}

// The `proxy_ssl_` directives may come before or after `proxy_pass`, so they are stored whatever
// the scheme is, and only here does the scheme decide whether they count.
std::optional<ir::UpstreamTls> ProxySpec::resolve_tls() const {
  if (!https) return std::nullopt;
  return tls;
}

std::shared_ptr<const ir::HeaderNames> ProxySpec::resolve_hidden_headers() const {
  // Most locations hide and pass nothing of their own: they share one list.
  static const auto DEFAULT_HIDDEN = std::make_shared<const ir::HeaderNames>(
      ir::HeaderNames(X_ACCEL_HEADERS.begin(), X_ACCEL_HEADERS.end()));
  // Callers of this path all get the same object, which is why the list is shared as const.
  if (hide_headers.empty() && pass_headers.empty()) return DEFAULT_HIDDEN;

  const auto listed_in = [](const ir::HeaderNames& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(),
                       [name](const std::string& n) { return common::iequals(n, name); });
  };
  ir::HeaderNames names(X_ACCEL_HEADERS.begin(), X_ACCEL_HEADERS.end());
  // These three names add nothing to the list when a `proxy_hide_header` gives them; other names
  // join unless they are already there in some spelling of case.
  for (const std::string& name : hide_headers) {
    if (common::iequals(name, "date") || common::iequals(name, "server") ||
        common::iequals(name, "x-pad")) {
      continue;
    }
    if (!listed_in(names, name)) names.push_back(name);
  }
  // Runs last, so passing wins over hiding. With `x-a` both hidden and passed, `x-a` is not in the
  // result, and passing `x-accel-expires` takes that built-in name out as well.
  std::erase_if(names, [&](const std::string& n) { return listed_in(pass_headers, n); });
  return std::make_shared<const ir::HeaderNames>(std::move(names));
}

std::shared_ptr<const ir::RedirectRules> ProxySpec::resolve_redirects(
    const ir::LocationKind& kind) const {
  namespace pm = ir::matcher::path_match;
  const bool off = std::any_of(redirects.begin(), redirects.end(), [](const RawRedirect& r) {
    return std::holds_alternative<raw_redirect::Off>(r);
  });
  if (off) return ir::empty_redirect_rules();

  static const std::vector<RawRedirect> DEFAULT_RULES = {raw_redirect::Default{}};
  // No `proxy_redirect` at all means the same as a single `default`. The pairs come out in the
  // order of the rules.
  const std::vector<RawRedirect>& rules = redirects.empty() ? DEFAULT_RULES : redirects;
  ir::RedirectRules pairs;
  for (const RawRedirect& rule : rules) {
    if (const auto* replace = std::get_if<raw_redirect::Replace>(&rule)) {
      pairs.emplace_back(replace->from, replace->to);
      continue;
    }
    if (!host) continue;  // "default" with nothing proxied maps nothing
    std::string from = fmt::format("{}://{}", https ? "https" : "http", *host);
    if (!uri) {
      pairs.emplace_back(std::move(from), std::string());
      continue;
    }
    // The proxied path maps back to the location's own path only when both are fixed texts.
    const auto uri_text = uri->as_literal();
    const std::string* path = nullptr;
    if (const auto* p = std::get_if<pm::Prefix>(&kind.kind)) path = &p->text;
    if (const auto* p = std::get_if<pm::PrefixStop>(&kind.kind)) path = &p->text;
    if (!uri_text || path == nullptr) continue;
    from += *uri_text;
    pairs.emplace_back(std::move(from), *path);
  }
  if (pairs.empty()) return ir::empty_redirect_rules();
  return std::make_shared<const ir::RedirectRules>(std::move(pairs));
}

// The TLS family is tested first because its names are not in `PROXY_DIRECTIVES`. The cache
// directives are not claimed here and belong to `apply_cache`. As there, a listed name without a
// branch in `lower_proxy` would be accepted without effect.
Claimed apply(const Directive& d, ProxySpec& proxy, ir::VarTable& vars) {
  if (d.name.starts_with("proxy_ssl_")) return lower_ssl(d, proxy.tls);
  if (!listed(PROXY_DIRECTIVES, d.name)) return Claim::NotMine;
  return lower_proxy(d, proxy, vars);
}

}  // namespace kiv::facade_conf::lower::proxy
