#include "version.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace kivd {
namespace {

#if defined(__clang__)
constexpr std::string_view COMPILER = "clang " __clang_version__;
#else
constexpr std::string_view COMPILER = "gcc " __VERSION__;
#endif

}  // namespace

std::string_view product_version() { return "kiv/" KIVD_VERSION; }

std::string version_text(bool build_info) {
  std::string text = fmt::format("kiv version: {}\n", product_version());
  if (build_info) {
    fmt::format_to(std::back_inserter(text), "built by {} for {}\n", COMPILER, KIVD_BUILD_TARGET);
    fmt::format_to(std::back_inserter(text), "TLS library: {}, cryptographic provider: default\n",
                   OpenSSL_version(OPENSSL_VERSION));
  }
  return text;
}

void install_tls_provider() {
  // The library keeps its own once-only guard, so a second call does nothing. The default
  // provider is the one that the library's own configuration activates; nothing else is
  // selected here.
  OPENSSL_init_ssl(0, nullptr);
}

}  // namespace kivd
