#pragma once

// Operations of the request phases of a location, and the small value types they carry.
//
// Like the rest of the configuration model these are plain data: the front end builds them
// while it lowers a configuration, and every serving thread then reads them without locks.
// Nothing here holds a pointer into another record.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"

namespace kiv::ir::phase {

// ---------------------------------------------------------------------------------------------
// Client address rules: `allow`/`deny` and the trusted proxies of the real-IP settings.

// The addresses a rule is written for. `Any` is the rule "all": it covers every client of both
// families, so that `deny all` after IPv4 rules shuts out IPv6 clients as well.
enum class IpFamily : std::uint8_t { V4, V6, Any };

// An address prefix. The address is kept as written: bits beyond the prefix are not cleared,
// so "192.168.1.77/24" still prints as written and covers 192.168.1.5.
struct IpCidr {
  IpFamily family = IpFamily::V4;
  // An IPv4 address in the first four bytes, the rest zero; all zero for `Any`.
  std::array<std::uint8_t, 16> bytes{};
  // At most 32 for IPv4 and 128 for IPv6; 0 for `Any`.
  std::uint8_t prefix_len = 0;

  // The rule "all".
  static IpCidr all() noexcept { return {IpFamily::Any, {}, 0}; }
  // The prefix of `addr`'s family; `prefix_len` is cut to the width of that family.
  static IpCidr of(const common::IpAddr& addr, std::uint8_t prefix_len) noexcept;

  // Whether the rule covers `client`. An IPv4-mapped IPv6 client (::ffff:a.b.c.d, as a
  // dual-stack socket reports an IPv4 peer) is the IPv4 client it carries for IPv4 rules, and
  // stays an IPv6 address for IPv6 rules; so one client gets one verdict whichever socket
  // accepted it, and a rule list that admits only IPv4 prefixes never admits an IPv6 client.
  bool contains(const common::IpAddr& client) const noexcept;

  friend bool operator==(const IpCidr&, const IpCidr&) = default;
};

// Whether the first `bits` bits of `a` and `b` agree. 0 bits always agree. Callers pass byte
// strings long enough for `bits`; shorter ones never agree.
bool prefix_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
               std::uint32_t bits) noexcept;

// What the address argument of `allow`, `deny` and `set_real_ip_from` says.
namespace acl_arg {

// The word "all": the caller decides what it stands for (`IpCidr::all()` for access rules).
struct All {
  friend bool operator==(const All&, const All&) = default;
};
// The text "unix:", which no caller accepts but each refuses with its own message.
struct Unix {
  friend bool operator==(const Unix&, const Unix&) = default;
};

}  // namespace acl_arg

using AclArg = std::variant<IpCidr, acl_arg::All, acl_arg::Unix>;

// An address argument that does not read. `part` is the refused text: the address text, or
// the text after "/".
struct AclArgError {
  enum class Kind : std::uint8_t { BadAddress, BadPrefix };
  Kind kind = Kind::BadAddress;
  std::string part;

  // "invalid address `{part}`" or "invalid prefix length `{part}`"
  std::string message() const;

  friend bool operator==(const AclArgError&, const AclArgError&) = default;
};

// Reads "unix:", "all", an address, or an address with "/" and a prefix length: dotted-decimal
// IPv4 (no leading zeros) or IPv6 text (with "::" and a dotted IPv4 tail); the length is
// decimal with at most one leading "+" and at most 32 or 128; without it the whole address.
Expected<AclArg, AclArgError> parse_acl_arg(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Proxy targets resolved per request.

// The name servers and settings of a run-time resolver, for a `proxy_pass` whose host is
// rendered per request. Resolvers are made once per distinct value, so equality compares
// every field, the addresses in order.
struct ResolverConfig {
  // When present, every answer is cached this long instead of for its own lifetime.
  std::optional<std::uint64_t> valid_ms;
  std::vector<common::SocketAddr> addresses;
  std::uint64_t timeout_ms = 30000;
  bool ipv6 = true;  // ask for IPv6 addresses too

  friend bool operator==(const ResolverConfig&, const ResolverConfig&) = default;
};

}  // namespace kiv::ir::phase
