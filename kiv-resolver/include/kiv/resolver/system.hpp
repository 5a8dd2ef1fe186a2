#pragma once

// Configuration-time name lookups: host texts written in the configuration (upstream servers,
// literal proxy targets, name servers of the `resolver` directive) become socket addresses
// while a configuration is loaded. The daemon looks names up through the C library's blocking
// resolver, so they honour the hosts file and the system's resolver configuration; they run on
// the loading thread and never at request time. The lookup itself is an interface handed in by
// the caller, so that tests and fuzzers answer from a table and never reach the network.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"

namespace kiv::resolver {

// Where the names of one configuration load are looked up. Used by the loading thread only.
class HostLookup {
 public:
  virtual ~HostLookup() = default;
  // The addresses of `host` in the order the resolver gave them (ports as returned), or
  // nothing when the lookup failed. `host` is not empty and holds no NUL byte.
  virtual std::optional<std::vector<common::SocketAddr>> lookup(const std::string& host) = 0;
};

// The C library's resolver (getaddrinfo): the hosts file, then whatever the system's resolver
// configuration asks. It blocks for as long as the resolver takes; there is no timeout of its
// own.
class SystemLookup final : public HostLookup {
 public:
  std::optional<std::vector<common::SocketAddr>> lookup(const std::string& host) override;
};

// Answers from a fixed table and never from the network; a name absent from the table is
// unknown. Every name asked for is remembered, so a caller can tell whether a lookup happened.
class TableLookup final : public HostLookup {
 public:
  using Answers = std::map<std::string, std::vector<common::SocketAddr>, std::less<>>;

  TableLookup() = default;
  explicit TableLookup(Answers answers) : answers_(std::move(answers)) {}

  std::optional<std::vector<common::SocketAddr>> lookup(const std::string& host) override;

  const std::vector<std::string>& asked() const noexcept { return asked_; }

 private:
  Answers answers_;
  std::vector<std::string> asked_;
};

// A lookup that knows no name, for lowering that must never look one up. Stateless, so one
// instance serves every thread.
HostLookup& no_lookup() noexcept;

// A failed configuration-time lookup. Every caller reports it with the same text, whatever
// the directive, so a bad port, a bad bracket form and an unknown name read alike.
struct ConfigResolveError {
  // The text handed to the lookup (for a text that could not be split: the whole text).
  std::string host;
  // The text the caller configured: the whole endpoint for resolve_endpoint, the host text
  // for resolve_host.
  std::string endpoint;

  // "host not found in upstream \"{endpoint}\""
  std::string message() const;

  friend bool operator==(const ConfigResolveError&, const ConfigResolveError&) = default;
};

// A host text and a port split out of an endpoint text; `host` views the endpoint text.
struct HostPort {
  std::string_view host;
  std::uint16_t port = 0;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// A port of 1..65535 written as ASCII digits (leading zeros allowed, no sign).
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

// Splits "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal ("::1"); a missing
// port is `default_port`. An error carries the whole text in both fields.
Expected<HostPort, ConfigResolveError> split_host_port(std::string_view text,
                                                       std::uint16_t default_port);

// The addresses of `host` with `port` set on each. An IP literal (optionally in brackets) is
// taken as it is, without a lookup; any other text goes to `lookup`, and the answer keeps the
// resolver's order with later duplicates dropped. Never an empty list.
Expected<std::vector<common::SocketAddr>, ConfigResolveError> resolve_host(std::string_view host,
                                                                           std::uint16_t port,
                                                                           HostLookup& lookup);

// split_host_port, then resolve_host; an error names the whole endpoint text.
Expected<std::vector<common::SocketAddr>, ConfigResolveError> resolve_endpoint(
    std::string_view endpoint, std::uint16_t default_port, HostLookup& lookup);

}  // namespace kiv::resolver
