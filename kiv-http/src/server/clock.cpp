/*
 * Keeps one entry for each sleeping timer and, when advance() reaches its time, drops the entry
 * and cancels the timer, which completes its pending wait.
 */
#include "kiv/http/clock.hpp"

#include <algorithm>

namespace kiv::http {

void ManualClock::advance(std::chrono::nanoseconds by) {
  now_ += std::chrono::duration_cast<time_point::duration>(by);
  std::vector<SteadyTimer*> due;
  std::erase_if(sleepers_, [&](const auto& s) {
    if (s.second > now_) return false;
    due.push_back(s.first);
    return true;
  });
  // Due entries have already left the list, so a wait registered after this cancel keeps its
  // entry.
  for (SteadyTimer* timer : due) timer->cancel();
}

void ManualClock::wake_at(SteadyTimer& timer, time_point at) {
  for (auto& s : sleepers_) {
    if (s.first == &timer) {
      s.second = at;
      return;
    }
  }
  sleepers_.emplace_back(&timer, at);
}

void ManualClock::forget(SteadyTimer& timer) noexcept {
  std::erase_if(sleepers_, [&](const auto& s) { return s.first == &timer; });
}

}  // namespace kiv::http
