/*
 * Decides whether a failed upstream try is followed by another. RetryBudget limits number and
 * time, TriedSet remembers endpoint indexes, and the free functions judge one outcome against the
 * configured conditions.
 */
#include "kiv/engine/retry.hpp"

#include <limits>

namespace kiv::engine::retry {

bool RetryBudget::may_attempt(std::uint64_t now_ms) const noexcept {
  if (max_tries > 0 && tries >= max_tries) return false;
  // The time limit never blocks the first try, and zero switches off either limit. With start 1000
  // and timeout 500, a retry at 1499 is allowed and one at 1500 is not. A clock reading before the
  // start counts as no time passed, which avoids unsigned wrap-around.
  if (tries > 0 && timeout_ms > 0 && now_ms >= start_ms && now_ms - start_ms >= timeout_ms) {
    return false;
  }
  return true;
}

void RetryBudget::note_try() noexcept {
  // Stops at the maximum, since a wrap to zero would look like no try made.
  if (tries != std::numeric_limits<std::uint32_t>::max()) ++tries;
}

void TriedSet::insert(std::uint32_t index) {
  if (index < INLINE_BITS) {
    inline_[index / 64] |= std::uint64_t{1} << (index % 64);
    return;
  }
  const std::uint32_t bit = index - INLINE_BITS;
  // Index INLINE_BITS + 70 is bit 6 of word 1, so the vector grows to two words.
  if (bit / 64 >= more_.size()) more_.resize(bit / 64 + 1, 0);
  more_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

bool TriedSet::contains(std::uint32_t index) const noexcept {
  if (index < INLINE_BITS) return (inline_[index / 64] >> (index % 64)) & 1;
  const std::uint32_t bit = index - INLINE_BITS;
  return bit / 64 < more_.size() && ((more_[bit / 64] >> (bit % 64)) & 1);
}

bool counts_as_fail(const ir::NextUpstream& conditions, const TryOutcome& outcome) noexcept {
  // Failures without a response count whatever the conditions say.
  if (outcome.kind != TryKind::Response) return true;
  switch (outcome.status) {
    case 500:
      return conditions.http_500;
    case 502:
      return conditions.http_502;
    case 503:
      return conditions.http_503;
    case 504:
      return conditions.http_504;
    case 429:
      return conditions.http_429;
    default:
      // 403 and 404 say something about the request, not the endpoint, even when they are
      // retried; 501 neither counts nor is retried.
      return false;
  }
}

bool should_retry(const ir::NextUpstream& conditions, const TryOutcome& outcome,
                  bool idempotent) noexcept {
  if (conditions.off) return false;
  // Once a request was sent or its body streamed, repeating it needs an idempotent method or the
  // non_idempotent condition.
  const bool repeatable = !outcome.request_sent && !outcome.body_streamed;
  if (!repeatable && !idempotent && !conditions.non_idempotent) return false;
  switch (outcome.kind) {
    case TryKind::Error:
      return conditions.error;
    case TryKind::Timeout:
      return conditions.timeout;
    case TryKind::InvalidHeader:
      return conditions.invalid_header;
    case TryKind::Response:
      break;
  }
  switch (outcome.status) {
    case 500:
      return conditions.http_500;
    case 502:
      return conditions.http_502;
    case 503:
      return conditions.http_503;
    case 504:
      return conditions.http_504;
    case 403:
      return conditions.http_403;
    case 404:
      return conditions.http_404;
    case 429:
      return conditions.http_429;
    default:
      return false;
  }
}

// Every method but these three counts as idempotent; the comparison is case-sensitive.
bool method_is_idempotent(std::string_view method) noexcept {
  return method != "POST" && method != "LOCK" && method != "PATCH";
}

}  // namespace kiv::engine::retry
