/*
 * Applies request-rate limits by zone name: build_limits turns the configured zones into one
 * table, and check looks the zone up and asks it for a verdict on the key, timed in milliseconds
 * since the object's epoch.
 */
#include "kiv/proxy/server/limits.hpp"

#include "kiv/core/log.hpp"
#include "kiv/proxy/server/runtime.hpp"

namespace kiv::proxy::server {

std::uint64_t max_entries(std::uint64_t size_bytes) noexcept {
  return engine::limit::max_entries_for_size(size_bytes);
}

LimitZone* SharedLimits::find(std::string_view name) const noexcept {
  const auto found = table_.find(name);
  return found == table_.end() ? nullptr : found->second.get();
}

engine::phases::LimitVerdict SharedLimits::check(std::string_view zone, std::string_view key,
                                                 std::uint32_t burst, bool nodelay) const {
  LimitZone* found = find(zone);
  // A zone missing from the table refuses the request instead of letting it pass unlimited.
  if (found == nullptr) {
    KIV_WARN_LIMITED(TARGET, "unknown limit_req zone", {"zone", zone});
    return {engine::phases::LimitVerdict::Code::Reject, 0};
  }
  const auto elapsed = std::chrono::steady_clock::now() - epoch_;
  // A reading before the epoch counts as 0: cast to unsigned, a negative count would become a huge
  // time.
  const auto now_ms =
      elapsed.count() < 0
          ? std::uint64_t{0}
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return found->zone.check(key, now_ms, burst, nodelay);
}

std::shared_ptr<SharedLimits> build_limits(std::span<const ir::LimitReqZone> zones) {
  SharedLimits::Table table;
  for (const ir::LimitReqZone& zone : zones) {
    // Of two zones with one name, the later replaces the earlier.
    table.insert_or_assign(zone.name,
                           std::make_shared<LimitZone>(zone.rate, max_entries(zone.size)));
  }
  return std::make_shared<SharedLimits>(std::move(table));
}

}  // namespace kiv::proxy::server
