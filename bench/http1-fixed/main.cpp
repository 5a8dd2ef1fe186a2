// A benchmark server on the HTTP/1.1 engine: every request gets the same 100-byte text
// answer. Two serving threads, each with its own single-threaded event loop and its own
// SO_REUSEPORT listening socket, as the daemon's serving threads have.
//
//   bench_http1_fixed PORT [THREADS=2]

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv/http/http1_connection.hpp"

namespace {

using kiv::http::Executor;
using kiv::http::Handler;
using kiv::http::Http1Connection;
using kiv::http::Request;
using kiv::http::Response;
using kiv::http::Task;
using kiv::http::TcpStream;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, Executor>;

// 99 characters and a newline: the same body as the reference server's.
constexpr std::string_view BODY =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "0123456789abcdefghijklmnopqrstuvwxyzA\n";

class FixedHandler final : public Handler {
 public:
  Task<void> serve(Request&, Response& response) override {
    response.headers.add("server", "kiv");
    response.headers.add("content-type", "text/plain");
    response.body = kiv::http::borrowed(BODY);
    co_return;
  }
};

// The connection's task holds its state: nothing else needs to stay allocated per
// connection (a serving core keeps the Http1Connection only to drain it).
void start_connection(TcpStream::Socket socket, Handler& handler) {
  std::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  const auto peer = socket.remote_endpoint(ec);
  const Executor executor = socket.get_executor();
  Http1Connection<TcpStream> connection(TcpStream(std::move(socket)), handler, peer);
  asio::co_spawn(executor, connection.run(), asio::detached);
}

Task<void> accept_loop(Acceptor& acceptor, Handler& handler) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kiv::http::use_task_result);
    if (ec) continue;
    start_connection(std::move(socket), handler);
  }
}

void serve_port(unsigned short port) {
  asio::io_context context(1);
  Acceptor acceptor(context.get_executor());
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
  acceptor.bind(endpoint);
  acceptor.listen(8192);
  FixedHandler handler;
  asio::co_spawn(context, accept_loop(acceptor, handler), asio::detached);
  context.run();
}

void serving_thread(unsigned short port) {
  try {
    serve_port(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_http1_fixed: %s\n", e.what());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS=2]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(serving_thread, port);
  for (auto& t : pool) t.join();
  return 0;
}
