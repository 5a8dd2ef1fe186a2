// The daemon serving over TLS to libcurl: HTTP/2 when ALPN chooses it and HTTP/1.1 otherwise,
// the client-certificate verdict as a 400 page on every request, and handshakes that fail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"

namespace kiv::e2e {
namespace {

using ::testing::HasSubstr;

const EnvChanges SINGLE_WITH_DEBUG = {{"KIV_NO_BROKER", "1"},
                           {"KIV_ROLE", std::nullopt},
                           {"KIV_LOG", "info,kiv_proxy=debug"},
                           {"NO_COLOR", "1"}};

class TlsServingTest : public KivdTest {
 protected:
  void SetUp() override {
    dir_ = temp_dir().file("");
    // The server's certificate, for the name "localhost".
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
             "-keyout", dir_ + "server.key", "-out", dir_ + "server.pem"});
    // Two authorities, and a client certificate from each.
    for (const std::string name : {"ca", "other-ca"}) {
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-days", "2", "-subj", "/CN=" + name, "-keyout", dir_ + name + ".key", "-out",
               dir_ + name + ".pem"});
      openssl({"req",
               "-x509",
               "-newkey",
               "ec",
               "-pkeyopt",
               "ec_paramgen_curve:P-256",
               "-nodes",
               "-days",
               "2",
               "-subj",
               "/CN=client of " + name,
               "-CA",
               dir_ + name + ".pem",
               "-CAkey",
               dir_ + name + ".key",
               "-addext",
               "extendedKeyUsage=clientAuth",
               "-addext",
               "basicConstraints=CA:FALSE",
               "-keyout",
               dir_ + name + "-client.key",
               "-out",
               dir_ + name + "-client.pem"});
    }
  }

  void openssl(std::vector<std::string> args) {
    const auto r = run("/usr/bin/openssl", SpawnOptions{.args = std::move(args)});
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->status.exited_with(0)) << r->err;
  }

  // Starts kivd with one TLS server; `extra` goes into the server block.
  bool serve(const std::string& listen_options, const std::string& extra,
             const std::string& http = "") {
    const std::string conf =
        "worker_processes 1;\nevents {}\nhttp {\n" + http + "  server {\n    listen " +
        port_.address() + " ssl " + listen_options + ";\n    ssl_certificate " + dir_ +
        "server.pem;\n    ssl_certificate_key " + dir_ + "server.key;\n" + extra + "\n  }\n}\n";
    kivd_ = start_kivd({"-c", temp_dir().write("kiv.conf", conf)}, SINGLE_WITH_DEBUG);
    return kivd_ != nullptr && wait_until_serving(*kivd_);
  }

  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_.port()) + path;
  }
  FetchOptions tls(bool http2) const {
    FetchOptions options;
    options.http2 = http2;
    options.ca_file = dir_ + "server.pem";
    options.resolve = {"localhost:" + std::to_string(port_.port()) + ":127.0.0.1"};
    return options;
  }

  std::string dir_;
  ReservedPort port_;
  Process* kivd_ = nullptr;
};

TEST_F(TlsServingTest, Http2WhenAlpnChoosesItAndHttp11Otherwise) {
  ASSERT_TRUE(serve("http2", R"(
    location = /text { return 200 "hello\n"; }
    location = /moved { return 301 /there; })",
                    "  keepalive_requests 1;\n"));
  const std::string port = std::to_string(port_.port());
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "h2" : "http/1.1");
    const auto replies = fetch_all({url("/text"), url("/moved")}, tls(http2));
    ASSERT_EQ(replies.size(), 2u);
    const HttpReply& text = replies[0];
    EXPECT_EQ(text.status, 200) << text.error;
    EXPECT_EQ(text.http_version, http2 ? 20 : 11);
    EXPECT_EQ(text.body, "hello\n");
    EXPECT_EQ(text.header("content-type"), "text/plain");
    EXPECT_EQ(text.header("server"), "kiv/0.1.0");
    // The redirect names the scheme of the connection.
    const HttpReply& moved = replies[1];
    EXPECT_EQ(moved.status, 301) << moved.error;
    EXPECT_EQ(moved.header("location"), "https://localhost:" + port + "/there");
    // keepalive_requests ends an HTTP/1.1 connection after its first request, but never an
    // HTTP/2 connection: the second request needed a new connection only on HTTP/1.1.
    EXPECT_EQ(moved.new_connections, http2 ? 0 : 1);
  }
}

