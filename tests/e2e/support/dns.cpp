/*
 * Runs dnsmasq as a child process on a free loopback port and finds that port, the binary and the
 * moment the server is ready. A start goes from picking a port through spawning to waiting for a
 * log line and then a real answer to a probe query; if the last two fail, it begins again with
 * another port. Servers that pass are recorded in a mutex-guarded set, which lets one call kill
 * them all without reaching their objects. The socket helpers serve both the port search and the
 * server that stays silent.
 */
#include "support/dns.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

namespace kiv::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A port free for both UDP and TCP on 127.0.0.1 right now, as dnsmasq listens on both.
std::uint16_t free_dns_port() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::uint16_t port = 0;
    {
      const common::UniqueFd udp = bound_socket(SOCK_DGRAM, 0);
      if (udp.get() < 0) continue;
      port = local_port(udp.get());
    }
    // Both sockets are closed by the time the caller has the port, so it is free but not reserved;
    // start() copes with losing it by retrying.
    if (bound_socket(SOCK_STREAM, port).get() >= 0) return port;
  }
  return 0;
}

// A query for the A record of "probe.invalid", which dnsmasq answers (with "not found") once
// it serves.
std::string probe_query() {
  std::string p = {'\x42', '\x42', '\x01', '\x00', '\x00', '\x01',
                   '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
  for (const std::string_view label : {"probe", "invalid"}) {
    // Each label goes out as a length byte and its text: "probe" becomes 5 and five letters,
    // "invalid" 7 and seven letters.
    p += static_cast<char>(label.size());
    p += label;
  }
  // The explicit length keeps the zero bytes; without it the string would end at the first one and
  // be empty.
  p += std::string("\x00\x00\x01\x00\x01", 5);
  return p;
}

// Whether a name server answers on 127.0.0.1:`port` within `limit`.
bool answers(std::uint16_t port, std::chrono::milliseconds limit) {
  const common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = loopback(port);
  // Connecting a UDP socket sends nothing, but it limits recv to datagrams from this port and lets
  // a closed port show up as ECONNREFUSED.
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return false;
  }
  const std::string query = probe_query();
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // A refused send (nothing bound yet) is tried again at the pace of the probes.
    if (::send(fd.get(), query.data(), query.size(), 0) < 0 && errno != ECONNREFUSED) return false;
    pollfd pfd{fd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) > 0) {
      char buf[512];
      // Any datagram with content will do, so the negative answer to the probe counts as well.
      if (::recv(fd.get(), buf, sizeof buf, 0) > 0) return true;
    }
  }
  return false;
}

std::mutex running_mutex;
std::set<pid_t> running;  // process groups of the servers alive; guarded by running_mutex

}  // namespace

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

common::UniqueFd bound_socket(int type, std::uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const sockaddr_in a = loopback(port);
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return common::UniqueFd();
  }
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

std::optional<std::string> Dnsmasq::find_binary() {
  std::string dirs = "/usr/sbin:/sbin";
  if (const char* path = std::getenv("PATH"); path != nullptr && *path != '\0') {
    dirs = std::string(path) + ":" + dirs;
  }
  std::size_t start = 0;
  // The last entry has no colon after it, so the end of the string stands in. For
  // "/usr/sbin:/sbin" (15 characters) start goes 0, 10, 16, and 16 ends the loop.
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string dir = dirs.substr(start, colon - start);
    if (!dir.empty() && ::access((dir + "/dnsmasq").c_str(), X_OK) == 0) return dir + "/dnsmasq";
    start = colon + 1;
  }
  return std::nullopt;
}

kiv::Expected<std::unique_ptr<Dnsmasq>, std::string> Dnsmasq::start(
    const std::vector<std::string>& records) {
  const std::optional<std::string> binary = find_binary();
  if (!binary) return std::unexpected(std::string("dnsmasq is not installed"));
  return start(*binary, records);
}

kiv::Expected<std::unique_ptr<Dnsmasq>, std::string> Dnsmasq::start(
    const std::string& binary, const std::vector<std::string>& records) {
  const passwd* user = ::getpwuid(::geteuid());
  const group* grp = ::getgrgid(::getegid());
  if (user == nullptr || grp == nullptr) {
    return std::unexpected(std::string("no user or group name to run dnsmasq as"));
  }
  // process_ stays null until a start succeeds, so on the error returns the destructor has nothing
  // to stop or unregister.
  std::unique_ptr<Dnsmasq> server(new Dnsmasq());
  std::string failures;
  // Another process may take the chosen port before dnsmasq binds it; then another is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_dns_port();
    if (port == 0) return std::unexpected(std::string("no free port on 127.0.0.1"));
    SpawnOptions options;
    options.args = {
        "--keep-in-foreground",
        "--conf-file=/dev/null",
        "--no-resolv",
        "--no-hosts",
        "--bind-interfaces",
        "--listen-address=127.0.0.1",
        fmt::format("--port={}", port),
        // Itself, so that it neither needs nor drops to an account of its own.
        fmt::format("--user={}", user->pw_name),
        fmt::format("--group={}", grp->gr_name),
        fmt::format("--pid-file={}", server->dir_.file("dnsmasq.pid")),
        "--log-facility=-",
    };
    options.args.insert(options.args.end(), records.begin(), records.end());
    auto process = Process::start(binary, options);
    // A failed spawn does not depend on the port, so it ends the search at once.
    if (!process) return std::unexpected(process.error());
    // The log line comes first, then the probe confirms that queries are answered; each wait has
    // its own ten seconds.
    if ((*process)->wait_for_output(Stream::Err, "started", 10s) && answers(port, 10s)) {
      {
        const std::lock_guard lock(running_mutex);
        running.insert((*process)->pid());
      }
      server->process_ = *std::move(process);
      server->port_ = port;
      return server;
    }
    (*process)->stop(SIGTERM, 2s);
    failures += (*process)->output(Stream::Err);
  }
  return std::unexpected("dnsmasq did not start:\n" + failures);
}

Dnsmasq::~Dnsmasq() {
  if (!process_) return;
  {
    // Unregister before stopping: once the child is reaped its pid can be reused, and kill_all()
    // could then hit an unrelated process group.
    const std::lock_guard lock(running_mutex);
    running.erase(process_->pid());
  }
  process_->stop(SIGTERM, 5s);
}

void Dnsmasq::kill_all() noexcept {
  const std::lock_guard lock(running_mutex);
  // A negative pid signals the whole group, so each stored pid has to be that of a group leader.
  for (const pid_t group : running) ::kill(-group, SIGKILL);
  running.clear();
}

std::string Dnsmasq::address() const { return fmt::format("127.0.0.1:{}", port_); }

SilentServer::SilentServer() : fd_(bound_socket(SOCK_DGRAM, 0)) {
  // The socket stays open as long as the object, so queries are queued unread instead of refused.
  // If binding failed, the port stays 0.
  if (fd_.get() >= 0) port_ = local_port(fd_.get());
}

std::string SilentServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

}  // namespace kiv::e2e
