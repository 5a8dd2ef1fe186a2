#pragma once

// A certificate and its key, named by file: used by TLS listeners and by TLS toward upstreams.

#include <string>

namespace kiv::ir {

// The certificate chain and private key files of one identity.
struct CertPair {
  std::string cert;
  std::string key;
  friend bool operator==(const CertPair&, const CertPair&) = default;
};

}  // namespace kiv::ir
