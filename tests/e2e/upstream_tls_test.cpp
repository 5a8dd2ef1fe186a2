// TLS toward upstreams, end to end: certificates made with the openssl command line, upstreams
// that speak TLS (the proxy tests' fixture with its TLS options, which records the server name
// it got, `openssl s_server` limited to TLS 1.2, and one of the test's own that cuts its records
// where it likes), and kivd in between. Every way a request reaches an upstream goes over TLS
// with the location's settings, a background refresh of a cached answer included.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/common/unique_fd.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/static_site.hpp"
#include "support/upstream.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

constexpr std::string_view EC_KEY[] = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                       "-nodes"};

// An HTTPS upstream of the test's own that puts its TLS records on the wire itself (OpenSSL
// over memory buffers), so that it can send a record cut short, or one while the connection is
// idle, as a real upstream's records arrive when the network splits them. It speaks TLS 1.3 and
// sends the usual session tickets after the handshake. Each connection is served on a thread of
// its own: a request head gets a 200 whose body is the request's target; after the answer to a
// target that ends in "idle=WHAT" the connection goes on with WHAT, then reads on:
//   stray     a stray answer, in one record, sent whole
//   stray-N   the same, of which only the first N bytes go out; the rest follows once the
//             connection is readable (a request on it, or its end), or after 10 s
//   joined-N  as stray-N, the N bytes in the same write as the end of the answer, so that they
//             arrive with it
//   close     close_notify
//   ticket    one more session ticket
// The log has "request ID TARGET" per request (ID counts connections from 1), "idle ID" once
// WHAT has gone out, "closed ID" when the peer has ended the connection, and "error ID WHAT"
// for a failure on its side.
//
// Lifecycle: the test makes it, listening on 127.0.0.1 at a port the kernel picks; the
// destructor stops its threads and closes every connection.
class RecordUpstream {
 public:
  RecordUpstream(const std::string& cert, const std::string& key)
      : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~RecordUpstream() {
    stopping_ = true;
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);  // ends the accept
    if (accepting_.joinable()) accepting_.join();
    for (std::thread& t : serving_) t.join();
  }
  RecordUpstream(const RecordUpstream&) = delete;
  RecordUpstream& operator=(const RecordUpstream&) = delete;

  bool listening() const { return port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Waits (a failure guard only) until the log has `line`.
  bool wait_for(const std::string& line, Millis limit = 10s) const {
    std::unique_lock lock(mutex_);
    return logged_.wait_for(lock, limit,
                            [&] { return std::ranges::find(log_, line) != log_.end(); });
  }
  // The connection that carried the request for `target`.
  std::optional<std::string> connection_of(const std::string& target) const {
    for (const std::string& line : log()) {
      if (!line.starts_with("request ") || !line.ends_with(" " + target)) continue;
      return line.substr(8, line.size() - 9 - target.size());
    }
    return std::nullopt;
  }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  void record(std::string line) {
    {
      std::lock_guard lock(mutex_);
      log_.push_back(std::move(line));
    }
    logged_.notify_all();
  }

  void accept_loop() {
    for (int id = 1;; ++id) {
      int fd;
      do {
        fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      } while (fd < 0 && errno == EINTR && !stopping_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      // Each write goes out at once, a record's first bytes too, not held back until the
      // previous segment is acknowledged.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      serving_.emplace_back([this, fd, id] { serve(common::UniqueFd(fd), std::to_string(id)); });
    }
  }

  // Whether `fd` has something to read (bytes or its end) within `limit`; false once stopping.
  bool readable(int fd, Millis limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve(common::UniqueFd fd, std::string id) {
    std::unique_ptr<SSL, SslFree> owned(SSL_new(ctx_.get()));
    SSL* ssl = owned.get();
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);  // empty means "more later"
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    // The records written so far, taken off.
    const auto written = [out] {
      char* data = nullptr;
      const long n = BIO_get_mem_data(out, &data);
      std::string bytes(data, static_cast<std::size_t>(std::max(n, 0L)));
      (void)BIO_reset(out);
      return bytes;
    };
    // Failures to send show as the peer's end on the next read.
    const auto send = [&](std::string_view bytes) {
      while (!bytes.empty()) {
        const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    };
    // What has come in, for OpenSSL; false at the end of the stream.
    const auto pull = [&] {
      if (!readable(fd.get(), 60s)) return false;
      char buffer[16384];
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      BIO_write(in, buffer, static_cast<int>(n));
      return true;
    };
    const auto write_plain = [&](const std::string& bytes) {
      std::size_t done = 0;
      return SSL_write_ex(ssl, bytes.data(), bytes.size(), &done) == 1;
    };

    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl);
      send(written());
      if (r == 1) break;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !pull()) {
        record("error " + id + " handshake");
        return;
      }
    }
    std::string input;
    for (;;) {
      std::size_t end;
      while ((end = input.find("\r\n\r\n")) == std::string::npos) {
        char buffer[4096];
        std::size_t got = 0;
        ERR_clear_error();
        if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) == 1) {
          input.append(buffer, got);
          continue;
        }
        const int reason = SSL_get_error(ssl, 0);
        if (reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_WANT_READ && !pull())) {
          record("closed " + id);
          return;
        }
        if (reason != SSL_ERROR_WANT_READ) {
          record("error " + id + " read");
          return;
        }
      }
      // "GET TARGET HTTP/1.1"
      const std::size_t from = input.find(' ') + 1;
      const std::string target = input.substr(from, input.find(' ', from) - from);
      input.erase(0, end + 4);
      record("request " + id + " " + target);
      if (!write_plain(fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n{}", target.size(),
                                   target))) {
        record("error " + id + " answer");
        return;
      }
      const std::string answer = written();
      const std::size_t at = target.find("idle=");
      const std::string what = at == std::string::npos ? "" : target.substr(at + 5);
      if (what.starts_with("stray") || what.starts_with("joined")) {
        if (!write_plain("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nstray")) {
          record("error " + id + " stray");
          return;
        }
        const std::string stray = written();
        const std::size_t dash = what.find('-');
        const std::size_t cut =
            dash == std::string::npos ? stray.size() : std::stoul(what.substr(dash + 1));
        if (what.starts_with("joined")) {
          send(answer + stray.substr(0, cut));
        } else {
          send(answer);
          send(std::string_view(stray).substr(0, cut));
        }
        record("idle " + id);
        if (cut < stray.size()) {
          readable(fd.get(), 10s);
          send(std::string_view(stray).substr(cut));
        }
        continue;
      }
      send(answer);
      if (what == "close") {
        SSL_shutdown(ssl);
        send(written());
        record("idle " + id);
      } else if (what == "ticket") {
        if (SSL_new_session_ticket(ssl) != 1 || SSL_do_handshake(ssl) != 1) {
          record("error " + id + " ticket");
          return;
        }
        send(written());
        record("idle " + id);
      }
    }
  }

  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  common::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread accepting_;
  std::vector<std::thread> serving_;  // touched by the accepting thread, then by the destructor
  mutable std::mutex mutex_;          // guards log_
  mutable std::condition_variable logged_;
  std::vector<std::string> log_;
};

