#pragma once

// The response-cache part of a proxied request: present when a cache zone applies to the
// location.

#include <string>

#include "kiv/engine/cache.hpp"

namespace kiv::engine::phases {

struct CacheDecision {
  // The rendered `proxy_cache_key`; without one, the scheme, the destination's host and the
  // request target joined with nothing between them.
  std::string key;
  cache::CachePolicy policy;
  friend bool operator==(const CacheDecision&, const CacheDecision&) = default;
};

}  // namespace kiv::engine::phases
