#pragma once

// IP addresses and socket addresses as plain values: configuration records, resolver answers
// and connection peers all use these, and they convert to and from the C socket structures
// only at the system-call edge.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::common {

class IpAddr {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  constexpr IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(std::array<std::uint8_t, 4> octets) noexcept;
  static IpAddr v6(std::array<std::uint8_t, 16> octets) noexcept;
  // The standard textual forms: dotted-quad IPv4 or IPv6 text, no zone suffix, no brackets.
  static std::optional<IpAddr> parse(std::string_view text) noexcept;

  Family family() const noexcept { return family_; }
  bool is_v4() const noexcept { return family_ == Family::V4; }
  bool is_v6() const noexcept { return family_ == Family::V6; }
  // 4 significant bytes for IPv4, 16 for IPv6.
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  // The IPv4 address carried by an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  std::optional<IpAddr> to_v4_mapped() const noexcept;

  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

class SocketAddr {
 public:
  constexpr SocketAddr() = default;  // 0.0.0.0:0
  SocketAddr(IpAddr ip, std::uint16_t port, std::uint32_t flowinfo = 0,
             std::uint32_t scope_id = 0) noexcept
      : ip_(ip), port_(port), flowinfo_(flowinfo), scope_id_(scope_id) {}
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len) noexcept;

  const IpAddr& ip() const noexcept { return ip_; }
  std::uint16_t port() const noexcept { return port_; }
  std::uint32_t flowinfo() const noexcept { return flowinfo_; }
  std::uint32_t scope_id() const noexcept { return scope_id_; }
  bool is_v4() const noexcept { return ip_.is_v4(); }
  bool is_v6() const noexcept { return ip_.is_v6(); }
  void set_port(std::uint16_t port) noexcept { port_ = port; }

  // Fills `out` and returns the length to pass to bind/connect.
  socklen_t to_sockaddr(sockaddr_storage& out) const noexcept;

  // "1.2.3.4:80" or "[::1]:80"
  std::string to_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  IpAddr ip_;
  std::uint16_t port_ = 0;
  std::uint32_t flowinfo_ = 0;
  std::uint32_t scope_id_ = 0;
};

// Hashes a socket address by all of its parts, for tables keyed by address.
struct SocketAddrHash {
  std::size_t operator()(const SocketAddr& addr) const noexcept;
};

}  // namespace kiv::common
