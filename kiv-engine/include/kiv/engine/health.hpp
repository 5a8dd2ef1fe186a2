#pragma once

// Passive health of the endpoints of one upstream group: failures counted against
// `max_fails` within `fail_timeout`, and the number of tries using each endpoint right now.
//
// Lifecycle: the runtime snapshot of a generation builds one `UpstreamHealth` per upstream
// group when the generation starts (and upstream proxying builds one for a single request
// whose target host is resolved at run time); it lives as long as its builder and is shared
// by every serving thread of the generation. All mutable state is atomic and updated without
// locks, so the pick path of every thread reads it freely. A reload builds new records, so
// counters start from zero.
//
// No clock is read here: every operation takes `now_ms`, milliseconds of the process-wide
// monotonic clock, from its caller.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "kiv/common/socket_addr.hpp"
#include "kiv/ir/upstream.hpp"

namespace kiv::engine::health {

inline constexpr std::uint64_t NO_CHANGE_MS = std::numeric_limits<std::uint64_t>::max();

// When failures take an endpoint out of rotation.
struct FailPolicy {
  std::uint32_t max_fails = 1;  // 0: never
  std::uint64_t fail_timeout_secs = 10;
  friend bool operator==(const FailPolicy&, const FailPolicy&) = default;
};

// The engine's copy of one endpoint of the model.
struct EndpointSpec {
  common::SocketAddr addr;
  std::uint32_t weight = 1;
  FailPolicy fail;
  bool down = false;
  bool backup = false;
  friend bool operator==(const EndpointSpec&, const EndpointSpec&) = default;
};

// Names an endpoint across sets: a group may list one address more than once, and each
// listing is a member of its own.
struct EndpointId {
  common::SocketAddr addr;
  std::uint32_t occurrence = 0;  // earlier members of the group with the same address
  friend bool operator==(const EndpointId&, const EndpointId&) = default;
};

// The shared counters of one endpoint. Aligned to a cache line so that threads updating
// neighbouring endpoints do not contend for the same line. Failure bookkeeping and the pool
// use sequentially consistent operations (they are rare, and the loads cost nothing more on
// this platform); the in-flight count is a plain counter.
class alignas(64) EndpointHealth {
 public:
  EndpointHealth(std::uint32_t max_fails, std::uint64_t fail_timeout_ms) noexcept
      : fail_timeout_ms_(fail_timeout_ms), max_fails_(max_fails) {}
  EndpointHealth(const EndpointHealth&) = delete;
  EndpointHealth& operator=(const EndpointHealth&) = delete;

  std::uint64_t fail_timeout_ms() const noexcept { return fail_timeout_ms_; }
  std::uint32_t max_fails() const noexcept { return max_fails_; }
  std::uint32_t fails() const noexcept { return fails_.load(); }
  std::uint64_t failed_at_ms() const noexcept { return failed_at_ms_.load(); }
  std::uint32_t in_flight() const noexcept { return in_flight_.load(std::memory_order_relaxed); }

  // Enough failures within `fail_timeout` of the last one.
  bool ejected(std::uint64_t now_ms) const noexcept;
  // The failure count has reached the limit, however long ago (an ejection pending its end).
  bool at_limit() const noexcept { return max_fails_ > 0 && fails() >= max_fails_; }

  // Counts a failure at `now_ms`; returns the new count (saturating).
  std::uint32_t add_failure(std::uint64_t now_ms) noexcept;
  // A success more than `fail_timeout` after the last failure clears the count.
  void note_success(std::uint64_t now_ms) noexcept;

  void acquire() noexcept { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  // Never below zero, even if a release were unmatched.
  void release() noexcept;

 private:
  const std::uint64_t fail_timeout_ms_;
  const std::uint32_t max_fails_;
  std::atomic<std::uint64_t> failed_at_ms_{0};
  std::atomic<std::uint32_t> fails_{0};
  std::atomic<std::uint32_t> in_flight_{0};
};

// When the set of ejected endpoints may change. `generation` advances whenever it may have
// changed; `next_change_ms` is the earliest instant at which a current ejection ends.
class Pool {
 public:
  Pool() noexcept;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::uint64_t generation() const noexcept { return generation_.load(); }
  std::uint64_t next_change_ms() const noexcept { return next_change_ms_.load(); }
  // Unique among all pools of the process, so that per-thread balancing state built for one
  // group is never taken for another's.
  std::uint64_t serial() const noexcept { return serial_; }

  void advance() noexcept { generation_.fetch_add(1); }
  // Lowers `next_change_ms` to `at_ms` unless it is already earlier.
  void change_by(std::uint64_t at_ms) noexcept;
  // Claims a due change: true for the one caller that moved `next_change_ms` from `seen_ms`
  // to "none pending".
  bool claim_change(std::uint64_t seen_ms) noexcept;

 private:
  std::atomic<std::uint64_t> generation_{1};
  std::atomic<std::uint64_t> next_change_ms_{NO_CHANGE_MS};
  const std::uint64_t serial_;
};

struct Member {
  std::shared_ptr<EndpointHealth> health;
  EndpointId id;
  std::uint32_t weight = 1;
  bool down = false;
  bool backup = false;
};

// One Member per EndpointSpec, in order, with fresh counters.
std::vector<Member> build_members(std::span<const EndpointSpec> specs);

// The members of a group as one request sees them, and the group's pool. The list is fixed;
// only the counters behind it change.
struct EndpointSet {
  std::vector<Member> members;
  std::shared_ptr<Pool> pool;

  bool ejected(std::uint32_t index, std::uint64_t now_ms) const noexcept {
    return members[index].health->ejected(now_ms);
  }
  // When a pending ejection end is due, computes the next one and advances the generation.
  void tick(std::uint64_t now_ms) const noexcept;
  void record_failure(std::uint32_t index, std::uint64_t now_ms) const noexcept;
  void record_success(std::uint32_t index, std::uint64_t now_ms) const noexcept;
};

class UpstreamHealth {
 public:
  explicit UpstreamHealth(std::span<const EndpointSpec> specs);
  // From the endpoints of a group of the model.
  static UpstreamHealth for_upstream(std::span<const ir::Endpoint> endpoints);

  // The current set; a request keeps the one it started with.
  const std::shared_ptr<const EndpointSet>& endpoints() const noexcept { return set_; }
  Pool& pool() const noexcept { return *pool_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<const EndpointSet> set_;
};

}  // namespace kiv::engine::health
