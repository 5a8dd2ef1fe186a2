// An HTTP/1.1 connection idle after an answer, plain or over TLS, parks: no task of its own, a
// record and a readiness wait. These tests wait until it has parked (the Parked counter) and
// check that it goes on as a connection waiting in its task would: its next request is answered
// with its counts and its connection's settings kept, the keep-alive time-out closes it, a stop
// closes it at once, a reload lets one more request through within the grace and closes it
// after that, a client that goes away ends it, and the end of its thread's loop closes and frees
// it. A TLS connection whose stream holds bytes that the socket no longer shows stays in its task.

#include "server/parking.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "kiv/core/shutdown.hpp"
#include "kiv/proxy/server/stub.hpp"
#include "serving_support.hpp"
#include "tls_support.hpp"

namespace kiv::proxy::server {
namespace {

using namespace std::chrono_literals;
using test_support::Client;
using test_support::eventually;
using test_support::ServedListener;
using test_support::take_response;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view GET = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

std::uint64_t parked() { return stub::read(stub::Counter::Parked); }

// Waits until `count` connections of this process are parked.
bool parked_are(std::uint64_t count) {
  return eventually([count] { return parked() == count; });
}

// A blocking TLS client over a loopback socket, whose records go through memory so that a test
// can send part of one. It offers HTTP/1.1 only and accepts any certificate.
class TlsClient {
 public:
  explicit TlsClient(std::uint16_t port)
      : tcp_(port), ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_.get())) {
    SSL_set_bio(ssl_.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl_.get());
    static const unsigned char HTTP1[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl_.get(), HTTP1, sizeof HTTP1 - 1);
  }
  TlsClient(TlsClient&&) = default;

  bool handshake(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_.get());
      if (!tcp_.send(take_written())) return false;
      if (r == 1) return true;
      if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ || !receive(deadline)) return false;
    }
  }
  bool connected() const { return tcp_.connected() && SSL_is_init_finished(ssl_.get()) == 1; }
  int fd() const { return tcp_.fd(); }

  // The records of `plain`, not sent.
  std::string records(std::string_view plain) {
    std::size_t written = 0;
    EXPECT_EQ(SSL_write_ex(ssl_.get(), plain.data(), plain.size(), &written), 1);
    return take_written();
  }
  bool send_records(std::string_view bytes) { return tcp_.send(bytes); }
  bool send(std::string_view plain) { return send_records(records(plain)); }
  bool close_notify() {
    SSL_shutdown(ssl_.get());
    return tcp_.send(take_written());
  }

  std::optional<std::string> response(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto one = take_response(buffer_)) return one;
      if (!fill(deadline)) return std::nullopt;
    }
  }
  bool closed(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    return eof_ && buffer_.empty();
  }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
  };

  std::string take_written() {
    BIO* out = SSL_get_wbio(ssl_.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string bytes(data, static_cast<std::size_t>(std::max(n, 0L)));
    (void)BIO_reset(out);
    return bytes;
  }
  // Ciphertext from the socket into the library; false at the end or the deadline.
  bool receive(std::chrono::steady_clock::time_point deadline) {
    std::string ciphertext;
    if (!tcp_.read_some(deadline, ciphertext)) {
      eof_ = tcp_.ended();
      return false;
    }
    BIO_write(SSL_get_rbio(ssl_.get()), ciphertext.data(), static_cast<int>(ciphertext.size()));
    return true;
  }
  // Plaintext into the buffer; false at the end (close_notify or below) or the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      char chunk[4096];
      std::size_t got = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl_.get(), chunk, sizeof chunk, &got) == 1) {
        buffer_.append(chunk, got);
        return true;
      }
      if (SSL_get_error(ssl_.get(), 0) != SSL_ERROR_WANT_READ) {
        eof_ = true;
        return false;
      }
      if (!receive(deadline)) return false;
    }
  }

  Client tcp_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  tls::test_support::SslPtr ssl_;
  std::string buffer_;
  bool eof_ = false;
};

enum class Transport : std::uint8_t { Plain, Tls };

// A client of either transport, connected (and done with its handshake).
class AnyClient {
 public:
  AnyClient(Transport transport, std::uint16_t port) : client_(connect(transport, port)) {}
  bool connected() const {
    return std::visit([](const auto& c) { return c.connected(); }, client_);
  }
  int fd() const {
    return std::visit([](const auto& c) { return c.fd(); }, client_);
  }
  bool send(std::string_view bytes) {
    return std::visit([bytes](auto& c) { return c.send(bytes); }, client_);
  }
  std::optional<std::string> response() {
    return std::visit([](auto& c) { return c.response(); }, client_);
  }
  bool closed(std::chrono::milliseconds limit = 20s) {
    return std::visit([limit](auto& c) { return c.closed(limit); }, client_);
  }
  TlsClient* tls() { return std::get_if<TlsClient>(&client_); }

