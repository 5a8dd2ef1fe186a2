#pragma once

// An accept loop of the serving core on a thread of its own, over a loopback socket, and
// blocking clients that talk to it: for the tests of accepting, connection set-up and
// connection serving without the daemon around them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kiv/common/unique_fd.hpp"
#include "kiv/core/shutdown.hpp"
#include "kiv/proxy/server/prepared.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/runtime.hpp"
#include "model_support.hpp"
#include "support/temp_dir.hpp"

namespace kiv::proxy::test_support {

using namespace std::chrono_literals;

// Waits for `done`, polling; a failure guard, never a measure.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The server of the first listener of `model`, for a serving thread; null (with a test
// failure) when it cannot be made.
inline std::shared_ptr<server::ProxyServer> make_server(
    const std::shared_ptr<const ir::IrConfig>& model) {
  if (!model) return nullptr;
  auto prepared = server::Prepared::load(*model);
  EXPECT_TRUE(prepared.has_value()) << (prepared ? "" : prepared.error().message());
  if (!prepared) return nullptr;
  auto runtime = std::make_shared<const server::Runtime>(model);
  auto made = server::ProxyServer::create(
      runtime, std::make_shared<const server::Prepared>(std::move(*prepared)), 0);
  EXPECT_TRUE(made.has_value());
  return made ? *made : nullptr;
}

// One listener of a configuration served by an accept loop on a thread of its own, on
// 127.0.0.1 and a port the kernel picked.
class ServedListener {
 public:
  // `config` is a whole configuration with one listener (its address does not matter).
  explicit ServedListener(std::string_view config) {
    model_ = load_model(dir_, config);
    server_ = make_server(model_);
    if (!server_) return;

    core::runtime::Acceptor acceptor(context_);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen(64);
    port_ = acceptor.local_endpoint().port();
    listen_fd_ = acceptor.native_handle();
    thread_ = std::thread([this, acceptor = std::move(acceptor)]() mutable {
      const core::shutdown::Link link(receiver_, context_);
      asio::co_spawn(context_,
                     server::ProxyServer::accept_loop(server_, std::move(acceptor), link.watch()),
                     [this](const std::exception_ptr& error) {
                       failed_ = error != nullptr;
                       ended_ = true;
                     });
      context_.run();
    });
  }
  ServedListener(const ServedListener&) = delete;
  ServedListener& operator=(const ServedListener&) = delete;
  ~ServedListener() {
    stop();
    join();
  }

  bool ok() const { return server_ != nullptr; }
  std::uint16_t port() const { return port_; }
  // The listening socket the loop accepts on, for a test that changes its state under it.
  int listen_fd() const { return listen_fd_; }
  const std::shared_ptr<server::ProxyServer>& server() const { return server_; }

  void stop(core::shutdown::Reason reason = core::shutdown::Reason::Stop) { stop_.send(reason); }
  // Waits for the loop's thread: the accept loop has ended and so has every connection.
  void join() {
    if (thread_.joinable()) thread_.join();
    EXPECT_FALSE(failed_);
  }
  bool loop_ended() const { return ended_; }

 private:
  e2e::TempDir dir_;
  std::shared_ptr<const ir::IrConfig> model_;
  std::shared_ptr<server::ProxyServer> server_;
  asio::io_context context_{1};
  core::shutdown::Sender stop_;
  core::shutdown::Receiver receiver_ = stop_.receiver();
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> failed_{false};
};

// One response with a Content-Length body taken from the front of `buffer`, if it is whole.
inline std::optional<std::string> take_response(std::string& buffer) {
  const std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::size_t length = 0;
  const std::size_t at = buffer.find("\r\nContent-Length: ");
  if (at != std::string::npos && at < end) length = std::stoul(buffer.substr(at + 18));
  if (buffer.size() < end + 4 + length) return std::nullopt;
  std::string one = buffer.substr(0, end + 4 + length);
  buffer.erase(0, end + 4 + length);
  return one;
}

// A blocking loopback client with a generous deadline on every wait.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response with a Content-Length body: its head and body, or nothing when the
  // connection ended first or the deadline passed.
  std::optional<std::string> response(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto one = take_response(buffer_)) return one;
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Whether the server closed the connection (with nothing more sent) before the deadline.
  bool closed(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    return eof_ && buffer_.empty();
  }

  // Appends to `into` what arrives next, past this client's own buffer (for a client that
  // layers another protocol on the socket); false at the end of the stream (ended() then) or
  // the deadline.
  bool read_some(std::chrono::steady_clock::time_point deadline, std::string& into) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      into.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
  bool ended() const { return eof_; }

 private:
  // Reads what arrives; false at the end of the stream or the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) { return read_some(deadline, buffer_); }

  common::UniqueFd fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace kiv::proxy::test_support
