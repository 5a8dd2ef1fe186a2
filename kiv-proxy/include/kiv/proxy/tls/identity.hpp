#pragma once

// The identity of one TLS client setup toward one upstream name: what decides which connector
// (TLS client configuration) a new upstream connection is made with, and which idle
// connections a request may reuse. Two destinations share connectors and pooled connections
// only when every setting that shapes the session, and the name it is checked against, agree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/ir/cert.hpp"
#include "kiv/ir/upstream.hpp"

namespace kiv::proxy::upstream {

struct TlsIdentity {
  // `proxy_ssl_name` when set, else the upstream group's name: what the certificate must be
  // valid for, and what SNI sends.
  std::string name;
  bool server_name = false;
  bool verify = false;
  std::optional<std::string> trusted_certificate;
  std::optional<ir::CertPair> certificate;
  ir::TlsVersion min_version = ir::TlsVersion::Tls12;
  // Part of the identity, since the verifier of a connector checks with its own depth: two
  // locations that differ only here must not share a connector or a verified connection.
  std::uint32_t verify_depth = 1;

  // The identity of `settings` toward the group named `host` (through tls_host). Copies the
  // texts.
  static TlsIdentity of(const ir::UpstreamTls& settings, std::string_view host);

  friend bool operator==(const TlsIdentity&, const TlsIdentity&) = default;
};

// The host part of a group's name: a group made from a literal address is named by the address
// as written, with its port ("10.0.0.1:8443", "[::1]:8443", "example.com:8443"), and neither the
// port nor the brackets of an IPv6 address belong to the name a certificate is checked against.
std::string_view tls_host(std::string_view group) noexcept;

struct TlsIdentityHash {
  std::size_t operator()(const TlsIdentity& identity) const noexcept;
};

// This thread's one copy of the identity of `settings` toward the configured group named
// `group` (TlsIdentity::of): made the first time it is asked for and kept as long as the
// thread, so that equal identities, whichever locations and groups they come from, are the same
// object, and whoever keys by an identity (the pool) compares and hashes its address rather than
// its texts. Asking again hashes and compares the texts where they lie and allocates nothing.
// Only for configured groups: their identities are as many as the configuration makes, while a
// group made per request is named by the request.
const TlsIdentity& interned_identity(const ir::UpstreamTls& settings, std::string_view group);

}  // namespace kiv::proxy::upstream
