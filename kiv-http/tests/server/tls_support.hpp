#pragma once

// Certificates made at run time, server and client contexts over them, and a TLS client
// driven by hand over the memory stream's peer: the tests own every key they use.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/http/memory_stream.hpp"
#include "kiv/http/tls_context.hpp"

namespace kiv::http::testing {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SessionFree {
  void operator()(SSL_SESSION* s) const noexcept { SSL_SESSION_free(s); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

inline Pkey make_key() { return Pkey(EVP_EC_gen("P-256")); }

struct CertSpec {
  explicit CertSpec(std::string name) : common_name(std::move(name)) {}
  CertSpec& dns(std::string name) {
    dns_names.push_back(std::move(name));
    return *this;
  }
  CertSpec& usage(const char* extended) {
    extended_usage = extended;
    return *this;
  }
  CertSpec& authority() {
    ca = true;
    return *this;
  }
  CertSpec& validity(long from_s, long for_s) {
    valid_from_s = from_s;
    valid_for_s = for_s;
    return *this;
  }

  std::string common_name;
  std::vector<std::string> dns_names;
  bool ca = false;
  const char* extended_usage = nullptr;  // "serverAuth", "clientAuth"
  long valid_from_s = -3600;             // relative to now
  long valid_for_s = 86400;
};

// A certificate for `key`, signed by `issuer_key` as `issuer` (self-signed without one).
inline Cert make_cert(const CertSpec& spec, EVP_PKEY* key, X509* issuer = nullptr,
                      EVP_PKEY* issuer_key = nullptr) {
  static long serial = 1;
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.valid_from_s);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.valid_from_s + spec.valid_for_s);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_key_usage, spec.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (spec.extended_usage != nullptr) add(NID_ext_key_usage, spec.extended_usage);
  if (!spec.dns_names.empty()) {
    std::string san;
    for (const auto& n : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    add(NID_subject_alt_name, san);
  }
  X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

inline std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string subject_cn(X509* cert) {
  if (cert == nullptr) return "";
  char buffer[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buffer, sizeof buffer);
  return buffer;
}

// A certificate authority, and what it signs.
struct Authority {
  Pkey key = make_key();
  Cert cert = make_cert(CertSpec("kiv test ca").authority(), key.get());

  struct Leaf {
    Pkey key;
    Cert cert;
  };
  Leaf issue(CertSpec spec) {
    Leaf leaf{make_key(), nullptr};
    leaf.cert = make_cert(spec, leaf.key.get(), cert.get(), key.get());
    return leaf;
  }
};

inline Ctx server_context(X509* cert, EVP_PKEY* key) {
  Ctx ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  http::tls::protect_records_after_handshake(ctx.get());
  return ctx;
}

inline Ctx client_context(X509* trusted = nullptr) {
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (trusted != nullptr) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), trusted);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

// The client end of a TLS connection whose server end reads and writes a MemoryStream: the
// client's records go to the peer's input, the connection's output comes back into the
// client. `settle` runs the server's io_context until nothing is ready.
class TlsClient {
 public:
  TlsClient(SSL_CTX* ctx, MemoryPeer peer, std::function<void()> settle)
      : ssl_(SSL_new(ctx)), peer_(std::move(peer)), settle_(std::move(settle)) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);  // empty means "more later", not the end
    SSL_set_bio(ssl_, in, out);
    SSL_set_connect_state(ssl_);
    in_ = in;
    out_ = out;
  }
  ~TlsClient() {
    // Closed as a client that is done with the connection: its session stays resumable.
    SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN);
    SSL_free(ssl_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  SSL* ssl() const { return ssl_; }
  std::string last_error;  // why the handshake failed, for messages

  // Moves bytes both ways until nothing moves any more.
  void pump() {
    for (int i = 0; i < 100; ++i) {
      bool moved = false;
      char* data = nullptr;
      const long n = BIO_get_mem_data(out_, &data);
      if (n > 0) {
        peer_.send(std::string_view(data, static_cast<std::size_t>(n)));
        (void)BIO_reset(out_);
        moved = true;
      }
      settle_();
      const std::string back = peer_.take_output();
      if (!back.empty()) {
        BIO_write(in_, back.data(), static_cast<int>(back.size()));
        moved = true;
      }
      if (!moved) return;
    }
  }

  // Runs the client's side of the handshake; true when it completed. `request`, when given,
  // is written right after the client's Finished and leaves in the same flight, as a client
  // that sends its first request at once does.
  bool handshake(std::string_view request = {}) {
    for (int i = 0; i < 50; ++i) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_);
      if (r == 1 && !request.empty()) {
        std::size_t written = 0;
        if (SSL_write_ex(ssl_, request.data(), request.size(), &written) != 1) return false;
      }
      // Asked before pumping: feeding the input clears what OpenSSL needs to answer.
      const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) {
        char text[256];
        ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
        last_error = std::to_string(e) + " " + text;
        pump();
        return false;
      }
      pump();
      if (r == 1) return true;
    }
    return false;
  }

  void write(std::string_view bytes) {
    std::size_t written = 0;
    ASSERT_EQ(SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written), 1);
    pump();
  }

  // Everything readable now (after pumping); `closed` tells whether close_notify came.
  std::string read(bool* closed = nullptr) {
    pump();
    std::string out;
    char buffer[16384];
    for (;;) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, buffer, sizeof buffer, &got) == 1) {
        out.append(buffer, got);
        continue;
      }
      if (closed != nullptr) *closed = SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN;
      ERR_clear_error();
      return out;
    }
  }

  // The session to resume with, once the server's tickets (if any) have been read.
  Session session() {
    read();
    return Session(SSL_get1_session(ssl_));
  }

 private:
  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  MemoryPeer peer_;
  std::function<void()> settle_;
};

}  // namespace kiv::http::testing
