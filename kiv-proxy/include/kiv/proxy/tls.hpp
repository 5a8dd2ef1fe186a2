#pragma once

// TLS termination: the server TLS configuration of a listener, built from its settings and the
// certificate and key files they name, and the verdict on a client's certificate.
//
// Lifecycle: `acceptor` builds one configuration per TLS listener when a generation's material
// is loaded (start-up and every reload, on the main thread); it never changes afterwards and is
// shared read-only by every serving thread of the generation, which makes one `SSL` per
// connection from its `SSL_CTX`. Inside a configuration only the session cache and the ticket
// keys change, each under its own lock. A reload builds new configurations from files read anew,
// so sessions, tickets and renewed certificates never cross from one generation to the next.
//
// What the configuration does in the handshake:
// - TLS 1.2 and 1.3 (1.3 alone when asked), the listener's TLS 1.2 suites, groups X25519, P-256
//   and P-384;
// - the certificate chosen by the server name the client asks for (`SniResolver`);
// - ALPN in the listener's own order ("h2", "http/1.1"); a client that offers none of them is
//   refused with the no_application_protocol alert, one that offers no ALPN at all goes on;
// - resumption by the in-memory session cache and by session tickets whose keys rotate; a full
//   TLS 1.3 handshake issues one ticket;
// - on a verifying listener, a request for a client certificate that lets a client without one
//   complete the handshake and accepts whatever chain it presents. The verdict comes after the
//   handshake (`client_cert_error`), so that a refused client gets an HTTP answer with the
//   reason instead of a bare alert.
//
// Everything here reads files and parses keys at load time only; the handshake path reads no
// file and allocates nothing for the certificate choice.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/core/io.hpp"
#include "kiv/ir/cert.hpp"
#include "kiv/ir/model.hpp"

namespace kiv::proxy::tls {

using core::IoError;

// Owners of the TLS library's handles.
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
struct X509StoreFree {
  void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const noexcept { X509_STORE_CTX_free(c); }
};
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
struct SslCtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The text of the oldest error the TLS library queued (the most specific one), and an empty
// queue afterwards, so that no stale error is blamed on a later call.
std::string library_text();

// The reasons of a refused client certificate, shown on the 400 page of every request of the
// connection.
inline constexpr std::string_view NO_CLIENT_CERT = "No required SSL certificate was sent";
inline constexpr std::string_view BAD_CLIENT_CERT = "The SSL certificate error";

// Every certificate of a PEM file, as DER bytes in file order; blocks of other kinds are
// skipped. Errors: the privileged read's own; "{path}: {err}" (invalid data) for a malformed
// file; "{path}: no certificates found" (invalid data).
kiv::Expected<std::vector<std::string>, IoError> load_certs(std::string_view path);

// A private key as the file holds it.
struct PrivateKeyDer {
  enum class Form : std::uint8_t { Pkcs1, Pkcs8, Sec1 };
  Form form = Form::Pkcs8;
  std::string der;
};

// The first PKCS#1 ("RSA PRIVATE KEY"), PKCS#8 ("PRIVATE KEY") or SEC1 ("EC PRIVATE KEY") block
// of a PEM file. Errors as load_certs, with "{path}: no private key found".
kiv::Expected<PrivateKeyDer, IoError> load_key(std::string_view path);

// The same two from the bytes of a file read earlier; `path` names it in the errors.
kiv::Expected<std::vector<std::string>, IoError> certs_from_pem(std::string_view path,
                                                                std::string_view bytes);
kiv::Expected<PrivateKeyDer, IoError> key_from_pem(std::string_view path, std::string_view bytes);

// A certificate or a key the TLS library can use, or null when it cannot parse it (its error
// stays queued).
X509Ptr parse_certificate(std::string_view der);
PkeyPtr parse_private_key(const PrivateKeyDer& key);

// A certificate chain with the private key of its first certificate. Immutable; shared by
// reference count between the SNI table and the configurations that use it.
class CertifiedKey {
 public:
  // `chain` is not empty; `key` belongs to its first certificate.
  CertifiedKey(std::vector<X509Ptr> chain, PkeyPtr key);

