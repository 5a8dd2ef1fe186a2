/*
 * Picks the address a request is taken to come from. resolve starts at the peer and looks into the
 * header value only when the peer lies in a configured range, so other peers cannot choose their
 * own address. It then reads the comma-separated pieces from the end.
 */
#include "kiv/engine/realip.hpp"

#include <algorithm>

namespace kiv::engine::realip {

namespace {

std::string_view trim(std::string_view s) noexcept {
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool trusted(const ir::RealIp& config, const common::IpAddr& addr) noexcept {
  return std::any_of(config.trusted.begin(), config.trusted.end(),
                     [&](const ir::phase::IpCidr& cidr) { return cidr.contains(addr); });
}

common::IpAddr resolve(const ir::RealIp& config, const common::IpAddr& peer,
                       std::optional<std::string_view> header_value) noexcept {
  if (!header_value || !trusted(config, peer)) return peer;
  // The pieces are walked from the last towards the first, which both forms need.
  std::optional<common::IpAddr> leftmost;
  std::string_view rest = *header_value;
  while (true) {
    const std::size_t comma = rest.rfind(',');
    const std::string_view piece = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    if (const auto addr = common::IpAddr::parse(trim(piece))) {
      // For "A, B, C" with only C in a configured range, the recursive form steps over C and gives
      // B, while the other form gives C at once. Pieces that do not parse are skipped.
      if (!config.recursive || !trusted(config, *addr)) return *addr;
      leftmost = addr;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(0, comma);
  }
  return leftmost.value_or(peer);
}

}  // namespace kiv::engine::realip
