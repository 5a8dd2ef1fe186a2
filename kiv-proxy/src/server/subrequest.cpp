#include "kiv/proxy/server/subrequest.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "kiv/engine/phases.hpp"
#include "kiv/proxy/server/handle.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/runtime.hpp"

namespace kiv::proxy::server {

using engine::phases::Action;

SubrequestUri split_subrequest_uri(std::string_view uri) noexcept {
  const std::size_t question = uri.find('?');
  if (question == std::string_view::npos) return {uri, {}};
  return {uri.substr(0, question), uri.substr(question + 1)};
}

std::optional<std::uint16_t> settled_status(const Action& action) noexcept {
  if (const auto* respond = std::get_if<Action::Respond>(&action.kind)) return respond->status;
  if (const auto* replaced = std::get_if<Action::WithStatus>(&action.kind)) return replaced->status;
  if (std::holds_alternative<Action::Proxy>(action.kind) ||
      std::holds_alternative<Action::FastCgi>(action.kind)) {
    return std::nullopt;
  }
  return 200;
}

std::optional<engine::phases::CredentialCheck> NoAuthCreds::verify_now(
    std::string_view, std::optional<std::string_view>) {
  return engine::phases::CredentialCheck::Accepted;
}

engine::Task<engine::phases::CredentialCheck> NoAuthCreds::verify(std::string_view,
                                                                  std::optional<std::string_view>) {
  co_return engine::phases::CredentialCheck::Accepted;
}

void Authorizer::bind(ProxyServer& server, const common::SocketAddr& client,
                      std::string_view host) noexcept {
  server_ = &server;
  client_ = client;
  host_ = host;
}

std::optional<std::uint16_t> Authorizer::auth_request_now(std::string_view,
                                                          const engine::phases::HeaderMap&) {
  return std::nullopt;
}

engine::Task<std::uint16_t> Authorizer::auth_request(std::string_view uri,
                                                     const engine::phases::HeaderMap& headers) {
  // The subrequest's own operation, without a frame around it.
  return server_->subrequest(SubrequestKind::Authorization, client_, host_, uri, headers);
}

bool Authorizer::mirror_now(std::string_view, const engine::phases::HeaderMap&) { return false; }

engine::Task<void> Authorizer::mirror(std::string_view uri,
                                      const engine::phases::HeaderMap& headers) {
  co_await server_->subrequest(SubrequestKind::Mirror, client_, host_, uri, headers);
}

http::Task<std::uint16_t> ProxyServer::subrequest(SubrequestKind kind,
                                                  const common::SocketAddr& client,
                                                  std::string_view host, std::string_view uri,
                                                  const engine::phases::HeaderMap& headers) {
  const SubrequestUri parts = split_subrequest_uri(uri);
  // The URI may be rendered from the client's own target ($request_uri), and the engine takes
  // its path as it stands: a dot segment would reach a file name or an application's script
  // name unchanged.
  if (unsafe_internal_path(parts.path)) co_return 500;
  engine::phases::RequestView view;
  view.peer = client;
  view.method = "GET";
  view.path = parts.path;
  view.args = parts.query;
  view.request_uri = uri;
  view.headers = headers;
  view.host = host;
  view.scheme = "http";
  view.protocol = "HTTP/1.1";
  view.start_unix_ms = now_unix_ms();
  view.internal = true;

  // The real file system, and nothing that authenticates, counts against a limit or nests.
  NoAuthCreds no_credentials;
  engine::phases::NoLimits no_limits;
  engine::phases::NoSubrequests no_subrequests;
  engine::phases::Pass pass;
  const ir::IrConfig& model = **routing_;
  std::optional<Action> action;
  action.emplace(engine::phases::handle(pass, model, view, fs_, no_credentials, no_limits,
                                        no_subrequests, listener_));
  while (pass.calls.pending()) {
    co_await pass.calls.resolve();
    action.emplace(engine::phases::handle(pass, model, view, fs_, no_credentials, no_limits,
                                          no_subrequests, listener_));
  }

  if (const std::optional<std::uint16_t> status = settled_status(*action)) co_return *status;
  // A destination to contact: the layer above knows how.
  co_return co_await hand_off_subrequest(kind, *action, headers);
}

}  // namespace kiv::proxy::server
