/*
 * Runs a read deadline and a write stall deadline on one timer. Arming either records its time and
 * calls wake_by, which starts a wait or cuts short one that would end too late. on_wake then marks
 * what has passed, calls the owner's callback and waits again until stop().
 */
#include "kiv/http/deadline.hpp"

#include <algorithm>

namespace kiv::http {

using namespace std::chrono_literals;

Deadline::Deadline(Executor executor, Limits limits, ManualClock* clock)
    : timer_(executor), clock_(clock), limits_(limits) {}

Deadline::~Deadline() {
  if (clock_ != nullptr) clock_->forget(timer_);
}

void Deadline::start(Expire on_expire, void* owner, std::weak_ptr<void> keep) {
  on_expire_ = on_expire;
  owner_ = owner;
  keep_ = std::move(keep);
  watching_ = true;
  // The first wait begins with the first deadline armed: a connection that never arms one
  // never touches the timer.
  if (read_armed_ || stall_armed_) wait();
}

void Deadline::stop() noexcept {
  watching_ = false;
  keep_.reset();
  if (clock_ != nullptr) clock_->forget(timer_);
  if (waiting_) timer_.cancel();
}

Deadline::Clock::time_point Deadline::now() const noexcept {
  return clock_ != nullptr ? clock_->now() : Clock::now();
}

void Deadline::arm_read(std::chrono::milliseconds timeout) noexcept {
  read_expired_ = false;
  if (timeout <= 0ms) {
    read_armed_ = false;
    return;
  }
  read_at_ = now() + timeout;
  read_armed_ = true;
  period_ = timeout;
  wake_by(read_at_);
}

void Deadline::cap_read(Clock::time_point at) noexcept {
  if (read_armed_ && read_at_ <= at) return;
  read_at_ = at;
  read_armed_ = true;
  wake_by(at);
}

std::chrono::milliseconds Deadline::stall_limit() const noexcept {
  const auto send = limits_.send_timeout;
  if (!draining_) return send;
  const auto drain = limits_.drain_send_timeout;
  // Zero or less means no limit, so the other limit applies alone; a plain minimum would pick the
  // zero.
  if (send <= 0ms) return drain;
  if (drain <= 0ms) return send;
  return std::min(send, drain);
}

void Deadline::write_blocked() noexcept {
  if (blocked_) return;  // the stall clock keeps running from the first blocked attempt
  blocked_ = true;
  const auto limit = stall_limit();
  if (limit <= 0ms) return;
  stall_at_ = now() + limit;
  stall_armed_ = true;
  write_expired_ = false;
  wake_by(stall_at_);
}

void Deadline::drain() noexcept {
  if (draining_) return;
  draining_ = true;
  if (!blocked_ || limits_.drain_send_timeout <= 0ms) return;
  const auto at = now() + limits_.drain_send_timeout;
  // A drain only brings the stall deadline forward: with 5 s allowed from now, one due in 3 s
  // stays and one due in 40 s moves to 5.
  if (stall_armed_ && stall_at_ <= at) return;
  stall_at_ = at;
  stall_armed_ = true;
  write_expired_ = false;
  wake_by(at);
}

void Deadline::wake_by(Clock::time_point at) noexcept {
  if (!watching_) return;
  if (!waiting_) {
    wait();
  } else if (at < timer_at_) {
    // The pending wait ends at once (operation_aborted) and the next one is set from the
    // earliest armed deadline.
    timer_at_ = at;
    if (clock_ != nullptr) clock_->forget(timer_);
    timer_.cancel();
  }
}

void Deadline::wait() {
  const auto now = this->now();
  auto at = now + period_;
  if (read_armed_) at = std::min(at, read_at_);
  if (stall_armed_) at = std::min(at, stall_at_);
  timer_at_ = at;
  if (clock_ != nullptr) {
    timer_.expires_at(Clock::time_point::max());
    clock_->wake_at(timer_, at);
  } else {
    timer_.expires_at(at);
  }
  waiting_ = true;
  // The handler holds the owner until the wait completes, even after stop() has dropped keep_.
  timer_.async_wait([this, keep = keep_.lock()](std::error_code) { on_wake(); });
}

void Deadline::on_wake() {
  waiting_ = false;
  if (!watching_) return;
  const auto now = this->now();
  bool expired = false;
  if (read_armed_ && now >= read_at_) {
    read_armed_ = false;
    read_expired_ = true;
    expired = true;
  }
  if (stall_armed_ && now >= stall_at_) {
    stall_armed_ = false;
    write_expired_ = true;
    expired = true;
  }
  if (expired && on_expire_ != nullptr) on_expire_(owner_);
  // The callback may have called stop(), or armed a deadline and so begun a wait already; a second
  // wait must not be added.
  if (watching_ && !waiting_) wait();
}

}  // namespace kiv::http
