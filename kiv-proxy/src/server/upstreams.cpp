/*
 * Builds a shared state with health tracking and a fresh slot number for each upstream group, then
 * serves it by index or by name; both lookups return the same object, or null when nothing
 * matches.
 */
#include "kiv/proxy/server/upstreams.hpp"

#include <atomic>

namespace kiv::proxy::server {
namespace {

std::atomic<std::uint64_t> NEXT{1};

}  // namespace

// Relaxed order suffices because callers need only distinct numbers, not ordering of other memory.
std::uint64_t next_slot() noexcept { return NEXT.fetch_add(1, std::memory_order_relaxed); }

void UpstreamTable::reconcile(std::span<const ir::Upstream> groups) {
  for (const ir::Upstream& group : groups) {
    auto state = std::make_shared<const UpstreamState>(UpstreamState{
        group.name, engine::health::UpstreamHealth::for_upstream(group.endpoints), next_slot()});
    // Ids may arrive in any order: id 4 on an empty table grows it to 5 entries, leaving 0 to 3
    // null.
    if (by_index_.size() <= group.id) by_index_.resize(std::size_t{group.id} + 1);
    by_index_[group.id] = state;
    // A repeated name replaces the earlier state, which lives on while anyone still holds its
    // pointer.
    by_name_.insert_or_assign(group.name, std::move(state));
  }
}

std::shared_ptr<const UpstreamState> UpstreamTable::by_ref(ir::UpstreamRef ref) const noexcept {
  return ref < by_index_.size() ? by_index_[ref] : nullptr;
}

std::shared_ptr<const UpstreamState> UpstreamTable::by_name(std::string_view name) const noexcept {
  const auto found = by_name_.find(name);
  return found == by_name_.end() ? nullptr : found->second;
}

}  // namespace kiv::proxy::server
