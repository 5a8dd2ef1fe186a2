#pragma once

// Work that outlives its request (a tunnel, a background refresh) counted among its server's
// open connections while it runs, so that a retiring generation drains it within its grace
// period rather than cutting it off at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace kiv::proxy::server {

// Holds one share of the count `live` (none when it is null) for as long as it lives.
class LiveCount {
 public:
  explicit LiveCount(std::shared_ptr<std::atomic<std::uint64_t>> live) : live_(std::move(live)) {
    if (live_) live_->fetch_add(1, std::memory_order_relaxed);
  }
  LiveCount(const LiveCount&) = delete;
  LiveCount& operator=(const LiveCount&) = delete;
  ~LiveCount() {
    if (live_) live_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> live_;
};

}  // namespace kiv::proxy::server
