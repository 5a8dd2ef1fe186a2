#pragma once

// The twin context of a server context whose connections protect their records themselves
// (tls::protect_records_after_handshake with two contexts): a TLS 1.3 connection moves to it
// as the server writes its Finished, so that only the secrets the records need come through
// the key log.

#include <openssl/ssl.h>

namespace kiv::http::detail {

// The context a connection of `context` moves to; null when it stays.
SSL_CTX* finishing_context(const SSL_CTX* context) noexcept;

}  // namespace kiv::http::detail
