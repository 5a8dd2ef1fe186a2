/*
 * Turns endpoint text into socket addresses. resolve_endpoint splits the text into host and port,
 * and resolve_host then either answers an IP literal itself or asks the HostLookup it was handed:
 * the system's resolver, a fixed table, or one that knows no name. Whichever step fails, the
 * caller gets a ConfigResolveError whose message quotes the endpoint.
 */
#include "kiv/resolver/system.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "endpoint_split.hpp"
#include "kiv/common/decimal.hpp"

namespace kiv::resolver {

using common::IpAddr;
using common::SocketAddr;

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const noexcept { ::freeaddrinfo(ai); }
};

// Knows no name; has no state, so one instance serves every thread.
class NoLookup final : public HostLookup {
 public:
  std::optional<std::vector<SocketAddr>> lookup(const std::string&) override {
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::vector<SocketAddr>> SystemLookup::lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type given, getaddrinfo lists an address once instead of once per stream,
  // datagram and raw socket.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);

  std::vector<SocketAddr> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Families other than IPv4 and IPv6 are of no use to a TCP or DNS client.
    if (auto addr = SocketAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(*addr);
  }
  // Can be empty when the answer held no IPv4 or IPv6 address; resolve_host turns that into a
  // failure.
  return out;
}

std::optional<std::vector<SocketAddr>> TableLookup::lookup(const std::string& host) {
  // Recorded before the search, so that names the table lacks show up in asked() too.
  asked_.push_back(host);
  const auto found = answers_.find(host);
  if (found == answers_.end()) return std::nullopt;
  return found->second;
}

HostLookup& no_lookup() noexcept {
  static NoLookup none;
  return none;
}

std::string ConfigResolveError::message() const {
  return fmt::format("host not found in upstream \"{}\"", endpoint);
}

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  const auto port = common::parse_digits<std::uint16_t>(text);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

Expected<HostPort, ConfigResolveError> split_host_port(std::string_view text,
                                                       std::uint16_t default_port) {
  auto split = detail::split_endpoint(text, default_port, parse_port);
  if (split) return *split;
  // A bad port and a bad bracket form give the same text as an unknown name.
  return std::unexpected(ConfigResolveError{std::string(text), std::string(text)});
}

Expected<std::vector<SocketAddr>, ConfigResolveError> resolve_host(std::string_view host,
                                                                   std::uint16_t port,
                                                                   HostLookup& lookup) {
  // Brackets come off for the literal test alone: [::1] becomes ::1 and needs no lookup, while a
  // name is passed on as it was given.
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

  auto found = lookup.lookup(std::string(host));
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
                                                                       std::uint16_t default_port,
                                                                       HostLookup& lookup) {
  const HostPort split = KIV_TRY(split_host_port(endpoint, default_port));
  auto addrs = resolve_host(split.host, split.port, lookup);
  // resolve_host saw only the host; the message has to quote the port as well, as written.
  if (!addrs) addrs.error().endpoint = std::string(endpoint);
  return addrs;
}

}  // namespace kiv::resolver
