#include "kiv/resolver/system.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "system_lookup.hpp"

namespace kiv::resolver {

using common::IpAddr;
using common::SocketAddr;

namespace detail {
namespace {

thread_local const LookupFn* lookup_override = nullptr;

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const noexcept { ::freeaddrinfo(ai); }
};

}  // namespace

std::optional<std::vector<SocketAddr>> system_lookup(const std::string& host) {
  if (lookup_override != nullptr) return (*lookup_override)(host);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);

  std::vector<SocketAddr> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Families other than IPv4 and IPv6 are of no use to a TCP or DNS client.
    if (auto addr = SocketAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(*addr);
  }
  return out;
}

ScopedLookupOverride::ScopedLookupOverride(LookupFn fn)
    : fn_(std::move(fn)), previous_(lookup_override) {
  lookup_override = &fn_;
}

ScopedLookupOverride::~ScopedLookupOverride() { lookup_override = previous_; }

}  // namespace detail

std::string ConfigResolveError::message() const {
  return fmt::format("host not found in upstream \"{}\"", endpoint);
}

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked per digit so that no length of text can wrap the accumulator.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Expected<HostPort, ConfigResolveError> split_host_port(std::string_view text,
                                                       std::uint16_t default_port) {
  const auto fail = [text] {
    return std::unexpected(ConfigResolveError{std::string(text), std::string(text)});
  };
  if (text.empty()) return fail();

  if (text.front() == '[') {
    const auto close = text.find(']', 1);
    if (close == std::string_view::npos) return fail();
    const std::string_view host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return HostPort{host, default_port};
    if (rest.front() != ':') return fail();
    const auto port = parse_port(rest.substr(1));
    if (!port) return fail();
    return HostPort{host, *port};
  }

  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return HostPort{text, default_port};
  // More than one colon can only be a bare IPv6 literal, which carries no port.
  if (text.find(':', colon + 1) != std::string_view::npos) return HostPort{text, default_port};
  const std::string_view host = text.substr(0, colon);
  if (host.empty()) return fail();
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return fail();
  return HostPort{host, *port};
}

Expected<std::vector<SocketAddr>, ConfigResolveError> resolve_host(std::string_view host,
                                                                   std::uint16_t port) {
  std::string_view literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  if (const auto ip = IpAddr::parse(literal)) return std::vector<SocketAddr>{SocketAddr(*ip, port)};

  const auto fail = [host] {
    return std::unexpected(ConfigResolveError{std::string(host), std::string(host)});
  };
  // A NUL would silently cut the name short at the C boundary; an empty name is never a host.
  if (host.empty() || host.find('\0') != std::string_view::npos) return fail();

  auto found = detail::system_lookup(std::string(host));
  if (!found) return fail();

  std::vector<SocketAddr> out;
  out.reserve(found->size());
  for (SocketAddr addr : *found) {
    addr.set_port(port);
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  if (out.empty()) return fail();
  return out;
}

Expected<std::vector<SocketAddr>, ConfigResolveError> resolve_endpoint(std::string_view endpoint,
                                                                       std::uint16_t default_port) {
  const HostPort split = KIV_TRY(split_host_port(endpoint, default_port));
  auto addrs = resolve_host(split.host, split.port);
  if (!addrs) addrs.error().endpoint = std::string(endpoint);
  return addrs;
}

}  // namespace kiv::resolver
