#include "kiv/proxy/tls.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <span>
#include <utility>

#include "kiv/common/quoted.hpp"
#include "kiv/common/text.hpp"
#include "kiv/core/privfile.hpp"
#include "kiv/http/tls_context.hpp"

namespace kiv::proxy::tls {

std::string library_text() {
  const unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) {
      text = reason;
    } else {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      text = buffer;
    }
  }
  ERR_clear_error();
  return text.empty() ? std::string("unknown TLS library error") : text;
}

namespace {

using core::IoErrorKind;

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct NameStackFree {
  void operator()(STACK_OF(X509_NAME) * s) const noexcept {
    sk_X509_NAME_pop_free(s, X509_NAME_free);
  }
};
using NameStackPtr = std::unique_ptr<STACK_OF(X509_NAME), NameStackFree>;

std::string shown(std::string_view path) { return common::to_text_lossy(path); }

IoError file_error(IoErrorKind kind, std::string_view path, std::string_view text) {
  return IoError(kind, shown(path) + ": " + std::string(text));
}

struct PemBlock {
  std::string label;
  std::string der;
};

// Every PEM block of `bytes`, in order; text around the blocks is skipped. The error is the
// PEM reader's text.
kiv::Expected<std::vector<PemBlock>, std::string> read_pem(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string("file too large"));
  }
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return std::unexpected(library_text());
  std::vector<PemBlock> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // The reader reports the end of the input as a missing start line.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      return std::unexpected(library_text());
    }
    blocks.push_back(PemBlock{
        name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

kiv::Expected<std::vector<PemBlock>, IoError> read_pem_file(std::string_view path) {
  const std::string bytes = KIV_TRY(core::privfile::read(path));
  auto blocks = read_pem(bytes);
  if (!blocks) return std::unexpected(file_error(IoErrorKind::InvalidData, path, blocks.error()));
  return std::move(*blocks);
}

X509Ptr parse_cert(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The certificates of a file, parsed. Errors as load_certs, and "{path}: {err}" for a
// certificate the TLS library cannot parse.
kiv::Expected<std::vector<X509Ptr>, IoError> parsed_certs(std::string_view path) {
  const std::vector<std::string> ders = KIV_TRY(load_certs(path));
  std::vector<X509Ptr> certs;
  certs.reserve(ders.size());
  ERR_clear_error();
  for (const std::string& der : ders) {
    X509Ptr cert = parse_cert(der);
    if (!cert) return std::unexpected(file_error(IoErrorKind::InvalidData, path, library_text()));
    certs.push_back(std::move(cert));
  }
  return certs;
}

PkeyPtr parse_key(const PrivateKeyDer& key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.der.data());
  const auto length = static_cast<long>(key.der.size());
  switch (key.form) {
    case PrivateKeyDer::Form::Pkcs1:
      return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length));
    case PrivateKeyDer::Form::Sec1:
      return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length));
    case PrivateKeyDer::Form::Pkcs8:
      return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, length));
  }
  return nullptr;
}

bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) noexcept {
  return name.size() >= suffix.size() &&
         common::iequals(name.substr(name.size() - suffix.size()), suffix);
}

std::uint64_t system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// ---------------------------------------------------------------------------------------------
// What the callbacks of one configuration use. It belongs to the SSL_CTX (freed with it through
// the ex-data slot), so every SSL made from the context can rely on it.

struct CipherFree {
  void operator()(EVP_CIPHER* c) const noexcept { EVP_CIPHER_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;

struct AcceptorState {
  std::shared_ptr<const SniResolver> sni;
  std::shared_ptr<Ticketer> ticketer;  // null without session tickets
  // The tickets' cipher, looked up once: naming it per ticket would make the library search
  // its algorithm store (under its locks) on every handshake.
  CipherPtr ticket_cipher;
  std::string alpn;  // the offered protocols in wire format
};

void free_state(void*, void* state, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<AcceptorState*>(state);
}

int state_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_state);
  return index;
}

AcceptorState* state_of(SSL* ssl) {
  return static_cast<AcceptorState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), state_index()));
}

