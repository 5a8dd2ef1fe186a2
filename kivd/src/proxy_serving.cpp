#include "proxy_serving.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "kiv/http/stream.hpp"
#include "kiv/proxy/server/proxy_server.hpp"

namespace kivd {
namespace {

using kiv::proxy::server::ProxyServer;

class ProxyListener final : public ListenerServer {
 public:
  ProxyListener(std::shared_ptr<ProxyServer> server, asio::io_context& context)
      : server_(std::move(server)), context_(context) {}

  asio::awaitable<void> accept_loop(kiv::core::runtime::Acceptor acceptor,
                                    kiv::core::shutdown::Watch stop) override {
    // The serving core runs on the loop's own executor type, which the generation's tasks do
    // not know: the loop becomes a task of its own, awaited here.
    auto loop = ProxyServer::accept_loop(server_, std::move(acceptor), std::move(stop));
    co_await asio::co_spawn(context_, std::move(loop), asio::use_awaitable);
  }

  std::uint64_t active_connections() const noexcept override {
    return server_->active_connections();
  }

 private:
  std::shared_ptr<ProxyServer> server_;
  asio::io_context& context_;
};

}  // namespace

kiv::Expected<std::shared_ptr<ListenerServer>, std::string> ProxyServing::server_for(
    std::size_t listener, unsigned, asio::io_context& context) const {
  auto server = ProxyServer::create(runtime_, material_, listener);
  if (!server) return std::unexpected(server.error().message());
  return std::make_shared<ProxyListener>(std::move(*server), context);
}

}  // namespace kivd
