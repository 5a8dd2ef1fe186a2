/*
 * Builds and keeps per-thread TLS client connectors for upstream servers, and runs the handshake
 * that turns a plain connection into an encrypted one. Certificate and key files are read when
 * UpstreamTlsFiles is loaded; upstream_connector later takes their bytes from there and makes an
 * SSL_CTX joined to a verifier. tls_handshake gets a connector from the thread's cache, makes an
 * SSL for the server name and hands both to the connection. During the handshake OpenSSL calls
 * back into verify_chain, which asks the verifier and leaves the reason for a refusal in a note
 * attached to the SSL. That note has to be read before the SSL is freed.
 */
#include "kiv/proxy/upstream/tls_connector.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <variant>

#include "kiv/common/quoted.hpp"
#include "kiv/core/privfile.hpp"

namespace kiv::proxy::tls {
namespace {

using core::IoErrorKind;

// Frees the stack itself and not the certificates in it: they belong to the store context, and
// dropping their references here would release them twice.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_free(s); }
};
// A stack that borrows its certificates.
using BorrowedStackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

IoError refused() { return IoError(IoErrorKind::InvalidInput, library_text()); }

// The path goes first, so that a parse or library error names the configured file it came from.
IoError path_error(std::string_view path, std::string text) {
  return IoError(IoErrorKind::InvalidData, common::to_text_lossy(path) + ": " + text);
}

// With a null output pointer i2d_X509 allocates the buffer, which is why it goes back through
// OPENSSL_free. An empty result means that the encoding failed, so callers must not treat two
// empty results as equal certificates.
std::string der_of(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

// The path-validation code that stands for `error` in the TLS library's verify result.
int code_of(const CertError& error) noexcept {
  // Roughly the inverse of map_path_error, though not exact: an address mismatch becomes
  // NotValidForName there and comes back from here as a hostname mismatch.
  switch (error.kind) {
    case CertError::Kind::Expired:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case CertError::Kind::NotValidYet:
      return X509_V_ERR_CERT_NOT_YET_VALID;
    case CertError::Kind::UnknownIssuer:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CertError::Kind::NotValidForName:
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case CertError::Kind::Other:
      break;
  }
  // Zero is X509_V_OK, so an Other error without a code must become something else, or a refusal
  // would be recorded as success.
  return error.path_error != 0 ? error.path_error : X509_V_ERR_UNSPECIFIED;
}

// What one connection's handshake needs in the verify callback, and what it leaves there.
// Owned by the connection's SSL.
struct HandshakeNote {
  // A copy, so the name stays valid for as long as the SSL does, whatever happens to the caller's
  // own.
  ServerName name;
  // Stays empty unless the verifier refused the peer; a handshake that fails for another reason
  // leaves it so.
  std::optional<CertError> failure;
};

// OpenSSL calls this for an SSL being freed even when no note was attached; the pointer is then
// null and the delete does nothing.
void free_note(void*, void* note, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<HandshakeNote*>(note);
}

// The index is reserved once for the process, on first use; the static initialisation makes this
// hold when several threads arrive together. Registering free_note here is what ties a note's life
// to its SSL.
int note_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_note);
  return index;
}

// The underscore is no host name character in the strict sense, but is accepted here, so
// "db_1.internal" counts as a name.
bool is_dns_label_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Checks the name label by label. One trailing dot is dropped before the length is measured, so
// "example.com." passes while "." is left empty and fails. Two dots in a row give an empty label
// and fail as well.
bool is_dns_name(std::string_view name) noexcept {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool last_all_digits = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_dns_label_byte)) return false;
    // Overwritten for each label, so after the loop it speaks of the last one: "1.example" is a
    // name, "example.1" is not.
    last_all_digits =
        std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "10.0.0.1" is an address, not a name.
  return !last_all_digits;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Files.

