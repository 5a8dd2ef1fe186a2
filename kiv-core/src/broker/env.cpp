#include "kiv/core/broker/env.hpp"

#include <cstdlib>
#include <string_view>

namespace kiv::core::broker::env {

bool role() noexcept {
  // Exact and case-sensitive: anything else, even with a space around it, is not the role.
  const char* value = std::getenv("KIV_ROLE");
  return value != nullptr && std::string_view(value) == "serving";
}

}  // namespace kiv::core::broker::env
