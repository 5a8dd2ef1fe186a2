#pragma once

// The signals that a kivd process acts on, and how its main thread takes them.
//
// HUP, TERM, QUIT, INT, USR1, USR2 and WINCH are blocked from the first line of the process's
// entry, before any other thread exists, and every thread inherits that: no handler ever runs,
// no serving thread is interrupted, and a signal that arrives while start-up, a reload or a
// stop is under way stays pending until the main thread takes it from a signal descriptor.
// Nothing is lost that way, and nothing ends the process half-started; what the signal asks
// for is done once the main thread is free. Deliveries of one signal that are pending together
// count as one. The actions that do not serve (the configuration test, `-s`) give the signals
// their default effect back, so that an operator can interrupt them.

#include <csignal>
#include <memory>
#include <optional>

#include "kiv/common/expected.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/core/io.hpp"

namespace kivd {

// What a signal asks of the serving process.
enum class SignalAction {
  Reload,    // HUP: load the configuration again and replace the running generation
  Shutdown,  // QUIT, TERM, INT, WINCH: stop gracefully and exit
  Reopen,    // USR1: reopen the log files
  Upgrade,   // USR2: have the broker start the installed executable
};

// The action of `signal`, or nothing for a signal the process does not act on.
std::optional<SignalAction> action_for(int signal) noexcept;

// The seven signals above, as a set.
sigset_t handled_signals() noexcept;

// Blocks the signals in the calling thread, and so in every thread it starts afterwards.
void block_signals() noexcept;

// Gives them their default effect back in the calling thread; one that is pending is then
// delivered.
void unblock_signals() noexcept;

// Where the main thread takes signals from, one at a time.
class SignalSource {
 public:
  virtual ~SignalSource() = default;

  // Waits until a signal is pending, takes it and returns its number; or the system error of
  // the wait.
  virtual kiv::Expected<int, kiv::core::IoError> next() = 0;
};

// The signal descriptor over the blocked signals. It takes the signals pending for the
// process and for the thread that reads it, lowest number first, so of a HUP and a TERM that
// arrived during one reload the reload comes first and the stop after it.
//
// Lifecycle: opened by the main thread before its first generation starts and read only by
// it, until the process ends; the signals must be blocked in that thread.
class SignalFd final : public SignalSource {
 public:
  // The error is the system's.
  static kiv::Expected<std::unique_ptr<SignalFd>, kiv::core::IoError> open();

  // A blocking read of one signal; an interrupted read is retried.
  kiv::Expected<int, kiv::core::IoError> next() override;

 private:
  explicit SignalFd(kiv::common::UniqueFd fd) : fd_(std::move(fd)) {}
  kiv::common::UniqueFd fd_;
};

// The next signal of `source` that the process acts on, as its action; signals that ask
// nothing are passed over.
kiv::Expected<SignalAction, kiv::core::IoError> next_signal(SignalSource& source);

}  // namespace kivd
