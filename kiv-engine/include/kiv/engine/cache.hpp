#pragma once

// Response-cache settings of one proxied request, and the pure decisions over them: which
// methods may use the cache, how long an upstream answer may be kept, and which failures may
// be answered with an expired copy. The store that holds the answers is `cache_store`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/engine/headers.hpp"
#include "kiv/ir/location.hpp"

namespace kiv::engine::cache {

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

// What the cache did for a proxied response, as the access log shows it.
enum class CacheStatus : std::uint8_t {
  Miss = 0,
  Hit = 1,
  Expired = 2,
  Bypass = 3,
  Stale = 4,
  Updating = 5,
  Revalidated = 6,
};

// "MISS", "HIT", "EXPIRED", "BYPASS", "STALE", "UPDATING", "REVALIDATED".
std::string_view as_str(CacheStatus status) noexcept;

// Why a fill ended without an answer worth passing on; `proxy_cache_use_stale` decides
// whether an expired copy is sent instead.
struct StaleCause {
  enum class Kind : std::uint8_t { Error = 0, Timeout = 1, InvalidHeader = 2, Status = 3 };
  Kind kind = Kind::Error;
  std::uint16_t status = 0;  // the upstream's status, for Kind::Status only

  static constexpr StaleCause error() noexcept { return {Kind::Error, 0}; }
  static constexpr StaleCause timeout() noexcept { return {Kind::Timeout, 0}; }
  static constexpr StaleCause invalid_header() noexcept { return {Kind::InvalidHeader, 0}; }
  static constexpr StaleCause with_status(std::uint16_t code) noexcept {
    return {Kind::Status, code};
  }
  friend bool operator==(const StaleCause&, const StaleCause&) = default;
};

// Whether a request with `method` uses the cache: without `proxy_cache_methods`, exactly GET
// and HEAD; with it, the methods it lists. Case-sensitive, as methods are.
bool method_allowed(std::span<const std::string> methods, std::string_view method) noexcept;

// The number after the first "max-age=" of a Cache-Control value: absent when no digit
// follows it or the number does not fit in 64 bits. A later "max-age=" is never looked at.
// Letters compare without regard to ASCII case, so the value need not be lowercased first.
std::optional<std::uint64_t> parse_max_age(std::string_view value) noexcept;

// For how many seconds the answer (`status`, `headers` in upstream order) to a request with
// `method` may be kept; absent when it must not be stored at all.
//
// Never stored: answers to methods the policy does not let use the cache; answers to HEAD,
// whose empty body would otherwise answer a later GET for the same key; and answers carrying
// a Set-Cookie anywhere among their headers, since a cookie set for one client must never
// reach another. Otherwise the first Cache-Control header that forbids storing ("no-store",
// "no-cache" or "private" anywhere in it) or gives a max-age decides (a max-age of 0 keeps an
// answer that is expired at once, for revalidation and stale answers); without one, the first
// `proxy_cache_valid` rule for the status does; without that, the answer is not stored.
std::optional<std::uint64_t> cacheability(const CachePolicy& policy, std::string_view method,
                                          std::uint16_t status,
                                          std::span<const Header> headers) noexcept;

// The time to live of the first `proxy_cache_valid` rule whose statuses are empty or name
// `status`; absent when none does.
std::optional<std::uint64_t> ttl_for(std::span<const ir::CacheValid> valid,
                                     std::uint16_t status) noexcept;

// Whether an answer may be kept for other clients at all, whatever `cacheability` says. The
// key is the request target and host alone, so an answer that varies with request headers
// ("vary") could reach a client whose headers differ (another encoding, another language);
// and an answer to a request with credentials (`authorized`) is that user's own unless its
// Cache-Control says a shared cache may keep it ("public", "s-maxage" or "must-revalidate").
bool shareable(std::span<const Header> headers, bool authorized) noexcept;

// Whether `use_stale` lets an expired copy answer in place of a fill that ended with `cause`.
bool use_stale_permits(const ir::CacheUseStale& use_stale, StaleCause cause) noexcept;

}  // namespace kiv::engine::cache
