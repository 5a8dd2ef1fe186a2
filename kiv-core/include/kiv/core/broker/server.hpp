#pragma once

// The broker: the process the operator starts becomes it once its configuration is loaded.
// It keeps every privilege it was started with and serves no client. It binds the listening
// sockets, starts the serving process (the same executable, with KIV_ROLE=serving) and hands
// it the channel and the sockets, forwards the operator's signals to it, restarts it when it
// dies, answers its requests (open a privileged file, bind an address, read the configuration
// again, settle what became of it, start a binary upgrade, ping) and starts binary upgrades.
// Because the broker owns the listening sockets, connections queued on them outlive the death
// and restart of the serving process.
//
// The serving process is not trusted: it runs unprivileged code facing the network. So the
// broker opens only the files and binds only the listeners of a plan it computed itself from a
// configuration it read: the start plan, replaced by the plan of a later reading (a Load) once
// the serving process settles that it runs it. Between the Load and the Settle, what either
// plan names is granted.
//
// One thread, one event at a time: signals (read from a signal descriptor, never handled
// asynchronously) first, then at most one request of the serving process, then a due
// respawn.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/core/broker/allow.hpp"
#include "kiv/core/broker/proto.hpp"
#include "kiv/core/io.hpp"
#include "kiv/core/runtime.hpp"

namespace kiv::core::broker::server {

// The most listening sockets one broker holds, at start and after Bind requests.
inline constexpr std::size_t MAX_LISTENERS = 512;
// The listen backlog of every socket the broker binds: the runtime's own.
inline constexpr int LISTEN_BACKLOG = runtime::LISTEN_BACKLOG;

// One listening socket to bind: a listen address and its key (the serving-thread index).
struct PlanListener {
  common::SocketAddr addr;
  std::uint64_t key = 0;
  friend bool operator==(const PlanListener&, const PlanListener&) = default;
};

// What the start-up sequence hands the broker, built from the configuration loaded then.
struct Plan {
  allow::AllowList allow;
  // In configuration order, keys ascending within one address.
  std::vector<PlanListener> listeners;
  // How many listener entries the configuration asks for, when that is more than the broker
  // may hold (then `listeners` stops short); 0 when `listeners` holds them all.
  std::uint64_t requested = 0;
  // The process's whole argument vector, program name first, as the system gave it.
  std::vector<std::string> argv;
  int backlog = LISTEN_BACKLOG;
};

// What the broker made of the configuration it read again for a Load request: the record of
// that reading for the serving process, and the plan (the files it will open, the listeners it
// will bind) of the configuration, empty when it failed to load or validate.
struct LoadedPlan {
  std::string record;
  allow::AllowList allow;
  std::vector<PlanListener> listeners;
  // Whether the configuration loaded and validated here. The serving process may still load
  // it where the broker could not (a name that resolves for one and not the other): a plan
  // that failed is never taken, since it would release every listener and file.
  bool loaded = false;
};

// What the daemon around the broker is told of, beside the plan.
struct Hooks {
  // Reads the configuration again (as the broker, with every privilege) for a Load request.
  // Without it, Load is refused as malformed.
  std::function<LoadedPlan()> load;
  // A master started by a binary upgrade has exited, with its raw wait status: the daemon
  // puts its own pid file back if the successor's failure took it away.
  std::function<void(pid_t successor, int status)> successor_exited;
  // SIGUSR1: the broker's own log files are opened again, as the serving process's are, so
  // that its events after a rotation go to the new file and not the renamed one.
  std::function<void()> reopen_logs;
};

// Becomes the broker for the rest of the process's life and ends the process with the main
// loop's status (1 when it cannot start) through exit(), so that exit hooks run.
[[noreturn]] void run(Plan plan, Hooks hooks = {});

// A listening TCP socket for `addr`: close-on-exec, SO_REUSEADDR and SO_REUSEPORT, non-
// blocking, TCP_NODELAY, bound and listening with `backlog`. A failed bind reads
// "binding {address}: {system error text}" and keeps the system's error number.
kiv::Expected<common::UniqueFd, IoError> bind_listener(const common::SocketAddr& addr, int backlog);

// The running executable's path as "/proc/self/exe" names it, without the " (deleted)" the
// kernel adds once the file has been replaced: the file installed at that place now, which a
// restart or an upgrade runs.
kiv::Expected<std::string, IoError> executable_path();

// One process to start: executable, arguments, environment and descriptors to hand over. The
// i-th descriptor passed becomes 3 + i in the new program; beside the standard three it gets
// no other.
class SpawnSpec {
 public:
  // Fails (kind Other) with "executable path contains a NUL" or "argument contains a NUL".
  // The environment is copied from this process's own.
  static kiv::Expected<SpawnSpec, IoError> make(std::string_view exe,
                                                std::span<const std::string> argv);

  // Replaces every entry of `name`; an empty value removes the variable.
  void set_env(std::string_view name, std::string_view value);
  void pass_fd(int fd) { fds_.push_back(fd); }

  // Forks and executes. With `parent_death`, the new process gets SIGKILL when this one
  // dies. A child that cannot place its descriptors or execute ends with status 127.
  kiv::Expected<pid_t, IoError> fork_exec(bool parent_death) const;