 private:
  static std::variant<Client, TlsClient> connect(Transport transport, std::uint16_t port) {
    if (transport == Transport::Plain) return Client(port);
    TlsClient client(port);
    EXPECT_TRUE(client.handshake());
    return client;
  }
  std::variant<Client, TlsClient> client_;
};

// One request and its answer, which must keep the connection.
void answered_and_kept(AnyClient& client, std::string_view request = GET) {
  ASSERT_TRUE(client.send(request));
  const std::optional<std::string> answer = client.response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(*answer, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*answer, Not(HasSubstr("Connection: close")));
}

std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Plain ? "Plain" : "Tls";
}

// The same behaviour over both transports.
class ParkingTest : public ::testing::TestWithParam<Transport> {
 protected:
  // A configuration with one listener of the test's transport; `http` and `server` go into
  // the blocks of the same names.
  std::string conf(std::string_view http = "", std::string_view server = "") {
    std::string listen = "listen 127.0.0.1:1";
    if (GetParam() == Transport::Tls) {
      if (!identity_) {
        identity_ = tls::test_support::make_identity({.cn = "parked.test", .server_auth = true});
        cert_ = dir_.write("parked.pem", tls::test_support::cert_pem(identity_->cert.get()));
        key_ = dir_.write("parked.key", tls::test_support::key_pem(identity_->key.get()));
      }
      listen += " ssl; ssl_certificate " + cert_ + "; ssl_certificate_key " + key_;
    }
    return "events { }\nhttp {\n" + std::string(http) + "  server { " + listen + "; " +
           std::string(server) +
           " location / { return 200 \"ok\"; } location /scheme { return 200 \"$scheme\"; } }\n}\n";
  }
  AnyClient client(const ServedListener& served) { return AnyClient(GetParam(), served.port()); }

  e2e::TempDir dir_;
  std::optional<tls::test_support::Identity> identity_;
  std::string cert_;
  std::string key_;
};

INSTANTIATE_TEST_SUITE_P(Transports, ParkingTest,
                         ::testing::Values(Transport::Plain, Transport::Tls), transport_name);

// Parked between every two requests, the connection is answered each time with the scheme of
// its transport, still counts among the open connections (for `worker_connections` and the
// drain), and `keepalive_requests` counts across the parks: the third answer is the last.
TEST_P(ParkingTest, AParkedConnectionComesBackWithItsCounts) {
  const std::uint64_t before = parked();
  ServedListener served(conf("  keepalive_requests 3;\n"));
  ASSERT_TRUE(served.ok());
  AnyClient client = this->client(served);
  ASSERT_TRUE(client.connected());
  const std::string scheme = GetParam() == Transport::Plain ? "http" : "https";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client.send("GET /scheme HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::optional<std::string> answer = client.response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(*answer, HasSubstr("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(*answer, HasSubstr("\r\n\r\n" + scheme));
    EXPECT_THAT(*answer, Not(HasSubstr("Connection: close")));
    ASSERT_TRUE(parked_are(before + 1));
    // The task that parked gives its share back once it has unwound.
    EXPECT_TRUE(eventually([&] { return served.server()->active_connections() == 1; }));
  }
  ASSERT_TRUE(client.send(GET));
  const std::optional<std::string> last = client.response();
  ASSERT_TRUE(last.has_value());
  EXPECT_THAT(*last, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*last, HasSubstr("Connection: close"));
  EXPECT_TRUE(client.closed());
  { const AnyClient gone = std::move(client); }
  EXPECT_TRUE(eventually([&] { return served.server()->active_connections() == 0; }));
  EXPECT_TRUE(parked_are(before));
}

// The keep-alive time-out (the wait for the next head) closes a parked connection, and a
// client that sends only part of a head after the park is closed by the same deadline.
TEST_P(ParkingTest, TheKeepAliveTimeOutClosesAParkedConnection) {
  const std::uint64_t before = parked();
  ServedListener served(conf("  keepalive_timeout 1;\n"));
  ASSERT_TRUE(served.ok());
  AnyClient silent = client(served);
  AnyClient partial = client(served);
  ASSERT_NO_FATAL_FAILURE(answered_and_kept(silent));
  ASSERT_NO_FATAL_FAILURE(answered_and_kept(partial));
  ASSERT_TRUE(parked_are(before + 2));
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHo"));
  EXPECT_TRUE(silent.closed());
  EXPECT_TRUE(partial.closed());
  EXPECT_TRUE(parked_are(before));
  { const AnyClient gone = std::move(partial); }
  EXPECT_TRUE(eventually([&] { return served.server()->active_connections() == 0; }));
}