UpstreamTlsFiles UpstreamTlsFiles::load(const ir::IrConfig& model) {
  // Maps a path to the outcome of reading it, either the bytes or the error. Failed reads are kept
  // too, and surface when bytes() is asked for that path.
  Files files;
  const auto read = [&files](const std::string& path) {
    // A path shared by several locations is read once, so they all see the same content even if
    // the file changes during the loop.
    if (files.find(path) != files.end()) return;
    files.emplace(path, core::privfile::read(path));
  };
  for (const ir::Server& server : model.servers) {
    for (const ir::Location& location : server.locations) {
      const auto* proxy = std::get_if<ir::phase::content_handler::Proxy>(&location.content);
      if (proxy == nullptr || !proxy->tls) continue;
      const ir::UpstreamTls& settings = *proxy->tls;
      // Only what a connector would read: the trusted certificates only when they are used.
      if (settings.verify && settings.trusted_certificate) read(*settings.trusted_certificate);
      if (settings.certificate) {
        // An empty path is left out here; upstream_connector refuses such a half-set pair before
        // it asks for the bytes.
        if (!settings.certificate->cert.empty()) read(settings.certificate->cert);
        if (!settings.certificate->key.empty()) read(settings.certificate->key);
      }
    }
  }
  return UpstreamTlsFiles(std::move(files));
}

// The returned view points into the stored files, so it must not outlive this object. A path that
// load() skipped gives NotFound; one whose read failed gives a copy of that read's error.
kiv::Expected<std::string_view, IoError> UpstreamTlsFiles::bytes(std::string_view path) const {
  const auto found = files_.find(path);
  if (found == files_.end()) {
    return std::unexpected(
        IoError(IoErrorKind::NotFound,
                common::to_text_lossy(path) + ": not loaded with the configuration"));
  }
  if (!found->second) return std::unexpected(found->second.error());
  return std::string_view(*found->second);
}

// ---------------------------------------------------------------------------------------------
// Certificate checks.

std::string CertError::text() const {
  switch (kind) {
    case Kind::Expired:
      return "Expired";
    case Kind::NotValidForName:
      return "NotValidForName";
    case Kind::NotValidYet:
      return "NotValidYet";
    case Kind::UnknownIssuer:
      return "UnknownIssuer";
    case Kind::Other:
      break;
  }
  return std::string("Other(") + X509_verify_cert_error_string(path_error) + ")";
}

// Folds the library's codes into the few kinds that are reported by name. Five different codes
// mean that no trusted issuer was found, self-signed certificates among them. The default case
// keeps the raw code, which text() and code_of() need; the named kinds carry 0.
CertError map_path_error(int x509_error) noexcept {
  switch (x509_error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CertError{CertError::Kind::Expired, 0};
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CertError{CertError::Kind::NotValidYet, 0};
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CertError{CertError::Kind::NotValidForName, 0};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return CertError{CertError::Kind::UnknownIssuer, 0};
    default:
      return CertError{CertError::Kind::Other, x509_error};
  }
}

kiv::Expected<ServerName, std::string> server_name_of(std::string_view name) {
  if (is_dns_name(name)) return ServerName{ServerName::Kind::Dns, std::string(name)};
  const std::string text(name);
  // Sixteen bytes hold either family. The parsed bytes are dropped, since the check in
  // verify_server_cert works from the text.
  unsigned char address[16];
  if (inet_pton(AF_INET, text.c_str(), address) == 1 ||
      inet_pton(AF_INET6, text.c_str(), address) == 1) {
    return ServerName{ServerName::Kind::Ip, text};
  }
  return std::unexpected(std::string("invalid dns name"));
}

