#include "runtime_gate.hpp"

#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "runtime_resume.hpp"

namespace kiv::resolver::runtime {

// Installed in the waiter's cancellation slot while it waits; runs on the waiter's thread.
// The waiter holds a reference to the gate for as long as it can be cancelled.
class Gate::CancelWait {
 public:
  CancelWait(Gate* gate, std::uint64_t id) noexcept : gate_(gate), id_(id) {}
  void operator()(asio::cancellation_type_t) { gate_->cancel(id_); }

 private:
  Gate* gate_;
  std::uint64_t id_;
};

struct Gate::LockInit {
  Gate* gate;

  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto resume = detail::resume_on_own_executor<bool>(std::move(handler));
    std::unique_lock lock(gate->mutex_);
    if (!gate->held_) {
      gate->held_ = true;
      lock.unlock();
      resume(true);
      return;
    }
    const std::uint64_t id = gate->next_id_++;
    gate->waiters_.push_back(Waiter{id, std::move(resume)});
    lock.unlock();
    // If the gate is handed over before this line, the completion already posted clears the
    // slot after this handler is installed, since both happen on this thread in that order.
    if (slot.is_connected()) slot.template emplace<CancelWait>(gate, id);
  }
};

bool Gate::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

asio::awaitable<bool> Gate::lock() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(LockInit{this},
                                                                          asio::use_awaitable);
}

void Gate::unlock() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // Ownership passes straight to the first waiter: nobody can overtake it meanwhile.
  auto resume = std::move(waiters_.front().resume);
  waiters_.pop_front();
  lock.unlock();
  resume(true);
}

void Gate::cancel(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id != id) continue;
    auto resume = std::move(it->resume);
    waiters_.erase(it);
    lock.unlock();
    resume(false);
    return;
  }
}

}  // namespace kiv::resolver::runtime
