#pragma once

// Time that moves only when told to, for tests and fuzzing. A Deadline built with a
// ManualClock reads it instead of the steady clock, and its timer wakes when advance()
// passes the time it waits for; nothing waits on real time.
//
// Lifecycle: owned by the test or fuzz run, on the thread that runs the io_context; it must
// outlive every Deadline that uses it.

#include <asio/basic_waitable_timer.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "kiv/http/stream.hpp"

namespace kiv::http {

using SteadyTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, Executor>;

class ManualClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  time_point now() const noexcept { return now_; }
  // Moves time on and wakes every timer whose time has come (their waits complete with
  // operation_aborted; the waiter reads the time again).
  void advance(std::chrono::nanoseconds by);

  // `timer` waits (with its expiry at the end of time) until `at`; replaces an earlier call
  // for the same timer.
  void wake_at(SteadyTimer& timer, time_point at);
  void forget(SteadyTimer& timer) noexcept;
  // The timers that wait for a time to come.
  std::size_t sleepers() const noexcept { return sleepers_.size(); }

 private:
  time_point now_ = time_point(std::chrono::hours(1));
  std::vector<std::pair<SteadyTimer*, time_point>> sleepers_;
};

}  // namespace kiv::http