kiv::Expected<std::unique_ptr<PinnedAwareVerifier>, std::string> PinnedAwareVerifier::make(
    std::vector<X509Ptr> trusted, std::uint32_t verify_depth) {
  std::unique_ptr<PinnedAwareVerifier> verifier(new PinnedAwareVerifier());
  verifier->verify_depth_ = verify_depth;
  verifier->store_.reset(X509_STORE_new());
  if (!verifier->store_) return std::unexpected(library_text());
  // Adding to the store takes a reference of its own, so the certificates can still be moved into
  // anchors_ below. The DER copies in pinned_ serve the byte-for-byte comparison in
  // verify_server_cert.
  for (const X509Ptr& cert : trusted) {
    if (X509_STORE_add_cert(verifier->store_.get(), cert.get()) != 1) {
      return std::unexpected(library_text());
    }
    verifier->pinned_.push_back(der_of(cert.get()));
  }
  // Every certificate of the file is an anchor as it stands, an intermediate one included.
  X509_STORE_set_flags(verifier->store_.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // verify_server_cert sets up its own X509_STORE_CTX, outside the handshake's defaults, so the
  // demand for a server certificate has to come from the store.
  X509_STORE_set_purpose(verifier->store_.get(), X509_PURPOSE_SSL_SERVER);
  verifier->anchors_ = std::move(trusted);
  return verifier;
}

kiv::Expected<void, CertError> PinnedAwareVerifier::verify_server_cert(
    X509* leaf, STACK_OF(X509) * intermediates, const ServerName& name, std::time_t now) const {
  // Counts the intermediates without the leaf. With verify_depth 1, one intermediate goes on to
  // path validation and two are refused as UnknownIssuer, even if the second is not needed for a
  // path.
  const int presented = intermediates != nullptr ? sk_X509_num(intermediates) : 0;
  // More intermediates than allowed is refused before any of them is looked at.
  if (presented > 0 && static_cast<std::uint64_t>(presented) > verify_depth_) {
    return std::unexpected(CertError{CertError::Kind::UnknownIssuer, 0});
  }
  if (leaf == nullptr) return std::unexpected(map_path_error(X509_V_ERR_UNSPECIFIED));

  // Two ways to trust follow: a leaf marked as a CA must equal a configured certificate, any other
  // leaf must chain to one. Both then go on to the name check, so a pinned certificate still has
  // to carry the right name.
  if ((X509_get_extension_flags(leaf) & EXFLAG_CA) != 0) {
    // A CA certificate in the end entity's place is no valid path; it stands only for itself,
    // when it is one of the trusted certificates byte for byte, and only while it is valid.
    const int before = X509_cmp_time(X509_get0_notBefore(leaf), &now);
    // X509_cmp_time answers 0 for a time it cannot read, a negative number for one at or before
    // now, and a positive number for a later one. A certificate whose notBefore equals now is thus
    // accepted already.
    if (before == 0)
      return std::unexpected(map_path_error(X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD));
    if (before > 0) return std::unexpected(map_path_error(X509_V_ERR_CERT_NOT_YET_VALID));
    const int after = X509_cmp_time(X509_get0_notAfter(leaf), &now);
    if (after == 0)
      return std::unexpected(map_path_error(X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD));
    // The same rule at the other end: a notAfter equal to now compares as negative, so the
    // certificate has expired in that very second.
    if (after < 0) return std::unexpected(map_path_error(X509_V_ERR_CERT_HAS_EXPIRED));
    const std::string der = der_of(leaf);
    // The test for an empty encoding keeps a failed der_of(leaf) from matching an entry of pinned_
    // that is empty for the same reason.
    if (der.empty() || std::find(pinned_.begin(), pinned_.end(), der) == pinned_.end()) {
      return std::unexpected(map_path_error(X509_V_ERR_INVALID_NON_CA));
    }
  } else {
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store_.get(), leaf, intermediates) != 1) {
      ERR_clear_error();
      return std::unexpected(map_path_error(X509_V_ERR_OUT_OF_MEM));
    }
    // Path validation uses the caller's time, as the CA branch does, rather than reading the clock
    // again.
    X509_STORE_CTX_set_time(ctx.get(), 0, now);
    if (X509_verify_cert(ctx.get()) != 1) {
      const int code = X509_STORE_CTX_get_error(ctx.get());
      ERR_clear_error();
      return std::unexpected(map_path_error(code));
    }
  }

  // The name, by the subject-alternative names alone.
  bool valid = false;
  // Certificates carry names without the final dot, so "example.com." is compared as
  // "example.com".
  if (name.kind == ServerName::Kind::Dns) {
    std::string_view host = name.text;
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    // Both check functions can also return negative values for errors; comparing with 1 makes
    // those count as a mismatch.
    valid = X509_check_host(leaf, host.data(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                            nullptr) == 1;
  } else {
    valid = X509_check_ip_asc(leaf, name.text.c_str(), 0) == 1;
  }
  // The error queue belongs to the thread, and entries left in it could be taken for the failure
  // of a later TLS call.
  ERR_clear_error();
  if (!valid) return std::unexpected(CertError{CertError::Kind::NotValidForName, 0});
  return {};
}

