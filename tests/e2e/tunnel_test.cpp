// Upgraded connections end to end: a client, plain or over TLS, switches protocols through kivd
// to an upstream of the test's own that answers 101 and then follows a script, and either side
// ends its sending first. The other side gets every byte and then the end, and can still
// answer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv/common/unique_fd.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"
#include "support/static_site.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;

// Bytes that show where a piece went missing or came out of order.
std::string pattern(std::size_t size, char first) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + i % 23);
  return bytes;
}

// Every wait of a test socket ends after this; a failing test then fails instead of hanging.
constexpr auto SOCKET_WAIT = 20s;

void bound_waits(int fd) {
  const timeval limit{static_cast<time_t>(SOCKET_WAIT.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads into `into` up to the end of the stream: true at the end, false on an error or when a
// wait ran out.
bool read_to_end(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

// What the upstream does once it has answered 101.
enum class Script {
  ReadThenAnswer,  // read up to the client's end, then send `bytes` and end its own sending
  EndThenRead,     // send `bytes`, end its sending, then read up to the client's end
};

// A listening socket on 127.0.0.1 for the upstreams of one test.
class Listener {
 public:
  Listener() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
        ::listen(fd_.get(), 4) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  int fd() const { return fd_.get(); }
  std::uint16_t port() const { return port_; }

 private:
  common::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// An upstream that takes the next connection of `listener` on a thread of its own, reads a
// request head, answers 101 and follows its script. join() waits for the thread (every wait of
// its socket is bounded) and gives what it saw.
class SwitchingUpstream {
 public:
  SwitchingUpstream(const Listener& listener, Script script, std::string bytes)
      : thread_([this, fd = listener.fd(), script, bytes = std::move(bytes)] {
          serve(fd, script, bytes);
        }) {}
  SwitchingUpstream(const SwitchingUpstream&) = delete;
  SwitchingUpstream& operator=(const SwitchingUpstream&) = delete;
  ~SwitchingUpstream() {
    if (thread_.joinable()) thread_.join();
  }

  struct Outcome {
    std::string received;   // what came after the request head
    bool read_end = false;  // the client's end of stream came after it
    bool sent = false;      // its own bytes went out
  };
  Outcome join() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

 private:
  void serve(int listener, Script script, const std::string& bytes) {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(SOCKET_WAIT).count())) != 1)
      return;
    const common::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    bound_waits(conn.get());
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(conn.get(), &byte, 1, 0) != 1) return;
      head += byte;
    }
    if (!send_all(
            conn.get(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\nConnection: upgrade\r\n\r\n"))
      return;
    if (script == Script::ReadThenAnswer) {
      outcome_.read_end = read_to_end(conn.get(), outcome_.received);
      if (!outcome_.read_end) return;
      outcome_.sent = send_all(conn.get(), bytes);
      ::shutdown(conn.get(), SHUT_WR);
    } else {
      outcome_.sent = send_all(conn.get(), bytes);
      ::shutdown(conn.get(), SHUT_WR);
      outcome_.read_end = read_to_end(conn.get(), outcome_.received);
    }
  }

  Outcome outcome_;
  std::thread thread_;  // last: it starts once everything it uses is there
};

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A client of kivd on a blocking socket, plain or TLS (without checking the certificate: the
// tunnel is under test here, not the handshake).
class Client {
 public:
  Client(std::uint16_t port, bool tls) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bound_waits(fd_.get());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    if (!tls) {
      ready_ = true;
      return;
    }
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_.get());
    ready_ = SSL_connect(ssl_.get()) == 1;
  }

  bool ready() const { return ready_; }

  bool send(std::string_view bytes) {
    if (!ssl_) return send_all(fd_.get(), bytes);
    const NoSigpipe guard;
    std::size_t written = 0;
    return SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) == 1 &&
           written == bytes.size();
  }

  // Ends the sending side: close_notify over TLS, then the TCP end of stream.
  void end_sending() {
    const NoSigpipe guard;
    if (ssl_) SSL_shutdown(ssl_.get());
    ::shutdown(fd_.get(), SHUT_WR);
  }

  // Reads into `into` up to an end of stream that is clean: over TLS, a close_notify.
  bool read_to_end(std::string& into) {
    if (!ssl_) return e2e::read_to_end(fd_.get(), into);
    const NoSigpipe guard;  // a read may write, as OpenSSL answers what it reads
    char buffer[16384];
    for (;;) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &got) == 1) {
        into.append(buffer, got);
        continue;
      }
      const bool clean = SSL_get_error(ssl_.get(), 0) == SSL_ERROR_ZERO_RETURN;
      ERR_clear_error();
      return clean;
    }
  }

  // Reads the answer's head, up to its empty line; what came after it is kept for the next read.
  std::string head() {
    const NoSigpipe guard;
    std::string got;
    char byte;
    while (got.find("\r\n\r\n") == std::string::npos) {
      const bool one =
          ssl_ ? SSL_read(ssl_.get(), &byte, 1) == 1 : ::recv(fd_.get(), &byte, 1, 0) == 1;
      if (!one) break;
      got += byte;
    }
    return got;
  }

 private:
  common::UniqueFd fd_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool ready_ = false;
};

