#pragma once

// The runtime snapshot of a generation: what its connections share besides the configuration
// model itself. `Routing` is the model with the table of upstream-group states; `RuntimeState`
// holds the rate-limit zones, the response cache and the run-time resolvers.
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
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/engine/cache_store.hpp"
#include "kiv/ir/model.hpp"
#include "kiv/proxy/server/limits.hpp"
#include "kiv/proxy/server/upstreams.hpp"
#include "kiv/resolver/runtime.hpp"

namespace kiv::proxy::server {

// Target of this module's events.
inline constexpr std::string_view TARGET = "kiv_proxy::server";

// The limits of the one response cache of a generation, for all cache zones together: the sum
// of their `max_size` (64 MiB when none sets one) and of their key zones, and the shortest
// `inactive`, sized by the store's own rules. Without a zone: the store's defaults.
engine::cache_store::Limits cache_limits(std::span<const ir::CacheZone> zones) noexcept;

// The generation's response cache store, empty, with `limits`.
std::shared_ptr<engine::cache_store::CacheStore> build_cache(
    const engine::cache_store::Limits& limits);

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

  // A configured upstream group with its state, both borrowed for as long as the snapshot
  // lives; both null when there is no such group or it has no state.
  struct Group {
    const ir::Upstream* group = nullptr;
    const UpstreamState* state = nullptr;
  };
  // The group at reference `ref` (a reference is its position in the model's list).
  Group upstream_at(ir::UpstreamRef ref) const noexcept;
  // The first group in the model's order whose name is exactly `name`.
  Group upstream_named(std::string_view name) const noexcept;

 private:
  std::shared_ptr<const ir::IrConfig> model_;
  UpstreamTable upstreams_;
  bool scoped_logs_ = false;
};

class RuntimeState {
 public:
  // Empty rate-limit zones, an empty response cache sized for the model (a WARN event when the
  // configured cache size had to be lowered), and no resolver yet.
  explicit RuntimeState(const ir::IrConfig& model);

  const std::shared_ptr<SharedLimits>& limits() const noexcept { return limits_; }
  // Shared by every serving thread of the generation; the store locks itself.
  const std::shared_ptr<engine::cache_store::CacheStore>& cache() const noexcept { return cache_; }

  // The run-time resolver of `settings`: the one made earlier in this generation for equal
  // settings, or a new one kept from now on. Nothing without settings or when the resolver
  // cannot be started (a WARN event; a later call tries again). Blocks only for the lookup in
  // the list and, on a miss, the resolver's start.
  std::shared_ptr<resolver::runtime::Resolver> resolver_for(
      const std::optional<ir::phase::ResolverConfig>& settings) const;

 private:
  std::shared_ptr<SharedLimits> limits_;
  std::shared_ptr<engine::cache_store::CacheStore> cache_;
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
