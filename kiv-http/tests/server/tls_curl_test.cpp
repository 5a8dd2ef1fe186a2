// HTTP/2 and HTTP/1.1 over TLS against a real client: libcurl over loopback, with the
// protocol chosen by ALPN as the serving core chooses it. The server runs on a thread of its
// own; the test's thread is the client.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "kiv/http/http1_connection.hpp"
#include "kiv/http/http2_session.hpp"
#include "kiv/http/tls_context.hpp"
#include "kiv/http/tls_stream.hpp"
#include "tls_support.hpp"

namespace kiv::http {
namespace {

using testing::Authority;
using testing::CertSpec;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, Executor>;

// Accepts TLS connections and serves each with the protocol its handshake chose.
class TlsServer {
 public:
  // The accept loop is queued before the thread starts, because run() returns at once when a
  // context has no work. The port is also read first, so port() needs no lock.
  explicit TlsServer(SSL_CTX* context)
      : context_(context), acceptor_(io_.get_executor(), {asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The pending accept would keep run() going for good, so stop() comes before join(). Joining in
  // the body means no coroutine is running when the members are destroyed.
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return port_; }
  // Counts accepted sockets, before any handshake, so a connection whose handshake fails is
  // counted here but leaves no entry in the two lists.
  int connections() const { return connections_.load(); }
  // Returns a copy made under the lock, since the server's thread may append meanwhile. There is
  // one entry per finished handshake, however many requests follow on it.
  std::vector<std::string> protocols() {
    std::lock_guard lock(mutex_);
    return protocols_;
  }
  std::vector<std::string> client_certificates() {
    std::lock_guard lock(mutex_);
    return client_certificates_;
  }

 private:
  static Task<void> accept_loop(TlsServer* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(use_task_result);
      if (ec) co_return;
      ++self->connections_;
      // Each connection gets a coroutine of its own, so the loop returns to accepting while
      // earlier connections are still being served.
      asio::co_spawn(self->io_, serve(self, std::move(socket)), asio::detached);
    }
  }

  static Task<void> serve(TlsServer* self, TcpStream::Socket socket) {
    // Taken before the socket is moved into the stream, after which it could no longer be asked.
    const auto peer = socket.remote_endpoint();
    TlsStream<TcpStream> tls(TcpStream(std::move(socket)), self->context_);
    const std::error_code ec = co_await tls.handshake();
    if (ec) co_return;
    {
      // The entries are made before any request is served, so a client that has its answer finds
      // them there. The block releases the lock before the session runs; held across run(), it
      // would stall the test's thread in protocols().
      std::lock_guard lock(self->mutex_);
      self->protocols_.emplace_back(tls.alpn());
      self->client_certificates_.push_back(
          testing::subject_cn(SSL_get0_peer_certificate(tls.native_handle())));
    }
    // A client that agreed on no protocol has an empty alpn() and is served HTTP/1.1, like one
    // that chose it.
    if (tls.alpn() == "h2") {
      Http2Session<TlsStream<TcpStream>> session(std::move(tls), self->handler_, peer);
      co_await session.run();
    } else {
      Http1Connection<TlsStream<TcpStream>> connection(std::move(tls), self->handler_, peer);
      co_await connection.run();
    }
  }

  // Borrowed, not owned: the context must outlive the server. In these tests the fixture holds it
  // and the server is a local of the test body.
  SSL_CTX* context_;
  asio::io_context io_{1};
  Acceptor acceptor_;
  unsigned short port_ = 0;
  testing::TestHandler handler_;  // used on the server's thread only
  std::atomic<int> connections_{0};
  std::mutex mutex_;  // guards protocols_ and client_certificates_
  std::vector<std::string> protocols_;
  std::vector<std::string> client_certificates_;
  std::thread thread_;
};

// libcurl calls this once per piece of a body and fails the transfer if the count returned differs
// from the bytes given. It appends, so a string used for a second request has to be cleared first.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

class TlsCurlTest : public ::testing::Test {
 protected:
  TlsCurlTest() {
    auto leaf = ca_.issue(CertSpec("kiv.test").dns("kiv.test").usage("serverAuth"));
    server_ctx_ = testing::server_context(leaf.cert.get(), leaf.key.get());
    // The order is the server's preference: a client offering both gets h2, and one offering only
    // http/1.1 gets the second entry.
    const std::string_view protocols[] = {"h2", "http/1.1"};
    EXPECT_TRUE(tls::select_alpn(server_ctx_.get(), protocols));
    ca_pem_ = testing::pem(ca_.cert.get());
  }

  // An easy handle for https://kiv.test:PORT/path, trusting the test's authority.
  CURL* easy(const TlsServer& server, const std::string& path, std::string* body,
             long version = CURL_HTTP_VERSION_2TLS) {
    CURL* c = curl_easy_init();
    const std::string url = "https://kiv.test:" + std::to_string(server.port()) + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Sends the name to loopback without DNS, so the URL still carries the name the certificate
    // was issued for. libcurl keeps the pointer and does not copy the list, so the list must
    // outlive the handles and is freed only with the fixture.
    resolve_ = curl_slist_append(
        resolve_, ("kiv.test:" + std::to_string(server.port()) + ":127.0.0.1").c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_);
    curl_blob ca{ca_pem_.data(), ca_pem_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, version);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);  // a guard only
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    return c;
  }
  ~TlsCurlTest() override { curl_slist_free_all(resolve_); }

