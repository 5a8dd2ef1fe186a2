/*
 * Starts daemons for a test and sees to it that each one is stopped and judged. start_program
 * records every process in started_, and finish() stops one, collects its output and reports
 * sanitizer findings, crashes, missed deadlines and processes left behind as test failures.
 * TearDown does the same for those that the test did not stop itself. A run may have a broker,
 * with a child that serves; becomes_broker predicts this from the environment, and the waiting and
 * the checks for dead serving processes depend on it.
 */
#include "support/kivd_test.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "kiv/common/text.hpp"

namespace kiv::e2e {
namespace {

constexpr std::array<std::string_view, 4> SANITIZER_MARKERS = {
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "runtime error:",  // UndefinedBehaviorSanitizer
    "WARNING: ThreadSanitizer",
};

// The descriptor a kivd reads its signals from: opened last in start-up, right before the
// serving threads start.
constexpr std::string_view SIGNAL_DESCRIPTOR = "anon_inode:[signalfd]";

}  // namespace

// AddressSanitizer holds freed memory back in a quarantine, which would count as memory in use.
// The setting goes after the inherited options, as in "a=1:quarantine_size_mb=1", so those are
// kept and this one is read last.
EnvChanges measured(EnvChanges env) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  env.emplace_back("ASAN_OPTIONS", options + "quarantine_size_mb=1");
  return env;
}

bool becomes_broker(const EnvChanges& env) {
  // A value that is not text counts as unset, as the daemon reads it.
  const auto value = [&](const std::string& name) -> std::optional<std::string> {
    std::optional<std::string> found;
    const auto change =
        std::find_if(env.rbegin(), env.rend(), [&](const auto& c) { return c.first == name; });
    if (change != env.rend()) {
      found = change->second;
    } else if (const char* inherited = std::getenv(name.c_str())) {
      found = inherited;
    }
    if (found && !common::is_valid_utf8(*found)) return std::nullopt;
    return found;
  };
  if (value("KIV_ROLE") == "serving") return false;
  const auto no_broker = value("KIV_NO_BROKER");
  // Unset, empty and "0" all leave the broker on; any other text, such as "1", turns it off.
  return !no_broker || no_broker->empty() || *no_broker == "0";
}

std::string test_success_lines(std::string_view conf) {
  std::string lines;
  lines.append("kivd: the configuration file ").append(conf).append(" syntax is ok\n");
  lines.append("kivd: configuration file ").append(conf).append(" test is successful\n");
  return lines;
}

// Cuts from the start of the line that holds the warning, so a prefix before it goes too. Only the
// first occurrence is removed.
std::string without_root_warning(std::string_view lines) {
  const std::size_t at = lines.find(ROOT_WARNING);
  if (at == std::string_view::npos) return std::string(lines);
  const std::size_t begin = lines.rfind('\n', at);
  const std::size_t line_start = begin == std::string_view::npos ? 0 : begin + 1;
  return std::string(lines.substr(0, line_start)) +
         std::string(lines.substr(at + ROOT_WARNING.size()));
}

const std::string& kivd_path() {
  // Worked out at the first call and kept, so a later change of the variable has no effect.
  static const std::string path = [] {
    const char* other = std::getenv("KIV_E2E_KIVD");
    return std::string(other != nullptr && *other != '\0' ? other : KIVD_PATH);
  }();
  return path;
}

std::string sanitizer_report(std::string_view text) {
  std::size_t first = std::string_view::npos;
  for (std::string_view marker : SANITIZER_MARKERS) {
    // npos is the largest value of its type, so a marker that is not found never wins the minimum.
    // The earliest one found decides which line is returned.
    first = std::min(first, text.find(marker));
  }
  if (first == std::string_view::npos) return {};
  const std::size_t line_start = text.rfind('\n', first);
  const std::size_t begin = line_start == std::string_view::npos ? 0 : line_start + 1;
  return std::string(text.substr(begin, text.find('\n', first) - begin));
}

void expect_clean(const RunResult& result, std::string_view what) {
  for (const std::string* text : {&result.out, &result.err}) {
    const std::string report = sanitizer_report(*text);
    if (!report.empty()) {
      ADD_FAILURE() << what << ": sanitizer report: " << report << "\n" << *text;
    }
  }
  // A process killed at its deadline also ended by a signal; asking for the timeout first keeps it
  // from being reported as a crash.
  if (result.timed_out) {
    ADD_FAILURE() << what << ": did not end before its deadline and was killed";
  } else if (result.crashed) {
    ADD_FAILURE() << what << ": crashed (" << result.status.describe() << ")\nstderr:\n"
                  << result.err;
  }
  if (result.left_behind) {
    ADD_FAILURE() << what << ": left a process behind";
  }
}

KivdTest::Started* KivdTest::find(const Process& process) {
  for (auto& s : started_) {
    // Compares addresses, so `process` must be the very object that start_kivd or start_program
    // returned.
    if (s.process.get() == &process) return &s;
  }
  return nullptr;
}

