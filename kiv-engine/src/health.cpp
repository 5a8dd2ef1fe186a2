#include "kiv/engine/health.hpp"

#include <algorithm>

#include "kiv/common/checked.hpp"

namespace kiv::engine::health {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return common::checked_add(a, b).value_or(NO_CHANGE_MS);
}

// A clock reading from before the last failure (another thread's later reading) counts as no
// time passed.
std::uint64_t elapsed(std::uint64_t now_ms, std::uint64_t since_ms) noexcept {
  return now_ms > since_ms ? now_ms - since_ms : 0;
}

std::atomic<std::uint64_t> next_pool_serial{1};

}  // namespace

bool EndpointHealth::ejected(std::uint64_t now_ms) const noexcept {
  // `fails` before `failed_at_ms`: a failure writes them in the opposite order, so a count
  // that includes it comes with its time.
  if (!at_limit()) return false;
  return elapsed(now_ms, failed_at_ms()) < fail_timeout_ms_;
}

std::uint32_t EndpointHealth::add_failure(std::uint64_t now_ms) noexcept {
  failed_at_ms_.store(now_ms);
  std::uint32_t seen = fails_.load();
  while (seen != std::numeric_limits<std::uint32_t>::max() &&
         !fails_.compare_exchange_weak(seen, seen + 1)) {
  }
  return seen == std::numeric_limits<std::uint32_t>::max() ? seen : seen + 1;
}

void EndpointHealth::note_success(std::uint64_t now_ms) noexcept {
  std::uint32_t seen = fails_.load();
  if (seen == 0) return;
  if (elapsed(now_ms, failed_at_ms()) < fail_timeout_ms_) return;
  // A failure counted meanwhile changes the count, and then it stays.
  fails_.compare_exchange_strong(seen, 0);
}

void EndpointHealth::release() noexcept {
  std::uint32_t seen = in_flight_.load(std::memory_order_relaxed);
  while (seen > 0 && !in_flight_.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) {
  }
}

Pool::Pool() noexcept : serial_(next_pool_serial.fetch_add(1, std::memory_order_relaxed)) {}

void Pool::change_by(std::uint64_t at_ms) noexcept {
  std::uint64_t seen = next_change_ms_.load();
  while (at_ms < seen && !next_change_ms_.compare_exchange_weak(seen, at_ms)) {
  }
}

bool Pool::claim_change(std::uint64_t seen_ms) noexcept {
  return next_change_ms_.compare_exchange_strong(seen_ms, NO_CHANGE_MS);
}

std::vector<Member> build_members(std::span<const EndpointSpec> specs) {
  std::vector<Member> members;
  members.reserve(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const EndpointSpec& spec = specs[i];
    const auto occurrence = static_cast<std::uint32_t>(
        std::count_if(specs.begin(), specs.begin() + static_cast<std::ptrdiff_t>(i),
                      [&](const EndpointSpec& earlier) { return earlier.addr == spec.addr; }));
    const std::uint64_t fail_timeout_ms =
        common::checked_mul<std::uint64_t>(spec.fail.fail_timeout_secs, 1000)
            .value_or(NO_CHANGE_MS);
    members.push_back(Member{
        .health = std::make_shared<EndpointHealth>(spec.fail.max_fails, fail_timeout_ms),
        .id = EndpointId{spec.addr, occurrence},
        .weight = spec.weight,
        .down = spec.down,
        .backup = spec.backup,
    });
  }
  return members;
}

void EndpointSet::tick(std::uint64_t now_ms) const noexcept {
  const std::uint64_t due = pool->next_change_ms();
  if (due == NO_CHANGE_MS || now_ms < due) return;
  // One thread takes the due change. Claiming it before scanning means that a failure
  // counted during the scan either is seen by the scan or lowers the claimed value itself.
  if (!pool->claim_change(due)) return;
  pool->advance();
  std::uint64_t earliest = NO_CHANGE_MS;
  for (const Member& member : members) {
    const EndpointHealth& health = *member.health;
    if (!health.at_limit()) continue;
    const std::uint64_t ends = saturating_add(health.failed_at_ms(), health.fail_timeout_ms());
    if (ends > now_ms) earliest = std::min(earliest, ends);
  }
  if (earliest != NO_CHANGE_MS) pool->change_by(earliest);
}

void EndpointSet::record_failure(std::uint32_t index, std::uint64_t now_ms) const noexcept {
  EndpointHealth& health = *members[index].health;
  const std::uint32_t fails = health.add_failure(now_ms);
  // At or past the limit: a count that passes it again, after an earlier ejection ended
  // without a success in between, ejects the endpoint anew.
  if (health.max_fails() > 0 && fails >= health.max_fails()) {
    pool->advance();
    pool->change_by(saturating_add(now_ms, health.fail_timeout_ms()));
  }
}

void EndpointSet::record_success(std::uint32_t index, std::uint64_t now_ms) const noexcept {
  members[index].health->note_success(now_ms);
}

UpstreamHealth::UpstreamHealth(std::span<const EndpointSpec> specs)
    : pool_(std::make_shared<Pool>()),
      set_(std::make_shared<const EndpointSet>(EndpointSet{build_members(specs), pool_})) {}

UpstreamHealth UpstreamHealth::for_upstream(std::span<const ir::Endpoint> endpoints) {
  std::vector<EndpointSpec> specs;
  specs.reserve(endpoints.size());
  for (const ir::Endpoint& endpoint : endpoints) {
    specs.push_back(EndpointSpec{
        .addr = endpoint.addr,
        .weight = endpoint.weight,
        .fail = FailPolicy{endpoint.max_fails, endpoint.fail_timeout_secs},
        .down = endpoint.down,
        .backup = endpoint.backup,
    });
  }
  return UpstreamHealth(specs);
}

}  // namespace kiv::engine::health