// Runs once the client's hello is read, before the suite is chosen. The context carries the
// default certificate, so a hello that asks for no other name costs nothing here; another
// certificate replaces every certificate of the connection, so that a default of the other key
// type can never be sent for a name that has a certificate of its own.
int choose_certificate(SSL* ssl, void* arg) {
  const auto* state = static_cast<const AcceptorState*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const auto& key = state->sni->choose(name == nullptr ? std::string_view() : name);
  if (key == state->sni->fallback()) return 1;
  SSL_certs_clear(ssl);
  return SSL_use_cert_and_key(ssl, key->leaf(), key->key(), key->rest(), 1) == 1 ? 1 : 0;
}

// The first of our protocols, in our order, that the client offers.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                const unsigned char* offered, unsigned int offered_length, void* arg) {
  const auto* state = static_cast<const AcceptorState*>(arg);
  unsigned char* selected = nullptr;
  unsigned char selected_length = 0;
  const auto* ours = reinterpret_cast<const unsigned char*>(state->alpn.data());
  if (SSL_select_next_proto(&selected, &selected_length, ours,
                            static_cast<unsigned int>(state->alpn.size()), offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
  }
  *out = selected;
  *out_length = selected_length;
  return SSL_TLSEXT_ERR_OK;
}

// Random bytes that need not be secret but must not be foreseeable before use: the
// initialisation vectors of sealed tickets, and the ids of new sessions. Drawn from the
// library's generator a block at a time: asked for them one by one, the generator would run a
// whole request each time, with the system call that checks whether the process has forked,
// and every new session, resumed or not, takes an id and a sealed ticket. Bytes that wait
// here are as unforeseeable as bytes that wait in the generator. Used by one thread, the one
// handshaking; a child made by fork() starts with an empty block, so that parent and child
// never use the same bytes.
class RandomAhead {
 public:
  bool take(std::span<unsigned char> out) {
    if (out.size() > block_.size()) {
      return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
    }
    if (left_ < out.size()) {
      left_ = 0;
      if (RAND_bytes(block_.data(), static_cast<int>(block_.size())) != 1) return false;
      left_ = block_.size();
    }
    std::memcpy(out.data(), block_.data() + (block_.size() - left_), out.size());
    left_ -= out.size();
    return true;
  }
  void forget() noexcept { left_ = 0; }

 private:
  std::array<unsigned char, 1024> block_{};
  std::size_t left_ = 0;
};

thread_local RandomAhead random_ahead;

void forget_random_in_child() noexcept { random_ahead.forget(); }

bool random_bytes(unsigned char* out, int length) {
  static const bool fork_safe = pthread_atfork(nullptr, nullptr, &forget_random_in_child) == 0;
  if (!fork_safe || length <= 0) return RAND_bytes(out, length) == 1;
  return random_ahead.take(std::span<unsigned char>(out, static_cast<std::size_t>(length)));
}

// A new session's id, as long as the library asks (it checks that no cached session has it).
int session_id(SSL*, unsigned char* id, unsigned int* length) {
  return random_bytes(id, static_cast<int>(*length)) ? 1 : 0;
}

