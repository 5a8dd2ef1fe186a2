// Real clients (the openssl command's s_client and curl) against a small TLS listener of the
// test's own that answers every request with what its handshake agreed on.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/common/unique_fd.hpp"
#include "kiv/proxy/tls.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tls_support.hpp"

namespace kiv::proxy::tls {
namespace {

using common::UniqueFd;
using test_support::cert_pem;
using test_support::common_name;
using test_support::Identity;
using test_support::key_pem;
using test_support::make_identity;
using test_support::SslPtr;
using ::testing::HasSubstr;
using ::testing::Not;

// Accepts connections on 127.0.0.1 (a port the kernel picks), one at a time on a thread of its
// own. After the handshake it reads the request head and answers HTTP/1.1 with lines naming the
// ALPN protocol, the certificate it sent, whether the session was resumed and the verdict on
// the client's certificate ("none" without a trust list).
class TestListener {
 public:
  // Listens before the thread starts, so a client can connect as soon as the constructor returns:
  // early connections wait in the backlog. The thread starts last because run() uses the sockets
  // set up above it.
  TestListener(std::shared_ptr<const ServerConfig> config, std::optional<ClientTrust> trust)
      : config_(std::move(config)), trust_(std::move(trust)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    // Port 0 in the zeroed address asked for a free port; getsockname puts the real one in its
    // place, in network byte order.
    socklen_t length = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // The counter starts at 0, so poll() sees nothing to read here until the destructor writes to
    // it.
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { run(); });
  }
  // The thread holds `this`, so the object must stay where it was built.
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;
  // Wakes run() through the eventfd and waits for it, so the thread is gone before the fields it
  // uses. A connection already in serve() is finished first, which can hold up the destructor.
  ~TestListener() {
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(stop_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // Counts handshakes that SSL_accept did not complete; a client certificate with a bad verdict is
  // not among them.
  int handshakes_failed() const { return failed_.load(); }

 private:
  void run() {
    for (;;) {
      pollfd fds[] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      // No timeout: the thread sleeps until a client or the stop signal arrives. An interrupted
      // poll is simply repeated.
      if (::poll(fds, 2, -1) < 0) continue;
      // Looked at before the listening socket, so connections still waiting when the test ends are
      // not served.
      if (fds[1].revents != 0) return;
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) serve(connection.get());
    }
  }

  void serve(int fd) {
    // Failure guards: no client may hold the listener for long.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SslPtr ssl(SSL_new(config_->native_handle()));
    // The SSL object borrows the descriptor; run() keeps ownership through its UniqueFd.
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
      // OpenSSL's error queue belongs to the thread, and this thread serves every connection: a
      // leftover entry could make a later call look failed.
      ERR_clear_error();
      ++failed_;
      return;
    }
    std::string head;
    char buffer[1024];
    // The head may come in several reads. The size is tested before each one, so at most 16383 +
    // 1024 bytes are gathered. A close, error or timeout ends the loop, and the answer is still
    // sent.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // Without a negotiated protocol the length stays 0 and the body gets a bare "alpn=" line. The
    // bytes belong to the SSL object and are not freed here.
    const unsigned char* alpn = nullptr;
    unsigned int alpn_length = 0;
    SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_length);
    std::string verdict = "none";
    // The check happens after the handshake and its result is just reported: no error text means
    // "accepted".
    if (trust_) verdict = std::string(client_cert_error(*trust_, ssl.get()).value_or("accepted"));
    const std::string body =
        "alpn=" + std::string(reinterpret_cast<const char*>(alpn), alpn_length) + "\n" +
        "cert=" + common_name(SSL_get_certificate(ssl.get())) + "\n" +
        "reused=" + std::to_string(SSL_session_reused(ssl.get())) + "\n" + "client=" + verdict +
        "\n";
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body;
    SSL_write(ssl.get(), response.data(), static_cast<int>(response.size()));
    // Sends close_notify without waiting for the client's, so the client can tell a complete
    // answer from a cut connection.
    SSL_shutdown(ssl.get());
    ERR_clear_error();
  }

  std::shared_ptr<const ServerConfig> config_;
  std::optional<ClientTrust> trust_;
  UniqueFd listener_;
  UniqueFd stop_;
  std::uint16_t port_ = 0;
  // Raised on the listener's thread and read on the test's, hence atomic.
  std::atomic<int> failed_{0};
  std::thread thread_;
};

