#pragma once

// The daemon's signals blocked in a test's own thread, as the process's entry blocks them.

#include <csignal>
#include <ctime>

#include "signals.hpp"

namespace kivd::testing {

// Blocks the signals in the test's thread for one test. Tests raise their signals at this
// thread (raise), so no other thread of the test program can take them; whatever is still
// pending at the end is taken before the mask is lifted, so that nothing ends the test program.
class BlockedSignals {
 public:
  BlockedSignals() { block_signals(); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;
  ~BlockedSignals() {
    const sigset_t set = handled_signals();
    const timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    unblock_signals();
  }
};

}  // namespace kivd::testing
