#pragma once

// One timer that bounds every wait of one connection: the read being waited for (a request
// head, request body bytes, what a lingering close drops), the stall of a blocked write (the
// send time-out), and, once a drain has begun, a shorter stall limit for writes.
//
// The send time-out measures how long writes have been blocked without completing: the
// first write that cannot go on arms it, further blocked attempts keep it running (they do
// not restart it), and any write that moves bytes disarms it. A write that stays blocked for
// the limit fails with "send_timeout: client stopped reading the response". The total time
// of a response is not limited. A limit of 0 means writes may block forever (until a
// drain, whose limit then applies).
//
// The stream under the connection reports its writes (ByteStream::watch_writes), at the
// level where they block: under TLS that is the socket below the encryption, so the same
// object bounds a plain connection, a TLS stream over it, and an HTTP/2 session.
//
// Lifecycle: created with its connection, on the connection's thread, and used only there.
// start() begins watching with a hook that the timer calls when a deadline passes (the owner
// cancels its pending I/O there; the waits it ends tell why through read_expired() and
// write_expired()); stop() ends watching. A pending timer wait holds the owner (`keep`)
// until it completes, so the owner outlives it; the deadline itself holds it only weakly,
// so that an io_context destroyed with the wait pending frees both.
//
// The timer is touched only when a deadline earlier than its next wake-up is armed: while
// nothing is armed it wakes once per period (the last read time-out), so arming the usual
// deadlines on every request costs a clock read and a comparison.

#include <chrono>
#include <cstdint>
#include <memory>

#include "kiv/http/clock.hpp"
#include "kiv/http/limits.hpp"
#include "kiv/http/stream.hpp"

namespace kiv::http {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  using Expire = void (*)(void* owner);

  struct Limits {
    std::chrono::milliseconds send_timeout = DEFAULT_SEND_TIMEOUT_MS;              // 0: none
    std::chrono::milliseconds drain_send_timeout = DEFAULT_DRAIN_SEND_TIMEOUT_MS;  // 0: none
  };

  // With a `clock`, time is read from it and the timer wakes as it advances.
  Deadline(Executor executor, Limits limits, ManualClock* clock = nullptr);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void start(Expire on_expire, void* owner, std::weak_ptr<void> keep);
  void stop() noexcept;

  Clock::time_point now() const noexcept;

  // The read about to be waited for must complete within `timeout` (0: no limit).
  void arm_read(std::chrono::milliseconds timeout) noexcept;
  void disarm_read() noexcept { read_armed_ = false; }
  // The read being waited for must complete by `at` at the latest: a later deadline (or none)
  // is brought forward to `at`, an earlier one stays. For a bound that is a point in time, fixed
  // however often the read is armed again (the end of a drain's grace).
  void cap_read(Clock::time_point at) noexcept;
  // The last armed read deadline passed (and the owner was told).
  bool read_expired() const noexcept { return read_expired_; }
  // When the read being waited for must complete; Clock::time_point::max() when it need not.
  Clock::time_point read_deadline() const noexcept {
    return read_armed_ ? read_at_ : Clock::time_point::max();
  }

  // Stream side.
  void write_blocked() noexcept;
  void write_progressed() noexcept {
    blocked_ = false;
    stall_armed_ = false;
  }
  bool write_expired() const noexcept { return write_expired_; }

  // From now on, a write blocked for the drain's send limit fails, whatever the send
  // time-out says; a write already blocked gets at most that long from now.
  void drain() noexcept;
  bool draining() const noexcept { return draining_; }

 private:
  std::chrono::milliseconds stall_limit() const noexcept;
  void wake_by(Clock::time_point at) noexcept;
  void wait();
  void on_wake();

  SteadyTimer timer_;
  ManualClock* const clock_;
  const Limits limits_;
  Expire on_expire_ = nullptr;
  void* owner_ = nullptr;
  std::weak_ptr<void> keep_;

  Clock::time_point read_at_{};
  Clock::time_point stall_at_{};
  Clock::time_point timer_at_ = Clock::time_point::max();
  std::chrono::milliseconds period_{DEFAULT_HEADER_TIMEOUT_MS};
  bool watching_ = false;
  bool waiting_ = false;
  bool read_armed_ = false;
  bool read_expired_ = false;
  bool blocked_ = false;
  bool stall_armed_ = false;
  bool write_expired_ = false;
  bool draining_ = false;
};

}  // namespace kiv::http
