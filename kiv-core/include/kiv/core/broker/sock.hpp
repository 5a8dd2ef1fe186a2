#pragma once

// The broker channel's socket: a connected pair of Unix-domain packet sockets, and one message
// sent or received with at most one descriptor beside it. Both sides use these.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "kiv/common/expected.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/core/io.hpp"

namespace kiv::core::broker::sock {

// Both ends, close-on-exec. The broker keeps one; the other becomes the serving process's
// descriptor 3, which clears close-on-exec on that copy only.
kiv::Expected<std::pair<common::UniqueFd, common::UniqueFd>, IoError> pair();

// Sends `bytes` as one message, with `fd` as SCM_RIGHTS when it is not negative. A vanished
// peer fails with EPIPE rather than a SIGPIPE.
kiv::Expected<void, IoError> send(int channel, std::string_view bytes, int fd = -1);

// One received message: its size and the first descriptor that came with it (any further
// ones are closed at once). The descriptor is close-on-exec.
struct Message {
  std::size_t size = 0;
  common::UniqueFd fd;
};

// The text of a message longer than the buffer it was received into.
inline constexpr std::string_view EXCEEDED = "broker message exceeded the receive buffer";

// Receives one message into `buffer`; nothing (end of channel) when the peer has closed its
// end. A message longer than `buffer` fails with kind InvalidData and the text EXCEEDED.
kiv::Expected<std::optional<Message>, IoError> recv(int channel, std::span<char> buffer);

// The same, but gives up when nothing has arrived by `deadline`: the error is the system's
// ETIMEDOUT, and the message (if it comes later) is left in the channel.
kiv::Expected<std::optional<Message>, IoError> recv_until(
    int channel, std::span<char> buffer, std::chrono::steady_clock::time_point deadline);

}  // namespace kiv::core::broker::sock
