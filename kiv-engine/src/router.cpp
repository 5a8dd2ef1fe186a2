#include "kiv/engine/router.hpp"

#include <algorithm>
#include <array>

#include "kiv/common/overloaded.hpp"
#include "kiv/common/text.hpp"
#include "kiv/engine/vars.hpp"

namespace kiv::engine::router {

namespace {

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// What host_part must look at in a byte. Letters, digits and most other bytes are Plain and
// cost one table lookup; the rest of the work is for the few bytes that shape a host.
enum class HostByte : std::uint8_t { Plain, Bad, Upper, Dot, Open, Close, Colon };

consteval std::array<HostByte, 256> make_host_bytes() {
  std::array<HostByte, 256> t{};
  for (int b = 0; b < 256; ++b) {
    HostByte k = HostByte::Plain;
    if (b < 0x21 || b == 0x7F || b == '/') k = HostByte::Bad;
    if (b >= 'A' && b <= 'Z') k = HostByte::Upper;
    if (b == '.') k = HostByte::Dot;
    if (b == '[') k = HostByte::Open;
    if (b == ']') k = HostByte::Close;
    if (b == ':') k = HostByte::Colon;
    t[static_cast<std::size_t>(b)] = k;
  }
  return t;
}

constexpr std::array<HostByte, 256> HOST_BYTES = make_host_bytes();

struct HostPart {
  std::string_view text;
  bool has_upper;  // holds an ASCII upper-case letter: lowering changes it
};

// The host part of `host` as `validate_host` finds it, before lowering; nothing when the host
// is unusable.
std::optional<HostPart> host_part(std::string_view host) noexcept {
  const std::size_t n = host.size();
  if (n == 0) return std::nullopt;
  const char* const p = host.data();
  enum class Bracket : std::uint8_t { None, Inside, Closed };
  Bracket bracket = Bracket::None;
  std::size_t end = n;
  std::size_t first_upper = n;
  for (std::size_t i = 0; i < n; ++i) {
    const HostByte kind = HOST_BYTES[static_cast<unsigned char>(p[i])];
    // Plain bytes and dots, nearly all of a host, are taken without the switch.
    if (kind == HostByte::Plain) continue;
    if (kind == HostByte::Dot) {
      if (i > 0 && p[i - 1] == '.') return std::nullopt;
      continue;
    }
    switch (kind) {
      case HostByte::Plain:
      case HostByte::Dot:
        break;
      case HostByte::Bad:
        return std::nullopt;
      case HostByte::Upper:
        if (first_upper == n) first_upper = i;
        break;
      case HostByte::Open:
        if (i == 0) bracket = Bracket::Inside;
        break;
      case HostByte::Close:
        if (bracket == Bracket::Inside) {
          bracket = Bracket::Closed;
          end = i + 1;
        }
        break;
      case HostByte::Colon:
        if (bracket == Bracket::None) {
          bracket = Bracket::Closed;
          end = i;
        }
        break;
    }
  }
  if (end == 0) return std::nullopt;
  // One trailing dot of the host part goes, also when the port part holds a dot of its own:
  // "a.:1.2" is the host "a", and ".:80." is as unusable as ".".
  if (host[end - 1] == '.') --end;
  if (end == 0) return std::nullopt;
  if (end < host.size() && is_continuation(host[end])) return std::nullopt;
  return HostPart{host.substr(0, end), first_upper < end};
}

// The normalized host: the host part itself when it has no upper-case letter, as a host a
// client sends mostly has not (and as the output of validate_host never has); otherwise its
// lowered copy in a buffer of this thread, reused from request to request so that server
// choice allocates nothing once it has grown. Valid until the next call on the thread.
std::optional<std::string_view> normalized_view(std::string_view host) {
  const auto part = host_part(host);
  if (!part) return std::nullopt;
  if (!part->has_upper) return part->text;
  thread_local std::string scratch;
  scratch.assign(part->text);
  for (char& c : scratch) c = common::ascii_lower(c);
  return std::string_view(scratch);
}

bool bound_to(const ir::Server& server, std::size_t listener) noexcept {
  return std::ranges::any_of(server.listeners, [&](std::uint32_t l) { return l == listener; });
}

}  // namespace

std::strong_ordering operator<=>(const NameRank& a, const NameRank& b) noexcept {
  if (a.kind != b.kind) return a.kind <=> b.kind;
  switch (a.kind) {
    case NameRank::Kind::Exact:
      return std::strong_ordering::equal;
    case NameRank::Kind::LeadingWildcard:
    case NameRank::Kind::TrailingWildcard:
      return a.value <=> b.value;
    case NameRank::Kind::Regex:
      return b.value <=> a.value;  // the expression met first is better
  }
  return std::strong_ordering::equal;
}

bool validate_host_into(std::string_view host, std::string& out) {
  const auto part = host_part(host);
  if (!part) return false;
  common::copy_into(out, part->text);
  if (part->has_upper) {
    for (char& c : out) c = common::ascii_lower(c);
  }
  return true;
}

std::optional<std::string> validate_host(std::string_view host) {
  std::optional<std::string> normalized(std::in_place);
  if (!validate_host_into(host, *normalized)) return std::nullopt;
  return normalized;
}

std::optional<NameRank> rank_one(const ir::ServerName& name, std::string_view host,
                                 std::size_t& regexes_seen) {
  using Kind = NameRank::Kind;
  namespace sn = ir::server_name;
  return std::visit(overloaded{
                        [&](const sn::Exact& n) -> std::optional<NameRank> {
                          if (host != n.name) return std::nullopt;
                          return NameRank{Kind::Exact, 0};
                        },
                        [&](const sn::LeadingWildcard& n) -> std::optional<NameRank> {
                          if (!host.ends_with(n.suffix)) return std::nullopt;
                          return NameRank{Kind::LeadingWildcard, n.suffix.size()};
                        },
                        [&](const sn::TrailingWildcard& n) -> std::optional<NameRank> {
                          if (!host.starts_with(n.prefix)) return std::nullopt;
                          return NameRank{Kind::TrailingWildcard, n.prefix.size()};
                        },
                        [&](const sn::Regex& n) -> std::optional<NameRank> {
                          const std::size_t order = regexes_seen++;
                          if (!n.pattern.is_match(host)) return std::nullopt;
                          return NameRank{Kind::Regex, order};
                        },
                        [](const sn::CatchAll&) -> std::optional<NameRank> { return std::nullopt; },
                    },
                    name);
}

std::optional<ir::ServerRef> default_server(const ir::IrConfig& config, std::size_t listener) {
  if (listener < config.listeners.size() && config.listeners[listener].default_server) {
    return config.listeners[listener].default_server;
  }
  for (const ir::Server& server : config.servers) {
    if (bound_to(server, listener)) return server.id;
  }
  return std::nullopt;
}

namespace {

// The server whose name ranks best for a host already in its normalized form.
std::optional<ir::ServerRef> select_normalized(const ir::IrConfig& config, std::size_t listener,
                                               std::string_view normalized) {
  std::optional<NameRank> best;
  ir::ServerRef chosen = 0;
  std::size_t regexes_seen = 0;
  for (const ir::Server& server : config.servers) {
    if (!bound_to(server, listener)) continue;
    for (const ir::ServerName& name : server.names) {
      // A name that cannot beat the best match so far is not matched at all (regular
      // expressions are the costly ones), but it is still counted.
      if (best && std::holds_alternative<ir::server_name::Regex>(name) &&
          best->kind != NameRank::Kind::Regex) {
        ++regexes_seen;
        continue;
      }
      const auto rank = rank_one(name, normalized, regexes_seen);
      if (rank && (!best || *rank > *best)) {
        best = rank;
        chosen = server.id;
      }
    }
    // Nothing displaces an exact match: the later servers cannot change the answer.
    if (best && best->kind == NameRank::Kind::Exact) break;
  }
  if (best) return chosen;
  return default_server(config, listener);
}

}  // namespace

std::optional<ir::ServerRef> select_server(const ir::IrConfig& config, std::size_t listener,
                                           std::string_view host) {
  const auto normalized = normalized_view(host);
  if (!normalized) return default_server(config, listener);
  return select_normalized(config, listener, *normalized);
}

std::optional<ir::ServerRef> select_server_validated(const ir::IrConfig& config,
                                                     std::size_t listener,
                                                     std::string_view validated) {
  // validate_host gives a host that it would give back unchanged, so there is nothing left to
  // take apart or lower; only the empty host, which it never gives, has no name to rank.
  if (validated.empty()) return default_server(config, listener);
  return select_normalized(config, listener, validated);
}

const ir::Location* find_location(const ir::Server& server, ir::LocationId id) noexcept {
  // The front end numbers a server's locations in the order it lowers them, so the list is
  // sorted by identifier; a list in any other order is still searched, only more slowly.
  const auto& locations = server.locations;
  if (locations.empty()) return nullptr;
  // The numbers are unique and, unless a server's locations were lowered between another's,
  // consecutive: the one at the offset from the first is the one, found without a search.
  if (const std::size_t at = static_cast<std::size_t>(id) - locations.front().id;
      id >= locations.front().id && at < locations.size() && locations[at].id == id) {
    return &locations[at];
  }
  const auto it = std::ranges::lower_bound(locations, id, {}, &ir::Location::id);
  if (it != locations.end() && it->id == id) return &*it;
  for (const ir::Location& location : locations) {
    if (location.id == id) return &location;
  }
  return nullptr;
}

bool reachable(const ir::Server& server, ir::LocationId id, bool internal) noexcept {
  const ir::Location* location = find_location(server, id);
  return location != nullptr && (internal || !location->internal);
}

std::optional<HeaderValue> HeaderFacts::header(std::string_view name) const {
  std::optional<std::string_view> first;
  std::string joined;
  bool several = false;
  for (const phases::HeaderField field : headers_) {
    if (!common::iequals(field.name, name) || !vars::is_visible_text(field.value)) continue;
    if (!first) {
      first = field.value;
      continue;
    }
    if (!several) {
      several = true;
      joined.assign(*first);
    }
    joined += ',';
    joined += field.value;
  }
  if (!first) return std::nullopt;
  if (several) return HeaderValue(std::move(joined));
  return HeaderValue(*first);
}

std::optional<ir::LocationId> select_location(const ir::Server& server, std::string_view path) {
  const auto id = server.location_set.select(path);
  if (!id || !reachable(server, *id, false)) return std::nullopt;
  return id;
}

std::optional<ir::LocationId> select_location_matching(const ir::Server& server,
                                                       std::string_view path, bool internal,
                                                       const HeaderFacts& facts) {
  const auto id = server.location_set.select_matching(path, facts);
  if (!id || !reachable(server, *id, internal)) return std::nullopt;
  return id;
}

std::optional<ir::LocationId> select_named(
    std::span<const std::pair<std::string, ir::LocationId>> named, std::string_view name) noexcept {
  for (const auto& [n, id] : named) {
    if (n == name) return id;
  }
  return std::nullopt;
}

}  // namespace kiv::engine::router
