/*
 * Relays DNS datagrams between the resolver under test and an upstream server on one background
 * thread. That thread polls both sockets and an eventfd that ends it; it notes each readable
 * query, then forwards, holds or drops it by name, and uses the query id to send the answer back
 * to its asker. Test threads change modes and read counts through state shared under one mutex.
 */
#include "dns_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

using e2e::bound_socket;
using e2e::local_port;
using e2e::loopback;

// The name and type of the question of a DNS message, if it is well formed.
std::optional<std::pair<std::string, std::uint16_t>> question(const std::uint8_t* p,
                                                              std::size_t n) {
  // The question follows the 12-byte header as length-prefixed labels ending in a zero byte. For
  // a.test that zero is at offset 19 and the type at 20 and 21, so the message needs at least 22
  // bytes.
  std::size_t i = 12;
  std::string name;
  while (i < n && p[i] != 0) {
    const std::size_t len = p[i];
    // A plain label has at most 63 bytes; larger values include compression pointers, which are
    // not followed here.
    if (len > 63 || i + 1 + len > n) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(p + i + 1), len);
    i += 1 + len;
  }
  if (i + 3 > n) return std::nullopt;
  return std::pair{name, static_cast<std::uint16_t>(p[i + 1] << 8 | p[i + 2])};
}

}  // namespace

DnsRelay::DnsRelay(std::uint16_t upstream_port) {
  client_fd_ = bound_socket(SOCK_DGRAM, 0).release();
  upstream_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  const sockaddr_in up = loopback(upstream_port);
  if (client_fd_ < 0 || upstream_fd_ < 0 || wake_fd_ < 0 ||
      ::connect(upstream_fd_, reinterpret_cast<const sockaddr*>(&up), sizeof up) != 0) {
    std::perror("dns relay");
    std::abort();
  }
  port_ = local_port(client_fd_);
  // Started last, because the loop uses the descriptors, and in the body, because the mutex and
  // maps are declared after thread_ and must exist first.
  thread_ = std::thread([this] { loop(); });
}

DnsRelay::~DnsRelay() {
  const std::uint64_t one = 1;
  static_cast<void>(::write(wake_fd_, &one, sizeof one));
  // Joined before the descriptors are closed, since the loop may still be polling them. Queries
  // still held are discarded.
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
    // The mode change and the removal of held packets share one lock, so a query arriving
    // meanwhile is either in this batch or forwarded by the loop; none is left behind.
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
  // Counts here instead of calling queries(), which would lock the same non-recursive mutex again.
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
          // Recorded whatever the mode, so held and dropped queries count too.
          seen_.emplace(q->first, q->second, id);
          const auto* sender = reinterpret_cast<const std::uint8_t*>(&from);
          // The latest sender of an id replaces an earlier one.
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
        // Answers with an id no query used are dropped. The address was copied under the lock, so
        // sending needs none.
        if (!to.empty()) {
          static_cast<void>(::sendto(client_fd_, buf, static_cast<std::size_t>(n), 0,
                                     reinterpret_cast<const sockaddr*>(to.data()),
                                     static_cast<socklen_t>(to.size())));
        }
      }
    }
  }
}

}  // namespace kiv::resolver::testing