std::string PinnedAwareVerifier::debug() const {
  return "PinnedAwareVerifier { anchors: " + std::to_string(anchors_.size()) +
         ", pinned: " + std::to_string(pinned_.size()) +
         ", verify_depth: " + std::to_string(verify_depth_) + " }";
}

// ---------------------------------------------------------------------------------------------
// Connectors.

Connector::Connector(std::unique_ptr<ServerCertVerifier> verifier, SslCtxPtr ctx, bool send_sni)
    : verifier_(std::move(verifier)), ctx_(std::move(ctx)), send_sni_(send_sni) {
  // OpenSSL keeps these as plain pointers, to this object and to its verifier. The connector must
  // therefore stay alive and in place while any SSL made from the context can still call back;
  // tls_handshake passes a shared reference along with the SSL for that.
  SSL_CTX_set_app_data(ctx_.get(), this);
  // Replaces OpenSSL's own chain validation altogether, so the trusted certificates live in the
  // verifier's store and not in the context.
  SSL_CTX_set_cert_verify_callback(ctx_.get(), &Connector::verify_chain, verifier_.get());
  // The client keeps one session itself; OpenSSL's own cache only looks up sessions servers
  // hand out, which a client never does.
  SSL_CTX_set_session_cache_mode(ctx_.get(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx_.get(), &Connector::new_session);
}

Connector::~Connector() = default;

// Makes the SSL for one connection: a note for the verify callback, the server name if it is to be
// sent, and the kept session if there is one. The early returns after the note is attached need no
// cleanup, since freeing the SSL frees the note.
kiv::Expected<http::UniqueSsl, std::string> Connector::client(const ServerName& name) const {
  ERR_clear_error();
  http::UniqueSsl ssl(SSL_new(ctx_.get()));
  if (!ssl) return std::unexpected(library_text());
  auto* note = new HandshakeNote{name, std::nullopt};
  if (SSL_set_ex_data(ssl.get(), note_index(), note) != 1) {
    // The SSL did not take the note, so free_note will not see it and it has to be deleted here.
    delete note;
    return std::unexpected(library_text());
  }
  // The server name extension carries DNS names and no literal addresses, so nothing is sent for
  // an Ip name even when sending is on.
  if (send_sni_ && name.kind == ServerName::Kind::Dns &&
      SSL_set_tlsext_host_name(ssl.get(), name.text.c_str()) != 1) {
    return std::unexpected(library_text());
  }
  // SSL_set_session takes its own reference, so session_ may be replaced while this connection
  // lives. Without a resumable session the handshake is simply a full one.
  if (session_ && SSL_SESSION_is_resumable(session_.get()) == 1) {
    SSL_set_session(ssl.get(), session_.get());
  }
  return ssl;
}

// Returns a copy, so the result outlives the SSL, but the call itself must come before the SSL is
// freed. Empty means that the verifier did not refuse the peer.
std::optional<CertError> Connector::verify_failure(const SSL* ssl) noexcept {
  const auto* note = static_cast<const HandshakeNote*>(SSL_get_ex_data(ssl, note_index()));
  return note != nullptr ? note->failure : std::nullopt;
}

int Connector::new_session(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<Connector*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  // Returning 0 leaves the reference with OpenSSL, which then drops it.
  if (self == nullptr) return 0;
  // The newest session wins: reset() releases the previous one, so when a server sends two tickets
  // the second is kept.
  self->session_.reset(session);
  return 1;  // the reference is ours now
}

// Stands in for chain validation during the handshake: 1 lets it go on, 0 ends it. The verifier
// comes in as the argument given at registration, the SSL and its note through the store context's
// extra data.
int Connector::verify_chain(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const ServerCertVerifier*>(arg);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* note =
      ssl != nullptr ? static_cast<HandshakeNote*>(SSL_get_ex_data(ssl, note_index())) : nullptr;
  // Without a verifier or a note there is no name to check against, so the peer is refused.
  if (verifier == nullptr || note == nullptr) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // The chain as presented, the leaf first: the intermediates are the rest.
  BorrowedStackPtr intermediates(sk_X509_new_null());
  if (STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store); presented != nullptr) {
    for (int i = 1; i < sk_X509_num(presented); ++i) {
      if (intermediates) sk_X509_push(intermediates.get(), sk_X509_value(presented, i));
    }
  }
  auto verdict =
      verifier->verify_server_cert(leaf, intermediates.get(), note->name, std::time(nullptr));
  if (verdict) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  // The verdict is stored twice: the note keeps the exact kind for the message in tls_handshake,
  // and the code on the store becomes OpenSSL's verify result, from which it picks the alert for
  // the peer.
  note->failure = verdict.error();
  X509_STORE_CTX_set_error(store, code_of(verdict.error()));
  return 0;
}

