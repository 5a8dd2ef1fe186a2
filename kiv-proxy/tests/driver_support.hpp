#pragma once

// Request handling driven without a connection: the first listener's server of a configuration
// text, and requests answered by it on an event loop of the test's own.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiv/http/request_head.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/request_ctx.hpp"
#include "model_support.hpp"
#include "request_support.hpp"

namespace kiv::proxy::test_support {

// The head of `text`, parsed as the connection parses it; `text` must outlive the result.
inline http::RequestHead parse(const std::string& text) {
  static http::RequestHeadParser parser;
  parser.reset();
  EXPECT_EQ(parser.parse(text), http::RequestHeadParser::Status::Complete) << text;
  return parser.head();
}

// The first listener's server of a configuration, and requests answered by it.
class Driver {
 public:
  // Each "DIR" of `config` names the driver's own directory, where `files` (relative name and
  // content) are written first.
  explicit Driver(std::string config,
                  const std::vector<std::pair<std::string, std::string>>& files = {}) {
    for (const auto& [name, content] : files) dir_.write(name, content);
    for (std::size_t at; (at = config.find("DIR")) != std::string::npos;) {
      config.replace(at, 3, dir_.file(""));
    }
    auto model = load_model(dir_, config);
    auto prepared = server::Prepared::load(*model);
    EXPECT_TRUE(prepared.has_value());
    server_ = *server::ProxyServer::create(
        std::make_shared<const server::Runtime>(model),
        std::make_shared<const server::Prepared>(std::move(*prepared)), 0);
  }

  struct Answer {
    server::MatchedScope scope;
    std::uint16_t status = 0;
  };
  // Answers `text` through the request context `rc`, as the per-request service does.
  std::uint16_t answer_in(server::RequestCtx& rc, const std::string& text) {
    head_ = parse(text);
    const asio::ip::tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), 40000);
    http::Request request{head_, body_, peer, nullptr};
    connection_.scheme = "http";
    rc.connection = &connection_;
    rc.target = server::split_target(head_.target);
    rc.host = server::validate_client_host(head_, rc.target);
    http::Response response;
    asio::io_context context;
    asio::co_spawn(context, server_->handle_request(request, rc, response), asio::detached);
    context.run();
    return response.status;
  }

  const ir::IrConfig& model() const { return **server_->routing(); }

  Answer answer(const std::string& text) {
    const http::RequestHead head = parse(text);
    NoBody body;
    const asio::ip::tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), 40000);
    http::Request request{head, body, peer, nullptr};
    server::ConnectionFacts connection;
    connection.scheme = "http";
    Answer out;
    server::RequestMeter meter;
    http::Response response;
    asio::io_context context;
    bool done = false;
    const server::HostCheck host = server::validate_client_host(head);
    asio::co_spawn(context,
                   server_->handle_request(request, host, connection, out.scope, meter, response),
                   [&done](const std::exception_ptr& error) { done = error == nullptr; });
    context.run();
    EXPECT_TRUE(done);
    out.status = response.status;
    return out;
  }

 private:
  e2e::TempDir dir_;
  std::shared_ptr<server::ProxyServer> server_;
  // What `answer_in` leaves its context viewing, alive until the next request.
  http::RequestHead head_;
  NoBody body_;
  server::ConnectionFacts connection_;
};

}  // namespace kiv::proxy::test_support
