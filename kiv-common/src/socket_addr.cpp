/*
 * Converts IP addresses and ports between text, the system's sockaddr structures and a value made
 * of a family tag and sixteen address bytes. The address bytes stay in network order throughout,
 * while port and flow info are held in host order and swapped at the sockaddr boundary. Input that
 * does not parse or fit comes back as nullopt.
 */
#include "kiv/common/socket_addr.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>
#include <functional>

namespace kiv::common {

// Only the first four bytes are set here. SocketAddrHash reads all sixteen, so the other twelve
// must be the same in equal addresses.
IpAddr IpAddr::v4(std::array<std::uint8_t, 4> octets) noexcept {
  IpAddr a;
  a.family_ = Family::V4;
  std::memcpy(a.bytes_.data(), octets.data(), 4);
  return a;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> octets) noexcept {
  IpAddr a;
  a.family_ = Family::V6;
  a.bytes_ = octets;
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) noexcept {
  // inet_pton needs a terminated string; no address text is longer than this.
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  // The C parser stops at a NUL byte, which would accept "10.0.0.1\0junk".
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, buf, a.bytes_.data()) != 1) return std::nullopt;
    a.family_ = Family::V4;
  } else {
    if (::inet_pton(AF_INET6, buf, a.bytes_.data()) != 1) return std::nullopt;
    a.family_ = Family::V6;
  }
  return a;
}

// The mapped form is ten zero bytes, two of 0xFF, then the four IPv4 octets. An address that is
// already V4 gives nullopt too.
std::optional<IpAddr> IpAddr::to_v4_mapped() const noexcept {
  if (family_ != Family::V6) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return std::nullopt;
  }
  if (bytes_[10] != 0xFF || bytes_[11] != 0xFF) return std::nullopt;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  const int af = family_ == Family::V4 ? AF_INET : AF_INET6;
  if (::inet_ntop(af, bytes_.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) noexcept {
  if (sa == nullptr) return std::nullopt;
  // The length must cover the whole structure before it is copied; a short one falls through to
  // nullopt, as does any other family.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &in.sin_addr, 4);
    return SocketAddr(IpAddr::v4(octets), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> octets;
    std::memcpy(octets.data(), &in6.sin6_addr, 16);
    return SocketAddr(IpAddr::v6(octets), ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo),
                      in6.sin6_scope_id);
  }
  return std::nullopt;
}

// Returns the size of the family's own structure, not of sockaddr_storage, as the length that goes
// with the address.
socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const noexcept {
  std::memset(&out, 0, sizeof out);
  if (ip_.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, ip_.bytes().data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  in6.sin6_flowinfo = htonl(flowinfo_);
  // The scope id is an interface index in host order, so it is not swapped in either direction.
  in6.sin6_scope_id = scope_id_;
  std::memcpy(&in6.sin6_addr, ip_.bytes().data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

std::string SocketAddr::to_string() const {
  if (ip_.is_v4()) return fmt::format("{}:{}", ip_.to_string(), port_);
  // The scope names the interface of a link-local address: without it the text would name
  // another socket than this one (listeners handed over by text are matched on it).
  if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", ip_.to_string(), scope_id_, port_);
  // The brackets keep the colons of the address apart from the one before the port, as in
  // "[::1]:80".
  return fmt::format("[{}]:{}", ip_.to_string(), port_);
}

std::size_t SocketAddrHash::operator()(const SocketAddr& addr) const noexcept {
  std::size_t h = addr.port();
  const auto mix = [&h](std::uint64_t v) {
    h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2);
  };
  // The sixteen address bytes as two words: a byte at a time cost as much as the lookup.
  std::uint64_t words[2];
  std::memcpy(words, addr.ip().bytes().data(), sizeof words);
  mix(words[0]);
  mix(words[1]);
  mix(addr.is_v4() ? 4 : 6);
  mix(addr.flowinfo());
  mix(addr.scope_id());
  return h;
}

}  // namespace kiv::common