// Turns one set of settings into a connector without touching the disk: the PEM bytes come from
// `files`. The server name in the settings is not read here; it matters first in TlsIdentity and
// in client().
kiv::Expected<std::shared_ptr<const Connector>, IoError> upstream_connector(
    const ir::UpstreamTls& settings, const UpstreamTlsFiles& files) {
  // Clears what earlier calls on this thread left in the error queue, so that it does not mix with
  // errors from the calls below.
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(refused());
  const int min_version =
      settings.min_version == ir::TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  // The strings are copied because OpenSSL wants them null-terminated; the temporaries live until
  // the whole condition is evaluated. TLS 1.3 suites and TLS 1.2 ciphers are separate lists in
  // OpenSSL, hence the two calls.
  if (SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), std::string(TLS13_SUITES).c_str()) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), std::string(DEFAULT_TLS12_SUITES).c_str()) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), std::string(GROUPS).c_str()) != 1) {
    return std::unexpected(refused());
  }
  // An upstream may not start a new handshake in the middle of an exchange.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);

  std::unique_ptr<ServerCertVerifier> verifier;
  if (settings.verify) {
    if (!settings.trusted_certificate) {
      return std::unexpected(IoError(IoErrorKind::InvalidInput,
                                     "proxy_ssl_verify on requires proxy_ssl_trusted_certificate"));
    }
    const std::string& path = *settings.trusted_certificate;
    const std::string_view bytes = KIV_TRY(files.bytes(path));
    const std::vector<std::string> ders = KIV_TRY(certs_from_pem(path, bytes));
    std::vector<X509Ptr> trusted;
    for (const std::string& der : ders) {
      X509Ptr cert = parse_certificate(der);
      if (!cert) return std::unexpected(path_error(path, library_text()));
      trusted.push_back(std::move(cert));
    }
    auto pinned = PinnedAwareVerifier::make(std::move(trusted), settings.verify_depth);
    if (!pinned) return std::unexpected(path_error(path, pinned.error()));
    verifier = std::move(*pinned);
  } else {
    verifier = std::make_unique<AcceptAnyServerCert>();
  }
  // The verifier decides; OpenSSL only has to ask it and stop the handshake on a refusal.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  if (settings.certificate) {
    const ir::CertPair& pair = *settings.certificate;
    if (pair.cert.empty() || pair.key.empty()) {
      return std::unexpected(
          IoError(IoErrorKind::InvalidInput,
                  "proxy_ssl_certificate and proxy_ssl_certificate_key must both be set"));
    }
    const std::string_view cert_bytes = KIV_TRY(files.bytes(pair.cert));
    const std::vector<std::string> chain = KIV_TRY(certs_from_pem(pair.cert, cert_bytes));
    const std::string_view key_bytes = KIV_TRY(files.bytes(pair.key));
    const PrivateKeyDer key_der = KIV_TRY(key_from_pem(pair.key, key_bytes));
    // The first certificate of the file is the client's own and the rest are sent after it, so
    // their order in the file matters. Both calls take their own reference, which lets `cert` go
    // at the end of each pass.
    for (std::size_t i = 0; i < chain.size(); ++i) {
      X509Ptr cert = parse_certificate(chain[i]);
      if (!cert) return std::unexpected(path_error(pair.cert, library_text()));
      const int added = i == 0 ? SSL_CTX_use_certificate(ctx.get(), cert.get())
                               : SSL_CTX_add1_chain_cert(ctx.get(), cert.get());
      if (added != 1) return std::unexpected(refused());
    }
    PkeyPtr key = parse_private_key(key_der);
    if (!key) return std::unexpected(path_error(pair.key, library_text()));
    // The key is set after the certificate, and the check compares the two. A key that belongs to
    // another certificate thus fails when the connector is built instead of in a handshake.
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      return std::unexpected(refused());
    }
  }
  return std::make_shared<const Connector>(std::move(verifier), std::move(ctx),
                                           settings.server_name);
}

}  // namespace kiv::proxy::tls

