/*
 * Assembles a ProxyServer for one listener from two shared snapshots, the runtime and the prepared
 * material. It takes routing and state first, then the listener's own entry, and last builds the
 * services that need the limits and the password files. An unknown listener index yields an error
 * instead of a server.
 */
#include "kiv/proxy/server/proxy_server.hpp"

#include "kiv/proxy/server/signature.hpp"

namespace kiv::proxy::server {

kiv::Expected<std::shared_ptr<ProxyServer>, IoError> ProxyServer::create(
    std::shared_ptr<const Runtime> runtime, std::shared_ptr<const Prepared> prepared,
    std::size_t listener) {
  std::shared_ptr<ProxyServer> server(new ProxyServer());
  server->listener_ = listener;
  server->routing_ = runtime->routing();
  server->state_ = runtime->state();
  set_signature((*server->routing_)->globals.server_tokens);
  server->access_logs_ = prepared->access_logs;
  server->error_logs_ = prepared->error_logs;
  // The index is checked before a reference into the list is formed: with two prepared listeners,
  // index 2 ends here.
  if (listener >= prepared->listeners.size()) {
    return std::unexpected(
        IoError(core::IoErrorKind::InvalidInput, "no prepared material for this listener"));
  }
  const PreparedListener& entry = prepared->listeners[listener];
  server->tls_ = entry.tls;
  server->client_trust_ = entry.client_trust;
  server->password_files_ = prepared->password_files;
  // Absent files become an empty set, so the member is not null.
  server->upstream_tls_files_ = prepared->upstream_tls_files
                                    ? prepared->upstream_tls_files
                                    : std::make_shared<const tls::UpstreamTlsFiles>();
  server->limits_ = server->state_->limits();
  server->live_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  server->services_ =
      std::make_unique<GenerationServices>(server->password_files_, server->limits_);
  const ir::IrConfig& model = **server->routing_;
  server->fs_ =
      RealFs(fileio::FileIo(model.globals.file_io_timeout_secs, model.globals.file_io_concurrency));
  // The model is checked separately from the prepared list; without an entry there, host and port
  // keep their initial values.
  if (listener < model.listeners.size()) {
    server->listener_host_ = model.listeners[listener].addr.ip().to_string();
    server->listener_port_ = model.listeners[listener].addr.port();
  }
  // Moved last, because routing and state are read through it above.
  server->runtime_ = std::move(runtime);
  return server;
}

}  // namespace kiv::proxy::server
