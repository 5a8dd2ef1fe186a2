#pragma once

// The fixture of the end-to-end tests: runs the built kivd and fails the test when the daemon
// crashed, printed a sanitizer report, ran past its deadline or left a process behind.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kiv::e2e {

// The environment of a daemon that serves by itself: no broker, no role or log filter
// inherited from the test's own environment, no colours in its output.
inline const EnvChanges SINGLE = {{"KIV_NO_BROKER", "1"},
                                  {"KIV_ROLE", std::nullopt},
                                  {"KIV_LOG", std::nullopt},
                                  {"NO_COLOR", "1"}};

// The WARN event, as a line ends, of a daemon started as root without `user`: where the tests
// run as root (as in CI), every start of such a configuration logs it.
inline constexpr std::string_view ROOT_WARNING =
    " WARN kivd: running as root and no `user` directive is set; workers will handle requests as "
    "root\n";

// `lines` without the line of ROOT_WARNING, for the tests that expect no other warning.
std::string without_root_warning(std::string_view lines);

// The kivd executable under test.
const std::string& kivd_path();

// The first line of a sanitizer report in `text`, or empty when there is none.
std::string sanitizer_report(std::string_view text);

// Adds a test failure for each fault that `result` shows; `what` names the run.
void expect_clean(const RunResult& result, std::string_view what);

// The two lines with which the configuration test reports that the configuration file `conf`
// is good.
std::string test_success_lines(std::string_view conf);

class KivdTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Runs kivd with `args` to its end and checks it as expect_clean does.
  RunResult run_kivd(std::vector<std::string> args, EnvChanges env = {}, Millis timeout = 20s);

  // Starts a long-running kivd; nullptr (and a test failure) when it cannot be started. The
  // fixture stops and checks it at the end of the test unless the test stops it first with
  // stop_kivd.
  Process* start_kivd(std::vector<std::string> args, EnvChanges env = {});

  // The same for another program that runs kivd in its own process (such as one that limits
  // the privileges kivd starts with and then executes it).
  Process* start_program(const std::string& path, std::vector<std::string> args,
                         EnvChanges env = {});

  // Stops a kivd from start_kivd with `signal` and checks how it ended and what it printed.
  ExitStatus stop_kivd(Process& process, int signal = SIGTERM, Millis grace = 10s);

  // Whether a kivd from start_kivd got as far as starting to serve: it opens the descriptor it
  // reads its signals from right before its serving threads start (false when it ended
  // first).
  bool wait_until_serving(Process& process, Millis timeout = 20s);

  // Runs kivd until it waits for signals, then stops it with `signal`; when it ends before,
  // it is left to end on its own. Returns how it ended and what it printed, checked as
  // expect_clean does.
  RunResult serve_until_signal(std::vector<std::string> args, EnvChanges env = {},
                               int signal = SIGTERM);

  // A directory for this test's files, made on first use.
  TempDir& temp_dir();

 private:
  std::unique_ptr<TempDir> temp_dir_;
  struct Started {
    std::unique_ptr<Process> process;
    bool checked = false;
  };
  std::vector<Started> started_;
};

}  // namespace kiv::e2e
