#pragma once

// TLS toward upstreams: the connectors (immutable TLS client configurations), the checks of an
// upstream's certificate, and the handshake that turns a new upstream connection into a TLS one.
//
// Lifecycle: a `Connector` is built from the generation's files (files.hpp) on a serving
// thread, on the first handshake of its identity there, kept in that thread's bounded cache,
// and shared by every connection it made (each holds a reference, so one dropped from the cache
// lives on with its connections). It is used by its thread only; its one mutable part is the
// session kept for resumption.
//
// What a connector sets up: TLS 1.2 and 1.3 (1.3 alone when asked), the same suites and
// groups as the listeners' defaults, no ALPN, SNI only for a DNS name and only when asked, the
// client certificate when configured, and the certificate check of its verifier. The TLS
// library checks the handshake signatures against the presented certificate's key with either
// verifier, so even without verification the session is bound to that key.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/core/io.hpp"
#include "kiv/http/stream.hpp"
#include "kiv/http/tls_stream.hpp"
#include "kiv/ir/model.hpp"
#include "kiv/ir/upstream.hpp"
#include "kiv/proxy/tls.hpp"
#include "kiv/proxy/tls/files.hpp"
#include "kiv/proxy/tls/identity.hpp"
#include "kiv/proxy/upstream/connection.hpp"

namespace kiv::proxy::tls {

// A certificate check that failed, as the TLS layer reports it.
struct CertError {
  enum class Kind : std::uint8_t { Expired, NotValidForName, NotValidYet, UnknownIssuer, Other };
  Kind kind = Kind::Other;
  // For Other: the path-validation error (an X509_V_ERR_* code), whose name it reports.
  int path_error = 0;

  // "Expired", "NotValidForName", "NotValidYet", "UnknownIssuer", or "Other({name})" with the
  // path-validation library's own name for the error.
  std::string text() const;
  friend bool operator==(const CertError&, const CertError&) = default;
};

// The certificate error of a path-validation error: expiry, validity not begun, no known
// issuer and a wrong name have kinds of their own; every other error is Other and keeps it.
CertError map_path_error(int x509_error) noexcept;

// The name a connection is made for: a DNS name (sent by SNI when asked), or an IP address
// (never sent).
struct ServerName {
  enum class Kind : std::uint8_t { Dns, Ip };
  Kind kind = Kind::Dns;
  std::string text;  // an IPv6 address without brackets
  friend bool operator==(const ServerName&, const ServerName&) = default;
};

// `name` as a server name: a valid DNS name (letters, digits, '-' and '_' in labels of 1 to 63
// bytes, not beginning or ending with '-', 253 bytes at most, an optional final dot, a last
// label that is not all digits), else an IPv4 literal, else an IPv6 literal. Error: "invalid
// dns name".
kiv::Expected<ServerName, std::string> server_name_of(std::string_view name);

// The check of the certificates an upstream presents, called by the TLS library during the
// handshake.
class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  // Whether `leaf`, with the `intermediates` presented after it (may be null), is valid for
  // `name` at `now`.
  virtual kiv::Expected<void, CertError> verify_server_cert(X509* leaf,
                                                            STACK_OF(X509) * intermediates,
                                                            const ServerName& name,
                                                            std::time_t now) const = 0;
  // "PinnedAwareVerifier { ... }" or "AcceptAnyServerCert".
  virtual std::string debug() const = 0;
};

// Verification on: the chain must lead to one of the trusted certificates, every one of which is
// an anchor as it stands, through at most `verify_depth` intermediates, be valid now, suit
// server authentication, and the leaf's subject-alternative names must match the server name.
// A leaf that is itself a CA certificate is refused, unless it is byte for byte one of the
// trusted certificates (a pinned self-signed upstream); it must still be valid now and name the
// server.
class PinnedAwareVerifier final : public ServerCertVerifier {
 public:
  // `trusted` is not empty. Error: the TLS library's text when the anchors cannot be set up.
  static kiv::Expected<std::unique_ptr<PinnedAwareVerifier>, std::string> make(
      std::vector<X509Ptr> trusted, std::uint32_t verify_depth);

  kiv::Expected<void, CertError> verify_server_cert(X509* leaf, STACK_OF(X509) * intermediates,
                                                    const ServerName& name,
                                                    std::time_t now) const override;
  std::string debug() const override;

