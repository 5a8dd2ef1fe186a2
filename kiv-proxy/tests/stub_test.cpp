#include "kiv/proxy/server/stub.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace kiv::proxy::server {
namespace {

using stub::Counter;

TEST(ConnPhaseTest, EveryMoveKeepsTheCountersBalanced) {
  const std::uint64_t reading = stub::read(Counter::Reading);
  const std::uint64_t writing = stub::read(Counter::Writing);
  {
    ConnPhase phase;
    phase.reading();
    phase.reading();  // already reading: counted once
    EXPECT_EQ(stub::read(Counter::Reading), reading + 1);
    phase.writing();
    phase.reading();  // answering: bytes that arrive meanwhile do not count
    EXPECT_EQ(stub::read(Counter::Reading), reading);
    EXPECT_EQ(stub::read(Counter::Writing), writing + 1);
    phase.idle();
    phase.idle();
    EXPECT_EQ(stub::read(Counter::Writing), writing);
    phase.reading();
    phase.writing();
  }
  // Released in any phase, a connection leaves nothing counted.
  EXPECT_EQ(stub::read(Counter::Reading), reading);
  EXPECT_EQ(stub::read(Counter::Writing), writing);
}

TEST(StubTest, CountsFromEveryThreadAddUp) {
  const std::uint64_t handled = stub::read(Counter::Handled);
  const std::uint64_t active = stub::read(Counter::Active);
  std::thread opener([] {
    for (int i = 0; i < 1000; ++i) stub::handled();
  });
  opener.join();
  // Closed on other threads than the one that opened them.
  std::thread closer([] {
    for (int i = 0; i < 400; ++i) stub::closed();
  });
  closer.join();
  EXPECT_EQ(stub::read(Counter::Handled), handled + 1000);
  EXPECT_EQ(stub::read(Counter::Active), active + 600);
}

}  // namespace
}  // namespace kiv::proxy::server