TEST_F(TlsServingTest, AListenerWithoutHttp2ServesHttp11ToAnHttp2Client) {
  ASSERT_TRUE(serve("", "location / { return 200 \"ok\"; }"));
  const HttpReply r = fetch(url("/"), tls(true));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.http_version, 11);
}

TEST_F(TlsServingTest, Http2RequestsWithUnusablePathsAreAnswered400) {
  ASSERT_TRUE(serve("http2", "location / { return 200 \"ok\"; }"));
  FetchOptions options = tls(true);
  options.path_as_is = true;
  const HttpReply r = fetch(url("/a/../../b"), options);
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(r.http_version, 20);
  EXPECT_THAT(r.body, HasSubstr("<title>400 invalid request path</title>"));
}

TEST_F(TlsServingTest, TheClientCertificateVerdictAnswersEveryRequest) {
  ASSERT_TRUE(serve("http2", "ssl_verify_client on;\n    ssl_client_certificate " + dir_ +
                                 "ca.pem;\n    location / { return 200 \"welcome\"; }"));
  struct Case {
    std::string what;
    std::string cert;
    long status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no certificate", "", 400, "No required SSL certificate was sent"},
      {"an unknown issuer", "other-ca-client", 400, "The SSL certificate error"},
      {"a trusted one", "ca-client", 200, ""},
  };
  for (const bool http2 : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (http2 ? " over h2" : " over http/1.1"));
      FetchOptions options = tls(http2);
      if (!c.cert.empty()) {
        options.client_cert = dir_ + c.cert + ".pem";
        options.client_key = dir_ + c.cert + ".key";
      }
      // Every request of the connection gets the same answer.
      for (const HttpReply& r : fetch_all({url("/"), url("/again")}, options)) {
        EXPECT_EQ(r.status, c.status) << r.error;
        if (c.status == 400) {
          EXPECT_EQ(r.body, "<html>\r\n<head><title>400 " + c.reason +
                                "</title></head>\r\n<body>\r\n<center><h1>400 Bad Request</h1>"
                                "</center>\r\n<center>" +
                                c.reason +
                                "</center>\r\n<hr><center>kiv/0.1.0</center>\r\n</body>\r\n"
                                "</html>\r\n");
        } else {
          EXPECT_EQ(r.body, "welcome");
        }
      }
    }
  }
}

TEST_F(TlsServingTest, AFailedHandshakeClosesTheConnectionUnanswered) {
  ASSERT_TRUE(serve("http2", "location / { return 200 \"ok\"; }"));
  // Plain HTTP to a TLS listener.
  RawConnection plain(port_.port());
  ASSERT_TRUE(plain.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_FALSE(plain.response().has_value());
  // A client that connects and goes away at once.
  { const RawConnection gone(port_.port()); }
  // The listener goes on serving.
  EXPECT_EQ(fetch(url("/"), tls(true)).status, 200);
  EXPECT_TRUE(kivd_->wait_for_output(
      Stream::Out, "DEBUG kiv_proxy::server: TLS handshake failed peer=127.0.0.1:", 20s))
      << kivd_->output(Stream::Out);
}

// A client that connects and never begins its handshake does not hold the stop: it gets the
// grace of an idle connection, not the whole handshake time-out (60 s here).
TEST_F(TlsServingTest, AStopDoesNotWaitForAHandshakeThatNeverComes) {
  ASSERT_TRUE(serve("http2", "location / { return 200 \"ok\"; }"));
  RawConnection silent(port_.port());
  ASSERT_TRUE(silent.connected());
  EXPECT_EQ(fetch(url("/"), tls(true)).status, 200);  // the silent connection is accepted
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_kivd(*kivd_, SIGQUIT, 20s).exited_with(0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(silent.closed(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kiv::e2e
