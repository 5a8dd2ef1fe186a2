#include "broker.hpp"

#include "kiv/core/broker/adopt.hpp"
#include "kiv/core/broker/client.hpp"
#include "kiv/core/broker/env.hpp"
#include "kiv/core/log.hpp"

namespace kivd::broker {
namespace {

constexpr std::string_view TARGET = "kivd::broker";

namespace client = kiv::core::broker::client;

// Both look the client up on every call: it is installed once and never replaced, and a
// process without one never gets these objects.
class ClientListenerBroker final : public ListenerBroker {
 public:
  kiv::Expected<kiv::common::UniqueFd, kiv::core::IoError> bind(const kiv::common::SocketAddr& addr,
                                                                std::uint64_t key) const override {
    auto bound = client::client()->bind(addr, key);
    if (!bound) return std::unexpected(bound.error().to_io_error());
    return std::move(*bound);
  }
};

class ClientUpgradeBroker final : public UpgradeBroker {
 public:
  kiv::Expected<void, kiv::core::IoError> exec_upgrade() const override {
    auto started = client::client()->exec_upgrade();
    if (!started) return std::unexpected(started.error().to_io_error());
    return {};
  }
};

const ClientListenerBroker LISTENER_BROKER;
const ClientUpgradeBroker UPGRADE_BROKER;

}  // namespace

bool should_fork() noexcept {
  return !kiv::core::broker::env::role() && !kiv::core::broker::env::broker_disabled();
}

kiv::Expected<std::vector<AdoptedListener>, kiv::core::IoError> adopt_if_serving() {
  if (!kiv::core::broker::env::role()) return std::vector<AdoptedListener>{};
  auto adopted = KIV_TRY(kiv::core::broker::adopt());
  KIV_INFO(TARGET,
           "serving process adopted its listening sockets from the broker; nothing here binds a "
           "port",
           {"listeners", adopted.size()});
  return adopted;
}

const ListenerBroker* listener_broker() noexcept {
  return client::is_brokered() ? &LISTENER_BROKER : nullptr;
}

const UpgradeBroker* upgrade_broker() noexcept {
  return client::is_brokered() ? &UPGRADE_BROKER : nullptr;
}

}  // namespace kivd::broker
