#include "kiv/core/broker/adopt.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/common/text.hpp"
#include "kiv/core/broker/client.hpp"
#include "kiv/core/broker/env.hpp"

namespace kiv::core::broker {
namespace {

// The variable's value when it is set and is text; otherwise nothing.
std::optional<std::string_view> text_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !common::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

// A descriptor handed over across exec lost its close-on-exec flag there; this process keeps
// it for itself, and a program it starts must not get it. A number that names nothing fails
// here and is reported where it is used.
void keep_to_self(int fd) { (void)::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

kiv::Expected<std::vector<AdoptedListener>, IoError> adopt() {
  const auto channel_fd = env::broker_fd();
  if (!channel_fd) {
    return std::unexpected(IoError(IoErrorKind::Other,
                                   "KIV_ROLE=serving but KIV_BROKER_FD is unset: this process "
                                   "was not started by an kiv broker"));
  }
  if (*channel_fd < 3) {
    return std::unexpected(IoError(
        IoErrorKind::Other,
        "KIV_BROKER_FD names descriptor " + std::to_string(*channel_fd) + ", which is stdio"));
  }
  common::UniqueFd channel(*channel_fd);
  keep_to_self(channel.get());

  // Owned from here: any failure below closes them with the vector.
  std::vector<AdoptedListener> listeners;
  for (const auto& entry : env::parse_listeners(text_var("KIV_LISTEN").value_or(""))) {
    listeners.push_back({entry.addr, entry.key, common::UniqueFd(entry.fd)});
    keep_to_self(entry.fd);
  }

  auto created = std::make_unique<client::BrokerClient>(std::move(channel));
  if (auto alive = created->ping(); !alive) return std::unexpected(alive.error().to_io_error());
  KIV_TRY(client::install(std::move(created)));

  // A process this one starts must not take itself for a serving process with a channel.
  ::unsetenv("KIV_BROKER_FD");
  ::unsetenv("KIV_LISTEN");
  ::unsetenv("KIV_ROLE");
  return listeners;
}

}  // namespace kiv::core::broker