RunResult KivdTest::finish(Started& started, int signal, Millis grace, std::string_view what) {
  // Marked first, so that TearDown does not stop and judge this process again.
  started.checked = true;
  Process& process = *started.process;
  const ExitStatus status = process.stop(signal, grace);
  // The last lines may still be in the pipes when the process has ended, and a sanitizer report is
  // often among them. Reading before the output ends could miss it.
  process.wait_for_output_end(2s);
  RunResult result;
  result.status = status;
  result.timed_out = process.killed_after_deadline();
  result.crashed = !result.timed_out && process.crashed();
  result.left_behind = process.left_behind();
  result.out = process.output(Stream::Out);
  result.err = process.output(Stream::Err);
  expect_clean(result, what);
  // The broker hides a serving process that crashed behind a new one: only its event (when it
  // is printed rather than written to a log file) tells.
  if (started.broker && !started.serving_deaths_expected) {
    for (const std::string* text : {&result.out, &result.err}) {
      // Only the first such event of each stream is reported.
      const auto at = text->find(SERVING_PROCESS_DIED);
      if (at == std::string::npos) continue;
      const auto begin = text->rfind('\n', at);
      const auto line_start = begin == std::string::npos ? 0 : begin + 1;
      ADD_FAILURE() << what << ": a serving process died: "
                    << text->substr(line_start, text->find('\n', at) - line_start);
    }
  }
  return result;
}

void KivdTest::TearDown() {
  for (auto& s : started_) {
    if (!s.checked) finish(s, SIGTERM, 10s, "kivd at the end of the test");
  }
  // The processes go before the directory, which may hold files they still use.
  started_.clear();
  temp_dir_.reset();
}

RunResult KivdTest::run_kivd(std::vector<std::string> args, EnvChanges env, Millis timeout) {
  std::string what = "kivd";
  // Built before `args` is moved from, so that failure messages can show the whole command line.
  for (const auto& a : args) what += " " + a;
  auto result =
      run(kivd_path(), SpawnOptions{.args = std::move(args), .env = std::move(env)}, timeout);
  if (!result) {
    ADD_FAILURE() << what << ": " << result.error();
    return {};
  }
  expect_clean(*result, what);
  return *std::move(result);
}

Process* KivdTest::start_kivd(std::vector<std::string> args, EnvChanges env) {
  return start_program(kivd_path(), std::move(args), std::move(env));
}

Process* KivdTest::start_program(const std::string& path, std::vector<std::string> args,
                                 EnvChanges env) {
  // `env` is copied here and not moved, because becomes_broker reads it below.
  auto started = Process::start(path, SpawnOptions{.args = std::move(args), .env = env});
  if (!started) {
    ADD_FAILURE() << "kivd: " << started.error();
    return nullptr;
  }
  const bool broker = becomes_broker(env);
  started_.push_back(Started{.process = *std::move(started), .broker = broker});
  // The process is held through a pointer, so the address given out stays the same when more
  // processes are added to started_.
  return started_.back().process.get();
}

ExitStatus KivdTest::stop_kivd(Process& process, int signal, Millis grace) {
  Started* started = find(process);
  if (started == nullptr) {
    ADD_FAILURE() << "stop_kivd: not a process of start_kivd";
    // A process that is not recorded is still stopped, but its output is not checked.
    return process.stop(signal, grace);
  }
  return finish(*started, signal, grace, "kivd").status;
}

bool KivdTest::wait_until_serving(Process& process, Millis timeout) {
  return wait_for_serving_process(process, timeout).has_value();
}

std::optional<pid_t> KivdTest::wait_for_serving_process(Process& process, Millis timeout,
                                                        pid_t previous) {
  const Started* started = find(process);
  if (started != nullptr && started->broker) {
    // A broker does not serve itself: the descriptor is looked for in its child, and the pid
    // returned is the child's. `previous` matters only on this path; without a broker the answer
    // is the process's own pid.
    return process.wait_for_child_descriptor(SIGNAL_DESCRIPTOR, timeout, previous);
  }
  if (!process.wait_for_descriptor(SIGNAL_DESCRIPTOR, timeout)) return std::nullopt;
  return process.pid();
}

void KivdTest::expect_serving_deaths(Process& process) {
  if (Started* started = find(process)) started->serving_deaths_expected = true;
}

RunResult KivdTest::serve_until_signal(std::vector<std::string> args, EnvChanges env, int signal) {
  Process* process = start_kivd(std::move(args), std::move(env));
  if (process == nullptr) return {};
  const bool serving = wait_until_serving(*process);
  // The lookup cannot fail, since start_kivd has just recorded the process.
  Started& started = *find(*process);
  started.checked = true;
  if (!serving) {
    // It ended on its own (or hangs, which the deadline of the wait reports).
    if (!process->wait(20s)) ADD_FAILURE() << "kivd neither served nor ended";
  }
  // Reached in both cases, so a daemon that ended early is judged like one that was stopped by the
  // signal.
  return finish(started, signal, 10s, "kivd");
}

TempDir& KivdTest::temp_dir() {
  // Made at first use, and the same directory for the rest of the test.
  if (!temp_dir_) temp_dir_ = std::make_unique<TempDir>();
  return *temp_dir_;
}

}  // namespace kiv::e2e