  X509* leaf() const noexcept { return leaf_.get(); }
  // The certificates after the first, in file order.
  STACK_OF(X509) * rest() const noexcept { return rest_.get(); }
  EVP_PKEY* key() const noexcept { return key_.get(); }

 private:
  X509Ptr leaf_;
  X509StackPtr rest_;
  PkeyPtr key_;
};

// The chain and key of the first pair (further pairs are ignored). Errors: "no certificate
// configured" (invalid input) for no pair; those of load_certs and load_key; "{path}: {err}"
// with the TLS library's text for a certificate or key it cannot use; and
// "{key path}: private key does not match the certificate in {cert path}" (invalid input), so
// that a wrong key is refused when the material is loaded rather than by every client.
kiv::Expected<std::shared_ptr<const CertifiedKey>, IoError> certified_key(
    std::span<const ir::CertPair> pairs);

// The TLS 1.2 suites of an `ssl_ciphers` text, by their names, in the text's order: pieces
// between colons, empty ones skipped, each exactly one of the six ECDHE AEAD names.
// Errors (invalid input): "ssl_ciphers: cannot map {piece} to a cipher suite" with the piece in
// quoted form, "ssl_ciphers: names no usable cipher suite".
kiv::Expected<std::vector<std::string_view>, IoError> tls12_suites(std::string_view text);

// The TLS 1.3 suites, and the TLS 1.2 suites used without `ssl_ciphers`, in preference order.
inline constexpr std::string_view TLS13_SUITES =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr std::string_view DEFAULT_TLS12_SUITES =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr std::string_view GROUPS = "X25519:P-256:P-384";

// The certificate choice by the server name of the client's hello.
class SniResolver {
 public:
  struct Entry {
    std::string name;  // ASCII lower case; a suffix begins with its dot
    std::shared_ptr<const CertifiedKey> key;
  };

  SniResolver(std::vector<Entry> exact, std::vector<Entry> suffix,
              std::shared_ptr<const CertifiedKey> fallback)
      : exact_(std::move(exact)), suffix_(std::move(suffix)), default_(std::move(fallback)) {}

  // No name (empty): the default. Otherwise, ignoring ASCII case, the first exact entry equal
  // to the name, else the longest suffix the name ends with (the first of equally long ones),
  // else the default. Always answers a key.
  const std::shared_ptr<const CertifiedKey>& choose(std::string_view server_name) const noexcept;

  const std::shared_ptr<const CertifiedKey>& fallback() const noexcept { return default_; }

 private:
  std::vector<Entry> exact_;
  std::vector<Entry> suffix_;
  std::shared_ptr<const CertifiedKey> default_;
};

// Seconds since the UNIX epoch.
using WallClock = std::function<std::uint64_t()>;

// The ticket-key rotation period of a session timeout: half of it, at least one second.
std::uint64_t rotation_period(std::uint32_t timeout_secs) noexcept;

// One session-ticket key: its name (sent in the clear in every ticket), the cipher key and the
// MAC key. Made of fresh random bytes; never stored or logged.
struct TicketKey {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> aes{};
  std::array<unsigned char, 32> hmac{};

  // A fresh key, or nothing when no random bytes can be had.
  static std::optional<TicketKey> generate();
};

// Rotating session-ticket keys of one configuration. New tickets are sealed with the current
// key; tickets of the current and the previous key are accepted (those of the previous one are
// replaced by a new ticket). At the first use after the switch time the current key becomes
// the previous one, a new current key is made and the next switch is set a period later, so a
// ticket is usable for at most about two periods. Used from every serving thread.
class Ticketer {
 public:
  Ticketer(TicketKey first, std::uint64_t period_secs, WallClock clock);

