#pragma once

// The upstream-group states of one generation: for every configured group its passive health
// and a slot number that no other group of the process ever gets, so that per-thread state
// kept by slot (balancer state, idle connections) never carries over to another group.
//
// Lifecycle: built with the generation's routing snapshot, fresh for every group, so a reload
// starts every group's failure state anew; shared read-only by the generation's serving
// threads, whose requests update the health counters (atomics) inside.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiv/common/socket_addr.hpp"
#include "kiv/engine/health.hpp"
#include "kiv/ir/upstream.hpp"

namespace kiv::proxy::server {

// The next number of a process-wide counter that starts at 1.
std::uint64_t next_slot() noexcept;

struct UpstreamState {
  std::string name;
  engine::health::UpstreamHealth health;
  std::uint64_t slot = 0;
};

class UpstreamTable {
 public:
  // A table with no state.
  static UpstreamTable empty() { return UpstreamTable(); }

  // A fresh state for every group, in model order: at the group's index (the table grows with
  // empty places up to it) and under its name (a later group of a name replaces an earlier).
  void reconcile(std::span<const ir::Upstream> groups);

  // The state of the group at `ref`, or null when the reference lies beyond the table or its
  // place is empty.
  std::shared_ptr<const UpstreamState> by_ref(ir::UpstreamRef ref) const noexcept;
  // The same, borrowed for as long as the table lives (a request of its generation), without
  // a reference count to move.
  const UpstreamState* get(ir::UpstreamRef ref) const noexcept {
    return ref < by_index_.size() ? by_index_[ref].get() : nullptr;
  }
  // The state of the group named `name` (exact), or null.
  std::shared_ptr<const UpstreamState> by_name(std::string_view name) const noexcept;

  std::size_t size() const noexcept { return by_index_.size(); }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  std::vector<std::shared_ptr<const UpstreamState>> by_index_;
  std::unordered_map<std::string, std::shared_ptr<const UpstreamState>, NameHash, std::equal_to<>>
      by_name_;
};

// One try of an upstream server for a request, as its access-log line reports it.
struct UpstreamAttempt {
  common::SocketAddr addr;
  std::uint16_t status = 0;  // what the upstream answered
  std::uint64_t response_time_ms = 0;
  std::optional<std::uint64_t> connect_time_ms;  // absent when it never connected
  std::optional<std::uint64_t> header_time_ms;   // absent when no response head came
};

// The attempts made for a proxied request: one group per pass through an upstream group (an
// internal redirect or error page may lead to another), each in the order tried.
struct LoggedUpstreams {
  std::vector<std::vector<UpstreamAttempt>> groups;

  // An empty list for the next group, with the storage of an earlier request's when there is
  // one: the request context that holds this is reused, and so are its lists.
  std::vector<UpstreamAttempt> fresh_list() {
    if (spare.capacity() == 0) spare.reserve(SPARE_LISTS);
    if (spare.empty()) return {};
    std::vector<UpstreamAttempt> list = std::move(spare.back());
    spare.pop_back();
    return list;
  }
  // Forgets the groups, keeping a few of their lists for fresh_list.
  void clear() noexcept {
    for (std::vector<UpstreamAttempt>& group : groups) {
      group.clear();
      if (spare.size() < spare.capacity()) spare.push_back(std::move(group));
    }
    groups.clear();
  }

  static constexpr std::size_t SPARE_LISTS = 4;
  // Emptied lists kept for their storage; only fresh_list and clear touch them.
  std::vector<std::vector<UpstreamAttempt>> spare{};
};

}  // namespace kiv::proxy::server
