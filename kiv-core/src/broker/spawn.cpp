// Starting processes from the broker: the serving process, and the new master of a binary
// upgrade. Both are this executable again, told apart by their environment, and both get
// their descriptors at 3, 4, ...

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "kiv/common/quoted.hpp"
#include "kiv/core/broker/env.hpp"
#include "kiv/core/broker/server.hpp"
#include "kiv/core/broker/sock.hpp"
#include "kiv/core/log.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace kiv::core::broker::server {
namespace {

constexpr std::string_view TARGET = "kiv_core::broker::server";
// Descriptor numbers beyond the 3 + 2n that moving n descriptors takes: the parent's own
// descriptors above 3 + n push the temporary copies higher still.
constexpr rlim_t MOVE_MARGIN = 64;

using Clock = std::chrono::steady_clock;

// The executable a binary upgrade starts: what "/proc/self/exe" names now (the file a package
// installed in place of the running one), made canonical when it can be.
std::string installed_path(const std::string& fallback) {
  auto found = executable_path();
  std::string path = found ? std::move(*found) : fallback;
  if (char* canonical = ::realpath(path.c_str(), nullptr)) {
    path = canonical;
    ::free(canonical);  // NOLINT(cppcoreguidelines-no-malloc)
  }
  return path;
}

// The listener list of `listeners` as descriptors numbered from `first`.
std::string listener_text(const std::vector<Broker::Listener>& listeners, int first) {
  std::vector<env::ListenerEntry> entries;
  entries.reserve(listeners.size());
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    entries.push_back({listeners[i].addr, listeners[i].key, first + static_cast<int>(i)});
  }
  return env::format_listeners(entries);
}

}  // namespace

kiv::Expected<SpawnSpec, IoError> SpawnSpec::make(std::string_view exe,
                                                  std::span<const std::string> argv) {
  if (exe.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError(IoErrorKind::Other, "executable path contains a NUL"));
  }
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(IoError(IoErrorKind::Other, "argument contains a NUL"));
    }
  }
  SpawnSpec spec;
  spec.exe_ = exe;
  spec.argv_.assign(argv.begin(), argv.end());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // "=x" and "" name nothing; an entry without "=" past its first byte has no value.
    const auto equals = text.find('=', 1);
    if (text.empty() || equals == std::string_view::npos) continue;
    spec.env_.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return spec;
}

void SpawnSpec::set_env(std::string_view name, std::string_view value) {
  std::erase_if(env_, [&](const auto& entry) { return entry.first == name; });
  if (!value.empty()) env_.emplace_back(name, value);
}

kiv::Expected<pid_t, IoError> SpawnSpec::fork_exec(bool parent_death) const {
  // Everything that allocates happens here: the child only makes system calls.
  std::vector<std::string> env_strings;
  env_strings.reserve(env_.size());
  for (const auto& [name, value] : env_) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    std::string& entry = env_strings.emplace_back();
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append(1, '=').append(value);
  }
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv_;
  std::vector<char*> argvp;
  argvp.reserve(args.size() + 1);
  for (std::string& arg : args) argvp.push_back(arg.data());
  argvp.push_back(nullptr);
  std::vector<int> moved(fds_.size(), -1);
  const int count = static_cast<int>(fds_.size());
  const pid_t parent = ::getpid();
  // Moving n descriptors out of the way needs about 2n numbers: more than a common soft limit
  // of 1024 allows with the most listeners. The child raises its own soft limit for the move
  // (never past the hard one) and puts it back before the exec, so that the new program starts
  // under the limits the operator set.
  rlimit limits{};
  const bool limits_known = ::getrlimit(RLIMIT_NOFILE, &limits) == 0;
  const rlim_t needed = 3 + 2 * static_cast<rlim_t>(count) + MOVE_MARGIN;
  const bool raise_limit =
      limits_known && limits.rlim_cur != RLIM_INFINITY && limits.rlim_cur < needed && count > 0;
  rlimit raised = limits;
  if (raise_limit) {
    raised.rlim_cur = limits.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limits.rlim_max);
  }

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(IoError::from_errno(errno));
  if (pid > 0) return pid;

  // The child.
  if (parent_death) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent died before the request took hold: nobody is left to serve for.
    if (::getppid() != parent) ::_exit(0);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (raise_limit) ::setrlimit(RLIMIT_NOFILE, &raised);
  // Each source is moved out of the target range before any target is written, so that a
  // descriptor that already sits at some 3 + j is not overwritten before it has been placed.
  for (int i = 0; i < count; ++i) {
    moved[i] = ::fcntl(fds_[i], F_DUPFD_CLOEXEC, 3 + count);
    if (moved[i] < 0) ::_exit(127);
  }
  for (int i = 0; i < count; ++i) {
    if (::dup2(moved[i], 3 + i) < 0) ::_exit(127);
  }
  // Only what is handed over on purpose reaches the new program: a descriptor the operator's
  // environment left open without close-on-exec (a wrapper's lock file, say) would otherwise
  // pass to every serving process and successor. The temporary copies go with them.
  if (::close_range(static_cast<unsigned>(3 + count), ~0U, 0) != 0) {
    // A kernel without the call (before 5.9): every number up to the limit, one by one.
    const rlim_t end = raise_limit ? raised.rlim_cur : limits.rlim_cur;
    const int last =
        limits_known && end < static_cast<rlim_t>(INT_MAX) ? static_cast<int>(end) : 1 << 20;
    for (int fd = 3 + count; fd < last; ++fd) ::close(fd);
  }
  // A lower soft limit than the descriptors open is allowed: it holds for new ones only.
  if (raise_limit) ::setrlimit(RLIMIT_NOFILE, &limits);
  ::execve(exe_.c_str(), argvp.data(), envp.data());
  ::_exit(127);
}

