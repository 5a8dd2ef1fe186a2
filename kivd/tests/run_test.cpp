#include "run.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "kiv/core/cpus.hpp"

namespace kivd {
namespace {

TEST(ServingThreadCount, CountOrTheCpusAvailable) {
  struct Case {
    std::optional<std::uint32_t> worker_processes;
    unsigned want;
  };
  const Case cases[] = {
      {0, 1}, {1, 1}, {6, 6}, {std::nullopt, kiv::core::cpus::available()},  // absent, or `auto`
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.worker_processes.value_or(9999));
    kiv::ir::Globals globals;
    globals.worker_processes = c.worker_processes;
    EXPECT_EQ(serving_thread_count(globals), c.want);
  }
}

}  // namespace
}  // namespace kivd
