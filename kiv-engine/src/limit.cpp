#include "kiv/engine/limit.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "kiv/common/checked.hpp"
#include "kiv/engine/siphash.hpp"

namespace kiv::engine::limit {

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::uint64_t max_entries_for_size(std::uint64_t size_bytes) noexcept {
  return std::clamp(size_bytes / BYTES_PER_ENTRY, MIN_ENTRIES, MAX_ENTRIES);
}

std::size_t Zone::KeyHash::operator()(std::string_view key) const noexcept {
  return static_cast<std::size_t>(siphash::sip13(key, k0, k1));
}

// A hash keyed with sixteen secret bytes. Should the kernel give none (it never does once the
// system has booted), the key is where the zone lives, which varies with the address-space
// layout of each start.
Zone::KeyHash Zone::keyed_hash(const void* where) noexcept {
  KeyHash hash;
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bytes)) {
    std::memcpy(&hash.k0, bytes, 8);
    std::memcpy(&hash.k1, bytes + 8, 8);
  } else {
    hash.k0 = reinterpret_cast<std::uintptr_t>(where);
    hash.k1 = ~hash.k0;
  }
  return hash;
}

Zone::Zone(std::uint64_t rate, std::uint64_t max_entries)
    : rate_(rate), max_entries_(max_entries), buckets_(0, keyed_hash(this)) {}

phases::LimitVerdict Zone::check(std::string_view key, std::uint64_t now_ms, std::uint32_t burst,
                                 bool nodelay) {
  using Code = phases::LimitVerdict::Code;
  if (rate_ == 0) return {Code::Reject, 0};

  std::lock_guard guard(lock_);
  const auto it = buckets_.find(key);
  std::uint64_t excess = 0;
  if (it != buckets_.end()) {
    const Bucket& b = it->second;
    const std::uint64_t elapsed = now_ms > b.last_ms ? now_ms - b.last_ms : 0;
    const std::uint64_t drained = common::checked_mul(elapsed, rate_).value_or(U64_MAX) / 1000;
    excess = b.excess > drained ? b.excess - drained : 0;
  }
  if (excess > std::uint64_t{burst} * 1000) return {Code::Reject, 0};

  const std::uint64_t queued = common::checked_add(excess, std::uint64_t{1000}).value_or(U64_MAX);
  if (it != buckets_.end()) {
    it->second = Bucket{now_ms, queued};
  } else {
    if (buckets_.size() >= max_entries_ && !buckets_.empty()) buckets_.erase(buckets_.begin());
    buckets_.emplace(std::string(key), Bucket{now_ms, queued});
  }
  if (nodelay || excess == 0) return {Code::Pass, 0};
  // `excess` is at most burst × 1000 here, so the product cannot overflow.
  return {Code::Delay, excess * 1000 / rate_};
}

std::size_t Zone::size() const {
  std::lock_guard guard(lock_);
  return buckets_.size();
}

}  // namespace kiv::engine::limit
