#pragma once

// What a kivd process learns from its environment about its place beside the broker. The
// broker and the processes it starts are the same executable; only these variables tell them
// apart and carry what is handed over:
//
//   KIV_NO_BROKER       set by the operator: run as one process
//   KIV_ROLE            "serving" in the serving process the broker started
//   KIV_BROKER_FD       the serving process's end of the broker channel (always 3)
//   KIV_LISTEN          the listening sockets the serving process inherits
//   KIV_INHERIT_LISTEN  the listening sockets an upgraded master inherits from the old one
//
// A listener list is "{address}/{key}@{descriptor}" entries joined by ";", for example
// 0.0.0.0:80/0@4;[::]:443/0@5.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/socket_addr.hpp"

namespace kiv::core::broker::env {

// True exactly when KIV_ROLE is "serving": this is the serving process that a broker started
// (it writes no pid file and never becomes a broker itself).
bool role() noexcept;

// The descriptor number KIV_BROKER_FD names: a signed decimal number with an optional sign
// and nothing around it; nothing when it is unset, not text or not such a number.
std::optional<int> broker_fd();

// True when KIV_NO_BROKER is set to valid text other than "" and "0": the process the operator
// starts then runs everything itself instead of becoming the broker.
bool broker_disabled() noexcept;

// One entry of a listener list: a listening socket inherited as descriptor `fd` (at least 3),
// under its listener key (the serving-thread index).
struct ListenerEntry {
  common::SocketAddr addr;
  std::uint64_t key = 0;
  int fd = -1;
  friend bool operator==(const ListenerEntry&, const ListenerEntry&) = default;
};

// "{address}/{key}", as a list entry begins and as a Bind request names a listener: the
// address in its standard text form, the key in decimal with an optional "+". Nothing is
// trimmed.
std::optional<std::pair<common::SocketAddr, std::uint64_t>> parse_listener(std::string_view text);

// The entries of a listener list, in order. Never fails: an entry that does not parse whole
// (nothing is trimmed), or that names a standard descriptor, is skipped.
std::vector<ListenerEntry> parse_listeners(std::string_view text);

// The listener-list text of `entries`.
std::string format_listeners(std::span<const ListenerEntry> entries);

// The sockets an old master handed to this upgraded one: KIV_INHERIT_LISTEN, parsed and
// removed from the environment so that no process started later takes them for its own.
std::vector<ListenerEntry> take_inherited_listeners();

}  // namespace kiv::core::broker::env