// A stop closes a parked connection at once, and the loop, which waits for its connections,
// ends with it.
TEST_P(ParkingTest, AStopClosesAParkedConnectionAtOnce) {
  const std::uint64_t before = parked();
  ServedListener served(conf());
  ASSERT_TRUE(served.ok());
  AnyClient client = this->client(served);
  ASSERT_NO_FATAL_FAILURE(answered_and_kept(client));
  ASSERT_TRUE(parked_are(before + 1));
  served.stop();
  EXPECT_TRUE(client.closed(10s));
  EXPECT_TRUE(parked_are(before));
  ASSERT_TRUE(eventually([&] { return served.loop_ended(); }, 10s));
  served.join();
}

// At a reload a parked connection gets the idle grace: a request it sends then is answered as
// its last. One that sends nothing is closed when the grace ends, so that neither holds the old
// generation.
TEST_P(ParkingTest, AReloadLetsOneMoreRequestThroughAndThenCloses) {
  const std::uint64_t before = parked();
  ServedListener served(conf());
  ASSERT_TRUE(served.ok());
  AnyClient next = client(served);
  AnyClient silent = client(served);
  ASSERT_NO_FATAL_FAILURE(answered_and_kept(next));
  ASSERT_NO_FATAL_FAILURE(answered_and_kept(silent));
  ASSERT_TRUE(parked_are(before + 2));
  served.stop(core::shutdown::Reason::Replaced);
  ASSERT_TRUE(next.send(GET));
  const std::optional<std::string> last = next.response();
  ASSERT_TRUE(last.has_value());
  EXPECT_THAT(*last, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*last, HasSubstr("Connection: close"));
  EXPECT_TRUE(next.closed(10s));
  EXPECT_TRUE(silent.closed(10s));
  // Ends the lingering closes of the server.
  { const AnyClient gone = std::move(next); }
  { const AnyClient gone = std::move(silent); }
  ASSERT_TRUE(eventually([&] { return served.loop_ended(); }, 10s));
  served.join();
  EXPECT_EQ(parked(), before);
}

// A client that goes away while its connection is parked ends it: the connection is no longer
// counted or parked, and one that closed in order sees the server close too.
TEST_P(ParkingTest, AClientThatGoesAwayWhileParkedEndsTheConnection) {
  enum class Leave : std::uint8_t { Fin, Reset, CloseNotify };
  const std::pair<const char*, Leave> cases[] = {
      {"a FIN", Leave::Fin},
      {"a reset", Leave::Reset},
      {"close_notify and a FIN", Leave::CloseNotify},
  };
  const std::uint64_t before = parked();
  ServedListener served(conf());
  ASSERT_TRUE(served.ok());
  for (const auto& [what, leave] : cases) {
    SCOPED_TRACE(what);
    if (leave == Leave::CloseNotify && GetParam() != Transport::Tls) continue;
    std::optional<AnyClient> client(this->client(served));
    ASSERT_NO_FATAL_FAILURE(answered_and_kept(*client));
    ASSERT_TRUE(parked_are(before + 1));
    switch (leave) {
      case Leave::CloseNotify:
        ASSERT_TRUE(client->tls()->close_notify());
        [[fallthrough]];
      case Leave::Fin:
        ASSERT_EQ(::shutdown(client->fd(), SHUT_WR), 0);
        EXPECT_TRUE(client->closed());
        break;
      case Leave::Reset: {
        const linger abort{1, 0};
        ASSERT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        client.reset();
        break;
      }
    }
    EXPECT_TRUE(parked_are(before));
    EXPECT_TRUE(eventually([&] { return served.server()->active_connections() == 0; }));
  }
}

