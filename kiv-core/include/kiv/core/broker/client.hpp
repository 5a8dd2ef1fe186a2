#pragma once

// The serving process's side of the broker.

namespace kiv::core::broker::client {

// Whether this process has a broker to ask for what it may no longer do itself: opening
// privileged files, binding new addresses. False in the broker itself and in a process that
// runs without one.
bool is_brokered() noexcept;

}  // namespace kiv::core::broker::client