namespace kiv::proxy::upstream {

namespace {

// What the thread's cache holds for one TlsIdentity.
struct CachedConnector {
  std::shared_ptr<const tls::Connector> connector;
  // The generation's files it was built from: a thread serves one generation, but a
  // connector built from other files is never handed out.
  const tls::UpstreamTlsFiles* files = nullptr;
};

using ConnectorCache = std::unordered_map<TlsIdentity, CachedConnector, TlsIdentityHash>;

// One cache for each thread, so no lock is needed; the price is that threads do not share
// connectors or the sessions kept in them.
ConnectorCache& cache() {
  thread_local ConnectorCache connectors;
  return connectors;
}

}  // namespace

// Takes the host out of "host:port" and leaves alone what is not clearly of that form. "[::1]:443"
// gives "::1" and "example.com:8443" gives "example.com". A bare "::1" has more than one colon and
// stays whole, as do "backend:" and "backend:http", whose ports are empty or not digits.
std::string_view tls_host(std::string_view group) noexcept {
  if (group.starts_with('[')) {
    const std::size_t close = group.find(']');
    return close == std::string_view::npos ? group : group.substr(1, close - 1);
  }
  const std::size_t colon = group.rfind(':');
  if (colon == std::string_view::npos || group.find(':') != colon || colon + 1 == group.size()) {
    return group;
  }
  const std::string_view port = group.substr(colon + 1);
  const bool digits =
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? group.substr(0, colon) : group;
}

// Collects what tells one connector from another. The name is part of it although
// upstream_connector does not read it, so the session a cached connector keeps stays with
// connections made under one name. A new setting that changes the connector must be added here and
// also to IdentityView, both view_of functions that build one, hash_of and same.
TlsIdentity TlsIdentity::of(const ir::UpstreamTls& settings, std::string_view host) {
  TlsIdentity identity;
  identity.name = settings.name ? *settings.name : std::string(tls_host(host));
  identity.server_name = settings.server_name;
  identity.verify = settings.verify;
  identity.trusted_certificate = settings.trusted_certificate;
  identity.certificate = settings.certificate;
  identity.min_version = settings.min_version;
  identity.verify_depth = settings.verify_depth;
  return identity;
}

namespace {

// An identity's parts where they lie: in a kept identity, or in the settings and group name an
// identity is looked up by, before any of it is copied.
struct IdentityView {
  // Borrowed, like the two pointers below: a view must not outlive what it was made from. The
  // pointers default to null, but hash_of and same dereference them, so both must be set.
  std::string_view name;
  const std::optional<std::string>* trusted_certificate = nullptr;
  const std::optional<ir::CertPair>* certificate = nullptr;
  bool server_name = false;
  bool verify = false;
  ir::TlsVersion min_version = ir::TlsVersion::Tls12;
  std::uint32_t verify_depth = 1;
};

IdentityView view_of(const TlsIdentity& identity) noexcept {
  return IdentityView{.name = identity.name,
                      .trusted_certificate = &identity.trusted_certificate,
                      .certificate = &identity.certificate,
                      .server_name = identity.server_name,
                      .verify = identity.verify,
                      .min_version = identity.min_version,
                      .verify_depth = identity.verify_depth};
}

// Lets the templates below call view_of on a kept identity and on a ready view alike.
const IdentityView& view_of(const IdentityView& view) noexcept { return view; }

// What TlsIdentity::of(settings, group) would hold.
IdentityView view_of(const ir::UpstreamTls& settings, std::string_view group) noexcept {
  return IdentityView{.name = settings.name ? std::string_view(*settings.name) : tls_host(group),
                      .trusted_certificate = &settings.trusted_certificate,
                      .certificate = &settings.certificate,
                      .server_name = settings.server_name,
                      .verify = settings.verify,
                      .min_version = settings.min_version,
                      .verify_depth = settings.verify_depth};
}

// Kept identities and lookup views both pass through this one function, which gives equal parts
// equal hashes; a lookup by view depends on that.
std::size_t hash_of(const IdentityView& identity) noexcept {
  std::size_t seed = std::hash<std::string_view>{}(identity.name);
  const auto mix = [&seed](std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  const std::optional<std::string>& trusted = *identity.trusted_certificate;
  // An absent path hashes like an empty one; same() still tells them apart, because it compares
  // the optionals.
  mix(std::hash<std::string_view>{}(trusted ? std::string_view(*trusted) : std::string_view()));
  const std::optional<ir::CertPair>& certificate = *identity.certificate;
  if (certificate) {
    mix(std::hash<std::string>{}(certificate->cert));
    mix(std::hash<std::string>{}(certificate->key));
  }
  // Packs the small fields into one number with bits of their own: the flags take bits 0 to 2, the
  // version starts at bit 3 and the depth at bit 8. Depth 1 with verify and server_name set and no
  // certificate gives 256 + 2 + 1 = 259, plus eight times the version's value.
  mix((static_cast<std::size_t>(identity.verify_depth) << 8) |
      (static_cast<std::size_t>(identity.min_version) << 3) | (certificate ? 4U : 0U) |
      (identity.verify ? 2U : 0U) | (identity.server_name ? 1U : 0U));
  return seed;
}

bool same(const IdentityView& a, const IdentityView& b) noexcept {
  return a.name == b.name && a.server_name == b.server_name && a.verify == b.verify &&
         a.min_version == b.min_version && a.verify_depth == b.verify_depth &&
         *a.trusted_certificate == *b.trusted_certificate && *a.certificate == *b.certificate;
}

// Kept identities, found by a view of the settings without making one first.
struct InternedHash {
  using is_transparent = void;
  // The is_transparent marks, here and in the equality, are what allow find() to take an
  // IdentityView; with one of them missing the lookup would need a whole TlsIdentity.
  template <typename T>
  std::size_t operator()(const T& identity) const noexcept {
    return hash_of(view_of(identity));
  }
};
struct InternedEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return same(view_of(a), view_of(b));
  }
};

}  // namespace

