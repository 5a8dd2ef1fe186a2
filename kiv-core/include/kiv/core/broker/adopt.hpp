#pragma once

// The serving process's adoption of what its broker handed over: the channel (which becomes
// the installed broker client) and the listening sockets. Runs once, on the main thread,
// during start-up and before any serving thread exists.

#include <cstdint>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/core/io.hpp"

namespace kiv::core::broker {

// A listening socket the broker bound, now owned by this process.
struct AdoptedListener {
  common::SocketAddr addr;
  std::uint64_t key = 0;
  common::UniqueFd fd;
};

// Takes over KIV_BROKER_FD and KIV_LISTEN, each descriptor made close-on-exec, checks that the
// broker answers, installs the broker client, and removes KIV_BROKER_FD, KIV_LISTEN and
// KIV_ROLE from the environment.
// On failure every adopted descriptor, the channel included, is closed. The descriptors listed
// are not examined: the listener registry reports one it cannot use.
kiv::Expected<std::vector<AdoptedListener>, IoError> adopt();

}  // namespace kiv::core::broker