// The identities are made once for the suite, while every test writes the files it needs into a
// temporary directory of its own.
class TlsClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ids_ = new Ids();
    Ids& i = *ids_;
    i.ca = make_identity({.cn = "Test Root", .ca = true});
    const auto server = [&](const char* cn, std::vector<std::string> names) {
      return make_identity({.cn = cn, .dns = std::move(names), .server_auth = true}, &i.ca);
    };
    i.fallback = server("default.test", {"default.test"});
    i.wild = server("wild.example.org", {"*.example.org"});
    i.app = server("app.example.org", {"app.example.org"});
    i.client = make_identity({.cn = "client", .client_auth = true}, &i.ca);
    // The stranger differs from the client in its issuer, not its purpose: both are client
    // certificates, but its root is not in the trust list the tests load.
    i.stranger_ca = make_identity({.cn = "Other Root", .ca = true});
    i.stranger = make_identity({.cn = "stranger", .client_auth = true}, &i.stranger_ca);
  }
  static void TearDownTestSuite() {
    delete ids_;
    ids_ = nullptr;
  }

  struct Ids {
    Identity ca, fallback, wild, app, client, stranger_ca, stranger;
  };
  // Valid only between SetUpTestSuite and TearDownTestSuite.
  static const Ids& ids() { return *ids_; }

  ir::CertPair write_pair(const std::string& name, const Identity& id) {
    return {dir_.write(name + ".pem", cert_pem(id.cert.get())),
            dir_.write(name + ".key", key_pem(id.key.get()))};
  }

  // Default certificate default.test, app.example.org by its exact name and every other name
  // under example.org by the wildcard; HTTP/2 offered.
  ir::TlsConfig settings() {
    ir::TlsConfig tls;
    tls.certs = {write_pair("default", ids().fallback)};
    // app.example.org fits both entries. The wildcard stands first, so a test that gets the exact
    // name's certificate also shows that list order does not decide.
    tls.sni = {
        {{ir::server_name::LeadingWildcard{".example.org"}}, {write_pair("wild", ids().wild)}},
        {{ir::server_name::Exact{"app.example.org"}}, {write_pair("app", ids().app)}}};
    // In the listener's order of preference: a client offering http/1.1 before h2 still gets h2.
    tls.alpn = {"h2", "http/1.1"};
    return tls;
  }

  // Returns null after recording the failure, so callers must ASSERT on the result before they
  // start a listener with it.
  std::shared_ptr<const ServerConfig> build(const ir::TlsConfig& tls,
                                            const AcceptorOptions& options = {}) {
    auto config = acceptor(tls, options);
    EXPECT_TRUE(config) << config.error().message();
    return config ? *config : nullptr;
  }

  // Runs `command` through the shell, with a deadline; its standard output, or a failure.
  std::string shell(const std::string& command) {
    auto result = e2e::run("/bin/sh", {.args = {"-c", command}}, std::chrono::seconds(30));
    EXPECT_TRUE(result) << (result ? "" : result.error());
    if (!result) return "";
    // A non-zero exit fails the test but the output is still returned, so the caller's own
    // expectations run too.
    EXPECT_TRUE(result->status.exited_with(0)) << command << "\n"
                                               << result->status.describe() << "\n"
                                               << result->err;
    return result->out;
  }

  // s_client with a request on its input, reading until the listener closes.
  std::string s_client(std::uint16_t port, const std::string& options) {
    // -ign_eof keeps s_client connected once printf's input ends; otherwise it could quit before
    // the answer. No root is given, and s_client carries on after a failed verification. Its
    // diagnostics are merged into the returned text.
    return shell(
        "printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' | openssl s_client -connect "
        "127.0.0.1:" +
        std::to_string(port) + " -ign_eof " + options + " 2>&1");
  }

  // --resolve sends the name to loopback while SNI and the certificate check still use it.
  // --http1.1 keeps h2 out of the offer, as the listener answers in HTTP/1.1 whatever was agreed.
  // The 20 s limit falls before shell()'s 30 s, so curl itself reports a stall.
  std::string curl(std::uint16_t port, const std::string& name, const std::string& options = "") {
    const std::string p = std::to_string(port);
    return shell("curl -q -sS --noproxy '*' --http1.1 --max-time 20 --cacert " +
                 dir_.write("ca.pem", cert_pem(ids().ca.cert.get())) + " --resolve " + name + ":" +
                 p + ":127.0.0.1 " + options + " https://" + name + ":" + p + "/");
  }

  e2e::TempDir dir_;

 private:
  static Ids* ids_;
};

TlsClientsTest::Ids* TlsClientsTest::ids_ = nullptr;

