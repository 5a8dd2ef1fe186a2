/*
 * Builds upstream groups, from `upstream` blocks and from bare host and port pairs, and registers
 * them in the walk. A group's id is its position in the walk's list, so nothing may be appended
 * between taking the id and appending the group. `declare` lowers a block and registers it under
 * its name, while `implicit_upstream` makes a group on demand and returns the same one when the
 * pair comes again. Host names are resolved during lowering, and one server may yield several
 * endpoints.
 */
#include "kiv/facade_conf/lower/upstream.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "kiv/common/checked.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/number.hpp"
#include "kiv/facade_conf/template.hpp"
#include "kiv/resolver/directive.hpp"
#include "kiv/resolver/system.hpp"

namespace kiv::facade_conf::lower {
namespace {

namespace ek = lower_error_kind;

constexpr std::string_view HEALTH_CHECK_REFUSAL =
    "health_check (active health checking) is not supported; kiv refuses it rather than accept "
    "a config it cannot run";

// An unsigned decimal count scaled by a unit, refused when the product does not fit.
std::optional<std::uint64_t> scaled(std::string_view digits, std::uint64_t unit) noexcept {
  // An unreadable count and a product that overflows both end as nullopt, so callers report them
  // alike.
  const auto count = parse_unsigned<std::uint64_t>(digits);
  if (!count) return std::nullopt;
  return common::checked_mul<std::uint64_t>(*count, unit);
}

// The position the next group takes. More groups than 32 bits can count would not fit in
// memory, so the narrowing never loses a value in practice.
ir::UpstreamRef next_ref(const tree::Walk& walk) noexcept {
  return static_cast<ir::UpstreamRef>(walk.upstreams.size());
}

}  // namespace

// Gives seconds: "10" and "10s" both give 10, "2m" gives 2 * 60 = 120. The empty text is refused
// first because back() needs a character to look at.
std::optional<std::uint64_t> upstream::parse_fail_timeout(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t unit = 1;
  if (text.back() == 'm') {
    unit = 60;
    text.remove_suffix(1);
  } else if (text.back() == 's') {
    text.remove_suffix(1);
  }
  // "500ms" leaves "500m", which does not read: milliseconds are no unit of this setting.
  return scaled(text, unit);
}

std::optional<std::uint64_t> upstream::parse_duration_ms(std::string_view text) noexcept {
  // The resolver's times, with one leading "+" besides.
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto ms = resolver::parse_time(text);
  if (!ms) return std::nullopt;
  return static_cast<std::uint64_t>(ms->count());
}

// One `server` line gives an endpoint for each address its first argument resolves to. Resolution
// comes before the options are read, so a host that does not resolve is reported ahead of a bad
// option.
Expected<std::vector<ir::Endpoint>, LowerError> upstream::lower_server(
    const Directive& d, resolver::HostLookup& lookup) {
  if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));

  auto addrs = resolver::resolve_endpoint(d.args[0], DEFAULT_SERVER_PORT, lookup);
  if (!addrs) return std::unexpected(LowerError::at(d, ek::Message{addrs.error().message()}));

  // A pattern without an address: the options are collected here once and copied to each endpoint
  // below. A repeated option replaces the earlier value, so "weight=1 weight=5" ends as 5.
  ir::Endpoint options;
  for (std::size_t i = 1; i < d.args.size(); ++i) {
    const std::string& option = d.args[i];
    const std::string_view text = option;
    if (text.starts_with("weight=")) {
      // The offset is the length of the prefix just matched: "weight=" has 7 characters, so
      // "weight=5" leaves "5". The branches below follow the same rule, and prefix and offset must
      // change together.
      const auto weight = parse_unsigned<std::uint32_t>(text.substr(7));
      if (!weight) return std::unexpected(LowerError::invalid(d, option, "weight"));
      options.weight = *weight;
    } else if (text.starts_with("max_fails=")) {
      const auto max_fails = parse_unsigned<std::uint32_t>(text.substr(10));
      if (!max_fails) return std::unexpected(LowerError::invalid(d, option, "max_fails"));
      options.max_fails = *max_fails;
    } else if (text.starts_with("fail_timeout=")) {
      const auto secs = parse_fail_timeout(text.substr(13));
      if (!secs) return std::unexpected(LowerError::invalid(d, option, "fail_timeout"));
      options.fail_timeout_secs = *secs;
    } else if (text == "backup") {
      options.backup = true;
    } else if (text == "down") {
      options.down = true;
    } else {
      return std::unexpected(LowerError::at(d, ek::UnknownFlag{option}));
    }
  }

  std::vector<ir::Endpoint> endpoints;
  endpoints.reserve(addrs->size());
  for (const common::SocketAddr& addr : *addrs) {
    ir::Endpoint endpoint = options;
    endpoint.addr = addr;
    endpoints.push_back(endpoint);
  }
  return endpoints;
}

