/*
 * Lowers one `listen` directive to a `ListenSpec`. The first argument goes through `parse_addr`,
 * which tells the address forms apart by their first characters, and the remaining arguments are
 * read as options in any order. The first bad argument ends the work with an error, so a caller
 * gets either a complete spec or none.
 */
#include "kiv/facade_conf/lower/listen.hpp"

#include <limits>
#include <string>

#include "kiv/common/decimal.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/number.hpp"

namespace kiv::facade_conf::lower::listen {
namespace {

namespace ek = lower_error_kind;

// The port text of `whole`; a bad text is reported with the whole address argument, a zero
// port with "0" alone.
Expected<std::uint16_t, LowerError> parse_port(const Directive& d, std::string_view text,
                                               std::string_view whole) {
  const auto port = parse_unsigned<std::uint16_t>(text);
  if (!port) return std::unexpected(LowerError::invalid(d, std::string(whole), "port"));
  if (*port == 0) return std::unexpected(LowerError::invalid(d, "0", "port"));
  return *port;
}

// False for an empty text, so an empty address is not taken for a port.
bool all_digits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A signed 32-bit decimal with one optional sign.
std::optional<std::int32_t> parse_backlog(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The magnitude of the most negative value is one more than the largest positive one.
  const auto magnitude = common::parse_digits<std::uint32_t>(text);
  if (!magnitude) return std::nullopt;
  constexpr auto MAX = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (negative) {
    // Allows 2147483648 after a minus sign, which gives -2147483648; without the sign the limit is
    // 2147483647.
    if (*magnitude > MAX + 1u) return std::nullopt;
    // Negated in 64 bits, because 2147483648 does not fit a signed 32-bit value and an unsigned
    // negation would wrap around.
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude));
  }
  if (*magnitude > MAX) return std::nullopt;
  return static_cast<std::int32_t>(*magnitude);
}

}  // namespace

// The order of the tests matters: brackets are handled before the search for a colon, since an
// IPv6 address contains colons itself, and a bare number is taken as a port before it could be
// tried as an address.
Expected<common::SocketAddr, LowerError> parse_addr(const Directive& d, std::string_view text) {
  const auto bad_address = [&] {
    return std::unexpected(LowerError::invalid(d, std::string(text), "address"));
  };
  if (text.starts_with("unix:")) {
    return std::unexpected(LowerError::at(d, ek::Message{"unix sockets not supported"}));
  }
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return bad_address();
    // For "[::1]:443" the closing bracket is at 4, so this reads "::1" and leaves ":443" as the
    // rest. Brackets around an IPv4 address are refused.
    const auto ip = common::IpAddr::parse(text.substr(1, close - 1));
    if (!ip || !ip->is_v6()) return bad_address();
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return common::SocketAddr(*ip, DEFAULT_PORT);
    // Only a port may follow the bracket: "[::1]443" is a bad address.
    if (!rest.starts_with(':')) return bad_address();
    return common::SocketAddr(*ip, KIV_TRY(parse_port(d, rest.substr(1), text)));
  }
  if (all_digits(text)) {
    // A port alone, such as "8080", goes with the default-constructed address, the same one that a
    // server without any `listen` gets.
    return common::SocketAddr(common::IpAddr(), KIV_TRY(parse_port(d, text, text)));
  }
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    const auto ip = common::IpAddr::parse(text.substr(0, colon));
    if (!ip) return bad_address();
    return common::SocketAddr(*ip, KIV_TRY(parse_port(d, text.substr(colon + 1), text)));
  }
  const auto ip = common::IpAddr::parse(text);
  if (!ip) return bad_address();
  return common::SocketAddr(*ip, DEFAULT_PORT);
}

Expected<ListenSpec, LowerError> lower(const Directive& d) {
  if (d.block) return std::unexpected(no_block(d));
  if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));
  ListenSpec spec;
  spec.addr = KIV_TRY(parse_addr(d, d.args[0]));
  // Starts at 1 because argument 0 is the address. Repeating a flag changes nothing, and a
  // repeated `backlog=` or `ipv6only=` takes the later value.
  for (std::size_t i = 1; i < d.args.size(); ++i) {
    const std::string_view option = d.args[i];
    if (option == "default_server") {
      spec.default_server = true;
    } else if (option == "ssl") {
      spec.ssl = true;
    } else if (option == "http2") {
      spec.http2 = true;
    } else if (option == "reuseport") {
      spec.reuseport = true;
    } else if (option.starts_with("backlog=")) {
      // 8 is the length of "backlog=", so "backlog=1024" leaves "1024". A change to the prefix
      // needs a change to this number too.
      const std::string_view value = option.substr(8);
      const auto backlog = parse_backlog(value);
      if (!backlog) return std::unexpected(LowerError::invalid(d, std::string(value), "backlog"));
      spec.backlog = *backlog;
    } else if (option.starts_with("ipv6only=")) {
      const std::string_view value = option.substr(9);
      spec.ipv6only = parse_on_off(value);
      // An empty result means the value was refused. A spec whose `ipv6only` is empty on return
      // therefore had no such option.
      if (!spec.ipv6only) {
        return std::unexpected(LowerError::invalid(d, std::string(value), "ipv6only"));
      }
    } else {
      return std::unexpected(LowerError::at(d, ek::UnknownFlag{std::string(option)}));
    }
  }
  return spec;
}

}  // namespace kiv::facade_conf::lower::listen