bool set_mac_key(EVP_MAC_CTX* mac, TicketKey& key) {
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac.data(), key.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// Seals new tickets with the current key and opens those of the current and previous keys
// (AES-256-CBC with HMAC-SHA256, the library's own ticket format). Returns 1 to go on, 2 to go
// on and send the client a fresh ticket (a ticket of the previous key, and every TLS 1.3
// ticket), 0 when there is no key (no ticket is sent, or the presented one is ignored), -1 on
// an error of the library.
int ticket_key(SSL* ssl, unsigned char key_name[16], unsigned char iv[EVP_MAX_IV_LENGTH],
               EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int seal) {
  AcceptorState* state = state_of(ssl);
  if (state == nullptr || !state->ticketer) return 0;
  const EVP_CIPHER* aes = state->ticket_cipher.get();
  if (seal == 1) {
    std::optional<TicketKey> key = state->ticketer->sealing_key();
    if (!key) return 0;
    int result = -1;
    if (random_bytes(iv, EVP_CIPHER_get_iv_length(aes)) &&
        EVP_EncryptInit_ex(cipher, aes, nullptr, key->aes.data(), iv) == 1 &&
        set_mac_key(mac, *key)) {
      std::memcpy(key_name, key->name.data(), key->name.size());
      result = 1;
    }
    OPENSSL_cleanse(&*key, sizeof(TicketKey));
    return result;
  }
  std::optional<Ticketer::Opening> opening =
      state->ticketer->opening_key(std::span<const unsigned char>(key_name, 16));
  if (!opening) return 0;
  int result = -1;
  if (set_mac_key(mac, opening->key) &&
      EVP_DecryptInit_ex(cipher, aes, nullptr, opening->key.aes.data(), iv) == 1) {
    // A TLS 1.3 client uses a ticket once: without a fresh one after each resumption, every
    // other connection of a returning client would be a full handshake.
    result = opening->renew || SSL_version(ssl) == TLS1_3_VERSION ? 2 : 1;
  }
  OPENSSL_cleanse(&opening->key, sizeof(TicketKey));
  return result;
}

// A chain is judged after the handshake, by ClientTrust; the handshake takes any, and checks
// only that the client holds the key of the certificate it sent (CertificateVerify).
int accept_any_chain(X509_STORE_CTX*, void*) { return 1; }

// A ticket keeps only the client's own certificate; the others it presented ride along as the
// ticket's application data (DER certificates one after the other), so that a resumed session
// is judged on the same chain as the handshake that made it. A resumed session already carries
// them from its own ticket.
int keep_client_chain(SSL* ssl, void*) {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain == nullptr || sk_X509_num(chain) == 0) return 1;
  std::string der;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return 0;
    const std::size_t at = der.size();
    der.resize(at + static_cast<std::size_t>(length));
    auto* p = reinterpret_cast<unsigned char*>(der.data() + at);
    if (i2d_X509(cert, &p) != length) return 0;
  }
  return SSL_SESSION_set1_ticket_appdata(SSL_get_session(ssl), der.data(), der.size());
}

X509StackPtr chain_from_ticket(const SSL_SESSION* session) {
  void* data = nullptr;
  std::size_t length = 0;
  if (session == nullptr ||
      SSL_SESSION_get0_ticket_appdata(const_cast<SSL_SESSION*>(session), &data, &length) != 1 ||
      length == 0) {
    return nullptr;
  }
  X509StackPtr chain(sk_X509_new_null());
  if (!chain) return nullptr;
  const auto* p = static_cast<const unsigned char*>(data);
  const auto* end = p + length;
  while (p < end) {
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(end - p));
    if (cert == nullptr || sk_X509_push(chain.get(), cert) == 0) {
      X509_free(cert);
      ERR_clear_error();
      return nullptr;
    }
  }
  return chain;
}

kiv::Expected<std::string, IoError> alpn_wire(const std::vector<std::string>& names) {
  std::string wire;
  for (const std::string& name : names) {
    if (name.empty() || name.size() > 255) {
      return std::unexpected(IoError(
          IoErrorKind::InvalidInput,
          "ALPN protocol " + common::quoted_form(name) + " cannot be offered (1 to 255 bytes)"));
    }
    wire.push_back(static_cast<char>(name.size()));
    wire += name;
  }
  if (wire.empty()) wire = std::string("\x08http/1.1", 9);
  return wire;
}

