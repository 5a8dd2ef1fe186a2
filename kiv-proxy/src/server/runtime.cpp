/*
 * Builds what serving needs from a configuration model. Routing shares ownership of the model,
 * fills its upstream table from it and pairs each configured group with its state. RuntimeState
 * folds the cache zones into the limits of one cache and makes resolvers on first demand, sharing
 * one among equal settings.
 */
#include "kiv/proxy/server/runtime.hpp"

#include <algorithm>
#include <limits>

#include "kiv/core/log.hpp"

namespace kiv::proxy::server {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Stops at U64_MAX instead of wrapping. The test subtracts, which cannot overflow: with b = 10, an
// a above U64_MAX - 10 gives U64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > U64_MAX - b ? U64_MAX : a + b;
}

}  // namespace

engine::cache_store::Limits cache_limits(std::span<const ir::CacheZone> zones) noexcept {
  if (zones.empty()) return engine::cache_store::Limits{};
  std::uint64_t keys = 0;
  std::optional<std::uint64_t> max_size;
  std::uint64_t inactive_secs = U64_MAX;
  for (const ir::CacheZone& zone : zones) {
    keys = saturating_add(keys, zone.zone_size);
    // Zones without a max_size add nothing: 100, none and 50 give 150. The total stays absent only
    // when no zone sets one.
    if (zone.max_size) max_size = saturating_add(max_size.value_or(0), *zone.max_size);
    inactive_secs = std::min(inactive_secs, zone.inactive_secs);
  }
  return engine::cache_store::Limits::from_zone(keys, max_size, inactive_secs);
}

std::shared_ptr<engine::cache_store::CacheStore> build_cache(
    const engine::cache_store::Limits& limits) {
  return engine::cache_store::CacheStore::create(limits);
}

// Locations are compared with the global access logs, not with those of their server; the first
// difference or own error log settles it.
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
  // The parameter has been moved from by now, so the body reads the member.
  upstreams_.reconcile(model_->upstreams);
  scoped_logs_ = has_scoped_logs(*model_);
}

// A ref is used as index and id at once: the group at that position must carry the same id, else
// the result is empty. The group pointer borrows from model_.
Routing::Group Routing::upstream_at(ir::UpstreamRef ref) const noexcept {
  const std::vector<ir::Upstream>& groups = model_->upstreams;
  if (ref >= groups.size() || groups[ref].id != ref) return {};
  const UpstreamState* state = upstreams_.get(ref);
  if (state == nullptr) return {};
  return {&groups[ref], state};
}

Routing::Group Routing::upstream_named(std::string_view name) const noexcept {
  for (const ir::Upstream& candidate : model_->upstreams) {
    // The first group of this name decides; if it has no state, the result is empty and the search
    // does not go on.
    if (candidate.name != name) continue;
    const UpstreamState* state = upstreams_.get(candidate.id);
    if (state == nullptr) return {};
    return {&candidate, state};
  }
  return {};
}

RuntimeState::RuntimeState(const ir::IrConfig& model)
    : limits_(build_limits(model.limit_req_zones)) {
  const engine::cache_store::Limits limits = cache_limits(model.cache_zones);
  if (limits.clamped) {
    KIV_WARN(TARGET, "proxy_cache_path max_size exceeds what an in-memory cache may hold; clamped",
             {"granted", limits.max_bytes});
  }
  cache_ = build_cache(limits);
}

// Null without settings or when the resolver cannot be started. A failure is not stored, so the
// next call with the same settings tries again.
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
