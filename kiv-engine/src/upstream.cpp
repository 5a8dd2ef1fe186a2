/*
 * Runs the tries of one request against a set of upstream members. next() turns member health and
 * past tries into balancer targets, picks one and takes an in-flight slot on it; record() gives
 * the slot back, reports the outcome to the health data and says whether another try is allowed.
 * An Attempts holds at most one slot at a time, and its destructor returns one still held.
 */
#include "kiv/engine/upstream.hpp"

#include <utility>

namespace kiv::engine::upstream {

// Works in two passes because the panic decision needs the full count of members not ejected. Of 5
// members, 2 left is below (5 + 1) / 2 = 3 and means panic, while 3 left does not. Panic lifts
// ejection only: members that are down or already tried stay excluded.
void fill_targets(const health::EndpointSet& set, const retry::TriedSet& tried,
                  std::uint64_t now_ms, lb::TargetSet& out) {
  const auto count = static_cast<std::uint32_t>(set.members.size());
  out.targets.resize(count);
  out.in_flight.resize(count);

  std::uint32_t available = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const bool ejected = set.ejected(i, now_ms);
    // Remember the reading so that the target and the panic count agree.
    out.targets[i].excluded = ejected;
    if (!ejected) ++available;
  }
  const bool panic = available < (count + 1) / 2;
  for (std::uint32_t i = 0; i < count; ++i) {
    const health::Member& member = set.members[i];
    lb::Target& target = out.targets[i];
    target.index = i;
    target.weight = member.weight;
    target.backup = member.backup;
    target.excluded = member.down || (!panic && target.excluded) || tried.contains(i);
    out.in_flight[i] = member.health->in_flight();
  }
}

// The endpoint set is taken once, so indices in tried_, outstanding_ and Chosen keep referring to
// the same members throughout the request.
Attempts::Attempts(const ir::LbPolicy& policy, const health::UpstreamHealth& health,
                   const ir::NextUpstream& conditions, std::uint64_t timeout_ms,
                   std::uint32_t max_tries, std::string_view method, std::uint64_t now_ms)
    : set_(health.endpoints()),
      budget_{.timeout_ms = timeout_ms, .max_tries = max_tries, .start_ms = now_ms, .tries = 0},
      conditions_(conditions),
      idempotent_(retry::method_is_idempotent(method)),
      method_(lb::policy_of(policy)) {}

Attempts::Attempts(Attempts&& other) noexcept
    : outstanding_(std::exchange(other.outstanding_, std::nullopt)),
      set_(std::move(other.set_)),
      budget_(other.budget_),
      tried_(std::move(other.tried_)),
      conditions_(other.conditions_),
      count_(other.count_),
      idempotent_(other.idempotent_),
      method_(other.method_) {}

Attempts& Attempts::operator=(Attempts&& other) noexcept {
  if (this != &other) {
    // Must come before set_ is replaced, since the outstanding index belongs to the old set.
    release_outstanding();
    outstanding_ = std::exchange(other.outstanding_, std::nullopt);
    set_ = std::move(other.set_);
    budget_ = other.budget_;
    tried_ = std::move(other.tried_);
    conditions_ = other.conditions_;
    count_ = other.count_;
    idempotent_ = other.idempotent_;
    method_ = other.method_;
  }
  return *this;
}

Attempts::~Attempts() { release_outstanding(); }

void Attempts::release_outstanding() noexcept {
  if (!outstanding_) return;
  set_->members[*outstanding_].health->release();
  outstanding_.reset();
}

std::optional<Chosen> Attempts::next(lb::Selector& selector, std::uint64_t now_ms,
                                     const lb::Inputs& inputs) {
  if (!set_ || !budget_.may_attempt(now_ms)) return std::nullopt;
  const health::EndpointSet& set = *set_;
  set.tick(now_ms);
  // The generation is read before the health it keys, so a state built under a generation
  // never holds exclusions older than that generation.
  const std::uint64_t generation = set.pool->generation();
  fill_targets(set, tried_, now_ms, selector.targets);

  // Balancing state built for another pool does not fit this one's members, so both states start
  // over.
  if (selector.pool_serial != set.pool->serial()) {
    selector.first = lb::LbState{};
    selector.retry = lb::LbState{};
    selector.pool_serial = set.pool->serial();
  }
  lb::LbState* state = &selector.first;
  std::uint64_t key = generation;
  if (count_ > 0) {
    // Every retry builds its state afresh: what it may pick depends on what this request
    // has tried.
    state = &selector.retry;
    key = ++selector.retry_epoch;
  }
  const std::optional<std::uint32_t> pick =
      lb::select(method_, selector.targets, *state, key, inputs);
  if (!pick) return std::nullopt;

  // Tries are counted only once a member is picked; a call that finds none uses up no budget.
  tried_.insert(*pick);
  budget_.note_try();
  ++count_;
  // Covers a caller that moves on without record(): the earlier slot is returned before a new one
  // is taken.
  release_outstanding();
  const health::Member& member = set.members[*pick];
  member.health->acquire();
  outstanding_ = *pick;
  return Chosen{.addr = member.id.addr, .index = *pick, .id = member.id};
}

bool Attempts::record(std::uint32_t index, const retry::TryOutcome& outcome, std::uint64_t now_ms) {
  if (!set_ || index >= set_->members.size()) return false;
  if (outstanding_ == index) release_outstanding();
  if (retry::counts_as_fail(conditions_, outcome)) {
    set_->record_failure(index, now_ms);
  } else {
    set_->record_success(index, now_ms);
  }
  // The budget is not consulted here, so next() may still return nothing after a true.
  return retry::should_retry(conditions_, outcome, idempotent_);
}

}  // namespace kiv::engine::upstream