  Authority ca_;
  testing::Ctx server_ctx_;
  std::string ca_pem_;
  curl_slist* resolve_ = nullptr;
};

TEST_F(TlsCurlTest, Http2RequestsAndBodiesBothWays) {
  TlsServer server(server_ctx_.get());
  std::string body;
  CURL* c = easy(server, "/a", &body);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  long status = 0, version = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(body, "hello");

  // A large upload echoed back, on the same connection, through both windows.
  std::string upload(3 << 20, '\0');
  // The period of 23 divides no power of two, so a lost or repeated block shows. Dropping 16384
  // bytes, for example, shifts the letters after it by 8, as 16384 = 712 * 23 + 8.
  for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>('a' + i % 23);
  body.clear();
  curl_easy_setopt(c, CURLOPT_URL,
                   ("https://kiv.test:" + std::to_string(server.port()) + "/echo").c_str());
  // libcurl keeps this pointer without copying the bytes, so upload must stay unchanged until the
  // transfer ends. Setting it also turns the request into a POST.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, upload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.size()));
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  EXPECT_EQ(body.size(), upload.size());
  EXPECT_TRUE(body == upload);

  // A large download.
  body.clear();
  // Puts the handle back to GET; otherwise the options of the upload would still apply.
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_URL,
                   ("https://kiv.test:" + std::to_string(server.port()) + "/big/5000000").c_str());
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  EXPECT_EQ(body.size(), 5000000u);
  EXPECT_EQ(body.find_first_not_of('b'), std::string::npos);
  curl_easy_cleanup(c);
  // Three requests on one handle reuse its cached connection, hence one accept and one handshake.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.protocols(), std::vector<std::string>{"h2"});
}

TEST_F(TlsCurlTest, Http2MultiplexesRequestsOnOneConnection) {
  TlsServer server(server_ctx_.get());
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  constexpr int N = 24;
  // Sized up front because each handle keeps a pointer to its string; growing the vector later
  // would move them.
  std::vector<std::string> bodies(N);
  std::vector<CURL*> handles;
  for (int i = 0; i < N; ++i) {
    const std::string path = i % 3 == 0 ? "/stream" : i % 3 == 1 ? "/a" : "/big/70000";
    CURL* c = easy(server, path, &bodies[i]);
    // Makes a transfer wait to learn whether the connection being set up can be shared. Without
    // it, transfers started together could each open their own and the final count would not be 1.
    curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
    curl_multi_add_handle(multi, c);
    handles.push_back(c);
  }
  int running = 1;
  while (running > 0) {
    ASSERT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  int done = 0;
  CURLMsg* msg;
  int left = 0;
  // A failed transfer also stops counting as running, so the loop above ending proves nothing; the
  // results are checked here.
  while ((msg = curl_multi_info_read(multi, &left)) != nullptr) {
    if (msg->msg == CURLMSG_DONE) {
      EXPECT_EQ(msg->data.result, CURLE_OK);
      ++done;
    }
  }
  EXPECT_EQ(done, N);
  for (int i = 0; i < N; ++i) {
    SCOPED_TRACE(i);
    const std::string expected = i % 3 == 0   ? "abcdef"
                                 : i % 3 == 1 ? "hello"
                                              : std::string(70000, 'b');
    EXPECT_TRUE(bodies[i] == expected) << bodies[i].size();
  }
  for (CURL* c : handles) {
    curl_multi_remove_handle(multi, c);
    curl_easy_cleanup(c);
  }
  curl_multi_cleanup(multi);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(TlsCurlTest, Http11WhenTheClientAsksForIt) {
  TlsServer server(server_ctx_.get());
  std::string body;
  CURL* c = easy(server, "/stream", &body, CURL_HTTP_VERSION_1_1);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  long version = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  EXPECT_EQ(version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(body, "abcdef");
  curl_easy_cleanup(c);
  EXPECT_EQ(server.protocols(), std::vector<std::string>{"http/1.1"});
}

TEST_F(TlsCurlTest, ClientCertificateReachesTheVerdict) {
  // Set before the server starts, because connections take their settings from the context when
  // they are created.
  tls::defer_client_verdict(server_ctx_.get());
  TlsServer server(server_ctx_.get());
  auto client = ca_.issue(CertSpec("curl client").usage("clientAuth"));
  std::string cert = testing::pem(client.cert.get());
  std::string key = testing::pem(client.key.get());
  // The pass without a certificate comes first, which fixes the order of the list checked at the
  // end. Each pass has a new handle and so a new connection and handshake; a reused connection
  // would not present the certificate.
  for (const bool with_certificate : {false, true}) {
    SCOPED_TRACE(with_certificate);
    std::string body;
    CURL* c = easy(server, "/a", &body);
    if (with_certificate) {
      curl_blob cert_blob{cert.data(), cert.size(), CURL_BLOB_COPY};
      curl_blob key_blob{key.data(), key.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert_blob);
      curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key_blob);
    }
    ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
    EXPECT_EQ(body, "hello");
    curl_easy_cleanup(c);
  }
  // The empty first entry is the client without a certificate, which was still answered.
  EXPECT_EQ(server.client_certificates(), (std::vector<std::string>{"", "curl client"}));
}

}  // namespace
}  // namespace kiv::http
