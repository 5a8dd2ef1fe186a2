#pragma once

// Request-rate zones (`limit_req_zone`): a leaky bucket per key, counted in thousandths of a
// request so that rates below one request per second stay exact.
//
// Lifecycle: the runtime snapshot of a generation builds one `Zone` per configured zone and
// shares it with every serving thread until the generation ends; a reload starts with empty
// zones. Request handling calls `check` with the key the pipeline rendered and the current
// time of the process-wide monotonic millisecond clock; the zone never reads a clock itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kiv/engine/services.hpp"

namespace kiv::engine::limit {

// Keys kept per byte of a zone's configured size: one per 128 bytes, at least 1024 and at
// most 1000000.
inline constexpr std::uint64_t BYTES_PER_ENTRY = 128;
inline constexpr std::uint64_t MIN_ENTRIES = 1024;
inline constexpr std::uint64_t MAX_ENTRIES = 1000000;

// The number of keys a zone of `size_bytes` keeps.
std::uint64_t max_entries_for_size(std::uint64_t size_bytes) noexcept;

class Zone {
 public:
  // An empty zone that drains `rate` thousandths of a request per second per key and keeps at
  // most `max_entries` keys.
  Zone(std::uint64_t rate, std::uint64_t max_entries);

  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

  // One request for `key` at `now_ms`. Accepted while the key's queue, drained at the rate
  // since its last accepted request, holds at most `burst` whole requests: Pass when the queue
  // was empty or `nodelay` is set, else Delay by the time the queue in front of it needs to
  // drain. A rejected request changes nothing; a zone of rate 0 rejects everything. Accepting
  // a new key when the zone is full first drops one other key, whichever comes first in the
  // table (not the oldest). A clock reading earlier than the key's last one counts as no time
  // elapsed.
  phases::LimitVerdict check(std::string_view key, std::uint64_t now_ms, std::uint32_t burst,
                             bool nodelay);

  std::uint64_t rate() const noexcept { return rate_; }
  std::uint64_t max_entries() const noexcept { return max_entries_; }
  // The number of keys the zone holds now.
  std::size_t size() const;

 private:
  struct Bucket {
    std::uint64_t last_ms = 0;  // time of the key's last accepted request
    std::uint64_t excess = 0;   // thousandths of a request still queued after it
  };

  // Keys are chosen by clients, so the table's hash is keyed with a secret of the zone's own:
  // nobody can aim many keys at one hash bucket.
  struct KeyHash {
    using is_transparent = void;
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::size_t operator()(std::string_view key) const noexcept;
  };
  static KeyHash keyed_hash(const void* where) noexcept;

  std::uint64_t rate_;
  std::uint64_t max_entries_;
  mutable std::mutex lock_;  // guards buckets_; held for in-memory work only
  std::unordered_map<std::string, Bucket, KeyHash, std::equal_to<>> buckets_;
};

}  // namespace kiv::engine::limit
