#pragma once

// The real client address: when the connected peer is a trusted proxy, the address it names
// in a request header replaces the peer's (`set_real_ip_from`, `real_ip_header`,
// `real_ip_recursive`). The engine entry asks once per pass, before the variables are built,
// so $remote_addr and the access rules see the answer; the port stays the peer's. Pure
// functions over the configuration.

#include <optional>
#include <string_view>

#include "kiv/common/socket_addr.hpp"
#include "kiv/ir/model.hpp"

namespace kiv::engine::realip {

// Whether some trusted prefix covers `addr`; an empty list trusts nobody.
bool trusted(const ir::RealIp& config, const common::IpAddr& addr) noexcept;

// The client address of a request from `peer`. `header_value` is the first value of the
// configured header when it is visible text (the caller reads it), else nothing. The value is
// a list of addresses separated by ","; pieces that are not an IPv4 or IPv6 address are
// skipped. Not recursive: the last address counts, trusted or not. Recursive: walking from the
// last towards the first, the first address that is not trusted counts; when all are trusted,
// the first. An untrusted peer, a missing value or one without any address keeps the peer's.
common::IpAddr resolve(const ir::RealIp& config, const common::IpAddr& peer,
                       std::optional<std::string_view> header_value) noexcept;

}  // namespace kiv::engine::realip
