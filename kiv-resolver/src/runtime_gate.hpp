#pragma once

// The gate of one host name: an asynchronous mutex that callers on any serving thread wait
// for in arrival order, so that one query per name is in flight. It carries no data.
//
// Lifecycle: the resolver's gate map creates it for the first caller of a name and drops it
// when the last holder retires it; every holder or waiter keeps a reference while it holds
// or waits. A waiter is resumed on its own thread's event loop.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace kiv::resolver::runtime {

class Gate {
 public:
  // Takes the gate when it is free, without suspending.
  bool try_lock();

  // Waits for the gate behind every earlier waiter. True once the caller holds it; false
  // when the wait was cancelled through the awaiting operation's cancellation slot (the
  // caller then does not hold it).
  asio::awaitable<bool> lock();

  // Hands the gate to the first waiter, or frees it when nobody waits.
  void unlock();

 private:
  struct Waiter {
    std::uint64_t id;
    std::move_only_function<void(bool)> resume;
  };
  struct LockInit;
  class CancelWait;

  // Ends the wait of waiter `id` with false, unless it was already handed the gate.
  void cancel(std::uint64_t id);

  std::mutex mutex_;  // guards held_, next_id_ and waiters_; never held while resuming
  bool held_ = false;
  std::uint64_t next_id_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace kiv::resolver::runtime
