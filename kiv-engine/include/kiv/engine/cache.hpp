#pragma once

// Response-cache settings of one proxied request, and how the cache took part in its answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ir/location.hpp"

namespace kiv::engine::cache {

// How the response cache took part in answering a request; the access log shows it as
// $upstream_cache_status.
class CacheStatus {
 public:
  enum Value : std::uint8_t { Miss, Hit, Expired, Bypass, Stale, Updating, Revalidated };

  constexpr CacheStatus(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design

  constexpr Value value() const noexcept { return value_; }

  // "MISS", "HIT", "EXPIRED", "BYPASS", "STALE", "UPDATING" or "REVALIDATED".
  constexpr std::string_view as_str() const noexcept {
    switch (value_) {
      case Miss:
        return "MISS";
      case Hit:
        return "HIT";
      case Expired:
        return "EXPIRED";
      case Bypass:
        return "BYPASS";
      case Stale:
        return "STALE";
      case Updating:
        return "UPDATING";
      case Revalidated:
        return "REVALIDATED";
    }
    return "";
  }

  friend constexpr bool operator==(CacheStatus, CacheStatus) = default;

 private:
  Value value_;
};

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