std::size_t TlsIdentityHash::operator()(const TlsIdentity& identity) const noexcept {
  return hash_of(view_of(identity));
}

// Returns a reference that stays valid until the calling thread ends, since nothing is ever erased
// from the set. Strings are copied only the first time an identity is seen; later calls with equal
// settings find it through the view.
const TlsIdentity& interned_identity(const ir::UpstreamTls& settings, std::string_view group) {
  // A node container: what it holds stays where it is while more are added.
  thread_local std::unordered_set<TlsIdentity, InternedHash, InternedEqual> interned;
  const IdentityView wanted = view_of(settings, group);
  const auto found = interned.find(wanted);
  if (found != interned.end()) return *found;
  return *interned.insert(TlsIdentity::of(settings, group)).first;
}

// Looks up the thread's connector for `identity` and builds one if there is none or if it came
// from other files. `identity` must describe `settings`, because the key comes from one and the
// connector from the other. A failed build is not remembered, so the next call tries again.
kiv::Expected<std::shared_ptr<const tls::Connector>, IoError> thread_connector(
    const TlsIdentity& identity, const ir::UpstreamTls& settings,
    const tls::UpstreamTlsFiles& files) {
  ConnectorCache& connectors = cache();
  const auto found = connectors.find(identity);
  if (found != connectors.end() && found->second.files == &files) return found->second.connector;
  std::shared_ptr<const tls::Connector> built = KIV_TRY(tls::upstream_connector(settings, files));
  // `found` is still valid, as building a connector does not touch this cache. Replacing the entry
  // in place keeps the size as it was, so nothing has to be evicted.
  if (found != connectors.end()) {
    found->second = CachedConnector{built, &files};
    return built;
  }
  // Full: one entry goes. Its connections keep it as long as they live.
  if (connectors.size() >= MAX_THREAD_CONNECTORS) connectors.erase(connectors.begin());
  // Reached only for a new identity, after room was made, so the cache does not grow past
  // MAX_THREAD_CONNECTORS. The entry evicted is whichever the map lists first, not the oldest.
  connectors.emplace(identity, CachedConnector{built, &files});
  return built;
}

