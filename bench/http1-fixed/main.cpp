// A benchmark server on the HTTP engine: every request gets the same text answer (100 bytes
// unless told otherwise). Serving threads each with its own single-threaded event loop and its
// own SO_REUSEPORT listening socket, as the daemon's serving threads have.
//
//   bench_http1_fixed PORT [THREADS=2] [--tls] [--h2c] [--size BYTES]
//
// --tls   TLS with a certificate made at start (EC P-256, self-signed); ALPN offers "h2" then
//         "http/1.1", and each connection is served with the protocol its handshake chose.
// --h2c   HTTP/2 without TLS (prior knowledge), to tell the cost of TLS from that of HTTP/2.
// --size  the answer's body size in bytes (default 100).

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv/http/http1_connection.hpp"
#include "kiv/http/http2_session.hpp"
#include "kiv/http/tls_context.hpp"
#include "kiv/http/tls_stream.hpp"

namespace {

using kiv::http::Executor;
using kiv::http::Handler;
using kiv::http::Http1Connection;
using kiv::http::Http2Session;
using kiv::http::Request;
using kiv::http::Response;
using kiv::http::Task;
using kiv::http::TcpStream;
using kiv::http::TlsStream;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, Executor>;

// 99 characters and a newline: the same body as the reference server's.
constexpr std::string_view BODY =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "0123456789abcdefghijklmnopqrstuvwxyzA\n";

struct Config {
  unsigned short port = 0;
  int threads = 2;
  bool tls = false;
  bool h2c = false;
  std::string body{BODY};
};

class FixedHandler final : public Handler {
 public:
  explicit FixedHandler(std::string_view body) : body_(body) {}
  Task<void> serve(Request&, Response& response) override {
    response.headers.add("server", "kiv");
    response.headers.add("content-type", "text/plain");
    response.body = kiv::http::borrowed(body_);
    co_return;
  }

 private:
  std::string_view body_;
};

// A self-signed certificate for the run; nothing is read from or written to disk.
SSL_CTX* make_tls_context() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    std::fprintf(stderr, "bench_http1_fixed: cannot set up TLS\n");
    std::exit(1);
  }
  const std::string_view protocols[] = {"h2", "http/1.1"};
  (void)kiv::http::tls::select_alpn(ctx, protocols);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// The connection's task holds its state: nothing else needs to stay allocated per
// connection (a serving core keeps the connection object only to drain it).
Task<void> serve_tls(TcpStream::Socket socket, Handler& handler, SSL_CTX* ctx) {
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  TlsStream<TcpStream> tls(TcpStream(std::move(socket)), ctx);
  if (co_await tls.handshake()) co_return;
  if (tls.alpn() == "h2") {
    Http2Session<TlsStream<TcpStream>> session(std::move(tls), handler, peer);
    co_await session.run();
  } else {
    Http1Connection<TlsStream<TcpStream>> connection(std::move(tls), handler, peer);
    co_await connection.run();
  }
}

void start_connection(TcpStream::Socket socket, Handler& handler, const Config& config,
                      SSL_CTX* ctx) {
  std::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  const auto peer = socket.remote_endpoint(ec);
  const Executor executor = socket.get_executor();
  if (ctx != nullptr) {
    asio::co_spawn(executor, serve_tls(std::move(socket), handler, ctx), asio::detached);
  } else if (config.h2c) {
    Http2Session<TcpStream> session(TcpStream(std::move(socket)), handler, peer);
    asio::co_spawn(executor, session.run(), asio::detached);
  } else {
    Http1Connection<TcpStream> connection(TcpStream(std::move(socket)), handler, peer);
    asio::co_spawn(executor, connection.run(), asio::detached);
  }
}

Task<void> accept_loop(Acceptor& acceptor, Handler& handler, const Config& config, SSL_CTX* ctx) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kiv::http::use_task_result);
    if (ec) continue;
    start_connection(std::move(socket), handler, config, ctx);
  }
}

void serve_port(const Config& config, SSL_CTX* ctx) {
  asio::io_context context(1);
  Acceptor acceptor(context.get_executor());
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), config.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
  acceptor.bind(endpoint);
  acceptor.listen(8192);
  FixedHandler handler(config.body);
  asio::co_spawn(context, accept_loop(acceptor, handler, config, ctx), asio::detached);
  context.run();
}

void serving_thread(const Config& config, SSL_CTX* ctx) {
  try {
    serve_port(config, ctx);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_http1_fixed: %s\n", e.what());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tls") {
      config.tls = true;
    } else if (arg == "--h2c") {
      config.h2c = true;
    } else if (arg == "--size" && i + 1 < argc) {
      config.body.assign(static_cast<std::size_t>(std::atol(argv[++i])), 'x');
      if (!config.body.empty()) config.body.back() = '\n';
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty()) {
    std::fprintf(stderr, "usage: %s PORT [THREADS=2] [--tls] [--h2c] [--size BYTES]\n", argv[0]);
    return 2;
  }
  config.port = static_cast<unsigned short>(std::atoi(std::string(positional[0]).c_str()));
  if (positional.size() > 1) config.threads = std::atoi(std::string(positional[1]).c_str());
  SSL_CTX* ctx = config.tls ? make_tls_context() : nullptr;
  std::vector<std::thread> pool;
  for (int i = 0; i < config.threads; ++i)
    pool.emplace_back(serving_thread, std::cref(config), ctx);
  for (auto& t : pool) t.join();
  return 0;
}