  const std::vector<std::pair<std::string, std::string>>& env() const noexcept { return env_; }
  const std::vector<int>& fds() const noexcept { return fds_; }

 private:
  SpawnSpec() = default;
  std::string exe_;
  std::vector<std::string> argv_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<int> fds_;
};

// How quickly a dying serving process is started again, and when the broker gives up.
struct RespawnPolicy {
  std::chrono::milliseconds first_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
  // A death within this time of the start is a quick one.
  std::chrono::milliseconds quick{10'000};
  // The broker ends with status 1 on this many consecutive quick deaths.
  std::uint32_t quick_death_limit = 10;
};

class Broker {
 public:
  struct Listener {
    common::SocketAddr addr;
    std::uint64_t key = 0;
    common::UniqueFd fd;
  };

  // The start plan is `allow` and the pairs of `listeners`: run() binds every listener its
  // plan names.
  struct Setup {
    allow::AllowList allow;
    std::vector<Listener> listeners;
    // The program the serving process runs, and its arguments (program name first).
    std::string exe;
    std::vector<std::string> argv;
    int backlog = LISTEN_BACKLOG;
    RespawnPolicy policy;
    Hooks hooks;
  };

  explicit Broker(Setup setup);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The loop, until an orderly stop (0) or a failure (1).
  int main_loop();

  // Starts the serving process; only when none runs.
  kiv::Expected<void, IoError> spawn_serving();

  // Starts the installed executable as a new master handed every listening socket; succeeds
  // without starting anything while an earlier one still runs.
  kiv::Expected<void, IoError> handle_exec();

  // A request's reply: its status, error number and descriptor.
  struct Reply {
    proto::Status status = proto::Status::Malformed;
    std::int32_t os_error = 0;
    common::UniqueFd fd;
  };

  // Receives, handles and answers one message of the serving process's channel; the first
  // one shows the serving process ready for the signals kept for it.
  void serve_one(int channel);
  Reply handle(const proto::Request& request);
  Reply handle_open(proto::Mode mode, std::string_view path);
  Reply handle_bind(std::string_view payload);
  // Reads the configuration again through the load hook; its plan becomes the pending one and
  // its record goes back in a sealed memory file.
  Reply handle_load();
  // The pending plan becomes the current one (`taken`) or is dropped; then every held
  // listener that neither plan names is closed.
  Reply handle_settle(bool taken);

  const std::vector<Listener>& listeners() const noexcept { return listeners_; }
  std::optional<pid_t> serving_pid() const noexcept {
    return child_ ? std::optional<pid_t>(child_->pid) : std::nullopt;
  }

 private:
  struct Child {
    std::chrono::steady_clock::time_point started;
    common::UniqueFd channel;
    pid_t pid = 0;
    // The channel reached its end: it is not polled any more.
    bool channel_closed = false;
    // Something came on the channel. The serving process's first request is sent once its
    // signals are blocked; until then a HUP or USR1 would end it (their default action), so
    // they wait here, one of each, for it to be ready.
    bool ready = false;
    bool hup_pending = false;
    bool usr1_pending = false;
  };

  // What a plan grants: the files opened for the serving process and the listeners bound.
  struct Grant {
    allow::AllowList allow;
    std::vector<PlanListener> listeners;
    bool loaded = true;
  };

  // The signal's reaction; an exit status ends the loop.
  std::optional<int> on_signal(int signo);
  std::optional<int> reap();
  void child_channel_closed();
  // Whether the current or the pending plan names the listener.
  bool planned(const common::SocketAddr& addr, std::uint64_t key) const noexcept;
  // Forgets the pending plan (settled, or its serving process has gone) and lets go of the
  // listeners only it named.
  void drop_pending();
  // Closes every held listener that no plan names.
  void release_unplanned();
  void child_ready();
  // At once, ready or not: a stop or a drain asks the serving process to end, which the
  // signal's default action does too.
  void send_to_child(int signo) const;
  // SIGHUP or SIGUSR1: at once to a ready serving process, else once it is ready.
  void forward_to_child(int signo);

  // The current plan: the start plan, then each plan the serving process settled as taken.
  allow::AllowList allow_;
  std::vector<PlanListener> planned_;
  // The plan of the last Load, until a Settle, or the end of the serving process that asked.
  std::optional<Grant> pending_;
  // While a plan is pending, the union of both allow lists: what an Open is checked against.
  allow::AllowList permitted_;
  // The sockets held, each for a pair of the current or the pending plan.
  std::vector<Listener> listeners_;
  std::string exe_;
  std::vector<std::string> argv_;
  int backlog_;
  RespawnPolicy policy_;
  Hooks hooks_;

  std::optional<Child> child_;
  std::optional<std::chrono::steady_clock::time_point> respawn_at_;
  std::chrono::milliseconds backoff_;
  std::uint32_t quick_deaths_ = 0;
  std::optional<pid_t> successor_;
  bool wants_serving_ = true;
  bool stopping_ = false;
  std::vector<char> buffer_;
};

// Opens `path` for the serving process within `allow`: what an Open request answers.
Broker::Reply open_checked(const allow::AllowList& allow, proto::Mode mode, std::string_view path);

}  // namespace kiv::core::broker::server
