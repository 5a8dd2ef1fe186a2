#pragma once

#include <string>
#include <string_view>

namespace kivd {

// The product and its version as the server signature and the version line show it.
std::string_view product_version();

// The text of the version action: the version line, and with `build_info` one line naming
// the compiler and build target and one naming the TLS library and its provider.
std::string version_text(bool build_info);

// Initialises the TLS library for the whole process, with its default cryptographic
// provider, before any thread or any configuration needs it. Safe to call more than once.
void install_tls_provider();

}  // namespace kivd
