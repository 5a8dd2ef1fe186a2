#pragma once

// Readers for the `resolver` and `resolver_timeout` directives. They run while a
// configuration is lowered: name-server names are looked up here, once, and nothing in this
// module runs at request time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/resolver/system.hpp"

namespace kiv::resolver {

// Unsigned so that every count of milliseconds the time syntax can express fits
// ("18446744073709551615ms" is a valid value); the model stores the same count.
using DurationMs = std::chrono::duration<std::uint64_t, std::milli>;

// The settings of one `resolver` directive.
struct ResolverSettings {
  // Name servers in argument order; a name contributes every address it resolved to, and an
  // address named twice is listed twice. Never empty when returned by parse_resolver.
  std::vector<common::SocketAddr> servers;
  // When set, every answer is cached for exactly this long instead of its records' lifetime.
  std::optional<DurationMs> valid;
  // Whether run-time lookups ask for IPv6 addresses as well as IPv4.
  bool ipv6 = true;

  // How long an answer whose shortest record lifetime is `ttl_secs` seconds stays cached.
  DurationMs lifetime_for(std::uint32_t ttl_secs) const noexcept {
    return valid ? *valid : DurationMs(std::uint64_t{ttl_secs} * 1000);
  }

  friend bool operator==(const ResolverSettings&, const ResolverSettings&) = default;
};

// The reasons a directive is refused; `argument` is the argument exactly as written.
struct ArgCount {
  std::string directive;
  friend bool operator==(const ArgCount&, const ArgCount&) = default;
};
struct InvalidParameter {
  std::string argument;
  friend bool operator==(const InvalidParameter&, const InvalidParameter&) = default;
};
struct HostNotFound {
  std::string argument;
  friend bool operator==(const HostNotFound&, const HostNotFound&) = default;
};
struct InvalidPort {
  std::string argument;
  friend bool operator==(const InvalidPort&, const InvalidPort&) = default;
};
struct NoNameServers {
  friend bool operator==(const NoNameServers&, const NoNameServers&) = default;
};
struct InvalidValue {
  std::string directive;
  friend bool operator==(const InvalidValue&, const InvalidValue&) = default;
};

struct DirectiveError {
  std::variant<ArgCount, InvalidParameter, HostNotFound, InvalidPort, NoNameServers, InvalidValue>
      reason;

  // The text reported as the configuration error at the directive's location.
  std::string message() const;

  friend bool operator==(const DirectiveError&, const DirectiveError&) = default;
};

// The time syntax of "valid=" and `resolver_timeout`: digits with an optional unit "ms", "s"
// (the default), "m", "h" or "d". Nothing for any other form or when the value overflows.
std::optional<DurationMs> parse_time(std::string_view text) noexcept;

// The arguments of a `resolver` directive: name-server addresses and the options "valid="
// and "ipv6=". Names are looked up through `lookup`. The first failing argument ends the
// parse; no later name is looked up.
Expected<ResolverSettings, DirectiveError> parse_resolver(std::span<const std::string> args,
                                                          HostLookup& lookup);

// The arguments of a `resolver_timeout` directive: exactly one time value.
Expected<DurationMs, DirectiveError> parse_resolver_timeout(std::span<const std::string> args);

// One name-server argument to its addresses: an IP literal as it is, a name through
// `lookup`.
Expected<std::vector<common::SocketAddr>, DirectiveError> parse_resolver_address(
    std::string_view arg, HostLookup& lookup);

// One name-server argument to its host text (a view of `arg`) and port (53 when absent).
Expected<HostPort, DirectiveError> split_resolver_host_port(std::string_view arg);

}  // namespace kiv::resolver
