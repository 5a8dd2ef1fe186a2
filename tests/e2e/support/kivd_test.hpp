#pragma once

// The fixture of the end-to-end tests: runs the built kivd and fails the test when the daemon
// crashed, printed a sanitizer report, ran past its deadline or left a process behind (its
// serving process included), or when its broker had to restart a serving process that died.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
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

// The same for a daemon whose first process becomes the broker: it binds the sockets, starts
// the serving process and restarts it when it dies.
inline const EnvChanges BROKER = {{"KIV_NO_BROKER", std::nullopt},
                                  {"KIV_ROLE", std::nullopt},
                                  {"KIV_LOG", std::nullopt},
                                  {"NO_COLOR", "1"}};

// `env` for a daemon whose memory a test measures. AddressSanitizer keeps freed memory in a
// quarantine of a quarter of a gigabyte by default, so that every byte a daemon passed through
// fresh buffers would stay resident and look held; a small quarantine leaves what the daemon
// really holds.
EnvChanges measured(EnvChanges env = SINGLE);

// Whether a kivd started with `env` (applied to the test's own environment) becomes the broker:
// it is not a serving process, and KIV_NO_BROKER is unset, empty, "0" or not text.
bool becomes_broker(const EnvChanges& env);

// The text of the event with which a broker reports that its serving process died.
inline constexpr std::string_view SERVING_PROCESS_DIED = "serving process died; respawning.";

// The WARN event, as a line ends, of a daemon started as root without `user`: where the tests
// run as root (as in CI), every start of such a configuration logs it.
inline constexpr std::string_view ROOT_WARNING =
    " WARN kivd: running as root and no `user` directive is set; workers will handle requests as "
    "root\n";

// `lines` without the line of ROOT_WARNING, for the tests that expect no other warning.
std::string without_root_warning(std::string_view lines);

// The kivd executable under test: the one built beside the tests, or the one KIV_E2E_KIVD
// names (a release build, to measure what the sanitizer build inflates).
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
  // first). A broker's serving process is waited for, not the broker, which reads its signals
  // the same way from the start.
  bool wait_until_serving(Process& process, Millis timeout = 20s);

  // The process that serves for a kivd from start_kivd, once it serves: the kivd itself when
  // it runs alone; for a broker, its serving process, one other than `previous` (so that a
  // test that ended one waits for the next). Nothing when none serves by the deadline or the
  // kivd ended.
  std::optional<pid_t> wait_for_serving_process(Process& process, Millis timeout = 20s,
                                                pid_t previous = -1);

  // Lets the serving processes of a broker from start_kivd die without failing the test, for
  // the tests that end them on purpose.
  void expect_serving_deaths(Process& process);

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
    bool broker = false;                   // the process becomes the broker
    bool serving_deaths_expected = false;  // see expect_serving_deaths
  };
  Started* find(const Process& process);
  RunResult finish(Started& started, int signal, Millis grace, std::string_view what);
  std::vector<Started> started_;
};

}  // namespace kiv::e2e
