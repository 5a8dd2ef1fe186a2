#pragma once

// Loopback sockets for the tests of listening sockets, the listener registry and the
// generations: addresses whose ports the kernel picked and nobody else can take while a test
// runs, and clients.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "kiv/common/socket_addr.hpp"
#include "kiv/common/unique_fd.hpp"

namespace kiv::core::testing {

using kiv::common::SocketAddr;
using kiv::common::UniqueFd;

// 127.0.0.1 on a port the kernel picked. With `share` the port is held by a bound socket that
// allows SO_REUSEPORT but does not listen (so it takes no connection): the sockets
// under test can join it. Without, it is held by a plain listening socket that nobody can join.
class Port {
 public:
  explicit Port(bool share = true) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    if (share) {
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (!share) {
      EXPECT_EQ(::listen(fd_.get(), 1), 0);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = SocketAddr(*kiv::common::IpAddr::parse("127.0.0.1"), ntohs(sa.sin_port));
  }
  const SocketAddr& addr() const { return addr_; }

 private:
  UniqueFd fd_;
  SocketAddr addr_;
};

// A connected client socket, or an invalid descriptor.
inline UniqueFd connect_to(const SocketAddr& addr) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage storage{};
  const socklen_t len = addr.to_sockaddr(storage);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) return UniqueFd();
  return fd;
}

// Everything the peer sends until it closes, or nothing when it has not closed by `timeout`.
inline std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return text;  // closed (or reset)
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// The inode of a socket descriptor: equal for a socket and its duplicates.
inline ino_t inode_of(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_ino;
}

}  // namespace kiv::core::testing
