#pragma once

// The main thread's wait for the signals that end the process gracefully: QUIT, TERM, INT and
// WINCH.
//
// Lifecycle: start-up installs the handlers once the process is ready to act on them, right
// before its first generation starts; they stay installed until the process ends, so a second
// signal during the shutdown is taken rather than ending the process on the spot. Used on the
// main thread only.

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <memory>

#include "kiv/common/expected.hpp"
#include "kiv/core/io.hpp"

namespace kivd {

class ShutdownSignals {
 public:
  // Registers the handlers; the error is the system's.
  static kiv::Expected<std::unique_ptr<ShutdownSignals>, kiv::core::IoError> install();

  // Blocks until one of the signals arrives (one that arrived since the installation counts)
  // and returns its number, or the system error of the wait.
  kiv::Expected<int, kiv::core::IoError> wait();

 private:
  ShutdownSignals() = default;
  asio::io_context context_{1};
  asio::signal_set signals_{context_};
};

}  // namespace kivd
