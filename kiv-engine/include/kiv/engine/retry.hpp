#pragma once

// What one proxied request may still do after a try: the limits of `proxy_next_upstream_tries`
// and `proxy_next_upstream_timeout`, the members it has tried, and the rules that decide
// whether a try's outcome counts against the endpoint and whether the request moves on.
// All of it belongs to one request task.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kiv/ir/upstream.hpp"

namespace kiv::engine::retry {

// How one try ended, as upstream proxying reports it.
enum class TryKind : std::uint8_t {
  Error = 0,  // connection or transfer error
  Timeout = 1,
  InvalidHeader = 2,  // the response head could not be used
  Response = 3,       // a response arrived; `status` says which
};

struct TryOutcome {
  TryKind kind = TryKind::Error;
  std::uint16_t status = 0;  // for `Response`
  // The try got as far as sending the request to the endpoint.
  bool request_sent = false;
  // The try consumed part of a request body that is streamed from the client rather than
  // held, so that body cannot be sent again.
  bool body_streamed = false;
};

// The try and time limits of one request.
struct RetryBudget {
  std::uint64_t timeout_ms = 0;  // 0: no limit
  std::uint32_t max_tries = 0;   // 0: no limit
  std::uint64_t start_ms = 0;
  std::uint32_t tries = 0;  // saturating

  // The first try is always within the time limit; later ones only while it lasts.
  bool may_attempt(std::uint64_t now_ms) const noexcept;
  void note_try() noexcept;
};

// The members a request has tried. Every member of a group has its bit, however large the
// group: with no try or time limit, this set alone ends a request whose every endpoint fails.
// Groups of up to 256 members need no allocation.
class TriedSet {
 public:
  void insert(std::uint32_t index);
  bool contains(std::uint32_t index) const noexcept;

 private:
  static constexpr std::uint32_t INLINE_BITS = 256;
  std::array<std::uint64_t, INLINE_BITS / 64> inline_{};
  std::vector<std::uint64_t> more_;  // bits from INLINE_BITS on
};

// Whether the outcome counts as a failure of the endpoint: errors, timeouts and unusable
// heads always do; a response only with status 500, 502, 503, 504 or 429 and its
// `proxy_next_upstream` switch on.
bool counts_as_fail(const ir::NextUpstream& conditions, const TryOutcome& outcome) noexcept;

// Whether the request may go on to another endpoint after this outcome. A request that cannot
// be sent again unchanged (its request reached the endpoint, or its streamed body was
// consumed) moves on only when its method is idempotent or `non_idempotent` allows it.
bool should_retry(const ir::NextUpstream& conditions, const TryOutcome& outcome,
                  bool idempotent) noexcept;

// Every method except POST, LOCK and PATCH (compared exactly).
bool method_is_idempotent(std::string_view method) noexcept;

}  // namespace kiv::engine::retry
