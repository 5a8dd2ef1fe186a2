#pragma once

// What a server TLS context needs from the engine's side beyond OpenSSL's own settings: the
// choice of the application protocol in the server's order, a hook that chooses the
// certificate by the name the client asked for, and a client-certificate request whose
// verdict is reached after the handshake.
//
// Each call installs an OpenSSL callback on the context; what the callback needs is kept with
// the context and freed with it. Set up a context before it serves handshakes: OpenSSL reads
// these settings from several threads afterwards.

#include <openssl/ssl.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"

namespace kiv::http::tls {

class TlsSetupError {
 public:
  explicit TlsSetupError(std::string text) : text_(std::move(text)) {}
  std::string_view message() const noexcept { return text_; }

 private:
  std::string text_;
};

// During each handshake, chooses the first of `protocols` that the client offers by ALPN (the
// server's order, not the client's: "h2" before "http/1.1" however the client lists them).
// A client that offers none of them, or no ALPN at all, completes the handshake without a
// protocol, which the server serves as HTTP/1.1. A name that is empty or longer than 255
// bytes is refused.
Expected<void, TlsSetupError> select_alpn(SSL_CTX* context,
                                          std::span<const std::string_view> protocols);

// Called during each handshake, before the certificate is chosen, with the name the client
// sent by SNI in ASCII lower case (empty when it sent none). The hook installs the
// certificate for that name on `ssl` (SSL_use_cert_and_key) or switches it to another
// context (SSL_set_SSL_CTX); false ends the handshake with an alert. Runs on the thread of
// the connection.
using ServerNameHook = std::function<bool(SSL* ssl, std::string_view server_name)>;
void on_server_name(SSL_CTX* context, ServerNameHook hook);

// Asks every client for a certificate and lets a client that sends none complete the
// handshake; a chain that is sent is accepted as it is (its signature over the handshake is
// still checked), so that the caller can reach its verdict afterwards from
// SSL_get0_peer_certificate and SSL_get_peer_cert_chain of the connection. The context also
// gets a session id context, without which OpenSSL refuses, with a fatal alert, every
// attempt to resume a session on a context that asks for certificates.
void defer_client_verdict(SSL_CTX* context);

// After the handshake of a TLS 1.3 connection on this context, the server's TLS stream
// protects the connection's records itself and frees OpenSSL's connection object (some 12 kB
// a connection) at its first read or write; TlsStream::native_handle() is null from then on.
// Installs the context's key log callback, through which OpenSSL hands over the traffic
// secrets; the context must not have a key log callback of its own.
void protect_records_after_handshake(SSL_CTX* context);

// As above, with the key log on `finishing` alone: a context set up exactly as `context` (the
// same settings, certificates and callbacks, a session id context of the same bytes), which
// `context` keeps from here on. A TLS 1.3 connection of `context` moves to it (SSL_set_SSL_CTX)
// as the server writes its Finished message, so that OpenSSL prints the three secrets that
// come after that for the key log, not all five of the handshake, and those of a TLS 1.2
// handshake not at all; it keeps its session in `context`'s cache and ticket keys. Neither
// context may have a key log callback of its own.
void protect_records_after_handshake(SSL_CTX* context, SSL_CTX* finishing);

}  // namespace kiv::http::tls
