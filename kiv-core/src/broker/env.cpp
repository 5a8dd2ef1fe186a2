/*
 * Reads the broker's settings from environment variables and converts listener lists between text
 * and entries. A list is "addr/key@fd" items joined by ';': parse_listeners splits off the items,
 * parse_entry takes the descriptor after the last '@', and parse_listener takes the key after the
 * last '/' and leaves the address to parse_socket_addr. Text that does not parse gives an empty
 * optional, or in a list a skipped item, and nothing is logged. take_inherited_listeners also
 * removes its variable, so a second call finds an empty list.
 */
#include "kiv/core/broker/env.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "kiv/common/text.hpp"

namespace kiv::core::broker::env {
namespace {

// Digits only, after an optional sign that `signs` allows ("+" or "+-"); nothing around them.
template <class T>
std::optional<T> parse_number(std::string_view text, std::string_view signs) {
  bool negative = false;
  if (!text.empty() && signs.find(text.front()) != std::string_view::npos) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A sign still here is a second one or one that `signs` does not allow. Without this check "+-5"
  // would pass as -5, since from_chars accepts a minus for signed types.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // from_chars takes a minus itself; put it back for it.
  std::string buffer = negative ? "-" : "";
  buffer += text;
  T value{};
  const auto [end, error] = std::from_chars(buffer.data(), buffer.data() + buffer.size(), value);
  // A value outside the range of T is an error, so port 65536 is refused rather than wrapped. An
  // `end` before the end of the buffer means trailing characters, as in "80x".
  if (error != std::errc() || end != buffer.data() + buffer.size()) return std::nullopt;
  return value;
}

// "a.b.c.d:port" or "[v6]:port", the standard text forms; nothing trimmed.
std::optional<common::SocketAddr> parse_socket_addr(std::string_view text) {
  // The last colon marks the port, because a v6 host has colons of its own: "[::1]:80" splits into
  // "[::1]" and "80".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const auto port = parse_number<std::uint16_t>(text.substr(colon + 1), "");
  if (!port) return std::nullopt;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    if (const auto percent = host.find('%'); percent != std::string_view::npos) {
      // The zone has to be numeric: "[fe80::1%2]:80" gives scope 2, while an interface name after
      // the percent sign is refused.
      const auto id = parse_number<std::uint32_t>(host.substr(percent + 1), "");
      if (!id) return std::nullopt;
      scope = *id;
      host = host.substr(0, percent);
    }
    const auto ip = common::IpAddr::parse(host);
    if (!ip || !ip->is_v6()) return std::nullopt;
    return common::SocketAddr(*ip, *port, 0, scope);
  }
  const auto ip = common::IpAddr::parse(host);
  // A v6 address without brackets ends here: "::1:80" leaves the host "::1", which is not v4.
  if (!ip || !ip->is_v4()) return std::nullopt;
  return common::SocketAddr(*ip, *port);
}

std::optional<ListenerEntry> parse_entry(std::string_view piece) {
  const auto at = piece.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto listener = parse_listener(piece.substr(0, at));
  const auto fd = parse_number<std::int32_t>(piece.substr(at + 1), "+-");
  // The standard descriptors are never a listening socket handed over.
  if (!listener || !fd || *fd < 3) return std::nullopt;
  return ListenerEntry{listener->first, listener->second, *fd};
}

}  // namespace

// Bind requests are parsed here as well as inherited items, so a change to the accepted form
// affects both.
std::optional<std::pair<common::SocketAddr, std::uint64_t>> parse_listener(std::string_view text) {
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto addr = parse_socket_addr(text.substr(0, slash));
  const auto key = parse_number<std::uint64_t>(text.substr(slash + 1), "+");
  if (!addr || !key) return std::nullopt;
  return std::pair{*addr, *key};
}

bool role() noexcept {
  // Exact and case-sensitive: anything else, even with a space around it, is not the role.
  const char* value = std::getenv("KIV_ROLE");
  return value != nullptr && std::string_view(value) == "serving";
}

std::optional<int> broker_fd() {
  const char* value = std::getenv("KIV_BROKER_FD");
  if (value == nullptr || !common::is_valid_utf8(value)) return std::nullopt;
  return parse_number<int>(value, "+-");
}

// Apart from the empty string and exactly "0", any valid text disables the broker, "false" and
// "00" included.
bool broker_disabled() noexcept {
  const char* value = std::getenv("KIV_NO_BROKER");
  if (value == nullptr) return false;
  const std::string_view text(value);
  // A value that is not text counts as unset.
  return kiv::common::is_valid_utf8(text) && !text.empty() && text != "0";
}

std::vector<ListenerEntry> parse_listeners(std::string_view text) {
  std::vector<ListenerEntry> entries;
  while (!text.empty()) {
    const auto end = text.find(';');
    const std::string_view piece = text.substr(0, end);
    // Without a further ';' `end` is npos, and npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (piece.empty()) continue;
    // A bad item is dropped without losing the ones around it; order and duplicates are kept.
    if (auto entry = parse_entry(piece)) entries.push_back(*entry);
  }
  return entries;
}

std::string format_listeners(std::span<const ListenerEntry> entries) {
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += ';';
    out += entry.addr.to_string();
    out += '/';
    out += std::to_string(entry.key);
    out += '@';
    out += std::to_string(entry.fd);
  }
  return out;
}

std::vector<ListenerEntry> take_inherited_listeners() {
  const char* value = std::getenv("KIV_INHERIT_LISTEN");
  // The value is copied because getenv points into the environment, and that pointer must not be
  // used after unsetenv.
  std::string text;
  if (value != nullptr && common::is_valid_utf8(value)) text = value;
  ::unsetenv("KIV_INHERIT_LISTEN");
  return parse_listeners(text);
}

}  // namespace kiv::core::broker::env
