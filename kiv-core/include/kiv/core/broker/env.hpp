#pragma once

// What a kivd process learns from its environment about its place beside the broker.

namespace kiv::core::broker::env {

// True exactly when KIV_ROLE is "serving": this is the serving process that a broker started
// (it writes no pid file and never becomes a broker itself).
bool role() noexcept;

// True when KIV_NO_BROKER is set to valid text other than "" and "0": the process the operator
// starts then runs everything itself instead of becoming the broker.
bool broker_disabled() noexcept;

}  // namespace kiv::core::broker::env
