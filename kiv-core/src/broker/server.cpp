// The broker's entry and its main loop: binding the plan's sockets (or taking over those an
// upgrading master handed over), the signal table, reaping and the respawn policy.

#include "kiv/core/broker/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "kiv/core/broker/env.hpp"
#include "kiv/core/log.hpp"
#include "kiv/core/runtime.hpp"

namespace kiv::core::broker::server {
namespace {

constexpr std::string_view TARGET = "kiv_core::broker::server";
// The suffix the kernel gives "/proc/self/exe" once the file has been removed or replaced.
constexpr std::string_view DELETED = " (deleted)";

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// "850ms" below a second, "12.5s" from there on.
std::string lifetime_text(Clock::duration lifetime) {
  const auto ms = std::chrono::duration_cast<milliseconds>(lifetime).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

// Whether `fd` is a socket that listens: only such a descriptor is taken for one an upgrading
// master handed over.
bool is_listening_socket(int fd) {
  int accepting = 0;
  socklen_t len = sizeof accepting;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting != 0;
}

// The listeners of `plan`, each taken over from `inherited` (sockets an upgrading master
// handed over, under the same address and key) or bound anew. Inherited sockets that no plan
// entry takes are closed.
//
// The list comes from the environment and may be wrong: only numbers that name a listening
// socket are owned, each once, and that is settled before anything is bound, since a socket
// bound here takes the lowest free number and could otherwise be closed as a stale entry's.
// A number above the standard streams that names something else which came across the exec
// (it is not close-on-exec, as everything this process opened itself is) was handed over in
// error: it is closed rather than kept open, unused, and passed on to no one.
kiv::Expected<std::vector<Broker::Listener>, IoError> collect_listeners(
    const Plan& plan, std::vector<env::ListenerEntry> inherited) {
  for (auto entry = inherited.begin(); entry != inherited.end(); ++entry) {
    const int fd = entry->fd;
    if (fd < 0) continue;
    const bool taken = std::any_of(inherited.begin(), entry,
                                   [&](const auto& earlier) { return earlier.fd == fd; });
    if (taken) {
      entry->fd = -1;
      continue;
    }
    if (is_listening_socket(fd)) {
      // Marked close-on-exec here, so that no process started later gets a stray copy besides
      // the descriptors handed to it on purpose.
      if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) entry->fd = -1;
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > STDERR_FILENO && flags >= 0 && (flags & FD_CLOEXEC) == 0) ::close(fd);
    entry->fd = -1;
  }
  // Owned from here on: closed unless a plan entry takes it.
  std::vector<common::UniqueFd> owned;
  owned.reserve(inherited.size());
  for (const auto& entry : inherited) owned.emplace_back(entry.fd);

  std::vector<Broker::Listener> listeners;
  listeners.reserve(plan.listeners.size());
  for (const PlanListener& wanted : plan.listeners) {
    const auto match = std::find_if(inherited.begin(), inherited.end(), [&](const auto& entry) {
      return entry.fd >= 0 && entry.addr == wanted.addr && entry.key == wanted.key;
    });
    if (match != inherited.end()) {
      const auto index = static_cast<std::size_t>(match - inherited.begin());
      listeners.push_back({wanted.addr, wanted.key, std::move(owned[index])});
      match->fd = -1;
      continue;
    }
    auto bound = KIV_TRY(bind_listener(wanted.addr, plan.backlog));
    listeners.push_back({wanted.addr, wanted.key, std::move(bound)});
  }
  return listeners;
}

[[noreturn]] void fail_start(const IoError& error) {
  KIV_ERROR(TARGET, "broker failed to start", {"err", log::display(error.message())});
  std::fprintf(stderr, "kiv: broker failed to start: %s\n", error.message().c_str());
  std::exit(1);
}

}  // namespace

kiv::Expected<common::UniqueFd, IoError> bind_listener(const common::SocketAddr& addr,
                                                       int backlog) {
  bool failed_at_bind = false;
  auto fd = runtime::listening_socket(addr, backlog, &failed_at_bind);
  if (!fd && failed_at_bind) {
    return std::unexpected(
        std::move(fd.error()).with_context(fmt::format("binding {}", addr.to_string())));
  }
  return fd;
}

kiv::Expected<std::string, IoError> executable_path() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  std::string path(buffer, static_cast<std::size_t>(n));
  if (path.ends_with(DELETED)) path.resize(path.size() - DELETED.size());
  return path;
}