 private:
  PinnedAwareVerifier() = default;
  std::vector<X509Ptr> anchors_;
  X509StorePtr store_;
  std::vector<std::string> pinned_;  // the anchors as DER bytes, in file order
  std::uint32_t verify_depth_ = 1;
};

// Verification off: every chain is accepted for every name.
class AcceptAnyServerCert final : public ServerCertVerifier {
 public:
  kiv::Expected<void, CertError> verify_server_cert(X509*, STACK_OF(X509) *, const ServerName&,
                                                    std::time_t) const override {
    return {};
  }
  std::string debug() const override { return "AcceptAnyServerCert"; }
};

// An immutable TLS client configuration with its verifier, and the last session its
// connections were given, to resume the next one with.
class Connector {
 public:
  Connector(std::unique_ptr<ServerCertVerifier> verifier, SslCtxPtr ctx, bool send_sni);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // A client SSL for one connection to `name`: SNI when the connector sends it and the name is
  // a DNS name, the last session offered for resumption. Error: the TLS library's text.
  kiv::Expected<http::UniqueSsl, std::string> client(const ServerName& name) const;

  const ServerCertVerifier& verifier() const noexcept { return *verifier_; }
  SSL_CTX* native_handle() const noexcept { return ctx_.get(); }

  // Why the certificate check of the handshake on `ssl` (made by client()) failed, if it did.
  static std::optional<CertError> verify_failure(const SSL* ssl) noexcept;

 private:
  static int new_session(SSL* ssl, SSL_SESSION* session);
  static int verify_chain(X509_STORE_CTX* store, void* arg);

  std::unique_ptr<ServerCertVerifier> verifier_;
  // Freed before the verifier its callback points to.
  SslCtxPtr ctx_;
  bool send_sni_ = false;
  struct SessionFree {
    void operator()(SSL_SESSION* s) const noexcept { SSL_SESSION_free(s); }
  };
  // Written by the connections of the connector's thread as the upstream hands out sessions.
  mutable std::unique_ptr<SSL_SESSION, SessionFree> session_;
};

// The connector of `settings`, from the files of `files`. Errors (texts as below, the file
// errors with the path first): "proxy_ssl_verify on requires proxy_ssl_trusted_certificate";
// those of certs_from_pem for the trusted certificates; "{path}: {err}" for one the TLS library
// cannot use as an anchor; "proxy_ssl_certificate and proxy_ssl_certificate_key must both be
// set"; those of certs_from_pem and key_from_pem for the client certificate and key; the TLS
// library's text when it refuses a setting or a key that does not suit the certificate.
kiv::Expected<std::shared_ptr<const Connector>, IoError> upstream_connector(
    const ir::UpstreamTls& settings, const UpstreamTlsFiles& files);

}  // namespace kiv::proxy::tls

namespace kiv::proxy::upstream {

using core::IoError;

// The most connectors a serving thread keeps. Their identities come from the configuration,
// except for groups named per request, whose names a client may vary at will.
inline constexpr std::size_t MAX_THREAD_CONNECTORS = 64;

// The connector of `identity` on this thread: the cached one, or one built from `settings` and
// `files` and cached (a failed build is not, so the next handshake tries again). When the
// cache is full an entry goes to make room.
kiv::Expected<std::shared_ptr<const tls::Connector>, IoError> thread_connector(
    const TlsIdentity& identity, const ir::UpstreamTls& settings,
    const tls::UpstreamTlsFiles& files);

// Connectors cached on this thread.
std::size_t thread_connectors() noexcept;

// The client handshake on the new connection `conn` for `identity` (made from `settings`
// toward the group), within `timeout`; the connection then carries TLS. Errors: TimedOut;
// Cancelled; Io with the connector's build error, "invalid dns name", or the TLS layer's
// description of the failure ("invalid peer certificate: {kind}" when the certificate check
// refused the upstream).
http::Task<kiv::Expected<Connection, UpstreamError>> tls_handshake(
    Connection conn, const TlsIdentity& identity, const ir::UpstreamTls& settings,
    const tls::UpstreamTlsFiles& files, UpstreamTimeout timeout);

}  // namespace kiv::proxy::upstream
