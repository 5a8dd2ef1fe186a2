#include "signals.hpp"

#include <csignal>
#include <system_error>

namespace kivd {

kiv::Expected<std::unique_ptr<ShutdownSignals>, kiv::core::IoError> ShutdownSignals::install() {
  std::unique_ptr<ShutdownSignals> installed;
  try {
    installed.reset(new ShutdownSignals());
  } catch (const std::system_error& e) {
    return std::unexpected(kiv::core::IoError::from_errno(e.code().value()));
  }
  for (const int signal : {SIGTERM, SIGQUIT, SIGINT, SIGWINCH}) {
    std::error_code ec;
    installed->signals_.add(signal, ec);
    if (ec) return std::unexpected(kiv::core::IoError::from_errno(ec.value()));
  }
  return installed;
}

kiv::Expected<int, kiv::core::IoError> ShutdownSignals::wait() {
  std::error_code error;
  int received = 0;
  signals_.async_wait([&](const std::error_code& ec, int signal) {
    error = ec;
    received = signal;
  });
  context_.restart();
  context_.run();
  if (error) return std::unexpected(kiv::core::IoError::from_errno(error.value()));
  return received;
}

}  // namespace kivd