// A setting the TLS library refused, in its own words.
IoError refused() { return IoError(IoErrorKind::InvalidInput, library_text()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Files.

namespace {

kiv::Expected<std::vector<std::string>, IoError> certs_of(std::string_view path,
                                                          std::vector<PemBlock> blocks) {
  std::vector<std::string> certs;
  for (PemBlock& block : blocks) {
    if (block.label == "CERTIFICATE") certs.push_back(std::move(block.der));
  }
  if (certs.empty()) {
    return std::unexpected(file_error(IoErrorKind::InvalidData, path, "no certificates found"));
  }
  return certs;
}

kiv::Expected<PrivateKeyDer, IoError> key_of(std::string_view path, std::vector<PemBlock> blocks) {
  for (PemBlock& block : blocks) {
    std::optional<PrivateKeyDer::Form> form;
    if (block.label == "RSA PRIVATE KEY") form = PrivateKeyDer::Form::Pkcs1;
    if (block.label == "PRIVATE KEY") form = PrivateKeyDer::Form::Pkcs8;
    if (block.label == "EC PRIVATE KEY") form = PrivateKeyDer::Form::Sec1;
    if (form) return PrivateKeyDer{*form, std::move(block.der)};
  }
  return std::unexpected(file_error(IoErrorKind::InvalidData, path, "no private key found"));
}

kiv::Expected<std::vector<PemBlock>, IoError> pem_blocks(std::string_view path,
                                                         std::string_view bytes) {
  auto blocks = read_pem(bytes);
  if (!blocks) return std::unexpected(file_error(IoErrorKind::InvalidData, path, blocks.error()));
  return std::move(*blocks);
}

}  // namespace

kiv::Expected<std::vector<std::string>, IoError> load_certs(std::string_view path) {
  return certs_of(path, KIV_TRY(read_pem_file(path)));
}

kiv::Expected<PrivateKeyDer, IoError> load_key(std::string_view path) {
  return key_of(path, KIV_TRY(read_pem_file(path)));
}

kiv::Expected<std::vector<std::string>, IoError> certs_from_pem(std::string_view path,
                                                                std::string_view bytes) {
  return certs_of(path, KIV_TRY(pem_blocks(path, bytes)));
}

kiv::Expected<PrivateKeyDer, IoError> key_from_pem(std::string_view path, std::string_view bytes) {
  return key_of(path, KIV_TRY(pem_blocks(path, bytes)));
}

X509Ptr parse_certificate(std::string_view der) { return parse_cert(der); }

PkeyPtr parse_private_key(const PrivateKeyDer& key) { return parse_key(key); }

CertifiedKey::CertifiedKey(std::vector<X509Ptr> chain, PkeyPtr key)
    : rest_(sk_X509_new_null()), key_(std::move(key)) {
  leaf_ = std::move(chain.front());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (rest_ && sk_X509_push(rest_.get(), chain[i].get()) > 0) chain[i].release();
  }
}

kiv::Expected<std::shared_ptr<const CertifiedKey>, IoError> certified_key(
    std::span<const ir::CertPair> pairs) {
  if (pairs.empty()) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "no certificate configured"));
  }
  const ir::CertPair& pair = pairs.front();
  std::vector<X509Ptr> chain = KIV_TRY(parsed_certs(pair.cert));
  const PrivateKeyDer key_der = KIV_TRY(load_key(pair.key));
  ERR_clear_error();
  PkeyPtr key = parse_key(key_der);
  if (!key) return std::unexpected(file_error(IoErrorKind::InvalidInput, pair.key, library_text()));
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(
        IoError(IoErrorKind::InvalidInput, shown(pair.key) + ": private key does not match the " +
                                               "certificate in " + shown(pair.cert)));
  }
  return std::make_shared<const CertifiedKey>(std::move(chain), std::move(key));
}

kiv::Expected<std::vector<std::string_view>, IoError> tls12_suites(std::string_view text) {
  static constexpr std::string_view NAMES[] = {
      "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
      "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-AES128-GCM-SHA256",
      "ECDHE-RSA-AES256-GCM-SHA384",   "ECDHE-RSA-CHACHA20-POLY1305",
  };
  std::vector<std::string_view> suites;
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    const std::string_view piece = text.substr(0, colon);
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    if (piece.empty()) continue;
    const auto* known = std::find(std::begin(NAMES), std::end(NAMES), piece);
    if (known == std::end(NAMES)) {
      return std::unexpected(
          IoError(IoErrorKind::InvalidInput,
                  "ssl_ciphers: cannot map " + common::quoted_form(piece) + " to a cipher suite"));
    }
    suites.push_back(*known);
  }
  if (suites.empty()) {
    return std::unexpected(
        IoError(IoErrorKind::InvalidInput, "ssl_ciphers: names no usable cipher suite"));
  }
  return suites;
}

// ---------------------------------------------------------------------------------------------
// Certificate choice.

