/*
 * Turns the arguments of the two directives into a value or a typed refusal. parse_resolver walks
 * its arguments from left to right: options are decoded on the spot, and anything else goes to
 * parse_resolver_address, which splits off the port, takes an IP literal directly and passes a
 * name to the caller's lookup. The first refusal travels straight back as a DirectiveError holding
 * one reason, and its text is built only when message() is called. No state is kept between calls.
 */
#include "kiv/resolver/directive.hpp"

#include <fmt/format.h>

#include "endpoint_split.hpp"
#include "kiv/common/checked.hpp"
#include "kiv/common/decimal.hpp"
#include "kiv/common/overloaded.hpp"

namespace kiv::resolver {

using common::IpAddr;
using common::SocketAddr;

namespace {

constexpr std::uint16_t DNS_PORT = 53;
constexpr std::string_view RESOLVER = "resolver";
constexpr std::string_view RESOLVER_TIMEOUT = "resolver_timeout";
constexpr std::string_view VALID_PREFIX = "valid=";
constexpr std::string_view IPV6_PREFIX = "ipv6=";

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The result carries no value type, so one helper serves functions returning different Expected
// types.
std::unexpected<DirectiveError> refuse(auto reason) {
  return std::unexpected(DirectiveError{std::move(reason)});
}

// The name-server port: like parse_port, but one leading "+" is accepted.
std::optional<std::uint16_t> parse_resolver_port(std::string_view text) noexcept {
  // Only one sign is dropped: "+53" becomes 53, while "++53" still reaches parse_port with a sign
  // and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_port(text);
}

}  // namespace

std::string DirectiveError::message() const {
  // The visit must cover every alternative, so a new reason without a lambda here does not
  // compile.
  return std::visit(overloaded{
                        [](const ArgCount& e) {
                          return fmt::format("invalid number of arguments in \"{}\" directive",
                                             e.directive);
                        },
                        [](const InvalidParameter& e) {
                          return fmt::format("invalid parameter: {}", e.argument);
                        },
                        [](const HostNotFound& e) {
                          return fmt::format("host not found in resolver \"{}\"", e.argument);
                        },
                        [](const InvalidPort& e) {
                          return fmt::format("invalid port in resolver \"{}\"", e.argument);
                        },
                        [](const NoNameServers&) { return std::string("no name servers defined"); },
                        [](const InvalidValue& e) {
                          return fmt::format("\"{}\" directive invalid value", e.directive);
                        },
                    },
                    reason);
}

std::optional<DurationMs> parse_time(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;

  std::string_view number = text;
  // A bare number counts seconds: "30" gives 30 * 1000 = 30000 ms.
  std::uint64_t unit_ms = 1000;
  if (!is_digit(text.back())) {
    // Must come before the switch, because "ms" also ends in 's': "5ms" would otherwise be read as
    // seconds with "5m" as its number.
    if (text.ends_with("ms")) {
      number.remove_suffix(2);
      unit_ms = 1;
    } else {
      switch (text.back()) {
        case 's':
          unit_ms = 1000;
          break;
        case 'm':
          unit_ms = 60'000;
          break;
        case 'h':
          unit_ms = 3'600'000;
          break;
        case 'd':
          unit_ms = 86'400'000;
          break;
        default:
          return std::nullopt;
      }
      number.remove_suffix(1);
    }
  }

  // Only one unit is stripped, so "1h30m" arrives here as "1h30" and is refused.
  const auto value = common::parse_digits<std::uint64_t>(number);
  if (!value) return std::nullopt;
  // The largest 64-bit count fits with "ms" (times 1) but overflows with "s" (times 1000), which
  // yields nothing instead of a wrapped duration.
  const auto total_ms = common::checked_mul(*value, unit_ms);
  if (!total_ms) return std::nullopt;
  return DurationMs(*total_ms);
}

Expected<HostPort, DirectiveError> split_resolver_host_port(std::string_view arg) {
  auto split = detail::split_endpoint(arg, DNS_PORT, parse_resolver_port);
  if (split) return *split;
  // Only a port fault gets its own reason; any other split fault reads like an unknown host.
  if (split.error() == detail::SplitFault::Port) return refuse(InvalidPort{std::string(arg)});
  return refuse(HostNotFound{std::string(arg)});
}

Expected<std::vector<SocketAddr>, DirectiveError> parse_resolver_address(std::string_view arg,
                                                                         HostLookup& lookup) {
  const HostPort split = KIV_TRY(split_resolver_host_port(arg));
  if (const auto ip = IpAddr::parse(split.host)) {
    return std::vector<SocketAddr>{SocketAddr(*ip, split.port)};
  }
  // The lookup's own text names "upstream"; a name server is reported in the resolver's terms.
  auto addrs = resolve_host(split.host, split.port, lookup);
  if (!addrs) return refuse(HostNotFound{std::string(arg)});
  return std::move(*addrs);
}

Expected<ResolverSettings, DirectiveError> parse_resolver(std::span<const std::string> args,
                                                          HostLookup& lookup) {
  if (args.empty()) return refuse(ArgCount{std::string(RESOLVER)});

  ResolverSettings settings;
  // Servers accumulate, but a repeated option overwrites the earlier one: "valid=10s valid=30s"
  // leaves 30 s.
  for (const std::string& arg : args) {
    if (arg.starts_with(VALID_PREFIX)) {
      const auto valid = parse_time(std::string_view(arg).substr(VALID_PREFIX.size()));
      if (!valid) return refuse(InvalidParameter{arg});
      settings.valid = *valid;
    } else if (arg.starts_with(IPV6_PREFIX)) {
      if (arg == "ipv6=on") {
        settings.ipv6 = true;
      } else if (arg == "ipv6=off") {
        settings.ipv6 = false;
      } else {
        return refuse(InvalidParameter{arg});
      }
    } else {
      // An unrecognised option such as "foo=1" also lands here and is treated as a name server.
      const auto addrs = KIV_TRY(parse_resolver_address(arg, lookup));
      settings.servers.insert(settings.servers.end(), addrs.begin(), addrs.end());
    }
  }
  // Arguments made up of options alone, such as just "valid=30s", pass the first check and are
  // stopped here.
  if (settings.servers.empty()) return refuse(NoNameServers{});
  return settings;
}

Expected<DurationMs, DirectiveError> parse_resolver_timeout(std::span<const std::string> args) {
  // Checking the count first is what makes args.front() valid below.
  if (args.size() != 1) return refuse(ArgCount{std::string(RESOLVER_TIMEOUT)});
  const auto timeout = parse_time(args.front());
  if (!timeout) return refuse(InvalidValue{std::string(RESOLVER_TIMEOUT)});
  return *timeout;
}

}  // namespace kiv::resolver
