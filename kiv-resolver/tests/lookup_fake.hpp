#pragma once

// Addresses for the expectations of the lookup tests, which answer names from a
// `TableLookup` and never ask the system resolver.

#include <cstdint>

#include "kiv/common/socket_addr.hpp"

namespace kiv::resolver::testing {

inline common::SocketAddr addr(const char* ip, std::uint16_t port, std::uint32_t scope = 0) {
  return common::SocketAddr(*common::IpAddr::parse(ip), port, 0, scope);
}

}  // namespace kiv::resolver::testing
