/*
 * Reads the state of a process from the text files and links under /proc, and holds a port or
 * blocks a signal for as long as a guard object lives. The readers take one snapshot per call, and
 * a process or thread that ends meanwhile is missing from the result instead of raising an error.
 * thread_cpus hands the kernel's text to parse_cpu_list, while resident_bytes and read_bytes both
 * go through proc_value. PeakResident repeats resident_bytes on its own thread until finish stops
 * it.
 */
#include "support/net.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>

namespace kiv::e2e {

ReservedPort::ReservedPort(bool shared) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const int on = 1;
  // SO_REUSEPORT must be set before bind, and on each socket that shares the port; set later, it
  // would not let the daemon's sockets join.
  if (shared) {
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  // sin_port stays zero, which makes the kernel pick a free port; getsockname then tells which
  // one. When a step fails, port_ keeps its 0.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
  if (!shared && ::listen(fd_.get(), 1) != 0) return;
  socklen_t len = sizeof sa;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port_ = ntohs(sa.sin_port);
  }
}

std::string ReservedPort::address() const { return fmt::format("127.0.0.1:{}", port_); }

// Sockets that share a port through SO_REUSEPORT have a line each, so each one counts. For port
// 8080 a matching local address is "0100007F:1F90": the text after the last colon, read as
// hexadecimal, is 8080.
int listening_sockets(std::uint16_t port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "  sl  local_address rem_address   st ...": the local address ends in ":{port in hex}",
      // and state 0A is LISTEN.
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      unsigned value = 0;
      const char* begin = local.data() + colon + 1;
      const char* end = local.data() + local.size();
      if (std::from_chars(begin, end, value, 16).ptr == end && value == port) ++count;
    }
  }
  return count;
}

// "0-3,6" gives 0, 1, 2, 3, 6: an item without a dash is a range whose ends are equal. "3-1", "a"
// and the empty item in "0,,1" make the whole text invalid, but an empty text gives an empty list.
std::optional<std::vector<unsigned>> parse_cpu_list(const std::string& text) {
  std::vector<unsigned> cpus;
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    unsigned first = 0;
    unsigned last = 0;
    const auto dash = item.find('-');
    const std::string a = item.substr(0, dash);
    const std::string b = dash == std::string::npos ? a : item.substr(dash + 1);
    if (std::from_chars(a.data(), a.data() + a.size(), first).ptr != a.data() + a.size() ||
        std::from_chars(b.data(), b.data() + b.size(), last).ptr != b.data() + b.size() ||
        a.empty() || b.empty() || last < first) {
      return std::nullopt;
    }
    for (unsigned cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

std::multimap<std::string, std::vector<unsigned>> thread_cpus(pid_t pid) {
  std::multimap<std::string, std::vector<unsigned>> threads;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return threads;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("Cpus_allowed_list:")) continue;
      // 18 is the length of "Cpus_allowed_list:"; a tab follows it in the file, which
      // parse_cpu_list would reject.
      const auto first = line.find_first_not_of(" \t", 18);
      if (auto cpus = parse_cpu_list(line.substr(first == std::string::npos ? 18 : first))) {
        threads.emplace(name, std::move(*cpus));
      }
    }
  }
  ::closedir(dir);
  return threads;
}

std::vector<pid_t> thread_ids(pid_t pid, const std::string& name) {
  std::vector<pid_t> ids;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return ids;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string comm;
    std::getline(std::ifstream(tasks + "/" + entry->d_name + "/comm"), comm);
    // The kernel cuts a thread's name to 15 characters, so a longer `name` matches no thread.
    if (comm == name) ids.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
  }
  ::closedir(dir);
  return ids;
}

std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> targets;
  const std::string fds = fmt::format("/proc/{}/fd", pid);
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return targets;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const std::string link = fds + "/" + entry->d_name;
    // readlink writes no terminating null, so the text is built from the returned length.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // A descriptor closed meanwhile is simply not listed.
    if (n > 0) targets.emplace_back(target, static_cast<std::size_t>(n));
  }
  ::closedir(dir);
  return targets;
}

namespace {

// The number after `key` in the "key: value" lines of `path`, scaled by `unit`.
std::optional<std::uint64_t> proc_value(const std::string& path, std::string_view key,
                                        std::uint64_t unit) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the key directly, so that a key does not match a longer one that
    // begins with it.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    const auto first = line.find_first_not_of(" \t", key.size() + 1);
    if (first == std::string::npos) return std::nullopt;
    std::uint64_t value = 0;
    const char* begin = line.data() + first;
    const char* end = line.data() + line.size();
    // Parsing stops at the first character that is no digit, which leaves a unit unread: "VmRSS:
    // 2048 kB" with a `unit` of 1024 gives 2097152.
    if (std::from_chars(begin, end, value).ec != std::errc{}) return std::nullopt;
    return value * unit;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> resident_bytes(pid_t pid) {
  return proc_value(fmt::format("/proc/{}/status", pid), "VmRSS", 1024);  // given in kB
}

// peak_ is declared before sampler_, so it exists before the thread starts and until the thread is
// joined. Only this thread writes it, so the separate load and store lose no update. Once the
// process has ended there is no value to read, and the peak stays as it was.
PeakResident::PeakResident(pid_t pid)
    : sampler_([this, pid](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (const auto now = resident_bytes(pid)) peak_ = std::max(peak_.load(), *now);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }) {}

// Joins before reading, so that a sample under way is still counted. A second call finds nothing
// to join and returns the same value.
std::uint64_t PeakResident::finish() {
  if (sampler_.joinable()) {
    sampler_.request_stop();
    sampler_.join();
  }
  return peak_;
}

std::optional<std::uint64_t> read_bytes(pid_t pid) {
  return proc_value(fmt::format("/proc/{}/io", pid), "rchar", 1);
}

std::vector<unsigned> own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<unsigned> cpus;
  // Pid 0 means the calling thread, whose mask may be narrower than that of other threads.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

NoSigpipe::NoSigpipe() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending here was blocked before this guard and is not its own; the
  // destructor then leaves it pending.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

NoSigpipe::~NoSigpipe() {
  if (!was_pending_) {
    // A zero timeout takes a pending signal without waiting for one. This must come before the
    // mask is restored, or the pending SIGPIPE would be delivered at that moment.
    const timespec now{};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
  }
  // Puts back the whole earlier mask instead of unblocking SIGPIPE, so a guard inside another
  // leaves it blocked for the outer one. The mask belongs to the thread, so the guard must be
  // destroyed on the thread that made it.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace kiv::e2e
