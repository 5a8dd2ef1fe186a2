#pragma once

// The `limit_req` zones of one generation, shared by all its serving threads.
//
// Lifecycle: built once with the generation's runtime state (`build_limits`), so every
// generation, and hence every reload, starts with empty zones; dropped with the last holder of
// the state. The table never changes after it is built, so readers take it without a lock; each
// zone keeps its keys under a lock of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kiv/engine/limit.hpp"
#include "kiv/ir/upstream.hpp"

namespace kiv::proxy::server {

// One declared zone: its rate, in thousandths of a request per second, and its keys.
struct LimitZone {
  LimitZone(std::uint64_t rate_value, std::uint64_t capacity)
      : rate(rate_value), zone(rate_value, capacity) {}

  std::uint64_t rate;
  engine::limit::Zone zone;
};

// The keys a zone of `size_bytes` tracks: one per 128 bytes, at least 1024, at most 1000000.
std::uint64_t max_entries(std::uint64_t size_bytes) noexcept;

class SharedLimits {
 public:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Table =
      std::unordered_map<std::string, std::shared_ptr<LimitZone>, NameHash, std::equal_to<>>;

  // The epoch is taken now, after the table is complete.
  explicit SharedLimits(Table table)
      : table_(std::move(table)), epoch_(std::chrono::steady_clock::now()) {}

  // The zone declared under `name` (exact, case-sensitive), or null.
  LimitZone* find(std::string_view name) const noexcept;

  // One `limit_req` check of `key` in the zone named `zone`, now. An unknown zone refuses, with
  // a WARN event "unknown limit_req zone" naming it.
  engine::phases::LimitVerdict check(std::string_view zone, std::string_view key,
                                     std::uint32_t burst, bool nodelay) const;
  const Table& table() const noexcept { return table_; }
  // Zone times count milliseconds from here.
  std::chrono::steady_clock::time_point epoch() const noexcept { return epoch_; }

 private:
  const Table table_;
  const std::chrono::steady_clock::time_point epoch_;
};

// An empty zone per declaration, in order; a later declaration of a name replaces an earlier.
std::shared_ptr<SharedLimits> build_limits(std::span<const ir::LimitReqZone> zones);

}  // namespace kiv::proxy::server