TEST_F(TlsClientsTest, SClientSeesTheChosenCertificateAndProtocol) {
  const auto config = build(settings());
  ASSERT_TRUE(config);
  TestListener listener(config, std::nullopt);
  struct Case {
    std::string options;
    std::string subject;
    std::string alpn;  // "" for none
  };
  const Case cases[] = {
      {"-servername app.example.org -alpn h2,http/1.1", "app.example.org", "h2"},
      {"-servername www.example.org -alpn http/1.1,h2", "wild.example.org", "h2"},
      {"-servername www.example.org -alpn http/1.1", "wild.example.org", "http/1.1"},
      {"-noservername", "default.test", ""},
      {"-servername elsewhere.test -tls1_2", "default.test", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = s_client(listener.port(), c.options);
    // What the client saw, then what the listener says it sent. The closing newline makes the name
    // match to its end.
    EXPECT_THAT(out, HasSubstr("subject=CN = " + c.subject + "\n"));
    EXPECT_THAT(out, HasSubstr("cert=" + c.subject + "\n"));
    if (c.alpn.empty()) {
      EXPECT_THAT(out, HasSubstr("No ALPN negotiated"));
    } else {
      EXPECT_THAT(out, HasSubstr("ALPN protocol: " + c.alpn + "\n"));
      EXPECT_THAT(out, HasSubstr("alpn=" + c.alpn + "\n"));
    }
  }
  // A client that offers only what the listener does not speak is refused.
  auto refused = e2e::run(
      "/bin/sh",
      {.args = {"-c", "openssl s_client -connect 127.0.0.1:" + std::to_string(listener.port()) +
                          " -alpn h3 </dev/null 2>&1"}},
      std::chrono::seconds(30));
  // Run without shell(), which would count s_client's non-zero exit after the refused handshake as
  // a failure.
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused->out, HasSubstr("no application protocol"));
}

TEST_F(TlsClientsTest, SClientResumesWithTicketsUntilTheirKeyIsGone) {
  // Seconds, moved by the test while the listener's thread reads them. The lambda shares
  // ownership, so the clock lives as long as the config does.
  auto now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  ir::TlsConfig tls = settings();
  tls.session_timeout_secs = 120;  // keys rotate every 60 s of the listener's clock
  const auto config = build(tls, {.clock = [now] { return now->load(); }});
  ASSERT_TRUE(config);
  TestListener listener(config, std::nullopt);
  for (const std::string version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    const std::string session = dir_.file("session" + version);
    // TLS 1.3 tickets arrive after the handshake; reading until the listener closes gives s_client
    // time to receive and save one.
    const std::string first =
        s_client(listener.port(), version + " -servername a.example.org -sess_out " + session);
    EXPECT_THAT(first, HasSubstr("New, TLSv1."));
    EXPECT_THAT(first, HasSubstr("reused=0"));

    // Has no -sess_out, so the file keeps the first ticket and all three later connections offer
    // that same one. For TLS 1.3 the key is made at 1000000, is the previous one at 1000061 and is
    // gone at 1000122, where the TLS 1.2 round begins.
    const std::string again = version + " -servername a.example.org -sess_in " + session;
    const std::string resumed = s_client(listener.port(), again);
    EXPECT_THAT(resumed, HasSubstr("Reused, TLSv1."));
    EXPECT_THAT(resumed, HasSubstr("reused=1"));
    *now += 61;  // the ticket's key is now the previous one
    EXPECT_THAT(s_client(listener.port(), again), HasSubstr("Reused, TLSv1."));
    *now += 61;  // and now it is gone
    const std::string full = s_client(listener.port(), again);
    EXPECT_THAT(full, HasSubstr("New, TLSv1."));
    EXPECT_THAT(full, HasSubstr("reused=0"));
  }
}

TEST_F(TlsClientsTest, CurlGetsTheClientCertificateVerdicts) {
  ir::TlsConfig tls = settings();
  tls.verify_client = true;
  tls.client_certificate = dir_.write("clients.pem", cert_pem(ids().ca.cert.get()));
  auto trust = ClientTrust::load(*tls.client_certificate);
  ASSERT_TRUE(trust);
  const auto config = build(tls);
  ASSERT_TRUE(config);
  TestListener listener(config, *trust);
  const ir::CertPair client = write_pair("client", ids().client);
  // Certificate and key share one file: without --key, curl looks for the key in the --cert file.
  const std::string stranger = dir_.write(
      "stranger.pem", cert_pem(ids().stranger.cert.get()) + key_pem(ids().stranger.key.get()));
  struct Case {
    std::string options;
    std::string verdict;
  };
  // All three get a normal answer, since a missing or untrusted certificate does not break the
  // handshake; only the verdict line differs. Each curl is a new process with no saved session,
  // hence reused=0.
  const Case cases[] = {
      {"", "No required SSL certificate was sent"},
      {"--cert " + client.cert + " --key " + client.key, "accepted"},
      {"--cert " + stranger, "The SSL certificate error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // curl checks the listener's certificate against the root and the name it asked for.
    EXPECT_EQ(curl(listener.port(), "app.example.org", c.options),
              "alpn=http/1.1\ncert=app.example.org\nreused=0\nclient=" + c.verdict + "\n");
  }
  EXPECT_THAT(curl(listener.port(), "www.example.org"), HasSubstr("cert=wild.example.org\n"));
  // Covers the three cases and the wildcard request above, including those without an accepted
  // certificate.
  EXPECT_EQ(listener.handshakes_failed(), 0);
}

}  // namespace
}  // namespace kiv::proxy::tls
