/*
 * Loads what a configuration refers to: TLS acceptors and client trust for the listeners, password
 * files, access and error logs, and upstream TLS files. Prepared::load goes through these in turn
 * and returns the first error it meets, so a caller gets a complete set or none. The password
 * files end up in a table keyed by path, which LoadedCredentials::verify consults without reading
 * the files again. reopen_logs works on the log sets that load opened, so it needs a Prepared that
 * load has filled.
 */
#include "kiv/proxy/server/prepared.hpp"

#include <variant>

#include "kiv/common/quoted.hpp"
#include "kiv/core/log.hpp"
#include "kiv/core/privfile.hpp"
#include "kiv/proxy/server/runtime.hpp"

namespace kiv::proxy::server {

// The pointer refers into the table, so it must not outlive this object.
const engine::htpasswd::Htpasswd* LoadedCredentials::find(std::string_view path) const noexcept {
  const auto found = files_.find(path);
  return found == files_.end() ? nullptr : &found->second;
}

engine::phases::CredentialCheck LoadedCredentials::verify(
    std::string_view user_file, std::optional<std::string_view> authorization) const {
  using engine::phases::CredentialCheck;
  const engine::htpasswd::Htpasswd* file = find(user_file);
  if (file == nullptr) {
    KIV_WARN_LIMITED(TARGET, "no loaded htpasswd for this location", {"user_file", user_file});
    return CredentialCheck::Rejected;
  }
  // A missing header and one that does not parse give the same verdict as a wrong password, so the
  // caller cannot tell them apart.
  if (!authorization) return CredentialCheck::Rejected;
  const auto credentials = engine::htpasswd::parse_basic_auth(*authorization);
  if (!credentials) return CredentialCheck::Rejected;
  return file->verify(credentials->first, credentials->second) ? CredentialCheck::Accepted
                                                               : CredentialCheck::Rejected;
}

kiv::Expected<LoadedCredentials::Files, IoError> load_htpasswd_files(const ir::IrConfig& model) {
  LoadedCredentials::Files files;
  for (const ir::Server& server : model.servers) {
    for (const ir::Location& location : server.locations) {
      for (const ir::phase::AccessOp& op : location.access) {
        const auto* basic = std::get_if<ir::phase::access_op::AuthBasic>(&op);
        if (basic == nullptr || basic->user_file.empty()) continue;
        const std::string& path = basic->user_file;
        // Locations that name the same path share one entry: the file is read and parsed once.
        if (files.contains(path)) continue;
        auto text = core::privfile::read_to_string(path);
        if (!text) return std::unexpected(core::privfile::annotate(path, std::move(text).error()));
        auto parsed = engine::htpasswd::Htpasswd::parse(*text);
        if (!parsed) {
          return std::unexpected(
              IoError(core::IoErrorKind::InvalidData,
                      common::to_text_lossy(path) + ": " + parsed.error().message()));
        }
        files.emplace(path, std::move(*parsed));
      }
    }
  }
  return files;
}

kiv::Expected<Prepared, IoError> Prepared::load(const ir::IrConfig& model,
                                                const tls::AcceptorOptions& tls_options) {
  Prepared prepared;
  prepared.listeners.reserve(model.listeners.size());
  for (const ir::Listener& listener : model.listeners) {
    PreparedListener entry;
    if (listener.tls) {
      entry.tls = KIV_TRY(tls::acceptor(*listener.tls, tls_options));
      if (listener.tls->verify_client) {
        if (!listener.tls->client_certificate) {
          return std::unexpected(IoError(core::IoErrorKind::InvalidInput,
                                         "ssl_verify_client on requires ssl_client_certificate"));
        }
        entry.client_trust = KIV_TRY(tls::ClientTrust::load(*listener.tls->client_certificate));
      }
    }
    // A listener without TLS gets an entry too, left empty, so entries and the model's listeners
    // match by index.
    prepared.listeners.push_back(std::move(entry));
  }
  prepared.password_files =
      std::make_shared<const LoadedCredentials>(KIV_TRY(load_htpasswd_files(model)));
  prepared.access_logs =
      std::make_shared<const accesslog::AccessLogs>(KIV_TRY(accesslog::AccessLogs::open(model)));
  prepared.error_logs =
      std::make_shared<const accesslog::ErrorLogs>(KIV_TRY(accesslog::ErrorLogs::open(model)));
  // Unlike the steps before it, this one hands no error to the caller.
  prepared.upstream_tls_files =
      std::make_shared<const tls::UpstreamTlsFiles>(tls::UpstreamTlsFiles::load(model));
  return prepared;
}

kiv::Expected<void, IoError> Prepared::reopen_logs() const {
  // Both always run: every file gets its chance, whatever failed before it.
  auto access = access_logs->reopen();
  auto error = error_logs->reopen();
  // When both fail, only the access logs' error is returned.
  if (!access) return access;
  return error;
}

}  // namespace kiv::proxy::server