kiv::Expected<void, IoError> Broker::spawn_serving() {
  auto ends = KIV_TRY(sock::pair());
  auto spec = KIV_TRY(SpawnSpec::make(exe_, argv_));
  spec.set_env("KIV_ROLE", "serving");
  spec.set_env("KIV_INHERIT_LISTEN", "");
  // No copy of the allow list: it changes with every configuration the broker reads, and the
  // serving process asks the broker rather than predicting its answers.
  spec.set_env("KIV_ALLOW", "");
  spec.set_env("KIV_BROKER_FD", "3");
  spec.pass_fd(ends.second.get());
  for (const Listener& listener : listeners_) spec.pass_fd(listener.fd.get());
  spec.set_env("KIV_LISTEN", listener_text(listeners_, 4));
  // The loop reads the channel only when it polled readable; non-blocking all the same, so
  // that no mistake in that can stop the broker in a read that never returns.
  const int flags = ::fcntl(ends.first.get(), F_GETFL);
  if (flags < 0 || ::fcntl(ends.first.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  const pid_t pid = KIV_TRY(spec.fork_exec(true));
  ends.second.reset();
  child_ = Child{Clock::now(), std::move(ends.first), pid, false};
  KIV_INFO(TARGET, "serving process started", {"pid", static_cast<std::int32_t>(pid)});
  return {};
}

kiv::Expected<void, IoError> Broker::handle_exec() {
  if (successor_) {
    KIV_WARN(TARGET, "a binary upgrade is already in progress; ignoring");
    return {};
  }
  const std::string exe = installed_path(exe_);
  auto spec = KIV_TRY(SpawnSpec::make(exe, argv_));
  spec.set_env("KIV_ROLE", "");
  spec.set_env("KIV_BROKER_FD", "");
  spec.set_env("KIV_LISTEN", "");
  // The new master builds its own allow list from the configuration it reads.
  spec.set_env("KIV_ALLOW", "");
  for (const Listener& listener : listeners_) spec.pass_fd(listener.fd.get());
  spec.set_env("KIV_INHERIT_LISTEN", listener_text(listeners_, 3));
  // No parent-death signal: the new master outlives this one.
  const pid_t pid = KIV_TRY(spec.fork_exec(false));
  successor_ = pid;
  const std::string shown = common::to_text_lossy(exe);
  KIV_INFO(TARGET,
           "binary upgrade: a new master is running from the installed path; send WINCH then QUIT "
           "to this pid to retire it",
           {"successor", static_cast<std::int32_t>(pid)}, {"exe", log::display(shown)});
  return {};
}

}  // namespace kiv::core::broker::server
