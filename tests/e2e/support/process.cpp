#include "support/process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kiv/common/text.hpp"

extern char** environ;

namespace kiv::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr Millis POLL_STEP = 5ms;
// How long a reaped process's last output may take to reach the reader.
constexpr Millis OUTPUT_DRAIN = 2000ms;

// The test's environment with `changes` applied, as "NAME=value" texts.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    std::erase_if(env, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Owns the spawn attributes and file actions for the duration of one spawn.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// What /proc/{pid}/stat tells of a process.
struct ProcStat {
  char state = '?';  // 'Z' for a zombie, 'X' for a dead one
  pid_t ppid = -1;
  unsigned long long start_ticks = 0;  // clock ticks after boot
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name between parentheses may hold spaces and parentheses itself: the fields
  // that follow it come after the last ')'.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 1));
  ProcStat stat;
  fields >> stat.state >> stat.ppid;
  std::string skipped;
  for (int field = 5; field < 22; ++field) fields >> skipped;  // pgrp up to itrealvalue
  fields >> stat.start_ticks;
  if (!fields) return std::nullopt;
  return stat;
}

bool ended(const ProcStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

}  // namespace

std::vector<pid_t> children_of(pid_t pid) {
  // Scanned from every process's parent: not every kernel lists the children of a task.
  std::vector<pid_t> children;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return children;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    pid_t candidate = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), candidate).ptr !=
        name.data() + name.size()) {
      continue;
    }
    const auto stat = proc_stat(candidate);
    if (stat && stat->ppid == pid && !ended(*stat)) children.push_back(candidate);
  }
  ::closedir(dir);
  return children;
}

bool holds_descriptor(pid_t pid, std::string_view target) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_error;
    const auto link = std::filesystem::read_symlink(entry.path(), link_error);
    if (!link_error && link.native() == target) return true;
  }
  return false;
}

bool is_running(pid_t pid) {
  const auto stat = proc_stat(pid);
  return stat && !ended(*stat);
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) return fmt::format("signal {} ({})", *signal, ::strsignal(*signal));
  return "still running";
}

kiv::Expected<std::unique_ptr<Process>, std::string> Process::start(const std::string& path,
                                                                    const SpawnOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return std::unexpected("pipe: " + kiv::common::os_error_text(errno));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected("pipe: " + kiv::common::os_error_text(e));
  }

  std::vector<std::string> argv_text;
  argv_text.push_back(options.argv0.value_or(path));
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_text = child_environment(options.env);
  std::vector<char*> argv = pointers(argv_text);
  std::vector<char*> envp = pointers(env_text);

  // Orphans of the child come to this process rather than to init, so that they can be
  // reaped and a process left behind is told apart from a zombie that nobody reaped.
  static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  static_cast<void>(subreaper);

  SpawnSetup setup;
  // Its own process group, so that everything it starts can be found and killed; default
  // signal dispositions and an empty mask, whatever the test process set for itself.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
  }
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
  }

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(fmt::format("spawn {}: {}", path, kiv::common::os_error_text(rc)));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->out_fd_ = out_pipe[0];
  p->err_fd_ = err_pipe[0];
  p->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  p->reader_ = std::thread([raw = p.get()] { raw->read_loop(); });
  return p;
}

Process::~Process() {
  if (!status_ || group_alive() || watched_alive()) kill_group();
  if (!status_) reap(true);
  reap_group();
  // Something outside the group may still hold the pipes; do not wait for it.
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) static_cast<void>(::write(wake_fd_, &one, sizeof one));
  if (reader_.joinable()) reader_.join();
  for (int fd : {out_fd_, err_fd_, wake_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Process::read_loop() {
  char buf[16384];
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? out_fd_ : -1, POLLIN, 0},
                     {err_open ? err_fd_ : -1, POLLIN, 0},
                     {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
        (i == 0 ? out_open_ : err_open_) = false;
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  out_open_ = false;
  err_open_ = false;
  changed_.notify_all();
}

std::string Process::output(Stream stream) const {
  std::lock_guard lock(mutex_);
  return stream == Stream::Out ? out_ : err_;
}

bool Process::wait_for_output(Stream stream, std::string_view needle, Millis timeout) {
  std::unique_lock lock(mutex_);
  const auto found = [&] {
    return (stream == Stream::Out ? out_ : err_).find(needle) != std::string::npos;
  };
  const auto open = [&] { return stream == Stream::Out ? out_open_ : err_open_; };
  changed_.wait_for(lock, timeout, [&] { return found() || !open(); });
  return found();
}

bool Process::wait_for_output_end(Millis timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !out_open_ && !err_open_; });
}

bool Process::wait_for_port(std::uint16_t port, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (connected) return true;
    if (reap(false) || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool Process::wait_for_blocked(int signal, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string status_path = fmt::format("/proc/{}/status", pid_);
  for (;;) {
    // "SigBlk:" holds the main thread's blocked signals as a hexadecimal mask, signal n at
    // bit n - 1.
    std::ifstream status(status_path);
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("SigBlk:")) continue;
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if ((mask >> (signal - 1)) & 1) return true;
    }
    if (reap(false) || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_STEP);
  }
}

