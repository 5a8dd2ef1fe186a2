#include "kiv/facade_conf/lower/tls.hpp"

#include <array>
#include <string_view>

namespace kiv::facade_conf::lower::tls {
namespace {

// The TLS directives, whose lowering is still to be written.
constexpr auto PENDING = std::to_array<std::string_view>({
    "ssl_certificate",
    "ssl_certificate_key",
    "ssl_protocols",
    "ssl_ciphers",
    "ssl_session_cache",
    "ssl_session_timeout",
    "ssl_session_tickets",
    "ssl_verify_client",
    "ssl_prefer_server_ciphers",
    "ssl_client_certificate",
    "ssl_dhparam",
    "ssl_stapling",
    "ssl_stapling_verify",
    "ssl_ecdh_curve",
});

}  // namespace

Claimed apply(const Directive& d) { return refuse_pending(d, PENDING); }

}  // namespace kiv::facade_conf::lower::tls
