#include "kiv/proxy/server/limits.hpp"

namespace kiv::proxy::server {

std::uint64_t max_entries(std::uint64_t size_bytes) noexcept {
  return engine::limit::max_entries_for_size(size_bytes);
}

LimitZone* SharedLimits::find(std::string_view name) const noexcept {
  const auto found = table_.find(name);
  return found == table_.end() ? nullptr : found->second.get();
}

std::shared_ptr<SharedLimits> build_limits(std::span<const ir::LimitReqZone> zones) {
  SharedLimits::Table table;
  for (const ir::LimitReqZone& zone : zones) {
    table.insert_or_assign(zone.name,
                           std::make_shared<LimitZone>(zone.rate, max_entries(zone.size)));
  }
  return std::make_shared<SharedLimits>(std::move(table));
}

}  // namespace kiv::proxy::server
