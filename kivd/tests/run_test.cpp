/*
 * Checks how many threads serving uses and what the broker gets from reading a configuration.
 * load_for_broker yields the listeners, the log files that may be opened and a record of what was
 * read. The tests replay that record in place of the files and compare the result with a direct
 * load, for valid and failing configurations alike.
 */
#include "run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/core/cpus.hpp"
#include "kiv/core/testing/events.hpp"
#include "kiv/core/testing/temp_dir.hpp"
#include "kiv/facade_conf/recorded.hpp"

namespace kivd {
namespace {

TEST(ServingThreadCount, CountOrTheCpusAvailable) {
  struct Case {
    std::optional<std::uint32_t> worker_processes;
    unsigned want;
  };
  // A count of 0 still gives one thread.
  const Case cases[] = {
      {0, 1}, {1, 1}, {6, 6}, {std::nullopt, kiv::core::cpus::available()},  // absent, or `auto`
  };
  for (const Case& c : cases) {
    // 9999 only labels the case without a value in a failure message.
    SCOPED_TRACE(c.worker_processes.value_or(9999));
    kiv::ir::Globals globals;
    globals.worker_processes = c.worker_processes;
    EXPECT_EQ(serving_thread_count(globals), c.want);
  }
}

// The configuration as the serving process gets it from a Load's record.
std::string replayed(const std::string& conf_path, const std::string& record) {
  // Success and failure both become a string, so one comparison covers either outcome.
  auto decoded = kiv::facade_conf::decode(record);
  if (!decoded) return "undecodable: " + decoded.error().message();
  kiv::facade_conf::ReplayingFs files(std::move(*decoded));
  auto loaded = load_validated(conf_path, files);
  if (!loaded) return loaded.error().message();
  return "servers=" + std::to_string(loaded->model->servers.size());
}

TEST(LoadForBroker, TheRecordAndThePlanOfOneReading) {
  const auto events = kiv::core::testing::capture_events();
  const kiv::core::testing::TempDir dir("kivd-run-test");
  const std::string log = dir.file("logs/access.log");
  dir.write("servers.conf", "server { listen 127.0.0.1:8001; access_log " + log +
                                "; }\nserver { listen 127.0.0.1:8002; }\n");
  struct Case {
    std::string what;
    std::string main;
    std::size_t listeners;  // in the plan
    bool allows_log;
    std::string replayed;
  };
  // Two addresses times worker_processes 3 make the 6 listeners. A configuration that fails gets
  // none and no log permission, even in the last case, where servers.conf names the log.
  const Case cases[] = {
      {"a valid configuration", "worker_processes 3;\nevents {}\nhttp { include servers.conf; }\n",
       6, true, "servers=2"},
      {"one that does not load", "worker_processes 3;\nevents {}\nhttp { include absent.conf; }\n",
       0, false, "configuration failed:\ncannot read " + dir.file("absent.conf")},
      {"one that does not validate",
       "events {}\nhttp { include servers.conf; server { listen 127.0.0.1:8003 http2; } }\n", 0,
       false, "configuration is invalid:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string conf = dir.write("kiv.conf", c.main);
    // The capture spans all cases, and the replay and direct load below may add events of their
    // own; counting from here leaves those of earlier cases out.
    const std::size_t before = events->events().size();
    const kiv::core::broker::server::LoadedPlan loaded = load_for_broker(conf);
    // The broker's readings are not reported in its log: the serving process reports its own.
    const std::vector<std::string> all = events->events();
    EXPECT_THAT(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        ::testing::Not(::testing::Contains(::testing::HasSubstr("loading configuration"))));
    EXPECT_EQ(loaded.listeners.size(), c.listeners);
    EXPECT_EQ(loaded.allow.permits_append(log), c.allows_log);
    // The serving process makes of the record what a reading of the files makes of them.
    EXPECT_THAT(replayed(conf, loaded.record), ::testing::HasSubstr(c.replayed));
    auto direct = load_validated(conf);
    EXPECT_EQ(replayed(conf, loaded.record),
              direct ? "servers=" + std::to_string(direct->model->servers.size())
                     : direct.error().message());
  }
}

}  // namespace
}  // namespace kivd