  // The key that seals a new ticket now; nothing when the key is due to be replaced and no new
  // one can be made (no ticket is sent then).
  std::optional<TicketKey> sealing_key();

  struct Opening {
    TicketKey key;
    bool renew = false;  // sealed with the previous key: the client gets a fresh ticket
  };
  // The key named `name`, or nothing when the ticket's key is gone (a full handshake follows).
  std::optional<Opening> opening_key(std::span<const unsigned char> name);

  std::uint64_t period_secs() const noexcept { return period_secs_; }

 private:
  // Under lock_. False when the switch is due but no new key could be made.
  bool roll_if_due();

  const std::uint64_t period_secs_;
  const WallClock clock_;
  std::mutex lock_;  // guards current_, previous_ and next_switch_
  TicketKey current_;
  std::optional<TicketKey> previous_;
  std::uint64_t next_switch_;
};

// The rotating ticket keys for a session timeout, on `clock` (the system's wall clock when
// empty). Error (other): the TLS library's text when no random bytes can be had.
kiv::Expected<std::shared_ptr<Ticketer>, IoError> ticketer_for(std::uint32_t timeout_secs,
                                                               WallClock clock = {});

// The trust anchors of a listener's `ssl_client_certificate` file, one per certificate, and
// the check of a client's chain against them. Copies share the anchors. Verification reads
// only immutable data and runs on the connection's serving thread.
class ClientTrust {
 public:
  // Errors: those of load_certs; "{path}: {err}" (invalid data) for a certificate the
  // path-validation library cannot take as an anchor.
  static kiv::Expected<ClientTrust, IoError> load(std::string_view path);

  // Whether `leaf`, with `intermediates` (may be null) as the other certificates the client
  // presented, leads to one of the anchors: every certificate of the file is an anchor, whether
  // or not it is self-signed; the client certificate must be valid now and, when it names
  // extended key usages, name client authentication. No revocation or name check.
  bool verify(X509* leaf, STACK_OF(X509) * intermediates) const;

  // The anchors, in file order.
  std::span<const X509Ptr> anchors() const noexcept { return anchors_->certs; }

 private:
  struct Anchors {
    std::vector<X509Ptr> certs;
    X509StorePtr store;
  };
  explicit ClientTrust(std::shared_ptr<const Anchors> anchors) : anchors_(std::move(anchors)) {}

  std::shared_ptr<const Anchors> anchors_;
};

// The verdict on the client of a connection whose handshake has finished: nothing when its
// certificate is accepted, NO_CLIENT_CERT when it sent none, BAD_CLIENT_CERT otherwise. A
// resumed session is judged by the chain of the handshake that made it, which the session keeps
// (also inside a ticket).
std::optional<std::string_view> client_cert_error(const ClientTrust& trust, const SSL* ssl);

// One listener's server TLS configuration. Its callbacks hold what they need through the
// context itself, so an `SSL` made from it stays valid even after the configuration is let go.
class ServerConfig {
 public:
  explicit ServerConfig(SslCtxPtr ctx) noexcept : ctx_(std::move(ctx)) {}

  // For a TLS stream: SSL_new(native_handle()) per connection.
  SSL_CTX* native_handle() const noexcept { return ctx_.get(); }

 private:
  SslCtxPtr ctx_;
};

struct AcceptorOptions {
  WallClock clock = {};  // of the ticket keys; the system's wall clock when empty
};

// The server TLS configuration of a listener's settings. Errors: those of certified_key (for
// the default certificates, then each SNI entry), tls12_suites, ticketer_for and
// ClientTrust::load; "ssl_verify_client on requires ssl_client_certificate" (invalid input);
// the TLS library's text (invalid input) when it refuses a setting.
kiv::Expected<std::shared_ptr<const ServerConfig>, IoError> acceptor(
    const ir::TlsConfig& settings, const AcceptorOptions& options = {});

}  // namespace kiv::proxy::tls
