#include "client_watch.hpp"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <system_error>

namespace kiv::http::detail {

asio::execution_context::id WatchQueue::id;

void WatchEntry::leave() noexcept {
  if (queue_ != nullptr) queue_->unlink(*this);
}

WatchQueue::WatchQueue(asio::io_context& context)
    : asio::execution_context::service(context), timer_(context.get_executor()) {}

WatchQueue& WatchQueue::of(const Executor& executor) {
  asio::io_context& context = asio::query(executor, asio::execution::context);
  return asio::use_service<WatchQueue>(context);
}

void WatchQueue::enlist(WatchEntry& entry, ManualClock* clock) noexcept {
  if (entry.listed() || shut_down_) return;
  if (clock != nullptr) clock_ = clock;
  entry.queue_ = this;
  // A tick that starts now ends a whole tick from now: the entry is due at its end.
  entry.tick_ = armed_ ? tick_ : tick_ - 1;
  entry.prev_ = tail_;
  entry.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &entry;
  } else {
    head_ = &entry;
  }
  tail_ = &entry;
  if (!armed_) arm();
}

void WatchQueue::unlink(WatchEntry& entry) noexcept {
  if (entry.prev_ != nullptr) {
    entry.prev_->next_ = entry.next_;
  } else {
    head_ = entry.next_;
  }
  if (entry.next_ != nullptr) {
    entry.next_->prev_ = entry.prev_;
  } else {
    tail_ = entry.prev_;
  }
  entry.queue_ = nullptr;
  entry.prev_ = entry.next_ = nullptr;
  // A manual clock may go before the loop does, and must not keep a timer with nothing to
  // wake for. The steady clock's tick simply runs out: cancelling it would cost more.
  if (head_ == nullptr && armed_ && clock_ != nullptr) disarm();
}

void WatchQueue::disarm() noexcept {
  if (clock_ != nullptr) clock_->forget(timer_);
  armed_ = false;
  ++wait_;  // the wait's completion, if it comes, is stale
  try {
    timer_.cancel();
  } catch (...) {
    // Left to run out: a stale wait does nothing.
  }
}

void WatchQueue::arm() noexcept {
  const std::uint64_t wait = ++wait_;
  try {
    if (clock_ != nullptr) {
      // The manual clock ends the wait (as cancelled) when it passes the tick.
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
      clock_->wake_at(timer_, clock_->now() + TICK);
    } else {
      timer_.expires_after(TICK);
    }
    // The service outlives every wait of its timer: the loop destroys pending handlers,
    // without running them, before it destroys its services.
    timer_.async_wait([this, wait](std::error_code) {
      // A wait given up by disarm() may complete after a new one began.
      if (wait == wait_) on_tick();
    });
    armed_ = true;
  } catch (...) {
    // Out of memory: what is listed stays unwatched until an enlist or a tick arms again.
    if (clock_ != nullptr) clock_->forget(timer_);
  }
}

void WatchQueue::on_tick() noexcept {
  armed_ = false;
  if (shut_down_) return;
  ++tick_;
  // Oldest first; those that joined during the last tick wait for the next.
  while (head_ != nullptr && head_->tick_ + 2 <= tick_) {
    WatchEntry& entry = *head_;
    unlink(entry);
    entry.due_(entry.owner_);
  }
  if (head_ != nullptr) arm();
}

void WatchQueue::shutdown() {
  shut_down_ = true;
  while (head_ != nullptr) unlink(*head_);
  if (armed_) disarm();
}

}  // namespace kiv::http::detail
