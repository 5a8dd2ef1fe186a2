#pragma once

// The one splitter of "host", "host:port", "[v6]", "[v6]:port" and bare IPv6 texts. The
// `resolver` directive and upstream endpoints read their ports differently and word their
// failures differently, so the caller supplies the port reader and maps the fault.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/resolver/system.hpp"

namespace kiv::resolver::detail {

enum class SplitFault : std::uint8_t { Host, Port };

template <class PortReader>
Expected<HostPort, SplitFault> split_endpoint(std::string_view text, std::uint16_t default_port,
                                              PortReader&& read_port) {
  if (text.empty()) return std::unexpected(SplitFault::Host);

  if (text.front() == '[') {
    const auto close = text.find(']', 1);
    if (close == std::string_view::npos) return std::unexpected(SplitFault::Host);
    const std::string_view host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return HostPort{host, default_port};
    if (rest.front() != ':') return std::unexpected(SplitFault::Host);
    const std::optional<std::uint16_t> port = read_port(rest.substr(1));
    if (!port) return std::unexpected(SplitFault::Port);
    return HostPort{host, *port};
  }

  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return HostPort{text, default_port};
  // More than one colon can only be a bare IPv6 literal, which carries no port.
  if (text.find(':', colon + 1) != std::string_view::npos) return HostPort{text, default_port};
  const std::string_view host = text.substr(0, colon);
  if (host.empty()) return std::unexpected(SplitFault::Host);
  const std::optional<std::uint16_t> port = read_port(text.substr(colon + 1));
  if (!port) return std::unexpected(SplitFault::Port);
  return HostPort{host, *port};
}

}  // namespace kiv::resolver::detail
