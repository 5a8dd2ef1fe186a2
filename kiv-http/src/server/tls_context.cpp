#include "kiv/http/tls_context.hpp"

#include <openssl/x509.h>

#include <array>
#include <memory>

#include "finishing.hpp"
#include "kiv/common/text.hpp"
#include "kiv/http/tls_stream.hpp"

namespace kiv::http::tls {
namespace {

template <class T>
void free_owned(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<T*>(pointer);
}

// The index under which a context keeps an object of type T that one of its callbacks uses;
// the object is freed with the context.
template <class T>
int slot() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_owned<T>);
  return index;
}

// Gives the context `object` to keep (freeing an earlier one) and returns it.
template <class T>
T* keep(SSL_CTX* context, std::unique_ptr<T> object) {
  auto* old = static_cast<T*>(SSL_CTX_get_ex_data(context, slot<T>()));
  T* raw = object.release();
  SSL_CTX_set_ex_data(context, slot<T>(), raw);
  delete old;
  return raw;
}

// The server's protocols in ALPN's wire form: each name after its length byte.
struct AlpnList {
  std::string wire;
};

int choose_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                const unsigned char* offered, unsigned int offered_length, void* arg) {
  const auto& ours = static_cast<const AlpnList*>(arg)->wire;
  for (std::size_t i = 0; i < ours.size(); i += 1 + static_cast<unsigned char>(ours[i])) {
    const std::string_view mine(ours.data() + i + 1, static_cast<unsigned char>(ours[i]));
    for (unsigned int j = 0; j < offered_length; j += 1u + offered[j]) {
      const unsigned int length = offered[j];
      if (j + 1 + length > offered_length) break;  // a malformed list: ignore its tail
      const std::string_view theirs(reinterpret_cast<const char*>(offered + j + 1), length);
      if (theirs == mine) {
        *out = offered + j + 1;
        *out_length = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

struct NameHook {
  ServerNameHook hook;
};

int on_name(SSL* ssl, int* alert, void* arg) {
  const char* sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // A host name is at most 255 bytes; a longer one matches nothing.
  std::array<char, 256> lower;
  std::size_t length = 0;
  if (sent != nullptr) {
    const std::string_view name(sent);
    if (name.size() <= lower.size()) {
      for (const char c : name) lower[length++] = common::ascii_lower(c);
    }
  }
  const auto& hook = static_cast<const NameHook*>(arg)->hook;
  if (hook(ssl, std::string_view(lower.data(), length))) return SSL_TLSEXT_ERR_OK;
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

int accept_any_chain(int, X509_STORE_CTX*) { return 1; }

// The context a connection moves to as the server writes its Finished; one reference to it.
struct Finishing {
  explicit Finishing(SSL_CTX* c) noexcept : context(c) {}
  ~Finishing() { SSL_CTX_free(context); }
  Finishing(const Finishing&) = delete;
  Finishing& operator=(const Finishing&) = delete;
  SSL_CTX* context;
};

}  // namespace

Expected<void, TlsSetupError> select_alpn(SSL_CTX* context,
                                          std::span<const std::string_view> protocols) {
  auto list = std::make_unique<AlpnList>();
  for (const std::string_view name : protocols) {
    if (name.empty() || name.size() > 255)
      return std::unexpected(TlsSetupError("ALPN protocol names are 1 to 255 bytes long"));
    list->wire.push_back(static_cast<char>(name.size()));
    list->wire.append(name);
  }
  AlpnList* kept = keep(context, std::move(list));
  SSL_CTX_set_alpn_select_cb(context, &choose_alpn, kept);
  return {};
}

void on_server_name(SSL_CTX* context, ServerNameHook hook) {
  NameHook* kept = keep(context, std::make_unique<NameHook>(NameHook{std::move(hook)}));
  SSL_CTX_set_tlsext_servername_callback(context, &on_name);
  SSL_CTX_set_tlsext_servername_arg(context, kept);
}

void defer_client_verdict(SSL_CTX* context) {
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &accept_any_chain);
  static constexpr unsigned char SESSION_CONTEXT[] = "kiv";
  SSL_CTX_set_session_id_context(context, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1);
}

void protect_records_after_handshake(SSL_CTX* context) {
  SSL_CTX_set_keylog_callback(context, &detail::TlsRecords::log_key);
}

void protect_records_after_handshake(SSL_CTX* context, SSL_CTX* finishing) {
  SSL_CTX_set_keylog_callback(finishing, &detail::TlsRecords::log_key);
  SSL_CTX_up_ref(finishing);
  keep(context, std::make_unique<Finishing>(finishing));
}

}  // namespace kiv::http::tls

namespace kiv::http::detail {

SSL_CTX* finishing_context(const SSL_CTX* context) noexcept {
  const auto* kept =
      static_cast<const tls::Finishing*>(SSL_CTX_get_ex_data(context, tls::slot<tls::Finishing>()));
  return kept != nullptr ? kept->context : nullptr;
}

}  // namespace kiv::http::detail