void run(Plan plan, Hooks hooks) {
  const std::uint64_t requested = std::max<std::uint64_t>(plan.requested, plan.listeners.size());
  if (requested > MAX_LISTENERS) {
    fail_start(
        IoError(IoErrorKind::Other, fmt::format("{} listening sockets requested; the maximum is {}",
                                                requested, MAX_LISTENERS)));
  }
  auto listeners = collect_listeners(plan, env::take_inherited_listeners());
  if (!listeners) fail_start(listeners.error());
  auto exe = executable_path();
  if (!exe) fail_start(exe.error());

  Broker broker(Broker::Setup{
      .allow = std::move(plan.allow),
      .listeners = std::move(*listeners),
      .exe = std::move(*exe),
      .argv = std::move(plan.argv),
      .backlog = plan.backlog,
      .policy = {},
      .hooks = std::move(hooks),
  });
  std::exit(broker.main_loop());
}

Broker::Broker(Setup setup)
    : allow_(std::move(setup.allow)),
      listeners_(std::move(setup.listeners)),
      exe_(std::move(setup.exe)),
      argv_(std::move(setup.argv)),
      backlog_(setup.backlog),
      policy_(setup.policy),
      hooks_(std::move(setup.hooks)),
      backoff_(policy_.first_backoff),
      // Made here rather than when the loop starts: serve_one reads into it, whoever calls it.
      buffer_(proto::MAX_REQUEST_BYTES, '\0') {
  planned_.reserve(listeners_.size());
  for (const Listener& held : listeners_) planned_.push_back({held.addr, held.key});
}

void Broker::send_to_child(int signo) const {
  if (child_) ::kill(child_->pid, signo);
}

void Broker::forward_to_child(int signo) {
  if (!child_) return;
  if (child_->ready) {
    send_to_child(signo);
    return;
  }
  // A reload or log rotation right after a respawn would otherwise show as a quick death.
  (signo == SIGHUP ? child_->hup_pending : child_->usr1_pending) = true;
}

void Broker::child_ready() {
  if (!child_ || child_->ready) return;
  child_->ready = true;
  if (std::exchange(child_->hup_pending, false)) send_to_child(SIGHUP);
  if (std::exchange(child_->usr1_pending, false)) send_to_child(SIGUSR1);
}

int Broker::main_loop() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signo : {SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH, SIGQUIT, SIGTERM, SIGINT, SIGCHLD}) {
    ::sigaddset(&set, signo);
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    KIV_ERROR(TARGET, "broker cannot install its signal handler",
              {"err", log::display(IoError::from_errno(errno).message())});
    return 1;
  }
  common::UniqueFd signals(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals) {
    KIV_ERROR(TARGET, "broker cannot install its signal handler",
              {"err", log::display(IoError::from_errno(errno).message())});
    return 1;
  }

  if (auto started = spawn_serving(); !started) {
    KIV_ERROR(TARGET, "broker could not start the serving process",
              {"err", log::display(started.error().message())});
    return 1;
  }
  KIV_INFO(TARGET,
           "broker running; the serving process is a child and this process keeps no request path",
           {"pid", static_cast<std::uint32_t>(::getpid())}, {"listeners", listeners_.size()},
           {"read_files", allow_.read_files().size()},
           {"append_files", allow_.append_files().size()});

  for (;;) {
    if (!child_ && !respawn_at_ && stopping_) return 0;

    int timeout = -1;
    if (respawn_at_) {
      const auto left = std::chrono::duration_cast<milliseconds>(*respawn_at_ - Clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }
    // The child whose channel this round polls, known by its start. A signal of this round can
    // reap it and start another, whose channel (likely under the same number) was not polled:
    // the old channel's event must not send the loop into a blocking read of the new one.
    // The channel of a child that has closed it is left alone until the child is reaped: a
    // descriptor at its end would poll readable on every round.
    // (A start time as a count, 0 for none: the steady clock never reads 0 once running.)
    const Clock::rep polled =
        child_ && !child_->channel_closed ? child_->started.time_since_epoch().count() : 0;
    pollfd fds[2] = {
        {signals.get(), POLLIN, 0},
        {polled != 0 ? child_->channel.get() : -1, POLLIN, 0},
    };
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      KIV_ERROR(TARGET, "broker poll failed",
                {"err", log::display(IoError::from_errno(errno).message())});
      return 1;
    }

    if (fds[0].revents != 0) {
      for (;;) {
        signalfd_siginfo info;
        const ssize_t n = ::read(signals.get(), &info, sizeof info);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          KIV_ERROR(TARGET, "broker failed reading signals",
                    {"err", log::display(IoError::from_errno(errno).message())});
          return 1;
        }
        if (n != static_cast<ssize_t>(sizeof info)) break;
        if (auto status = on_signal(static_cast<int>(info.ssi_signo))) return *status;
      }
    }

    if (fds[1].revents != 0 && child_ && !child_->channel_closed &&
        child_->started.time_since_epoch().count() == polled) {
      serve_one(child_->channel.get());
    }

    if (respawn_at_ && Clock::now() >= *respawn_at_) {
      respawn_at_.reset();
      if (auto started = spawn_serving(); !started) {
        KIV_ERROR(TARGET, "broker could not respawn the serving process",
                  {"err", log::display(started.error().message())});
        return 1;
      }
    }
  }
}

