#include "kiv/proxy/server/runtime.hpp"

#include <algorithm>
#include <limits>

#include "kiv/core/log.hpp"

namespace kiv::proxy::server {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > U64_MAX - b ? U64_MAX : a + b;
}

}  // namespace

CacheLimits cache_limits(std::span<const ir::CacheZone> zones) noexcept {
  if (zones.empty()) return CacheLimits{};
  std::uint64_t keys = 0;
  std::optional<std::uint64_t> requested;
  std::uint64_t inactive_secs = U64_MAX;
  for (const ir::CacheZone& zone : zones) {
    keys = saturating_add(keys, zone.zone_size);
    if (zone.max_size) requested = saturating_add(requested.value_or(0), *zone.max_size);
    inactive_secs = std::min(inactive_secs, zone.inactive_secs);
  }
  CacheLimits limits;
  const std::uint64_t wanted = requested.value_or(CacheLimits{}.total_bytes);
  limits.total_bytes = std::clamp(wanted, MIN_CACHE_BYTES, MAX_CACHE_BYTES);
  limits.entry_bytes = std::max<std::uint64_t>(limits.total_bytes / 8, 65536);
  limits.entries = std::max<std::uint64_t>(keys / 128, 16);
  limits.inactive_ms = inactive_secs > U64_MAX / 1000 ? U64_MAX : inactive_secs * 1000;
  limits.clamped = wanted > MAX_CACHE_BYTES;
  return limits;
}

bool has_scoped_logs(const ir::IrConfig& model) noexcept {
  const std::vector<ir::AccessLog>& main = model.globals.access_logs;
  for (const ir::Server& server : model.servers) {
    if (server.error_log || server.access_logs != main) return true;
    for (const ir::Location& location : server.locations) {
      if (location.error_log || location.access_logs != main) return true;
    }
  }
  return false;
}

Routing::Routing(std::shared_ptr<const ir::IrConfig> model)
    : model_(std::move(model)), upstreams_(UpstreamTable::empty()) {
  upstreams_.reconcile(model_->upstreams);
  scoped_logs_ = has_scoped_logs(*model_);
}

RuntimeState::RuntimeState(const ir::IrConfig& model)
    : limits_(build_limits(model.limit_req_zones)),
      cache_limits_(server::cache_limits(model.cache_zones)) {
  if (cache_limits_.clamped) {
    KIV_WARN(TARGET, "proxy_cache_path max_size exceeds what an in-memory cache may hold; clamped",
             {"granted", cache_limits_.total_bytes});
  }
}

std::shared_ptr<resolver::runtime::Resolver> RuntimeState::resolver_for(
    const std::optional<ir::phase::ResolverConfig>& settings) const {
  if (!settings) return nullptr;
  // Held from the search to the append, so that one configuration never gets two resolvers.
  const std::lock_guard guard(resolvers_lock_);
  for (const auto& [config, resolver] : resolvers_) {
    if (config == *settings) return resolver;
  }
  resolver::ResolverSettings wanted;
  wanted.servers = settings->addresses;
  if (settings->valid_ms) wanted.valid = resolver::DurationMs(*settings->valid_ms);
  wanted.ipv6 = settings->ipv6;
  auto made = resolver::runtime::Resolver::create(std::move(wanted),
                                                  resolver::DurationMs(settings->timeout_ms));
  if (!made) {
    KIV_WARN(TARGET, fmt::format("resolver could not be started: {}", made.error()));
    return nullptr;
  }
  std::shared_ptr<resolver::runtime::Resolver> resolver = std::move(*made);
  resolvers_.emplace_back(*settings, resolver);
  return resolver;
}

}  // namespace kiv::proxy::server