const std::shared_ptr<const CertifiedKey>& SniResolver::choose(
    std::string_view server_name) const noexcept {
  if (server_name.empty()) return default_;
  for (const Entry& entry : exact_) {
    if (common::iequals(entry.name, server_name)) return entry.key;
  }
  const Entry* best = nullptr;
  for (const Entry& entry : suffix_) {
    if ((best == nullptr || entry.name.size() > best->name.size()) &&
        ends_with_ignoring_case(server_name, entry.name)) {
      best = &entry;
    }
  }
  return best != nullptr ? best->key : default_;
}

// ---------------------------------------------------------------------------------------------
// Session tickets.

std::uint64_t rotation_period(std::uint32_t timeout_secs) noexcept {
  return std::max<std::uint64_t>(timeout_secs / 2, 1);
}

std::optional<TicketKey> TicketKey::generate() {
  TicketKey key;
  if (RAND_bytes(key.name.data(), static_cast<int>(key.name.size())) != 1 ||
      RAND_priv_bytes(key.aes.data(), static_cast<int>(key.aes.size())) != 1 ||
      RAND_priv_bytes(key.hmac.data(), static_cast<int>(key.hmac.size())) != 1) {
    return std::nullopt;
  }
  return key;
}

Ticketer::Ticketer(TicketKey first, std::uint64_t period_secs, WallClock clock)
    : period_secs_(period_secs),
      clock_(std::move(clock)),
      current_(first),
      next_switch_(clock_() + period_secs) {}

bool Ticketer::roll_if_due() {
  const std::uint64_t now = clock_();
  if (now < next_switch_) return true;
  std::optional<TicketKey> next = TicketKey::generate();
  if (!next) return false;
  previous_ = current_;
  current_ = *next;
  next_switch_ = now + period_secs_;
  return true;
}

std::optional<TicketKey> Ticketer::sealing_key() {
  const std::lock_guard guard(lock_);
  // A key past its time seals nothing: tickets would outlive the promised two periods.
  if (!roll_if_due()) return std::nullopt;
  return current_;
}

std::optional<Ticketer::Opening> Ticketer::opening_key(std::span<const unsigned char> name) {
  const std::lock_guard guard(lock_);
  roll_if_due();
  const auto named = [&](const TicketKey& key) {
    return name.size() == key.name.size() && std::equal(name.begin(), name.end(), key.name.begin());
  };
  if (named(current_)) return Opening{current_, false};
  if (previous_ && named(*previous_)) return Opening{*previous_, true};
  return std::nullopt;
}

kiv::Expected<std::shared_ptr<Ticketer>, IoError> ticketer_for(std::uint32_t timeout_secs,
                                                               WallClock clock) {
  if (!clock) clock = system_seconds;
  std::optional<TicketKey> first = TicketKey::generate();
  if (!first) return std::unexpected(IoError(IoErrorKind::Other, library_text()));
  return std::make_shared<Ticketer>(*first, rotation_period(timeout_secs), std::move(clock));
}

// ---------------------------------------------------------------------------------------------
// Client certificates.

kiv::Expected<ClientTrust, IoError> ClientTrust::load(std::string_view path) {
  auto anchors = std::make_shared<Anchors>();
  anchors->certs = KIV_TRY(parsed_certs(path));
  anchors->store.reset(X509_STORE_new());
  if (!anchors->store) {
    return std::unexpected(file_error(IoErrorKind::InvalidData, path, library_text()));
  }
  for (const X509Ptr& cert : anchors->certs) {
    if (X509_STORE_add_cert(anchors->store.get(), cert.get()) != 1) {
      return std::unexpected(file_error(IoErrorKind::InvalidData, path, library_text()));
    }
  }
  // Every certificate of the file is trusted as it stands, a CA below a root included.
  X509_STORE_set_flags(anchors->store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_set_purpose(anchors->store.get(), X509_PURPOSE_SSL_CLIENT);
  return ClientTrust(std::move(anchors));
}

bool ClientTrust::verify(X509* leaf, STACK_OF(X509) * intermediates) const {
  if (leaf == nullptr) return false;
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  const bool accepted =
      ctx && X509_STORE_CTX_init(ctx.get(), anchors_->store.get(), leaf, intermediates) == 1 &&
      X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return accepted;
}

std::optional<std::string_view> client_cert_error(const ClientTrust& trust, const SSL* ssl) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return NO_CLIENT_CERT;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  X509StackPtr restored;
  if (chain == nullptr) {
    restored = chain_from_ticket(SSL_get_session(ssl));
    chain = restored.get();
  }
  if (trust.verify(leaf, chain)) return std::nullopt;
  return BAD_CLIENT_CERT;
}

