#include "dns_fixture.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kiv::resolver::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket of `type` bound to 127.0.0.1:`port` (0: the kernel picks); -1 on failure.
int bound_socket(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A port free for both UDP and TCP on 127.0.0.1 right now, as dnsmasq listens on both.
std::uint16_t free_dns_port() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int udp = bound_socket(SOCK_DGRAM, 0);
    if (udp < 0) continue;
    const std::uint16_t port = local_port(udp);
    const int tcp = bound_socket(SOCK_STREAM, port);
    ::close(udp);
    if (tcp < 0) continue;
    ::close(tcp);
    return port;
  }
  return 0;
}

std::vector<std::uint8_t> query_packet(std::uint16_t id, std::string_view name,
                                       std::uint16_t type) {
  std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id & 0xFF),
                                 0x01,
                                 0x00,  // recursion desired
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    p.push_back(static_cast<std::uint8_t>(dot - start));
    p.insert(p.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  p.push_back(0);
  p.insert(p.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return p;
}

// Whether a DNS server answers on 127.0.0.1:`port` (any answer will do).
bool answers(std::uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in to = loopback(port);
  bool ok = false;
  const auto deadline = Clock::now() + timeout;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const auto packet = query_packet(0x4242, "probe.invalid", TYPE_A);
    while (!ok && Clock::now() < deadline) {
      // Each probe waits a while for its answer; a refused send (nothing bound yet) is
      // retried at the same pace.
      if (::send(fd, packet.data(), packet.size(), 0) < 0 && errno != ECONNREFUSED) break;
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) > 0) {
        std::uint8_t buf[512];
        ok = ::recv(fd, buf, sizeof buf, 0) > 0;
      }
    }
  }
  ::close(fd);
  return ok;
}

// The name and type of the question of a DNS message, if it is well formed.
std::optional<std::pair<std::string, std::uint16_t>> question(const std::uint8_t* p,
                                                              std::size_t n) {
  std::size_t i = 12;
  std::string name;
  while (i < n && p[i] != 0) {
    const std::size_t len = p[i];
    if (len > 63 || i + 1 + len > n) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(p + i + 1), len);
    i += 1 + len;
  }
  if (i + 3 > n) return std::nullopt;
  return std::pair{name, static_cast<std::uint16_t>(p[i + 1] << 8 | p[i + 2])};
}

std::mutex running_mutex;
std::set<pid_t> running;  // process groups of the servers alive; guarded by running_mutex

}  // namespace

Dnsmasq::~Dnsmasq() {
  if (!process_) return;
  {
    std::lock_guard lock(running_mutex);
    running.erase(process_->pid());
  }
  process_->stop(SIGTERM, 5s);
}

void Dnsmasq::kill_all() noexcept {
  std::lock_guard lock(running_mutex);
  for (const pid_t group : running) ::kill(-group, SIGKILL);
  running.clear();
}

std::optional<std::string> Dnsmasq::find_binary() {
  std::string dirs = "/usr/sbin:/sbin";
  if (const char* path = std::getenv("PATH"); path != nullptr && *path != '\0') {
    dirs = std::string(path) + ":" + dirs;
  }
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string dir = dirs.substr(start, colon - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/dnsmasq";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = colon + 1;
  }
  return std::nullopt;
}

Expected<std::unique_ptr<Dnsmasq>, std::string> Dnsmasq::start(
    const std::string& binary, const std::vector<std::string>& records) {
  std::unique_ptr<Dnsmasq> server(new Dnsmasq());
  const passwd* user = ::getpwuid(::geteuid());
  const group* grp = ::getgrgid(::getegid());
  if (user == nullptr || grp == nullptr)
    return std::unexpected(std::string("no user or group name"));

  std::string failures;
  // Another process may take the chosen port before dnsmasq binds it; then try another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_dns_port();
    if (port == 0) return std::unexpected(std::string("no free port on 127.0.0.1"));
    e2e::SpawnOptions options;
    options.args = {
        "--keep-in-foreground",
        "--conf-file=/dev/null",
        "--no-resolv",
        "--no-hosts",
        "--bind-interfaces",
        "--listen-address=127.0.0.1",
        fmt::format("--port={}", port),
        fmt::format("--user={}", user->pw_name),
        fmt::format("--group={}", grp->gr_name),
        fmt::format("--pid-file={}", server->dir_.file("dnsmasq.pid")),
        "--log-facility=-",
    };
    options.args.insert(options.args.end(), records.begin(), records.end());
    auto process = e2e::Process::start(binary, options);
    if (!process) return std::unexpected(process.error());
    if ((*process)->wait_for_output(e2e::Stream::Err, "started", 10s) && answers(port, 10s)) {
      {
        std::lock_guard lock(running_mutex);
        running.insert((*process)->pid());
      }
      server->process_ = std::move(*process);
      server->port_ = port;
      return server;
    }
    (*process)->stop(SIGTERM, 2s);
    failures += (*process)->output(e2e::Stream::Err);
  }
  return std::unexpected("dnsmasq did not start:\n" + failures);
}