// A connection still parked when its thread's loop is destroyed is closed, and its record
// freed (the leak check of the sanitizer build sees it otherwise), with its share of the open
// connections.
TEST_P(ParkingTest, TheEndOfTheLoopClosesAndFreesAParkedConnection) {
  const std::uint64_t before = parked();
  const std::shared_ptr<ProxyServer> server =
      test_support::make_server(test_support::load_model(dir_, conf()));
  ASSERT_NE(server, nullptr);
  std::optional<AnyClient> client;
  {
    asio::io_context context(1);
    core::shutdown::Sender stop;
    const core::shutdown::Link link(stop.receiver(), context);
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    // The client talks on a thread of its own: its handshake, if any, needs the loop, which
    // runs on this one.
    const Transport transport = GetParam();
    std::atomic<bool> answered{false};
    std::optional<std::string> answer;
    std::thread talking([&] {
      client.emplace(transport, port);
      if (client->send(GET)) answer = client->response();
      answered = true;
    });
    asio::ip::tcp::endpoint peer;
    http::TcpStream::Socket socket(context.get_executor());
    acceptor.accept(socket, peer);
    server->live()->fetch_add(1);  // the accept loop's share, which the task gives back
    asio::co_spawn(context,
                   ProxyServer::serve_connection(server, std::move(socket), peer, link.watch()),
                   [&server](const std::exception_ptr& error) {
                     EXPECT_EQ(error, nullptr);
                     server->live()->fetch_sub(1);
                   });
    // The loop runs until the client has its answer and the connection has parked.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((!answered || parked() != before + 1) && std::chrono::steady_clock::now() < deadline) {
      context.run_one_for(10ms);
    }
    talking.join();
    ASSERT_EQ(parked(), before + 1);
    EXPECT_EQ(server->active_connections(), 1u);
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(*answer, HasSubstr("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_EQ(parked(), before);
  EXPECT_EQ(server->active_connections(), 0u);
  EXPECT_TRUE(client->closed());
}

// The verdict on the client's certificate, made once after the handshake, holds across parks:
// every request of a client that sent none is refused, before and after.
TEST(ParkingTlsTest, AParkedConnectionKeepsTheVerdictOnItsClientsCertificate) {
  const std::uint64_t before = parked();
  e2e::TempDir dir;
  const auto ca = tls::test_support::make_identity({.cn = "Clients", .ca = true});
  const auto server = tls::test_support::make_identity({.cn = "parked.test", .server_auth = true});
  const std::string conf =
      "events { }\nhttp {\n  server { listen 127.0.0.1:1 ssl; ssl_certificate " +
      dir.write("s.pem", tls::test_support::cert_pem(server.cert.get())) +
      "; ssl_certificate_key " + dir.write("s.key", tls::test_support::key_pem(server.key.get())) +
      "; ssl_verify_client on; ssl_client_certificate " +
      dir.write("ca.pem", tls::test_support::cert_pem(ca.cert.get())) +
      "; location / { return 200 \"ok\"; } }\n}\n";
  ServedListener served(conf);
  ASSERT_TRUE(served.ok());
  TlsClient client(served.port());
  ASSERT_TRUE(client.handshake());
  std::optional<std::string> first;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client.send(GET));
    const std::optional<std::string> answer = client.response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(*answer, HasSubstr("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(*answer, Not(HasSubstr("Connection: close")));
    // The same reason: the body, after the head.
    if (first) {
      EXPECT_EQ(answer->substr(answer->find("\r\n\r\n")), first->substr(first->find("\r\n\r\n")));
    }
    first = answer;
    ASSERT_TRUE(parked_are(before + 1));
  }
}

// A TLS connection parks only when its stream holds nothing: bytes that the stream took off the
// socket (here the start of a record) show on the socket no more, so a readiness wait would not
// see them. It waits in its task, and is not asked again at every tick: another connection of
// its thread, asked after it, parks and goes on while it stays. Once the rest of the record
// comes, its request is answered and it parks too.
TEST(ParkingTlsTest, AConnectionWithARecordBegunStaysInItsTask) {
  const std::uint64_t before = parked();
  e2e::TempDir dir;
  const auto server = tls::test_support::make_identity({.cn = "parked.test", .server_auth = true});
  const std::string conf =
      "events { }\nhttp {\n  server { listen 127.0.0.1:1 ssl; ssl_certificate " +
      dir.write("s.pem", tls::test_support::cert_pem(server.cert.get())) +
      "; ssl_certificate_key " + dir.write("s.key", tls::test_support::key_pem(server.key.get())) +
      "; location / { return 200 \"ok\"; } }\n}\n";
  ServedListener served(conf);
  ASSERT_TRUE(served.ok());
  AnyClient begun(Transport::Tls, served.port());
  ASSERT_NO_FATAL_FAILURE(answered_and_kept(begun));
  ASSERT_TRUE(parked_are(before + 1));
  const std::string record = begun.tls()->records(GET);
  ASSERT_TRUE(begun.tls()->send_records(record.substr(0, 12)));
  // Woken, it reads the start of the record and is idle again, with the record in its stream.
  ASSERT_TRUE(parked_are(before));
  AnyClient other(Transport::Tls, served.port());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(answered_and_kept(other));
    ASSERT_TRUE(parked_are(before + 1));
    EXPECT_EQ(parked(), before + 1);
  }
  ASSERT_TRUE(begun.tls()->send_records(record.substr(12)));
  const std::optional<std::string> answer = begun.response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(*answer, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(parked_are(before + 2));
}

}  // namespace
}  // namespace kiv::proxy::server
