// The directives valid in every http, server and location block.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/facade_conf/lower/access.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/error_page.hpp"
#include "kiv/facade_conf/lower/fastcgi.hpp"
#include "kiv/facade_conf/lower/number.hpp"
#include "kiv/facade_conf/lower/proxy.hpp"
#include "kiv/facade_conf/lower/static_files.hpp"
#include "kiv/facade_conf/lower/tls.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/resolver/directive.hpp"

namespace kiv::facade_conf::lower::tree {
namespace {

namespace ek = lower_error_kind;

// Tuning that this server does its own way; accepted at every level so that existing
// configurations keep loading.
constexpr auto IGNORED = std::to_array<std::string_view>({
    "charset",
    "sendfile",
    "tcp_nopush",
    "tcp_nodelay",
    "proxy_buffers",
    "output_buffers",
    "proxy_buffer_size",
    "types_hash_max_size",
    "proxy_busy_buffers_size",
    "client_body_buffer_size",
    "client_header_buffer_size",
    "large_client_header_buffers",
});

// Whether a handler's answer ends the offer; a refusal is recorded. (Not through `Walk::take`:
// GCC 12's release build takes a claim moved into it for uninitialised.)
bool settled(Walk& walk, Claimed answer) {
  if (!answer) {
    walk.errors.push_back(std::move(answer).error());
    return true;
  }
  return *answer == Claim::Handled;
}

// The settings that hold one value for the whole configuration, whichever block they are
// written in: the one met last in walk order wins.
struct GlobalTime {
  std::string_view name;
  std::uint64_t ir::Globals::*field;
};
constexpr auto GLOBAL_TIMES = std::to_array<GlobalTime>({
    {"keepalive_timeout", &ir::Globals::keepalive_timeout_secs},
    {"send_timeout", &ir::Globals::send_timeout_secs},
    {"client_header_timeout", &ir::Globals::client_header_timeout_secs},
    {"client_body_timeout", &ir::Globals::client_body_timeout_secs},
});

// The directives of this level's own table: connection time-outs and limits, the file-I/O
// gate and the resolver.
Claimed apply_own(Walk& walk, const Directive& d, Inherited& settings) {
  const std::string_view name = d.name;
  for (const GlobalTime& time : GLOBAL_TIMES) {
    if (name != time.name) continue;
    if (d.block) return std::unexpected(no_block(d));
    // Only the first argument is read: "keepalive_timeout 65 60;" sets 65 seconds.
    const std::string_view value = first_argument(d);
    const auto secs = proxy::parse_duration_secs(value);
    if (!secs) return std::unexpected(LowerError::invalid(d, std::string(value), d.name));
    walk.globals.*time.field = *secs;
    return Claim::Handled;
  }
  if (name == "keepalive_requests") {
    if (d.block) return std::unexpected(no_block(d));
    const std::string_view value = first_argument(d);
    const auto count = parse_unsigned<std::uint64_t>(value);
    if (!count) return std::unexpected(LowerError::invalid(d, std::string(value), d.name));
    walk.globals.keepalive_requests = *count;
    return Claim::Handled;
  }
  if (name == "kiv_file_io_timeout" || name == "kiv_file_io_concurrency") {
    if (d.block) return std::unexpected(no_block(d));
    if (d.args.empty()) return std::unexpected(LowerError::arity(d, "1", 0));
    const std::string& value = d.args[0];
    if (name == "kiv_file_io_timeout") {
      const auto secs = proxy::parse_duration_secs(value);
      if (!secs) return std::unexpected(LowerError::invalid(d, value, "duration"));
      walk.globals.file_io_timeout_secs = *secs;
    } else {
      const auto permits = parse_unsigned<std::uint64_t>(value);
      if (!permits) return std::unexpected(LowerError::invalid(d, value, "concurrency"));
      walk.globals.file_io_concurrency = *permits;
    }
    return Claim::Handled;
  }
  if (name == "resolver") {
    if (d.block) return std::unexpected(no_block(d));
    auto resolver = resolver::parse_resolver(d.args, *walk.lookup);
    if (!resolver)
      return std::unexpected(LowerError::at(d, ek::Message{resolver.error().message()}));
    settings.resolver = std::move(*resolver);
    return Claim::Handled;
  }
  if (name == "resolver_timeout") {
    if (d.block) return std::unexpected(no_block(d));
    const auto timeout = resolver::parse_resolver_timeout(d.args);
    if (!timeout) return std::unexpected(LowerError::at(d, ek::Message{timeout.error().message()}));
    settings.resolver_timeout = *timeout;
    return Claim::Handled;
  }
  return Claim::NotMine;
}

// The access directives. `auth_basic` and `auth_request` are settled once the access handler
// has read them, also when they give no operation ("off").
bool apply_access(Walk& walk, const Directive& d, Inherited& settings) {
  auto op = walk.take(access::lower_access(d, walk.vars));
  if (!op) return true;
  if (*op) {
    settings.access.apply(std::move(**op));
    return true;
  }
  if (d.name == "auth_basic") {
    settings.access.basic_off();
    return true;
  }
  return d.name == "auth_request";
}

}  // namespace

void Walk::apply_common(const Directive& d, Inherited& settings, BlockLevel level) {
  const std::string_view name = d.name;

  // The zone a `proxy_cache` names is checked once every `proxy_cache_path` has been read.
  Claimed cache = proxy::apply_cache(d, settings.cache, vars);
  if (!cache) {
    errors.push_back(std::move(cache).error());
    return;
  }
  if (*cache == Claim::Handled) {
    if (name == "proxy_cache" && settings.cache.zone) {
      use_zone(d, ZoneKind::Cache, *settings.cache.zone);
    }
    return;
  }
  if (settled(*this, proxy::apply(d, settings.proxy, vars))) return;
  if (settled(*this, fastcgi::apply(d, settings.fastcgi, settings.proxy, vars))) return;
  if (settled(*this, static_files::apply_sub(*this, d, settings.sub))) return;
  if (settled(*this, static_files::apply_gzip(*this, d, settings.gzip))) return;
  if (settled(*this, static_files::apply(*this, d, settings.files, vars))) return;

  if (apply_access(*this, d, settings)) return;

  auto header = take(error_page::lower_header(d, vars));
  if (!header) return;
  if (*header) {
    settings.headers.push_back(std::move(**header));
    return;
  }

  if (name == "error_page") {
    if (auto page = take(error_page::lower_error_page(d, vars))) {
      settings.error_pages.push_back(std::move(*page));
    }
    return;
  }
  if (name == "error_log") {
    // In a server or location block: that block's request-time error log. (The http block's
    // is the process's own and is read by the http walk.)
    if (auto log = take(access::lower_error_log(d))) settings.error_log = std::move(*log);
    return;
  }
  if (name == "access_log") {
    // "access_log off" gives no log.
    if (auto log = take(access::lower_access_log(d, log_formats, vars)); log && *log) {
      settings.access_logs.push_back(std::move(**log));
    }
    return;
  }

  if (settled(*this, apply_own(*this, d, settings))) return;

  if (name.starts_with("ssl_")) {
    if (level == BlockLevel::Location) {
      // TLS is negotiated before any location is chosen: the directive could have no effect.
      err(d, ek::Message{fmt::format(
                 "{} is not allowed in a location: TLS is set in the http or server block", name)});
      return;
    }
    if (settled(*this, tls::apply(d, settings.tls))) return;
  }

  if (listed(IGNORED, name)) {
    if (d.block) errors.push_back(no_block(d));
    return;
  }
  err(d,
      ek::Message{fmt::format("{} is not supported; see docs/design/02-config-facade.md", name)});
}

}  // namespace kiv::facade_conf::lower::tree
