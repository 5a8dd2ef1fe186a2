/*
 * Turns pending Unix signals into actions for the main loop. One signal set feeds both the thread
 * mask and the descriptor, and blocking must come first: an unblocked signal takes its default
 * effect instead of waiting to be read. next_signal then pulls numbers from a source and maps them
 * through action_for, so SIGHUP comes out as Reload.
 */
#include "signals.hpp"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace kivd {

std::optional<SignalAction> action_for(int signal) noexcept {
  switch (signal) {
    case SIGHUP:
      return SignalAction::Reload;
    case SIGQUIT:
    case SIGTERM:
    case SIGINT:
    case SIGWINCH:
      return SignalAction::Shutdown;
    case SIGUSR1:
      return SignalAction::Reopen;
    case SIGUSR2:
      return SignalAction::Upgrade;
    default:
      return std::nullopt;
  }
}

sigset_t handled_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  // Must list each signal that action_for maps: one missing here would not be blocked, nor read
  // from the descriptor.
  for (const int signal : {SIGHUP, SIGTERM, SIGQUIT, SIGINT, SIGUSR1, SIGUSR2, SIGWINCH}) {
    sigaddset(&set, signal);
  }
  return set;
}

// pthread_sigmask fails only for an invalid `how`, which these never pass.
void block_signals() noexcept {
  const sigset_t set = handled_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_signals() noexcept {
  const sigset_t set = handled_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

kiv::Expected<std::unique_ptr<SignalFd>, kiv::core::IoError> SignalFd::open() {
  const sigset_t set = handled_signals();
  // Without SFD_NONBLOCK a read waits for a signal; SFD_CLOEXEC keeps the descriptor out of
  // programs this process executes.
  kiv::common::UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!fd) return std::unexpected(kiv::core::IoError::from_errno(errno));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<SignalFd>(new SignalFd(std::move(fd)));
}

kiv::Expected<int, kiv::core::IoError> SignalFd::next() {
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    // The kernel hands out whole records only; anything else is a failure of the read.
    return std::unexpected(kiv::core::IoError::from_errno(n < 0 ? errno : EIO));
  }
}

kiv::Expected<SignalAction, kiv::core::IoError> next_signal(SignalSource& source) {
  for (;;) {
    auto signal = source.next();
    if (!signal) return std::unexpected(std::move(signal).error());
    if (auto action = action_for(*signal)) return *action;
  }
}

}  // namespace kivd