DnsRelay::DnsRelay(std::uint16_t upstream_port) {
  client_fd_ = bound_socket(SOCK_DGRAM, 0);
  upstream_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  const sockaddr_in up = loopback(upstream_port);
  if (client_fd_ < 0 || upstream_fd_ < 0 || wake_fd_ < 0 ||
      ::connect(upstream_fd_, reinterpret_cast<const sockaddr*>(&up), sizeof up) != 0) {
    std::perror("dns relay");
    std::abort();
  }
  port_ = local_port(client_fd_);
  thread_ = std::thread([this] { loop(); });
}

DnsRelay::~DnsRelay() {
  const std::uint64_t one = 1;
  static_cast<void>(::write(wake_fd_, &one, sizeof one));
  thread_.join();
  for (int fd : {client_fd_, upstream_fd_, wake_fd_}) ::close(fd);
}

void DnsRelay::set_mode(const std::string& name, Mode mode) {
  std::lock_guard lock(mutex_);
  modes_[name] = mode;
}

void DnsRelay::release(const std::string& name) {
  std::vector<std::vector<std::uint8_t>> held;
  {
    std::lock_guard lock(mutex_);
    modes_[name] = Mode::Forward;
    held = std::move(held_[name]);
    held_.erase(name);
  }
  for (const auto& packet : held) forward(packet);
}

std::size_t DnsRelay::queries(const std::string& name, std::uint16_t type) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [seen_name, seen_type, id] : seen_) {
    if (seen_name == name && seen_type == type) ++n;
  }
  return n;
}

bool DnsRelay::wait_for_queries(const std::string& name, std::size_t count,
                                std::chrono::milliseconds timeout, std::uint16_t type) const {
  std::unique_lock lock(mutex_);
  const auto enough = [&] {
    std::size_t n = 0;
    for (const auto& [seen_name, seen_type, id] : seen_) {
      if (seen_name == name && seen_type == type) ++n;
    }
    return n >= count;
  };
  return seen_changed_.wait_for(lock, timeout, enough);
}

void DnsRelay::forward(const std::vector<std::uint8_t>& packet) const {
  static_cast<void>(::send(upstream_fd_, packet.data(), packet.size(), 0));
}

void DnsRelay::loop() {
  std::uint8_t buf[4096];
  for (;;) {
    pollfd fds[3] = {{client_fd_, POLLIN, 0}, {upstream_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;

    if (fds[0].revents != 0) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          ::recvfrom(client_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      const auto q = n >= 12 ? question(buf, static_cast<std::size_t>(n)) : std::nullopt;
      if (q) {
        const std::uint16_t id = static_cast<std::uint16_t>(buf[0] << 8 | buf[1]);
        std::vector<std::uint8_t> packet(buf, buf + n);
        bool send_now = false;
        {
          std::lock_guard lock(mutex_);
          seen_.emplace(q->first, q->second, id);
          const auto* sender = reinterpret_cast<const std::uint8_t*>(&from);
          clients_[id].assign(sender, sender + from_len);
          const auto mode = modes_.find(q->first);
          switch (mode == modes_.end() ? Mode::Forward : mode->second) {
            case Mode::Forward:
              send_now = true;
              break;
            case Mode::Hold:
              held_[q->first].push_back(std::move(packet));
              break;
            case Mode::Drop:
              break;
          }
        }
        seen_changed_.notify_all();
        if (send_now) forward(packet);
      }
    }

    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(upstream_fd_, buf, sizeof buf, 0);
      if (n >= 12) {
        const std::uint16_t id = static_cast<std::uint16_t>(buf[0] << 8 | buf[1]);
        std::vector<std::uint8_t> to;
        {
          std::lock_guard lock(mutex_);
          if (const auto it = clients_.find(id); it != clients_.end()) to = it->second;
        }
        if (!to.empty()) {
          static_cast<void>(::sendto(client_fd_, buf, static_cast<std::size_t>(n), 0,
                                     reinterpret_cast<const sockaddr*>(to.data()),
                                     static_cast<socklen_t>(to.size())));
        }
      }
    }
  }
}

SilentServer::SilentServer() : fd_(bound_socket(SOCK_DGRAM, 0)) {
  if (fd_ < 0) {
    std::perror("silent server");
    std::abort();
  }
  port_ = local_port(fd_);
}

SilentServer::~SilentServer() { ::close(fd_); }

}  // namespace kiv::resolver::testing
