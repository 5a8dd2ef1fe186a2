#pragma once

// The server signature: the text of every response's "server" header and of the footer of
// error pages.
//
// One process-wide flag decides whether it names the version. Every `ProxyServer` that is built
// sets it from its configuration's `server_tokens`, so after a reload the new configuration's
// choice governs every response, also on connections the old generation still serves. Readers
// need no ordering with any other data.

#include <atomic>
#include <string_view>

namespace kiv::proxy::server {

// Set (version published) until a configuration says otherwise.
extern std::atomic<bool> PUBLISH_VERSION;

void set_signature(bool publish_version) noexcept;

// "kiv/{version}" while the version is published, else "kiv".
std::string_view signature() noexcept;

}  // namespace kiv::proxy::server
