#include "kiv/core/broker/env.hpp"

#include <cstdlib>
#include <string_view>

#include "kiv/common/text.hpp"

namespace kiv::core::broker::env {

bool role() noexcept {
  // Exact and case-sensitive: anything else, even with a space around it, is not the role.
  const char* value = std::getenv("KIV_ROLE");
  return value != nullptr && std::string_view(value) == "serving";
}

bool broker_disabled() noexcept {
  const char* value = std::getenv("KIV_NO_BROKER");
  if (value == nullptr) return false;
  const std::string_view text(value);
  // A value that is not text counts as unset.
  return kiv::common::is_valid_utf8(text) && !text.empty() && text != "0";
}

}  // namespace kiv::core::broker::env
