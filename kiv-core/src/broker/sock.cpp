/*
 * Carries the broker's messages over a Unix socket pair, each message optionally with one
 * descriptor attached. send attaches the descriptor as ancillary data and recv takes it out again,
 * so the two ends share nothing but the socket. recv_until puts a deadline on recv by polling
 * first. Failures come back as an IoError, and a closed peer as an empty optional.
 */
#include "kiv/core/broker/sock.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kiv::core::broker::sock {
namespace {

// Room for one control message of one descriptor (24 bytes on x86-64).
constexpr std::size_t CONTROL_BYTES = CMSG_SPACE(sizeof(int));

}  // namespace

kiv::Expected<std::pair<common::UniqueFd, common::UniqueFd>, IoError> pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return std::pair{common::UniqueFd(fds[0]), common::UniqueFd(fds[1])};
}

// A negative fd sends the bytes alone. The kernel puts its own reference to the descriptor into
// the message, so the caller still owns, and must close, its copy. An empty message without a
// descriptor would look like the end of the channel to recv.
kiv::Expected<void, IoError> send(int channel, std::string_view bytes, int fd) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CONTROL_BYTES] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  }
  // A packet socket sends a message whole or not at all.
  while (::sendmsg(channel, &msg, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

kiv::Expected<std::optional<Message>, IoError> recv(int channel, std::span<char> buffer) {
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CONTROL_BYTES] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC)) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  Message message;
  message.size = static_cast<std::size_t>(n);
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    // Padding leaves room for a second descriptor: on x86-64 a length of 20 gives (20 - 16) / 4 =
    // 1, and 24 gives 2.
    const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
      // Only the first descriptor of a message is ever meant; the rest must not leak.
      if (message.fd) {
        ::close(fd);
      } else {
        message.fd.reset(fd);
      }
    }
  }
  if (n == 0 && !message.fd) return std::nullopt;
  // Checked after the descriptors are collected, so that one arriving with an oversized message is
  // closed along with message.
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    return std::unexpected(IoError(IoErrorKind::InvalidData, std::string(EXCEEDED)));
  }
  return message;
}

kiv::Expected<std::optional<Message>, IoError> recv_until(
    int channel, std::span<char> buffer, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    // Recomputed each round, so an interrupted poll does not extend the wait. Past the deadline
    // poll still runs once with 0, so a message already waiting is returned.
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    pollfd pfd{channel, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // Hang-up and errors are left to recvmsg, which reports them as the end or the error.
    if (ready > 0) return recv(channel, buffer);
    if (left <= 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
  }
}

}  // namespace kiv::core::broker::sock
