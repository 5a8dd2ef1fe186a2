#include "kiv/ir/phase.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kiv/common/decimal.hpp"

namespace kiv::ir::phase {

IpCidr IpCidr::of(const common::IpAddr& addr, std::uint8_t prefix_len) noexcept {
  const std::uint8_t width = addr.is_v4() ? 32 : 128;
  return {addr.is_v4() ? IpFamily::V4 : IpFamily::V6, addr.bytes(), std::min(prefix_len, width)};
}

bool IpCidr::contains(const common::IpAddr& client) const noexcept {
  switch (family) {
    case IpFamily::Any:
      return true;
    case IpFamily::V4: {
      // The width is cut here as well, so that a hand-built value can never read past the
      // four bytes of an IPv4 address.
      const std::uint32_t bits = std::min<std::uint32_t>(prefix_len, 32);
      const std::span<const std::uint8_t> rule(bytes.data(), 4);
      if (client.is_v4()) return prefix_eq(rule, {client.bytes().data(), 4}, bits);
      if (const auto mapped = client.to_v4_mapped()) {
        return prefix_eq(rule, {mapped->bytes().data(), 4}, bits);
      }
      return false;
    }
    case IpFamily::V6:
      return client.is_v6() &&
             prefix_eq(bytes, client.bytes(), std::min<std::uint32_t>(prefix_len, 128));
  }
  return false;
}

bool prefix_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
               std::uint32_t bits) noexcept {
  const std::size_t whole = bits / 8;
  const std::uint32_t rest = bits % 8;
  const std::size_t needed = whole + (rest != 0 ? 1 : 0);
  if (a.size() < needed || b.size() < needed) return false;
  if (whole != 0 && std::memcmp(a.data(), b.data(), whole) != 0) return false;
  if (rest == 0) return true;
  return ((a[whole] ^ b[whole]) >> (8 - rest)) == 0;
}

std::string AclArgError::message() const {
  switch (kind) {
    case Kind::BadAddress:
      return fmt::format("invalid address `{}`", part);
    case Kind::BadPrefix:
      return fmt::format("invalid prefix length `{}`", part);
  }
  return {};
}

namespace {

// The prefix length after "/": decimal digits with one optional leading "+", at most `max`.
std::optional<std::uint8_t> parse_prefix_len(std::string_view text, std::uint32_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto value = common::parse_digits<std::uint32_t>(text);
  if (!value || *value > max) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

}  // namespace

Expected<AclArg, AclArgError> parse_acl_arg(std::string_view text) {
  if (text == "unix:") return acl_arg::Unix{};
  if (text == "all") return acl_arg::All{};

  const std::size_t slash = text.find('/');
  const std::string_view addr_text = text.substr(0, slash);
  // The standard text forms: strict dotted-decimal IPv4, or RFC 4291 IPv6 text; each must take
  // the whole address text (no zone suffix, no brackets). The text reader stops at a NUL byte,
  // so one inside the text would let "10.0.0.1<NUL>junk" pass as 10.0.0.1.
  std::optional<common::IpAddr> addr;
  if (addr_text.find('\0') == std::string_view::npos) addr = common::IpAddr::parse(addr_text);
  if (!addr) {
    return std::unexpected(AclArgError{AclArgError::Kind::BadAddress, std::string(addr_text)});
  }

  const std::uint32_t width = addr->is_v4() ? 32 : 128;
  std::uint8_t prefix_len = static_cast<std::uint8_t>(width);
  if (slash != std::string_view::npos) {
    const std::string_view prefix_text = text.substr(slash + 1);
    const std::optional<std::uint8_t> parsed = parse_prefix_len(prefix_text, width);
    if (!parsed) {
      return std::unexpected(AclArgError{AclArgError::Kind::BadPrefix, std::string(prefix_text)});
    }
    prefix_len = *parsed;
  }
  return IpCidr::of(*addr, prefix_len);
}

}  // namespace kiv::ir::phase
