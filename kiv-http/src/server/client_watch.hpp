#pragma once

// When a connection starts watching its client during an exchange that waits.
//
// Watching a client costs a task, a look at the socket and a cancellation, and most exchanges
// that wait at all (an upstream on the same host, a FastCGI application) end within a
// millisecond or two: paying that on each of them is a large part of what such a request
// costs. So a waiting exchange only enlists here, which is two pointer writes, and its watch
// starts once it has waited at least one whole tick (between one and two ticks: the queue
// ticks while it holds anything, and an exchange is due at the end of the first tick that it
// saw start).
// Exchanges that end sooner leave the queue as cheaply as they entered it. A client that goes
// away is then noticed at most two ticks later than if it were watched at once.
//
// Lifecycle: one queue per event loop (an Asio service of its io_context), used only from that
// loop's thread. An entry belongs to one connection and leaves the queue when its exchange
// ends, when its watch starts, or when the connection goes; the loop's shutdown empties the
// queue first, so entries may outlive it.

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>

#include "kiv/http/clock.hpp"
#include "kiv/http/stream.hpp"

namespace kiv::http::detail {

class WatchQueue;

// One connection's place in the queue. `due` is called, from the loop, once the exchange has
// waited long enough; the entry has left the queue by then.
class WatchEntry {
 public:
  using Due = void (*)(void* owner) noexcept;
  WatchEntry(Due due, void* owner) noexcept : due_(due), owner_(owner) {}
  ~WatchEntry() { leave(); }
  WatchEntry(const WatchEntry&) = delete;
  WatchEntry& operator=(const WatchEntry&) = delete;

  bool listed() const noexcept { return queue_ != nullptr; }
  void leave() noexcept;

 private:
  friend class WatchQueue;
  Due due_;
  void* owner_;
  WatchQueue* queue_ = nullptr;  // while listed
  WatchEntry* prev_ = nullptr;
  WatchEntry* next_ = nullptr;
  std::uint64_t tick_ = 0;  // the last tick that had started when the entry joined
};

class WatchQueue final : public asio::execution_context::service {
 public:
  static constexpr std::chrono::milliseconds TICK{10};
  static asio::execution_context::id id;

  explicit WatchQueue(asio::io_context& context);
  static WatchQueue& of(const Executor& executor);

  // `clock`: time is read from it instead of the steady clock (tests), and the tick follows it.
  // Out of memory, the entry may go unwatched.
  void enlist(WatchEntry& entry, ManualClock* clock) noexcept;

 private:
  friend class WatchEntry;
  void shutdown() override;
  void unlink(WatchEntry& entry) noexcept;
  void arm() noexcept;
  void disarm() noexcept;
  void on_tick() noexcept;

  SteadyTimer timer_;
  ManualClock* clock_ = nullptr;
  WatchEntry* head_ = nullptr;  // the oldest
  WatchEntry* tail_ = nullptr;
  std::uint64_t tick_ = 1;  // ticks ended, plus one: an entry may count from the one before
  std::uint64_t wait_ = 0;  // numbers the timer's waits
  bool armed_ = false;
  bool shut_down_ = false;
};

}  // namespace kiv::http::detail