class TunnelTest : public KivdTest {
 protected:
  void SetUp() override {
    dir_ = temp_dir().file("");
    const auto made = run("/usr/bin/openssl",
                          SpawnOptions{.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                                                "-subj", "/CN=localhost", "-keyout",
                                                dir_ + "server.key", "-out", dir_ + "server.pem"}});
    ASSERT_TRUE(made.has_value()) << made.error();
    ASSERT_TRUE(made->status.exited_with(0)) << made->err;
  }

  // Starts kivd with a plain and a TLS listener in front of the test's upstreams.
  bool serve() {
    const std::string conf =
        "worker_processes 1;\nevents {}\nhttp {\n  access_log off;\n  server {\n    listen " +
        plain_.address() + ";\n    listen " + tls_.address() + " ssl;\n    ssl_certificate " +
        dir_ + "server.pem;\n    ssl_certificate_key " + dir_ +
        "server.key;\n    location / {\n      proxy_pass http://127.0.0.1:" +
        std::to_string(upstream_.port()) +
        ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
        "      proxy_set_header Connection \"upgrade\";\n      proxy_read_timeout 20s;\n"
        "    }\n  }\n}\n";
    kivd_ = start_kivd({"-c", temp_dir().write("kiv.conf", conf)}, SINGLE);
    return kivd_ != nullptr && wait_until_serving(*kivd_);
  }

  // The sockets kivd holds (a listening socket that a serving thread duplicates is one).
  std::set<std::string> sockets() const {
    std::set<std::string> found;
    for (const std::string& file : open_files(kivd_->pid())) {
      if (file.rfind("socket:", 0) == 0) found.insert(file);
    }
    return found;
  }

  std::string dir_;
  Listener upstream_;
  ReservedPort plain_;
  ReservedPort tls_;
  Process* kivd_ = nullptr;
};

// Either side ends its sending first; the other reads every byte and then the end, and its
// answer, sent after that, still reaches the side that ended first, then the end of it.
TEST_F(TunnelTest, HalfClosesPassThroughWithEveryByteInFlight) {
  struct Case {
    const char* what;
    bool tls;
    bool client_first;
  };
  // More than the sockets hold between them, so that bytes are on their way when an end is
  // read.
  const std::string request = pattern(3 << 20, 'a');
  const std::string answer = pattern(3 << 20, 'A');
  ASSERT_NE(upstream_.port(), 0);
  ASSERT_TRUE(serve());
  for (const Case& c : {
           Case{"a plain client ends its sending after its request", false, true},
           Case{"the upstream ends first while a plain client still sends", false, false},
           Case{"a TLS client ends its sending after its request", true, true},
           Case{"the upstream ends first while a TLS client still sends", true, false},
       }) {
    SCOPED_TRACE(c.what);
    const std::set<std::string> sockets_before = sockets();
    SwitchingUpstream upstream(
        upstream_, c.client_first ? Script::ReadThenAnswer : Script::EndThenRead, answer);
    Client client(c.tls ? tls_.port() : plain_.port(), c.tls);
    ASSERT_TRUE(client.ready());
    ASSERT_TRUE(client.send(
        "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\n"));
    const std::string head = client.head();
    ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;

    std::string got;
    if (c.client_first) {
      ASSERT_TRUE(client.send(request));
      client.end_sending();
      EXPECT_TRUE(client.read_to_end(got));
    } else {
      EXPECT_TRUE(client.read_to_end(got));
      ASSERT_TRUE(client.send(request));
      client.end_sending();
    }
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
    const SwitchingUpstream::Outcome outcome = upstream.join();
    EXPECT_TRUE(outcome.read_end);
    EXPECT_TRUE(outcome.sent);
    // Both ends have passed: kivd lets go of both connections.
    EXPECT_TRUE(eventually([&] { return sockets() == sockets_before; }));
    EXPECT_EQ(outcome.received.size(), request.size());
    EXPECT_TRUE(outcome.received == request);
  }
}

}  // namespace
}  // namespace kiv::e2e
