/*
 * Keeps one process-wide flag that decides whether the server signature shows the version.
 */
#include "kiv/proxy/server/signature.hpp"

namespace kiv::proxy::server {

std::atomic<bool> PUBLISH_VERSION{true};

void set_signature(bool publish_version) noexcept {
  PUBLISH_VERSION.store(publish_version, std::memory_order_relaxed);
}

// Both texts are literals, so the view never dangles.
std::string_view signature() noexcept {
  return PUBLISH_VERSION.load(std::memory_order_relaxed) ? "kiv/" KIV_VERSION : "kiv";
}

}  // namespace kiv::proxy::server
