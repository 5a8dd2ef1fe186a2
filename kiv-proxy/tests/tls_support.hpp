#pragma once

// What the TLS tests share: keys and certificates made at run time, written as PEM files, and
// a handshake between an OpenSSL client and a server configuration over an in-memory BIO pair.

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/proxy/tls.hpp"

namespace kiv::proxy::tls::test_support {

struct SslFree {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
struct SessionFree {
  void operator()(SSL_SESSION* s) const noexcept { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;
struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

enum class KeyType { Ec, Rsa };

inline PkeyPtr make_key(KeyType type) {
  EVP_PKEY* key = type == KeyType::Ec ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  EXPECT_NE(key, nullptr);
  return PkeyPtr(key);
}

struct CertSpec {
  std::string cn = {};
  std::vector<std::string> dns = {};  // subjectAltName entries
  bool ca = false;
  // Extended key usages; none when both are false.
  bool server_auth = false;
  bool client_auth = false;
  long valid_from_secs = -3600;  // relative to now
  long valid_until_secs = 86400;
};

inline void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer` (self-signed when null).
inline X509Ptr make_cert(const CertSpec& spec, EVP_PKEY* key, X509* issuer = nullptr,
                         EVP_PKEY* issuer_key = nullptr) {
  static long serial = 1;
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.valid_from_secs);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.valid_until_secs);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (spec.ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
  }
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  std::string eku;
  if (spec.server_auth) eku = "serverAuth";
  if (spec.client_auth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
  if (!eku.empty()) add_ext(cert.get(), signer, NID_ext_key_usage, eku);
  std::string san;
  for (const std::string& dns : spec.dns) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  if (!san.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, san);
  EXPECT_GT(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()), 0);
  return cert;
}

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

inline std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

// PKCS#8 ("PRIVATE KEY"), or with `type_specific` PKCS#1 ("RSA PRIVATE KEY") or SEC1
// ("EC PRIVATE KEY").
inline std::string key_pem(EVP_PKEY* key, bool type_specific = false) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!type_specific) {
    EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    return bio_text(bio.get());
  }
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                                        "type-specific", nullptr);
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(OSSL_ENCODER_to_bio(ctx, bio.get()), 1);
  OSSL_ENCODER_CTX_free(ctx);
  return bio_text(bio.get());
}

// A key with its certificate.
struct Identity {
  PkeyPtr key;
  X509Ptr cert;
};

inline Identity make_identity(const CertSpec& spec, const Identity* issuer = nullptr,
                              KeyType type = KeyType::Ec) {
  Identity id{make_key(type), nullptr};
  id.cert = issuer != nullptr ? make_cert(spec, id.key.get(), issuer->cert.get(), issuer->key.get())
                              : make_cert(spec, id.key.get());
  return id;
}

inline std::string common_name(X509* cert) {
  if (cert == nullptr) return "";
  char buffer[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buffer, sizeof buffer);
  return buffer;
}

// How the test client connects.
struct ClientOptions {
  std::optional<std::string> server_name = {};
  std::vector<std::string> alpn = {};  // none: no ALPN extension
  int max_version = TLS1_3_VERSION;
  std::optional<std::string> tls12_ciphers = {};
  const Identity* identity = nullptr;       // a client certificate
  std::vector<const Identity*> chain = {};  // sent after it
  SSL_SESSION* session = nullptr;           // to resume
  int* sessions_seen = nullptr;  // counts the sessions the server hands the client (tickets)
};

struct Handshake {
  bool ok = false;
  SslPtr client;
  SslPtr server;

  std::string server_cert_cn() const {
    return common_name(SSL_get0_peer_certificate(client.get()));
  }
  std::string alpn() const {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(client.get(), &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
  }
  bool reused() const { return SSL_session_reused(client.get()) == 1; }
  // Lets the client read what the server sent after the handshake (TLS 1.3 tickets), then
  // returns the session to resume with.
  SessionPtr session() const {
    const char byte = 'x';
    SSL_write(server.get(), &byte, 1);
    char got = 0;
    SSL_read(client.get(), &got, 1);
    return SessionPtr(SSL_get1_session(client.get()));
  }
};

// A full or resumed handshake between a fresh client and an SSL of `server`, over memory.
inline Handshake handshake(const ServerConfig& server, const ClientOptions& options = {}) {
  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_max_proto_version(client_ctx.get(), options.max_version);
  if (options.tls12_ciphers)
    SSL_CTX_set_cipher_list(client_ctx.get(), options.tls12_ciphers->c_str());
  if (options.identity != nullptr) {
    SSL_CTX_use_certificate(client_ctx.get(), options.identity->cert.get());
    SSL_CTX_use_PrivateKey(client_ctx.get(), options.identity->key.get());
    for (const Identity* extra : options.chain) {
      SSL_CTX_add1_chain_cert(client_ctx.get(), extra->cert.get());
    }
  }
  Handshake h;
  h.client.reset(SSL_new(client_ctx.get()));
  h.server.reset(SSL_new(server.native_handle()));
  if (options.server_name) SSL_set_tlsext_host_name(h.client.get(), options.server_name->c_str());
  if (!options.alpn.empty()) {
    std::string wire;
    for (const std::string& name : options.alpn) {
      wire.push_back(static_cast<char>(name.size()));
      wire += name;
    }
    SSL_set_alpn_protos(h.client.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned int>(wire.size()));
  }
  if (options.session != nullptr) SSL_set_session(h.client.get(), options.session);
  if (options.sessions_seen != nullptr) {
    SSL_CTX_set_session_cache_mode(client_ctx.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(client_ctx.get(), [](SSL* ssl, SSL_SESSION*) {
      ++*static_cast<int*>(SSL_get_app_data(ssl));
      return 0;  // the session is not kept
    });
    SSL_set_app_data(h.client.get(), options.sessions_seen);
  }
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(h.client.get(), client_bio, client_bio);
  SSL_set_bio(h.server.get(), server_bio, server_bio);
  SSL_set_connect_state(h.client.get());
  SSL_set_accept_state(h.server.get());
  bool client_done = false;
  bool server_done = false;
  for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
    for (auto [ssl, done] :
         {std::pair{h.client.get(), &client_done}, std::pair{h.server.get(), &server_done}}) {
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
        continue;
      }
      const int error = SSL_get_error(ssl, rc);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return h;
      }
    }
  }
  h.ok = client_done && server_done;
  return h;
}

}  // namespace kiv::proxy::tls::test_support
