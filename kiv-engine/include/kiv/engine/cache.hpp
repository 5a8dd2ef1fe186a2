#pragma once

// Response-cache settings of one proxied request.

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/ir/location.hpp"

namespace kiv::engine::cache {

// The cache settings of one request, copied from the location's `proxy_cache*` directives.
struct CachePolicy {
  std::vector<ir::CacheValid> valid;  // how long answers stay fresh, by status
  std::vector<std::string> methods;   // `proxy_cache_methods` as written
  ir::CacheUseStale use_stale;
  std::uint64_t lock_timeout_ms = 5000;  // how long a request waits for another's fill
  std::uint64_t lock_age_ms = 5000;      // after how long a fill lock may be taken over
  std::uint32_t min_uses = 1;
  bool lock = false;
  bool revalidate = false;
  bool background_update = false;
  friend bool operator==(const CachePolicy&, const CachePolicy&) = default;
};

}  // namespace kiv::engine::cache
