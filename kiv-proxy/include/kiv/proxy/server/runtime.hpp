#pragma once

// The runtime snapshot of a generation: what its connections share besides the configuration
// model itself. `Routing` is the model with the table of upstream-group states; `RuntimeState`
// holds the rate-limit zones, the sizing of the response cache and the run-time resolvers.
//
// Lifecycle: a generation builds its `Runtime` once, when it starts, and never changes it; every
// serving thread of the generation, its `ProxyServer`s and every connection they accept hold it
// by reference count, so an old generation's snapshot stays whole while its connections drain
// after a reload and goes with the last of them. A reload builds a new snapshot: rate-limit
// zones, cache and upstream failure state start empty.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kiv/ir/model.hpp"
#include "kiv/proxy/server/limits.hpp"
#include "kiv/proxy/server/upstreams.hpp"
#include "kiv/resolver/runtime.hpp"

namespace kiv::proxy::server {

// Target of this module's events.
inline constexpr std::string_view TARGET = "kiv_proxy::server";

// The size limits of a generation's in-memory response cache. The defaults are those of a
// configuration without cache zones.
struct CacheLimits {
  std::uint64_t total_bytes = 67108864;  // 64 MiB
  std::uint64_t entry_bytes = 8388608;   // 8 MiB
  std::uint64_t entries = 81920;
  std::uint64_t inactive_ms = 600000;
  bool clamped = false;  // the configured total was lowered to MAX_CACHE_BYTES
  friend bool operator==(const CacheLimits&, const CacheLimits&) = default;
};

// What an in-memory cache may hold at most, and at least.
inline constexpr std::uint64_t MAX_CACHE_BYTES = 268435456;  // 256 MiB
inline constexpr std::uint64_t MIN_CACHE_BYTES = 65536;

// The limits for all cache zones together: the sum of their `max_size` (64 MiB when none sets
// one) kept between MIN_CACHE_BYTES and MAX_CACHE_BYTES; an eighth of that per entry, at least
// 64 KiB; one entry per 128 bytes of all key zones, at least 16; the shortest `inactive`.
CacheLimits cache_limits(std::span<const ir::CacheZone> zones) noexcept;

// Whether some server or location logs elsewhere than the main context: an access-log list
// other than the main context's, or an `error_log` of its own. Request handling then picks a
// request's server early, so that a request refused before the engine runs is logged there.
bool has_scoped_logs(const ir::IrConfig& model) noexcept;

// The routing snapshot; it reads as the model it was built on.
class Routing {
 public:
  // Fresh upstream states for the model's groups.
  explicit Routing(std::shared_ptr<const ir::IrConfig> model);

  const ir::IrConfig& operator*() const noexcept { return *model_; }
  const ir::IrConfig* operator->() const noexcept { return model_.get(); }
  const std::shared_ptr<const ir::IrConfig>& model() const noexcept { return model_; }
  const UpstreamTable& upstreams() const noexcept { return upstreams_; }
  bool scoped_logs() const noexcept { return scoped_logs_; }

 private:
  std::shared_ptr<const ir::IrConfig> model_;
  UpstreamTable upstreams_;
  bool scoped_logs_ = false;
};

class RuntimeState {
 public:
  // Empty rate-limit zones and the cache sizing of the model (a WARN event when the configured
  // cache size had to be lowered), and no resolver yet.
  explicit RuntimeState(const ir::IrConfig& model);

  const std::shared_ptr<SharedLimits>& limits() const noexcept { return limits_; }
  const CacheLimits& cache_limits() const noexcept { return cache_limits_; }

  // The run-time resolver of `settings`: the one made earlier in this generation for equal
  // settings, or a new one kept from now on. Nothing without settings or when the resolver
  // cannot be started (a WARN event; a later call tries again). Blocks only for the lookup in
  // the list and, on a miss, the resolver's start.
  std::shared_ptr<resolver::runtime::Resolver> resolver_for(
      const std::optional<ir::phase::ResolverConfig>& settings) const;

 private:
  std::shared_ptr<SharedLimits> limits_;
  CacheLimits cache_limits_;
  mutable std::mutex resolvers_lock_;  // guards resolvers_
  mutable std::vector<
      std::pair<ir::phase::ResolverConfig, std::shared_ptr<resolver::runtime::Resolver>>>
      resolvers_;
};

// A generation's snapshot. Nothing replaces its routing or state while the generation lives, so
// every connection of a generation is served with the snapshot its accept loop was built on,
// read without a lock or a version check.
class Runtime {
 public:
  explicit Runtime(std::shared_ptr<const ir::IrConfig> model)
      : state_(std::make_shared<const RuntimeState>(*model)),
        routing_(std::make_shared<const Routing>(std::move(model))) {}

  const std::shared_ptr<const RuntimeState>& state() const noexcept { return state_; }
  const std::shared_ptr<const Routing>& routing() const noexcept { return routing_; }

 private:
  const std::shared_ptr<const RuntimeState> state_;
  const std::shared_ptr<const Routing> routing_;
};

}  // namespace kiv::proxy::server