// Builds the group locally and leaves appending it to `declare`. An error on the way out therefore
// leaves the walk's list, names and variables as they were.
Expected<ir::Upstream, LowerError> upstream::lower(const Directive& d, tree::Walk& walk) {
  const std::string_view group_name = KIV_TRY(one_argument(d));
  if (!d.block) return std::unexpected(needs_block(d));

  ir::Upstream group;
  group.name = std::string(group_name);
  // Holds only if this group is the next one appended. When the block is dropped, the same
  // position goes to the next group.
  group.id = next_ref(walk);
  // A `hash` key interns its variable names; they go into a copy of the table that replaces
  // the walk's only when the whole block lowered, so that a dropped block leaves no trace
  // (not even an unknown-variable error of its own).
  std::optional<ir::VarTable> vars;

  for (const Directive& child : *d.block) {
    const std::string_view name = child.name;
    if (name == "server") {
      auto endpoints = lower_server(child, *walk.lookup);
      if (!endpoints) return std::unexpected(std::move(endpoints).error());
      group.endpoints.insert(group.endpoints.end(), endpoints->begin(), endpoints->end());
    } else if (name == "least_conn") {
      // The balancing directives all write the same field, so the last one in the block decides
      // the policy.
      group.policy = ir::lb_policy::LeastConn{};
    } else if (name == "ip_hash") {
      group.policy = ir::lb_policy::IpHash{};
    } else if (name == "random") {
      bool two = false;
      // "two" counts at any position among the arguments.
      for (const std::string& arg : child.args) two = two || arg == "two";
      group.policy = ir::lb_policy::Random{.two = two};
    } else if (name == "hash") {
      if (child.args.empty()) return std::unexpected(LowerError::arity(child, "at least 1", 0));
      // The whole list is searched before the key is parsed, so "consistent" is refused wherever
      // it stands.
      for (const std::string& arg : child.args) {
        if (arg == "consistent") {
          return std::unexpected(
              LowerError::at(child, ek::Message{"hash ... consistent (ketama) is not supported"}));
        }
      }
      // Copied at the first `hash` only. A second `hash` in the block goes on with the same copy,
      // so that variables interned by the first are not lost.
      if (!vars) vars = walk.vars;
      auto key = parse_template(child.args[0], *vars);
      if (!key) return std::unexpected(LowerError::invalid(child, child.args[0], "hash key"));
      group.policy = ir::lb_policy::Hash{.key = std::move(*key)};
    } else if (name == "keepalive") {
      const std::string_view value = KIV_TRY(one_argument(child));
      const auto count = parse_unsigned<std::uint64_t>(value);
      if (!count) {
        return std::unexpected(LowerError::invalid(child, std::string(value), "keepalive"));
      }
      group.keepalive = *count;
    } else if (name == "health_check") {
      return std::unexpected(LowerError::at(child, ek::Message{std::string(HEALTH_CHECK_REFUSAL)}));
    } else {
      // Attributed to the block but placed at the refused directive, so that the operator
      // sees which line inside the block is meant.
      return std::unexpected(LowerError(
          d.name, child.span, ek::Message{fmt::format("{} is not supported in upstream", name)},
          child.file));
    }
  }

  // Can be checked only after the loop, since `server` lines may stand anywhere in the block.
  if (group.endpoints.empty()) {
    return std::unexpected(LowerError::at(d, ek::Message{"upstream requires at least one server"}));
  }
  // No error can follow from here on, so the interned names may now reach the walk.
  if (vars) walk.vars = std::move(*vars);
  return group;
}

void upstream::declare(const Directive& d, tree::Walk& walk) {
  auto group = walk.take(lower(d, walk));
  // Without a group nothing is registered, neither a name nor a position.
  if (!group) return;
  const ir::UpstreamRef id = group->id;
  // A later block of the same name takes over the name. The earlier group stays in the list,
  // because removing it would shift the positions that ids already handed out refer to.
  walk.upstream_names.insert_or_assign(group->name, id);
  walk.upstreams.push_back(std::move(*group));
}

Expected<ir::UpstreamRef, resolver::ConfigResolveError> tree::Walk::implicit_upstream(
    std::string_view host, std::uint16_t port) {
  // Host and port together form the key, as in "localhost|8080", so one host on two ports gives
  // two groups. These keys live in the same map as the names of declared blocks.
  std::string key = fmt::format("{}|{}", host, port);
  // A known pair is answered without resolving the host again.
  if (const auto found = upstream_names.find(key); found != upstream_names.end()) {
    return found->second;
  }
  auto addrs = resolver::resolve_endpoint(host, port, *lookup);
  // Returns before anything is stored, so a failed pair is resolved anew when it is next asked
  // for.
  if (!addrs) return std::unexpected(std::move(addrs).error());

  ir::Upstream group;
  // The group is named by the host alone; only the map key carries the port.
  group.name = std::string(host);
  group.id = next_ref(*this);
  group.endpoints.reserve(addrs->size());
  for (const common::SocketAddr& addr : *addrs)
    group.endpoints.push_back(ir::Endpoint{.addr = addr});
  const ir::UpstreamRef id = group.id;
  upstreams.push_back(std::move(group));
  upstream_names.emplace(std::move(key), id);
  return id;
}

}  // namespace kiv::facade_conf::lower
