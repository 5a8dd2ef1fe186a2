#include "signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <deque>

#include "blocked_signals.hpp"

namespace kivd {
namespace {

using testing::BlockedSignals;

TEST(SignalFd, EachSignalBecomesItsAction) {
  const BlockedSignals blocked;
  auto fd = SignalFd::open();
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  struct Case {
    int signal;
    SignalAction action;
  };
  const Case cases[] = {
      {SIGHUP, SignalAction::Reload},     {SIGUSR1, SignalAction::Reopen},
      {SIGUSR2, SignalAction::Upgrade},   {SIGQUIT, SignalAction::Shutdown},
      {SIGTERM, SignalAction::Shutdown},  {SIGINT, SignalAction::Shutdown},
      {SIGWINCH, SignalAction::Shutdown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    ASSERT_EQ(raise(c.signal), 0);
    auto action = next_signal(**fd);
    ASSERT_TRUE(action.has_value()) << action.error().message();
    EXPECT_EQ(*action, c.action);
  }
}

// Signals that arrive while the main thread is busy wait for it: none is lost, repeats of one
// count once, and they are taken lowest number first, so a stop that came during a reload is
// acted on after it.
TEST(SignalFd, PendingSignalsAreKeptUntilTaken) {
  const BlockedSignals blocked;
  auto fd = SignalFd::open();
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  for (const int signal : {SIGTERM, SIGUSR1, SIGHUP, SIGHUP, SIGUSR1}) ASSERT_EQ(raise(signal), 0);

  for (const int want : {SIGHUP, SIGUSR1, SIGTERM}) {
    auto taken = (*fd)->next();
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    EXPECT_EQ(*taken, want);
  }
  sigset_t pending;
  sigpending(&pending);
  for (const int signal : {SIGHUP, SIGUSR1, SIGTERM}) EXPECT_FALSE(sigismember(&pending, signal));
}

// A signal source that hands out a fixed list, then fails.
class ListedSignals final : public SignalSource {
 public:
  explicit ListedSignals(std::deque<int> signals) : signals_(std::move(signals)) {}
  kiv::Expected<int, kiv::core::IoError> next() override {
    if (signals_.empty()) return std::unexpected(kiv::core::IoError::from_errno(EIO));
    const int signal = signals_.front();
    signals_.pop_front();
    return signal;
  }

 private:
  std::deque<int> signals_;
};

TEST(NextSignal, PassesOverSignalsThatAskNothingAndReportsAFailedWait) {
  ListedSignals source({SIGCHLD, SIGALRM, SIGUSR2});
  auto action = next_signal(source);
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(*action, SignalAction::Upgrade);

  auto failed = next_signal(source);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace kivd