class UpstreamTlsTest : public ProxySiteTest {
 protected:
  void SetUp() override {
    ProxySiteTest::SetUp();
    if (HasFatalFailure()) return;
    pki_ = dir_ + "pki/";
    ASSERT_TRUE(make_pki());
  }

  void TearDown() override {
    ProxySiteTest::TearDown();
    tls_upstreams_.clear();
    if (s_server_) s_server_->stop(SIGTERM, 5s);
    s_server_.reset();
  }

  // Runs the openssl command line with `args`; false (and a failure) when it did not succeed.
  bool openssl(std::vector<std::string> args) {
    auto process = Process::start("/usr/bin/openssl", SpawnOptions{.args = std::move(args)});
    if (!process) {
      ADD_FAILURE() << process.error();
      return false;
    }
    const auto status = (*process)->wait(30s);
    if (!status || !status->exited_with(0)) {
      ADD_FAILURE() << "openssl failed: " << (*process)->output(Stream::Err);
      return false;
    }
    return true;
  }

  std::vector<std::string> with_new_key(std::vector<std::string> args, const std::string& key) {
    args.insert(args.end(), std::begin(EC_KEY), std::end(EC_KEY));
    args.insert(args.end(), {"-keyout", key});
    return args;
  }

  // A CA; leaves it signed for the name "upstream.test" and for the address 127.0.0.1; a leaf
  // for the name that expired in 2020; a self-signed CA certificate for "pinned.test" and a
  // twin of it with the same subject and key.
  bool make_pki() {
    const std::string p = pki_;
    if (!openssl({"version"})) return false;
    std::filesystem::create_directories(p);
    write_file(p + "name.ext",
               "subjectAltName=DNS:upstream.test\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n");
    write_file(p + "ip.ext",
               "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n");
    write_file(p + "index.txt", "");
    write_file(p + "serial", "1000\n");
    write_file(p + "ca.cnf", "[ca]\ndefault_ca = test\n[test]\ndatabase = " + p +
                                 "index.txt\nnew_certs_dir = " + p + "\nserial = " + p +
                                 "serial\ndefault_md = sha256\npolicy = any\n"
                                 "[any]\ncommonName = supplied\n");
    return openssl(with_new_key({"req", "-x509", "-out", p + "ca.pem", "-days", "30", "-subj",
                                 "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                                p + "ca.key")) &&
           signed_leaf("name", "upstream.test") && signed_leaf("ip", "127.0.0.1") &&
           openssl({"ca", "-batch", "-config", p + "ca.cnf", "-cert", p + "ca.pem", "-keyfile",
                    p + "ca.key", "-in", p + "name.csr", "-out", p + "expired.pem", "-startdate",
                    "20200101000000Z", "-enddate", "20200201000000Z", "-extfile", p + "name.ext",
                    "-notext"}) &&
           openssl(with_new_key({"req", "-x509", "-out", p + "pinned.pem", "-days", "30", "-subj",
                                 "/CN=pinned.test", "-addext", "subjectAltName=DNS:pinned.test",
                                 "-addext", "basicConstraints=critical,CA:TRUE"},
                                p + "pinned.key")) &&
           openssl({"req", "-x509", "-key", p + "pinned.key", "-out", p + "twin.pem", "-days", "30",
                    "-subj", "/CN=pinned.test", "-addext", "subjectAltName=DNS:pinned.test",
                    "-addext", "basicConstraints=critical,CA:TRUE"});
  }

  bool signed_leaf(const std::string& id, const std::string& cn) {
    const std::string p = pki_;
    return openssl(with_new_key({"req", "-new", "-out", p + id + ".csr", "-subj", "/CN=" + cn},
                                p + id + ".key")) &&
           openssl({"x509", "-req", "-in", p + id + ".csr", "-CA", p + "ca.pem", "-CAkey",
                    p + "ca.key", "-CAcreateserial", "-days", "30", "-out", p + id + ".pem",
                    "-extfile", p + id + ".ext"});
  }

  static void write_file(const std::string& path, const std::string& content) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

  // A TLS fixture presenting `cert` (with the key of `key_id`), TLS 1.2 alone when `tls12`.
  Upstream& tls_upstream(const std::string& cert, const std::string& key_id, bool tls12 = false) {
    std::vector<std::string> options = {"--tls-cert", pki_ + cert + ".pem", "--tls-key",
                                        pki_ + key_id + ".key"};
    if (tls12) options.insert(options.end(), {"--tls-max", "1.2"});
    auto started = Upstream::start(dir_ + "tls-" + cert + ".log", "127.0.0.1", 0, options);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    tls_upstreams_.push_back(std::move(*started));
    return *tls_upstreams_.back();
  }

  // `openssl s_server -www` on a free port of 127.0.0.1, speaking TLS 1.2 only, presenting the
  // leaf for 127.0.0.1; its address.
  std::string tls12_s_server() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    ::close(probe);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    auto started = Process::start(
        "/usr/bin/openssl",
        SpawnOptions{.args = {"s_server", "-accept", address, "-cert", pki_ + "ip.pem", "-key",
                              pki_ + "ip.key", "-tls1_2", "-www"}});
    EXPECT_TRUE(started.has_value());
    if (!started) return address;
    s_server_ = std::move(*started);
    EXPECT_TRUE(s_server_->wait_for_output(Stream::Out, "ACCEPT", 10s))
        << s_server_->output(Stream::Err);
    return address;
  }

  // The error-log messages that a request for `target` left, once it has left one.
  std::optional<std::string> new_message(std::size_t before) {
    for (int i = 0; i < 500; ++i) {
      const std::vector<std::string> messages = error_messages();
      if (messages.size() > before) return messages.back();
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // The server name the fixture's log records for the connection that asked for `target`.
  static std::optional<std::string> sni_of(const Upstream& upstream, const std::string& target) {
    std::optional<std::string> port;
    for (int i = 0; i < 500 && !port; ++i) {
      for (const std::string& line : upstream.log()) {
        const std::string suffix = " GET " + target;
        if (line.starts_with("request ") && line.ends_with(suffix)) {
          port = line.substr(8, line.size() - 8 - suffix.size());
        }
      }
      if (!port) std::this_thread::sleep_for(10ms);
    }
    if (!port) return std::nullopt;
    for (const std::string& line : upstream.log()) {
      if (line.starts_with("tls " + *port + " ")) {
        const std::string rest = line.substr(5 + port->size());
        return rest.substr(0, rest.find(' '));
      }
    }
    return std::nullopt;
  }

  std::string pki_;
  std::vector<std::unique_ptr<Upstream>> tls_upstreams_;
  std::unique_ptr<Process> s_server_;
};

// Which upstream certificates each setting accepts, and the 502 with its error-log line for
// those it refuses.
TEST_F(UpstreamTlsTest, CertificateChecksDecideEachTry) {
  const std::string name = tls_upstream("name", "name").address();
  const std::string ip = tls_upstream("ip", "ip").address();
  const std::string pinned = tls_upstream("pinned", "pinned").address();
  const std::string expired = tls_upstream("expired", "name").address();
  const std::string tls12 = tls12_s_server();
  ASSERT_FALSE(HasFailure());
  const std::string ca = "proxy_ssl_trusted_certificate " + pki_ + "ca.pem;";
  const std::string on = "proxy_ssl_verify on;";
  std::string locations;
  const auto location = [&](const std::string& path, const std::string& target,
                            const std::string& settings) {
    locations +=
        "location /" + path + "/ { proxy_pass https://" + target + "; " + settings + " }\n";
  };
  location("no-anchors", name, on);
  location("right-name", name, on + ca + "proxy_ssl_name upstream.test;");
  location("wrong-name", name, on + ca + "proxy_ssl_name other.test;");
  location("name-by-address", name, on + ca);
  location("address", ip, on + ca);
  location("unknown-issuer", name,
           on + "proxy_ssl_trusted_certificate " + pki_ + "pinned.pem;" +
               "proxy_ssl_name upstream.test;");
  location(
      "pinned", pinned,
      on + "proxy_ssl_trusted_certificate " + pki_ + "pinned.pem;" + "proxy_ssl_name pinned.test;");
  location(
      "pinned-twin", pinned,
      on + "proxy_ssl_trusted_certificate " + pki_ + "twin.pem;" + "proxy_ssl_name pinned.test;");
  location("expired", expired, on + ca + "proxy_ssl_name upstream.test;");
  location("unverified", expired, "proxy_ssl_verify off;");
  location("unverified-self-signed", pinned, "");
  location("missing-anchors", name, on + "proxy_ssl_trusted_certificate " + pki_ + "none.pem;");
  location("half-client-cert", name, "proxy_ssl_certificate " + pki_ + "name.pem;");
  location("tls12-upstream", tls12, "");
  location("tls13-only", tls12, "proxy_ssl_protocols TLSv1.3;");
  ASSERT_TRUE(start("server {\nLISTEN;\nerror_log DIR/error.log;\n" + locations + "}"));

  struct Case {
    std::string path;
    std::string address;
    int status;
    std::string error;  // the error-log line's "err=" part; a prefix when it ends with "*"
  };
  const std::string bad = "invalid peer certificate: ";
  const std::vector<Case> cases = {
      {"no-anchors", name, 502, "proxy_ssl_verify on requires proxy_ssl_trusted_certificate"},
      // Nothing is cached for a connector that failed: the next request tries again.
      {"no-anchors", name, 502, "proxy_ssl_verify on requires proxy_ssl_trusted_certificate"},
      {"right-name", name, 200, ""},
      {"wrong-name", name, 502, bad + "NotValidForName"},
      {"name-by-address", name, 502, bad + "NotValidForName"},
      {"address", ip, 200, ""},
      {"unknown-issuer", name, 502, bad + "UnknownIssuer"},
      {"pinned", pinned, 200, ""},
      {"pinned-twin", pinned, 502, bad + "Other(invalid non-CA certificate (has CA markings))"},
      {"expired", expired, 502, bad + "Expired"},
      {"unverified", expired, 200, ""},
      {"unverified-self-signed", pinned, 200, ""},
      {"missing-anchors", name, 502, pki_ + "none.pem: *"},
      {"half-client-cert", name, 502,
       "proxy_ssl_certificate and proxy_ssl_certificate_key must both be set"},
      {"tls12-upstream", tls12, 200, ""},
      {"tls13-only", tls12, 502, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = error_messages().size();
    const auto r = get("/" + c.path + "/x");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    if (c.error.empty()) continue;
    const std::optional<std::string> message = new_message(before);
    ASSERT_TRUE(message.has_value());
    const std::string line = "upstream TLS handshake failed addr=" + c.address + " err=";
    if (c.error.ends_with('*')) {
      EXPECT_THAT(*message, StartsWith(line + c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_EQ(*message, line + c.error);
    }
  }
}

// The server name goes by SNI only when asked, and only when it is a DNS name; the certificate
// is checked against it either way.
TEST_F(UpstreamTlsTest, ServerNameIndicationOnlyWhenAskedAndForNames) {
  Upstream& name = tls_upstream("name", "name");
  Upstream& ip = tls_upstream("ip", "ip");
  ASSERT_FALSE(HasFailure());
  const std::string ca = "proxy_ssl_verify on; proxy_ssl_trusted_certificate " + pki_ + "ca.pem;";
  ASSERT_TRUE(
      start("server {\nLISTEN;\n"
            "location /on/ { proxy_pass https://" +
            name.address() + "; " + ca +
            " proxy_ssl_name upstream.test; proxy_ssl_server_name on; }\n"
            "location /off/ { proxy_pass https://" +
            name.address() + "; " + ca +
            " proxy_ssl_name upstream.test; proxy_ssl_server_name off; }\n"
            "location /address/ { proxy_pass https://" +
            ip.address() + "; " + ca + " proxy_ssl_server_name on; }\n}"));
  struct Case {
    std::string path;
    Upstream* upstream;
    std::string sni;
  };
  for (const Case& c : {Case{"/on/x", &name, "upstream.test"}, Case{"/off/x", &name, "-"},
                        Case{"/address/x", &ip, "-"}}) {
    SCOPED_TRACE(c.path);
    const auto r = get(c.path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
    EXPECT_EQ(sni_of(*c.upstream, c.path), c.sni);
  }
}

// A new connection resumes the session an earlier one of the same connector was given, so that
// it costs no full handshake.
TEST_F(UpstreamTlsTest, NewConnectionsResumeTheConnectorsSession) {
  Upstream& name = tls_upstream("name", "name");
  ASSERT_FALSE(HasFailure());
  // A group made from the address keeps no idle connections: each request connects anew.
  ASSERT_TRUE(start("server {\nLISTEN;\nlocation / { proxy_pass https://" + name.address() +
                    "; proxy_ssl_verify on; proxy_ssl_trusted_certificate " + pki_ +
                    "ca.pem; proxy_ssl_name upstream.test; }\n}"));
  for (const std::string path : {"/first", "/second", "/third"}) {
    const auto r = get(path);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200) << r->head;
  }
  std::vector<std::string> handshakes;
  for (const std::string& line : name.log()) {
    if (line.starts_with("tls ")) handshakes.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_THAT(handshakes, ::testing::ElementsAre("new", "resumed", "resumed"));
}

// Idle TLS connections go back to the pool and carry the next requests of the same identity
// without a new handshake, from any location whose settings are equal; settings that differ only
// in the verification depth get connections of their own.
TEST_F(UpstreamTlsTest, PooledTlsConnectionsAreReusedWithinTheirIdentity) {
  Upstream& name = tls_upstream("name", "name");
  ASSERT_FALSE(HasFailure());
  const std::string tls = "proxy_ssl_verify on; proxy_ssl_trusted_certificate " + pki_ +
                          "ca.pem; proxy_ssl_name upstream.test;";
  ASSERT_TRUE(start("upstream secure { server " + name.address() +
                    "; keepalive 4; }\n"
                    "server {\nLISTEN;\nproxy_http_version 1.1;\n"
                    "proxy_set_header Connection \"\";\n"
                    "location / { proxy_pass https://secure; " +
                    tls +
                    " }\n"
                    "location /deeper/ { proxy_pass https://secure; " +
                    tls + " proxy_ssl_verify_depth 2; }\n" +
                    "location /same/ { proxy_pass https://secure; " + tls + " }\n}"));
  std::vector<std::string> ports;
  for (const std::string path :
       {"/a?text=1", "/b?text=2", "/c?text=3", "/deeper/d?text=4", "/same/e?text=5"}) {
    SCOPED_TRACE(path);
    const HttpReply reply = fetch(url(path));
    ASSERT_EQ(reply.status, 200) << reply.error;
    ports.push_back(reply.header("x-peer-port").value_or(""));
  }
  EXPECT_EQ(ports[1], ports[0]);
  EXPECT_EQ(ports[2], ports[0]);
  EXPECT_NE(ports[3], ports[0]);
  EXPECT_EQ(ports[4], ports[0]);
  std::size_t handshakes = 0;
  for (const std::string& line : name.log()) handshakes += line.starts_with("tls ") ? 1 : 0;
  EXPECT_EQ(handshakes, 2u);
}

// What arrives on a kept TLS connection while it waits idle decides whether the next request may
// take it. A record that has only begun to arrive (a stray answer whose record the network cut,
// inside or after its header, arriving after the answer or with its end) may be anything once
// whole: the connection is dropped, whether the look taken when the next request comes finds it
// or the watch of the idle connection does, and the next request gets its own answer on a new
// connection. So with a stray answer sent whole, and with close_notify. A session ticket, which
// comes whole and yields no bytes, leaves the connection as good as it was: the next request goes
// on it.
TEST_F(UpstreamTlsTest, WhatArrivesOnAnIdleTlsConnectionDecidesItsReuse) {
  RecordUpstream upstream(pki_ + "name.pem", pki_ + "name.key");
  ASSERT_TRUE(upstream.listening());
  ASSERT_TRUE(start("upstream kept { server " + upstream.address() +
                    "; keepalive 4; }\n"
                    "server {\nLISTEN;\nerror_log DIR/error.log;\nproxy_http_version 1.1;\n"
                    "proxy_set_header Connection \"\";\n"
                    "location / { proxy_pass https://kept; }\n}"));
  struct Case {
    const char* name;
    const char* idle;  // what the upstream does once it has answered the first request
    bool watched;      // the next request comes once the idle connection is watched
    bool reused;       // the next request goes on the same connection
  };
  // At most one connection is idle at a time, so the first request of each case takes the one
  // the case before left, if any.
  const Case cases[] = {
      {"a stray answer cut after its record's header", "stray-5", false, false},
      {"a stray answer cut inside its record's header", "stray-3", false, false},
      {"a stray answer cut inside its record's body", "stray-9", false, false},
      {"a stray answer cut after its record's header, watched", "stray-5", true, false},
      {"a stray record's header with the end of the answer", "joined-5", false, false},
      {"a stray record's header with the end of the answer, watched", "joined-5", true, false},
      {"a stray answer whole", "stray", false, false},
      {"close_notify", "close", false, false},
      {"close_notify, watched", "close", true, false},
      {"a session ticket", "ticket", false, true},
      {"a session ticket, watched", "ticket", true, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string first = fmt::format("/first{}?idle={}", i, c.idle);
    const auto one = get(first);
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->status, 200) << one->head;
    EXPECT_EQ(one->body, first);
    const std::optional<std::string> kept = upstream.connection_of(first);
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(upstream.wait_for("idle " + *kept));
    if (c.watched && c.reused) {
      // Longer than a connection waits in the pool before it is watched: the watch reads the
      // ticket.
      std::this_thread::sleep_for(600ms);
    } else if (c.watched) {
      EXPECT_TRUE(upstream.wait_for("closed " + *kept, 5s)) << "the watch kept the connection";
    }

    const std::string second = fmt::format("/second{}", i);
    const auto two = get(second);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->status, 200) << two->head;
    EXPECT_EQ(two->body, second);
    const std::optional<std::string> used = upstream.connection_of(second);
    ASSERT_TRUE(used.has_value());
    if (c.reused) {
      EXPECT_EQ(*used, *kept);
    } else {
      EXPECT_NE(*used, *kept);
      EXPECT_TRUE(upstream.wait_for("closed " + *kept, 5s));
    }
  }
  for (const std::string& line : upstream.log()) EXPECT_FALSE(line.starts_with("error ")) << line;
  EXPECT_TRUE(error_messages().empty()) << ::testing::PrintToString(error_messages());
}

// A cached answer refreshed in the background goes to the upstream as the request's own tries
// do: over TLS, with the location's name and certificate checks. The refresh reaches the
// upstream, its answer replaces the expired one, and nothing goes out in clear text (a clear
// request would never get past the fixture's handshake, and its failure would be logged).
TEST_F(UpstreamTlsTest, BackgroundRefreshGoesOverTlsAsTheRequestsTriesDo) {
  Upstream& name = tls_upstream("name", "name");
  ASSERT_FALSE(HasFailure());
  // A group of its own, whose name is not the one the certificate is checked against, and a
  // group made from the address: the refresh keeps either as the request found it.
  std::string config = R"(
    proxy_cache_path DIR/cache keys_zone=one:1m;
    upstream secure { server NAME; }
    server {
      LISTEN;
      error_log DIR/error.log;
      proxy_cache one;
      proxy_cache_key $uri;
      proxy_cache_use_stale updating;
      proxy_cache_background_update on;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate PKI/ca.pem;
      proxy_ssl_name upstream.test;
      proxy_ssl_server_name on;
      location /group/ { proxy_pass https://secure; }
      location /address/ { proxy_pass https://NAME; }
    })";
  config = replace_all(std::move(config), "NAME", name.address());
  ASSERT_TRUE(start(replace_all(std::move(config), "PKI/", pki_)));
  for (const std::string path : {"/group/r", "/address/r"}) {
    SCOPED_TRACE(path);
    const auto requests = [&] {
      return std::ranges::count_if(name.log(), [&](const std::string& line) {
        return line.starts_with("request ") && line.find(" GET " + path + "?") != std::string::npos;
      });
    };
    // The first answer lives a second; the refresh's a minute.
    const auto first = get(fixture_target(path, {{"h", "cache-control: max-age=1"}}));
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->status, 200) << first->head;
    std::this_thread::sleep_for(1100ms);
    const std::string refreshing = fixture_target(path, {{"h", "cache-control: max-age=60"}});
    const auto stale = get(refreshing);  // the expired copy, while the refresh runs
    ASSERT_TRUE(stale.has_value());
    EXPECT_EQ(stale->body, first->body);
    std::optional<RawConnection::Response> refreshed;
    for (int i = 0; i < 500; ++i) {
      refreshed = get(refreshing);
      if (!refreshed || refreshed->body != first->body) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ(refreshed->status, 200) << refreshed->head;
    EXPECT_THAT(refreshed->body, ::testing::HasSubstr("max-age%3D60"));
    EXPECT_EQ(requests(), 2);
  }
  // Every connection was a TLS one that sent the location's name.
  std::vector<std::string> names;
  for (const std::string& line : name.log()) {
    if (line.starts_with("tls ")) names.push_back(line.substr(line.find(' ', 4) + 1));
  }
  EXPECT_EQ(names.size(), 4u);
  for (const std::string& sent : names) EXPECT_THAT(sent, StartsWith("upstream.test "));
  EXPECT_TRUE(error_messages().empty()) << ::testing::PrintToString(error_messages());
}

}  // namespace
}  // namespace kiv::e2e
