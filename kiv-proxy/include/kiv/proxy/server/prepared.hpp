#pragma once

// Prepared material: everything a generation needs from the file system before it may serve.
// For every listener its TLS configuration and client trust, the parsed password files of Basic
// authentication, and the open access-log and request-time error-log files.
//
// Lifecycle: `Prepared::load` reads and opens all of it in one pass over the model on the main
// thread, at start-up (while the process still has its privileges) and on every reload; every
// file goes through the privileged-file helpers, so what the serving process may no longer open
// itself is opened by the broker. The load is all or nothing: its first failure is its result,
// and a reload that fails leaves the running generation as it was. The result never changes
// afterwards (only the files inside the log writers are swapped by `reopen_logs`) and is shared
// by every `ProxyServer` of the generation.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/core/io.hpp"
#include "kiv/engine/htpasswd.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/ir/model.hpp"
#include "kiv/proxy/accesslog.hpp"
#include "kiv/proxy/tls.hpp"
#include "kiv/proxy/tls/files.hpp"

namespace kiv::proxy::server {

using core::IoError;

// The password files of a generation, by their path as the configuration writes it. Immutable;
// read by every serving thread without a lock.
class LoadedCredentials {
 public:
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Files =
      std::unordered_map<std::string, engine::htpasswd::Htpasswd, PathHash, std::equal_to<>>;

  explicit LoadedCredentials(Files files) : files_(std::move(files)) {}

  // The file loaded for `path` (exact text), or null.
  const engine::htpasswd::Htpasswd* find(std::string_view path) const noexcept;

  // Whether `authorization` (the request's Authorization value, when it is visible text) holds
  // Basic credentials of a user of the file loaded for `user_file`: Accepted or Rejected. A
  // file that is not loaded rejects every request, with a WARN event "no loaded htpasswd for
  // this location" naming it.
  engine::phases::CredentialCheck verify(std::string_view user_file,
                                         std::optional<std::string_view> authorization) const;
  const Files& files() const noexcept { return files_; }

 private:
  Files files_;
};

// Every password file that some location's `auth_basic_user_file` names, read once per path
// text. Errors: "{path}: {err}" with the read's error (its own kind), or with the parser's
// (invalid data).
kiv::Expected<LoadedCredentials::Files, IoError> load_htpasswd_files(const ir::IrConfig& model);

struct PreparedListener {
  std::shared_ptr<const tls::ServerConfig> tls;  // null for a plain listener
  std::optional<tls::ClientTrust> client_trust;  // only on a verifying listener
};

struct Prepared {
  // Everything, in this order: the listeners' TLS material, the password files, the access
  // logs, the error logs. The first failure is the result, and what was built is released.
  static kiv::Expected<Prepared, IoError> load(const ir::IrConfig& model,
                                               const tls::AcceptorOptions& tls_options = {});

  // Reopens every log file in place (after rotation); a file that cannot be reopened is still
  // written to as it was. The first error of the access logs, else of the error logs.
  kiv::Expected<void, IoError> reopen_logs() const;

  std::vector<PreparedListener> listeners;  // one per listener of the model, in its order
  std::shared_ptr<const LoadedCredentials> password_files;
  std::shared_ptr<const accesslog::AccessLogs> access_logs;
  std::shared_ptr<const accesslog::ErrorLogs> error_logs;
  // The certificate and key files of the https destinations, read with the rest so that no
  // serving thread reads them mid-request; a file that cannot be read fails only the requests
  // that need it.
  std::shared_ptr<const tls::UpstreamTlsFiles> upstream_tls_files;
};

}  // namespace kiv::proxy::server