// ---------------------------------------------------------------------------------------------
// The configuration.

namespace {

// What the two contexts of a listener share: read from the files, and the ticket keys made,
// by the first context made; the second takes them as they are.
struct Loaded {
  std::shared_ptr<const CertifiedKey> fallback;
  std::shared_ptr<const SniResolver> sni;
  std::optional<ClientTrust> trust;
  std::shared_ptr<Ticketer> ticketer;
};

// A context of the listener's settings, with every callback but the key log's.
kiv::Expected<SslCtxPtr, IoError> server_context(const ir::TlsConfig& settings,
                                                 const AcceptorOptions& options, Loaded& loaded) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return std::unexpected(IoError(IoErrorKind::Other, library_text()));
  auto state = std::make_unique<AcceptorState>();

  // Versions.
  if (SSL_CTX_set_min_proto_version(ctx.get(),
                                    settings.tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return std::unexpected(refused());
  }

  // Suites (a TLS-1.3-only listener still has its TLS 1.2 names checked) and groups.
  std::string tls12(DEFAULT_TLS12_SUITES);
  if (settings.ciphers) {
    const std::vector<std::string_view> suites = KIV_TRY(tls12_suites(*settings.ciphers));
    tls12.clear();
    for (const std::string_view suite : suites) {
      if (!tls12.empty()) tls12 += ':';
      tls12 += suite;
    }
  }
  if (SSL_CTX_set_ciphersuites(ctx.get(), std::string(TLS13_SUITES).c_str()) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), tls12.c_str()) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), std::string(GROUPS).c_str()) != 1) {
    return std::unexpected(refused());
  }

  // Certificates: the default one on the context, the SNI ones chosen per hello.
  if (!loaded.sni) {
    loaded.fallback = KIV_TRY(certified_key(settings.certs));
    std::vector<SniResolver::Entry> exact;
    std::vector<SniResolver::Entry> suffix;
    for (const ir::SniCert& entry : settings.sni) {
      std::shared_ptr<const CertifiedKey> key = KIV_TRY(certified_key(entry.certs));
      for (const ir::ServerName& name : entry.names) {
        if (const auto* e = std::get_if<ir::server_name::Exact>(&name)) {
          exact.push_back({common::to_ascii_lower(e->name), key});
        } else if (const auto* w = std::get_if<ir::server_name::LeadingWildcard>(&name)) {
          suffix.push_back({common::to_ascii_lower(w->suffix), key});
        }
        // Prefix and regular-expression names cannot choose a certificate.
      }
    }
    loaded.sni =
        std::make_shared<const SniResolver>(std::move(exact), std::move(suffix), loaded.fallback);
  }
  const std::shared_ptr<const CertifiedKey>& fallback = loaded.fallback;
  state->sni = loaded.sni;
  if (SSL_CTX_use_cert_and_key(ctx.get(), fallback->leaf(), fallback->key(), fallback->rest(), 1) !=
      1) {
    return std::unexpected(refused());
  }

  // Client certificates: asked for, never required, judged after the handshake.
  if (settings.verify_client) {
    if (!settings.client_certificate) {
      return std::unexpected(IoError(IoErrorKind::InvalidInput,
                                     "ssl_verify_client on requires ssl_client_certificate"));
    }
    if (!loaded.trust) loaded.trust = KIV_TRY(ClientTrust::load(*settings.client_certificate));
    NameStackPtr hints(sk_X509_NAME_new_null());
    if (!hints) return std::unexpected(refused());
    for (const X509Ptr& anchor : loaded.trust->anchors()) {
      X509_NAME* subject = X509_NAME_dup(X509_get_subject_name(anchor.get()));
      if (subject == nullptr || sk_X509_NAME_push(hints.get(), subject) == 0) {
        X509_NAME_free(subject);
        return std::unexpected(refused());
      }
    }
    SSL_CTX_set_client_CA_list(ctx.get(), hints.release());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), accept_any_chain, nullptr);
    if (SSL_CTX_set_session_ticket_cb(ctx.get(), keep_client_chain, nullptr, nullptr) != 1) {
      return std::unexpected(refused());
    }
  }

  std::uint64_t options_mask = SSL_OP_NO_RENEGOTIATION;
  if (settings.prefer_server_ciphers) options_mask |= SSL_OP_CIPHER_SERVER_PREFERENCE;

  state->alpn = KIV_TRY(alpn_wire(settings.alpn));

  // Resumption. A cache of 0 sessions would hold nothing; the library would read 0 as no
  // limit, so it is no cache.
  const bool cache = settings.session_cache && *settings.session_cache > 0;
  if (cache) {
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx.get(), static_cast<long>(*settings.session_cache));
  } else {
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  }
  if (settings.session_tickets) {
    if (!loaded.ticketer)
      loaded.ticketer = KIV_TRY(ticketer_for(settings.session_timeout_secs, options.clock));
    state->ticketer = loaded.ticketer;
    state->ticket_cipher.reset(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
    if (!state->ticket_cipher) return std::unexpected(IoError(IoErrorKind::Other, library_text()));
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx.get(), ticket_key);
    // The lifetime that tickets announce, and past which the library opens none.
    SSL_CTX_set_timeout(ctx.get(), static_cast<long>(state->ticketer->period_secs()));
  } else {
    options_mask |= SSL_OP_NO_TICKET;
    SSL_CTX_set_timeout(
        ctx.get(), static_cast<long>(std::max<std::uint32_t>(settings.session_timeout_secs, 1)));
  }
  // A full TLS 1.3 handshake issues one ticket, not the library's two: each costs a key
  // derivation, an encryption and a MAC (or a cache entry), and a client resumes with one. It
  // may present it again for as long as its key opens it, and a ticket of the previous key is
  // replaced by a fresh one (ticket_key). Without tickets TLS 1.3 still names cached sessions
  // in tickets; with no cache either, they would be useless.
  SSL_CTX_set_num_tickets(ctx.get(), settings.session_tickets || cache ? 1 : 0);
  SSL_CTX_set_options(ctx.get(), options_mask);
  SSL_CTX_set_generate_session_id(ctx.get(), session_id);
  // A session is resumed only by the context that made it; a verifying context needs this to
  // resume at all.
  static constexpr unsigned char SESSION_CONTEXT[] = {'k', 'i', 'v'};
  if (SSL_CTX_set_session_id_context(ctx.get(), SESSION_CONTEXT, sizeof SESSION_CONTEXT) != 1) {
    return std::unexpected(refused());
  }

  AcceptorState* callbacks = state.get();
  if (SSL_CTX_set_ex_data(ctx.get(), state_index(), callbacks) != 1) {
    return std::unexpected(refused());
  }
  state.release();  // owned by the context from here on
  SSL_CTX_set_cert_cb(ctx.get(), choose_certificate, callbacks);
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, callbacks);
  return ctx;
}

}  // namespace

kiv::Expected<std::shared_ptr<const ServerConfig>, IoError> acceptor(
    const ir::TlsConfig& settings, const AcceptorOptions& options) {
  Loaded loaded;
  SslCtxPtr ctx = KIV_TRY(server_context(settings, options, loaded));
  // A TLS 1.3 connection then holds its keys, not OpenSSL's whole connection object. OpenSSL
  // formats every secret of a handshake for the key log (five lines, printed a byte at a
  // time), and the records need two: a connection moves, as it writes its Finished, to a
  // twin of its context that alone has the key log, and so the three secrets that come after
  // that are all that is printed. The twin holds the same settings and callbacks, and its
  // state shares the certificates and the ticket keys.
  SslCtxPtr finishing = KIV_TRY(server_context(settings, options, loaded));
  kiv::http::tls::protect_records_after_handshake(ctx.get(), finishing.get());
  return std::make_shared<const ServerConfig>(std::move(ctx));
}

}  // namespace kiv::proxy::tls