std::optional<int> Broker::on_signal(int signo) {
  switch (signo) {
    case SIGHUP:
      if (child_) {
        forward_to_child(SIGHUP);
      } else if (!stopping_) {
        KIV_INFO(TARGET, "SIGHUP after a drain: starting the serving process again");
        wants_serving_ = true;
        backoff_ = policy_.first_backoff;
        quick_deaths_ = 0;
        respawn_at_.reset();
        if (auto started = spawn_serving(); !started) {
          KIV_ERROR(TARGET, "could not restart the serving process",
                    {"err", log::display(started.error().message())});
        }
      }
      return std::nullopt;
    case SIGUSR1:
      if (hooks_.reopen_logs) hooks_.reopen_logs();
      forward_to_child(SIGUSR1);
      return std::nullopt;
    case SIGINT:
    case SIGQUIT:
    case SIGTERM: {
      const bool graceful = signo != SIGTERM;
      KIV_INFO(TARGET, "shutting down; the serving process is being told to stop",
               {"signal", static_cast<std::int32_t>(signo)}, {"graceful", graceful});
      wants_serving_ = false;
      stopping_ = true;
      respawn_at_.reset();
      if (!child_) return 0;
      send_to_child(graceful ? SIGQUIT : SIGTERM);
      return std::nullopt;
    }
    case SIGWINCH:
      KIV_INFO(TARGET,
               "SIGWINCH: draining the serving process; this master stays, so QUIT retires it "
               "and HUP brings it back");
      wants_serving_ = false;
      respawn_at_.reset();
      send_to_child(SIGQUIT);
      return std::nullopt;
    case SIGUSR2:
      if (auto started = handle_exec(); !started) {
        KIV_ERROR(TARGET, "binary upgrade failed; the running process is untouched",
                  {"err", log::display(started.error().message())});
      }
      return std::nullopt;
    case SIGCHLD:
      return reap();
    default:
      return std::nullopt;
  }
}

std::optional<int> Broker::reap() {
  // Every exited child is collected, whoever it was, so that none is left a zombie.
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return std::nullopt;

    if (successor_ && pid == *successor_) {
      KIV_WARN(TARGET, "the upgraded binary's master exited; this master keeps serving",
               {"successor", static_cast<std::int32_t>(pid)}, {"status", status});
      successor_.reset();
      if (hooks_.successor_exited) hooks_.successor_exited(pid, status);
      continue;
    }
    if (!child_ || pid != child_->pid) continue;

    const auto lifetime = std::max(Clock::now() - child_->started, Clock::duration::zero());
    child_.reset();
    // What it loaded and never settled is no one's: the next serving process loads its own.
    drop_pending();
    const std::string lifetime_shown = lifetime_text(lifetime);
    if (!wants_serving_) {
      KIV_INFO(TARGET, "serving process exited", {"pid", static_cast<std::int32_t>(pid)},
               {"lifetime", log::display(lifetime_shown)});
      continue;
    }
    if (lifetime >= policy_.quick) {
      quick_deaths_ = 0;
      backoff_ = policy_.first_backoff;
    } else if (++quick_deaths_ >= policy_.quick_death_limit) {
      KIV_ERROR(
          TARGET,
          fmt::format("the serving process keeps dying within {}s of starting; giving up so "
                      "a process manager sees a failure instead of a spin",
                      std::chrono::duration_cast<std::chrono::seconds>(policy_.quick).count()),
          {"deaths", quick_deaths_});
      return 1;
    }
    KIV_ERROR(TARGET,
              "serving process died; respawning. Queued connections survive: the listening "
              "sockets belong to this process and were never closed",
              {"pid", static_cast<std::int32_t>(pid)}, {"status", status},
              {"lifetime", log::display(lifetime_shown)},
              {"backoff_ms", static_cast<std::uint64_t>(backoff_.count())});
    respawn_at_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, policy_.max_backoff);
  }
}

}  // namespace kiv::core::broker::server
