#include "kiv/core/broker/client.hpp"

#include "kiv/core/privfile.hpp"

namespace kiv::core::broker::client {

// The serving process installs its broker for privileged files when it adopts the channel;
// that installation is what having a broker means.
bool is_brokered() noexcept { return privfile::installed_broker() != nullptr; }

}  // namespace kiv::core::broker::client