bool Process::wait_for_descriptor(std::string_view target, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (holds_descriptor(pid_, target)) return true;
    if (reap(false) || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_STEP);
  }
}

std::optional<pid_t> Process::wait_for_child_descriptor(std::string_view target, Millis timeout,
                                                        pid_t other_than) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (const pid_t child : children_of(pid_)) {
      if (child != other_than && holds_descriptor(child, target)) {
        watch(child);
        return child;
      }
    }
    if (reap(false) || Clock::now() >= deadline) return std::nullopt;
    // A scan reads every process's status: slower steps than for one process's descriptors.
    std::this_thread::sleep_for(4 * POLL_STEP);
  }
}

void Process::watch(pid_t pid) {
  const auto stat = proc_stat(pid);
  if (!stat || ended(*stat)) return;
  const bool known = std::any_of(watched_.begin(), watched_.end(), [&](const Watched& w) {
    return w.pid == pid && w.start_ticks == stat->start_ticks;
  });
  if (!known) watched_.push_back(Watched{pid, stat->start_ticks});
}

void Process::watch_descendants() {
  std::vector<pid_t> pending = {pid_};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    for (const pid_t child : children_of(parent)) {
      watch(child);
      pending.push_back(child);
    }
  }
}

bool Process::watched_alive() {
  bool alive = false;
  for (const Watched& w : watched_) {
    const auto stat = proc_stat(w.pid);
    if (!stat || stat->start_ticks != w.start_ticks) continue;  // gone, or the id was reused
    if (ended(*stat)) {
      // A watched process that outlived its parent came to this one as the subreaper; one
      // that has a parent still is that parent's to reap.
      int wstatus = 0;
      static_cast<void>(::waitpid(w.pid, &wstatus, WNOHANG));
      continue;
    }
    alive = true;
  }
  return alive;
}

void Process::record(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
  status_ = s;
}

bool Process::reap(bool block) {
  if (status_) return true;
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  record(wstatus);
  return true;
}

void Process::reap_group() {
  int wstatus = 0;
  pid_t r;
  while ((r = ::waitpid(-pid_, &wstatus, WNOHANG)) > 0) {
    if (r == pid_) record(wstatus);
  }
}

std::optional<ExitStatus> Process::wait(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(POLL_STEP);
  }
  // What the process wrote last may still sit in the pipes when it is reaped: the reader has
  // it soon after, unless something the process left behind keeps the pipes open.
  wait_for_output_end(
      std::min<Millis>(OUTPUT_DRAIN, std::chrono::duration_cast<Millis>(deadline - Clock::now())));
  return status_;
}

void Process::send(int signal) {
  if (status_) return;
  sent_.push_back(signal);
  ::kill(pid_, signal);
}

ExitStatus Process::stop(int signal, Millis grace) {
  // Whatever it started is still its child now; once it ended, only the group would tell.
  if (!status_) watch_descendants();
  send(signal);
  if (!wait(grace)) {
    killed_after_deadline_ = true;
    kill_group();
    reap(true);
  }
  return *status_;
}

void Process::kill_group() {
  // The group keeps the child's id as long as any member lives, even after the child ended.
  ::kill(-pid_, SIGKILL);
  for (const Watched& w : watched_) {
    const auto stat = proc_stat(w.pid);
    if (stat && stat->start_ticks == w.start_ticks && !ended(*stat)) ::kill(w.pid, SIGKILL);
  }
}

bool Process::group_alive() const { return ::kill(-pid_, 0) == 0 || errno == EPERM; }

bool Process::left_behind(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  bool left = false;
  for (;;) {
    reap_group();
    if (!group_alive() && !watched_alive()) return left;
    const auto now = Clock::now();
    if (!left && now >= deadline) {
      left = true;
      kill_group();
    } else if (left && now >= deadline + 5s) {
      return true;  // not even SIGKILL ended them; nothing more to do here
    }
    std::this_thread::sleep_for(POLL_STEP);
  }
}

bool Process::crashed() const {
  if (killed_after_deadline_) return true;
  if (!status_ || !status_->signal) return false;
  return std::find(sent_.begin(), sent_.end(), *status_->signal) == sent_.end();
}

kiv::Expected<RunResult, std::string> run(const std::string& path, const SpawnOptions& options,
                                          Millis timeout) {
  auto started = Process::start(path, options);
  if (!started) return std::unexpected(started.error());
  Process& p = **started;
  RunResult result;
  if (!p.wait(timeout)) {
    result.timed_out = true;
    p.stop(SIGKILL, 5s);
  }
  result.status = *p.status();
  // A process left behind may still hold the pipes; give the output a moment to end.
  p.wait_for_output_end(2s);
  result.left_behind = p.left_behind();
  result.crashed = !result.timed_out && p.crashed();
  result.out = p.output(Stream::Out);
  result.err = p.output(Stream::Err);
  return result;
}

kiv::Expected<void, std::string> make_certificate(const std::string& key_path,
                                                  const std::string& cert_path) {
  const auto r =
      run("/usr/bin/openssl",
          SpawnOptions{.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                                "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                                "-keyout", key_path, "-out", cert_path}});
  if (!r) return std::unexpected(r.error());
  if (!r->status.exited_with(0)) return std::unexpected(r->err);
  return {};
}

}  // namespace kiv::e2e
