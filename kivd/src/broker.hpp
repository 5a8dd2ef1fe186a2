#pragma once

// The daemon's side of the broker hand-over: whether the starting process becomes the broker,
// the serving process's adoption of what the broker handed over, and the installed broker
// client as the listener registry's binder and the signal loop's upgrader. Without a client
// (in the broker, in the single process, before adoption) there is neither, and both bind and
// upgrade behave as in a process without a broker.

#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/core/io.hpp"
#include "signal_loop.hpp"
#include "sockets.hpp"

namespace kivd::broker {

// Whether this process should become the broker: not the serving process a broker started,
// and the broker not disabled by KIV_NO_BROKER.
bool should_fork() noexcept;

// In the serving process, adopts the channel, the listening sockets and the allow list (the
// broker client is installed from then on) and reports how many sockets came; elsewhere,
// nothing.
kiv::Expected<std::vector<AdoptedListener>, kiv::core::IoError> adopt_if_serving();

// The installed broker client as a binder of new addresses, or null without one.
const ListenerBroker* listener_broker() noexcept;

// The installed broker client as the starter of binary upgrades, or null without one.
const UpgradeBroker* upgrade_broker() noexcept;

}  // namespace kivd::broker
