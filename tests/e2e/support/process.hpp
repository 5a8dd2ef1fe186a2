#pragma once

// A child process under test: started in a process group of its own with its standard output
// and standard error captured, waited for with deadlines, stopped by signal, and killed with
// everything it started when its owner goes away, so that no test can hang or leave processes
// behind.
//
// Lifecycle: a test creates it with Process::start; one reader thread per process collects
// the output until every holder of the pipes has closed them; the destructor kills what is
// left of the group, reaps the child and joins the reader. Methods are called from the test's
// thread only.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/common/expected.hpp"

namespace kiv::e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

enum class Stream { Out, Err };

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it

  bool exited_with(int c) const { return code == c; }
  std::string describe() const;
};

// Changes to the environment the child inherits from the test: a value sets the variable,
// nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct SpawnOptions {
  std::vector<std::string> args = {};     // after the program name
  std::optional<std::string> argv0 = {};  // the program name; the path when absent
  EnvChanges env = {};
  std::string cwd = {};  // working directory; the test's own when empty
};

class Process {
 public:
  // Starts `path`. The error is a text for the test's failure message.
  static kiv::Expected<std::unique_ptr<Process>, std::string> start(const std::string& path,
                                                                    const SpawnOptions& options);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // What the process wrote so far.
  std::string output(Stream stream) const;

  // Waits until `needle` appears in the stream. False at the deadline, or when the stream is
  // closed without it.
  bool wait_for_output(Stream stream, std::string_view needle, Millis timeout);

  // Waits until a TCP connection to 127.0.0.1:`port` succeeds. False at the deadline or when
  // the process ends first.
  bool wait_for_port(std::uint16_t port, Millis timeout);

  // Waits until the main thread of the process blocks `signal`. False at the deadline or when
  // the process ends first.
  bool wait_for_blocked(int signal, Millis timeout);

  // Waits until the process holds a descriptor whose link in /proc reads `target` (such as
  // "anon_inode:[signalfd]"). False at the deadline or when the process ends first.
  bool wait_for_descriptor(std::string_view target, Millis timeout);

  // The same for the children of the process: the id of the first child other than `other_than`
  // that holds such a descriptor. Nothing at the deadline or when the process ends first. The
  // child found is watched (see watch_descendants).
  std::optional<pid_t> wait_for_child_descriptor(std::string_view target, Millis timeout,
                                                 pid_t other_than = -1);

  // Remembers the processes that this one started, and those they started, that run now, so
  // that left_behind reports one that outlives it even when it left the process group.
  void watch_descendants();

  // Waits for the process to end; nullopt when it still runs at the deadline.
  std::optional<ExitStatus> wait(Millis timeout);

  // Sends `signal` to the process; remembered, so that an end by this signal is not a crash.
  void send(int signal);

  // Sends `signal`, waits up to `grace`, then kills the whole group. Returns how it ended.
  ExitStatus stop(int signal = SIGTERM, Millis grace = 10s);

  // Waits until the process and its output pipes are done: true when the pipes closed by the
  // deadline (nothing the process started still holds them).
  bool wait_for_output_end(Millis timeout);

  // After the process ended: whether some process it started is still alive, waiting up to
  // `timeout` for them to end on their own. Whatever is left is killed.
  bool left_behind(Millis timeout = 2s);

  std::optional<ExitStatus> status() const { return status_; }

  // Ended by a signal that the test did not send (or by SIGKILL after a missed deadline).
  bool crashed() const;

  // The process ran past a deadline and had to be killed.
  bool killed_after_deadline() const { return killed_after_deadline_; }

 private:
  Process() = default;
  void read_loop();
  bool reap(bool block);
  void reap_group();  // reaps the ended members of the group that came to this process
  void record(int wstatus);
  void kill_group();
  bool group_alive() const;
  void watch(pid_t pid);
  bool watched_alive();  // reaps the watched processes that ended and came to this one

  struct Watched {
    pid_t pid = -1;
    unsigned long long start_ticks = 0;  // tells the process apart from a later one of its id
  };

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the reader early
  std::thread reader_;

  mutable std::mutex mutex_;  // guards out_, err_, out_open_, err_open_
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool out_open_ = true;
  bool err_open_ = true;

  std::optional<ExitStatus> status_;
  std::vector<int> sent_;
  bool killed_after_deadline_ = false;
  std::vector<Watched> watched_;
};

// The ids of the running processes whose parent is `pid`, in no particular order.
std::vector<pid_t> children_of(pid_t pid);

// Whether process `pid` holds a descriptor whose link in /proc reads `target`.
bool holds_descriptor(pid_t pid, std::string_view target);

// Whether process `pid` runs: it exists and is not a zombie that waits for its parent.
bool is_running(pid_t pid);

// The outcome of a process that ran to its end.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;    // killed after the deadline
  bool crashed = false;      // ended by a signal nobody sent
  bool left_behind = false;  // a process it started outlived it
};

// Runs `path` to its end, killing it after `timeout`.
kiv::Expected<RunResult, std::string> run(const std::string& path, const SpawnOptions& options,
                                          Millis timeout = 20s);

// Writes a self-signed P-256 certificate for "localhost", valid for two days, and its key;
// the error is what openssl said.
kiv::Expected<void, std::string> make_certificate(const std::string& key_path,
                                                  const std::string& cert_path);

}  // namespace kiv::e2e
