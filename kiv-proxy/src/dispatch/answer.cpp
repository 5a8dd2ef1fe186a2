// The layer above the serving core: hands a request whose action names a proxy or FastCGI
// destination to the handler that carries it out. The core calls this and knows nothing else
// of upstream/ and fastcgi/, which stand between it and this layer.

#include <cstdint>
#include <optional>
#include <variant>

#include "kiv/engine/action.hpp"
#include "kiv/http/message.hpp"
#include "kiv/proxy/fastcgi/serve.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/upstream/proxy.hpp"

namespace kiv::proxy::server {

using engine::phases::Action;

http::Task<void> ProxyServer::hand_off(http::Request& request, RequestCtx& rc, const Action& action,
                                       std::optional<std::uint16_t> replacement,
                                       http::Response& out) {
  if (const auto* proxy = std::get_if<Action::Proxy>(&action.kind)) {
    return upstream::serve_proxy(*this, request, rc, *proxy, replacement, out);
  }
  return fastcgi::serve::serve_fastcgi(*this, request, rc, std::get<Action::FastCgi>(action.kind),
                                       replacement, out);
}

}  // namespace kiv::proxy::server