std::size_t thread_connectors() noexcept { return cache().size(); }

// Borrows `identity`, `settings` and `files` from the caller's frame until it completes.
http::Task<kiv::Expected<Connection, UpstreamError>> tls_handshake(
    Connection conn, const TlsIdentity& identity, const ir::UpstreamTls& settings,
    const tls::UpstreamTlsFiles& files, UpstreamTimeout timeout) {
  // Each step before start_tls can fail without a byte sent to the upstream; such failures are
  // reported as Io errors with the step's own text.
  auto connector = thread_connector(identity, settings, files);
  if (!connector) {
    co_return std::unexpected(UpstreamError(UpstreamError::Kind::Io, connector.error().message()));
  }
  auto name = tls::server_name_of(identity.name);
  if (!name) co_return std::unexpected(UpstreamError(UpstreamError::Kind::Io, name.error()));
  auto made = (*connector)->client(*name);
  if (!made) co_return std::unexpected(UpstreamError(UpstreamError::Kind::Io, made.error()));
  http::UniqueSsl ssl = std::move(*made);
  // Owned by the connection from here on; read again only after a failed handshake, while the
  // connection still holds it.
  const SSL* raw = ssl.get();
  // The SSL's callbacks point into the connector, which may be evicted from the cache while the
  // connection is open, so the connection gets its own share.
  std::shared_ptr<const void> keep = *connector;
  auto started = co_await conn.start_tls(std::move(ssl), timeout, std::move(keep));
  if (!started) {
    UpstreamError error = std::move(started).error();
    // Other kinds, a timeout for instance, pass through unchanged. An Io error is reworded only if
    // the verifier left a reason, and then reads like "invalid peer certificate: UnknownIssuer" in
    // place of the general handshake error.
    if (error.kind() == UpstreamError::Kind::Io) {
      if (const std::optional<tls::CertError> failure = tls::Connector::verify_failure(raw)) {
        error =
            UpstreamError(UpstreamError::Kind::Io, "invalid peer certificate: " + failure->text());
      }
    }
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(conn);
}

}  // namespace kiv::proxy::upstream
