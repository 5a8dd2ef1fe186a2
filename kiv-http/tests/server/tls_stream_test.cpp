// The TLS stream over a memory stream, against a TLS client driven by hand: the handshake
// and its bound, ALPN, SNI, resumption, client certificates, and reads and writes under
// back-pressure and the send time-out. Certificates are made by the tests.

// GCC 12 takes Asio's recycled coroutine frame for one that plain operator new returned when it
// inlines a frame's destruction here: a false warning, since Asio allocates and frees every
// frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "kiv/http/tls_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "heap_bytes.hpp"
#include "kiv/http/deadline.hpp"
#include "kiv/http/error.hpp"
#include "kiv/http/tls_context.hpp"
#include "server/tls13_records.hpp"
#include "tls_support.hpp"

namespace kiv::http {
namespace {

using namespace std::chrono_literals;
using testing::Authority;
using testing::CertSpec;
using testing::TlsClient;

// Reads until `n` bytes have arrived or the stream ends.
Task<void> read_n(TlsStream<MemoryStream>* s, std::size_t n, std::string* out,
                  std::error_code* end) {
  std::string buffer(4096, '\0');
  while (out->size() < n) {
    auto [ec, got] = co_await s->read_some(asio::buffer(buffer));
    if (ec || got == 0) {
      *end = ec;
      co_return;
    }
    out->append(buffer, 0, got);
  }
}

Task<void> write_all(TlsStream<MemoryStream>* s, std::string bytes, IoResult* result) {
  const asio::const_buffer b(bytes.data(), bytes.size());
  *result = co_await s->write(std::span(&b, 1));
}

class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() {
    server_cert_ =
        ca_.issue(CertSpec("default.example").dns("default.example").usage("serverAuth"));
    server_ctx_ = testing::server_context(server_cert_.cert.get(), server_cert_.key.get());
    client_ctx_ = testing::client_context(ca_.cert.get());
  }
  ~TlsStreamTest() override {
    if (server_) server_->close();
    server_.reset();
    settle();
  }

  void settle() {
    context_.restart();
    while (context_.poll() > 0) {
    }
  }
  void advance(std::chrono::milliseconds by) {
    clock_.advance(by);
    settle();
  }

  // A fresh connection: the server stream starts its handshake at once.
  TlsClient& connect(SSL_CTX* server_ctx = nullptr, SSL_CTX* client_ctx = nullptr,
                     std::chrono::milliseconds timeout = 10s) {
    if (server_) server_->close();
    client_.reset();
    server_.reset();
    settle();
    auto [stream, peer] = make_memory_stream(context_.get_executor());
    peer_ = peer;
    server_.emplace(std::move(stream), server_ctx != nullptr ? server_ctx : server_ctx_.get());
    handshake_result_.reset();
    TlsHandshakeOptions options;
    options.timeout = timeout;
    options.send_timeout = 5s;
    options.clock = &clock_;
    asio::co_spawn(context_, run_handshake(this, options), asio::detached);
    client_.emplace(client_ctx != nullptr ? client_ctx : client_ctx_.get(), peer,
                    [this] { settle(); });
    settle();
    return *client_;
  }
  static Task<void> run_handshake(TlsStreamTest* self, TlsHandshakeOptions options) {
    self->handshake_result_ = co_await self->server_->handshake(options);
  }

  asio::io_context context_{1};
  ManualClock clock_;
  Authority ca_;
  Authority::Leaf server_cert_;
  testing::Ctx server_ctx_;
  testing::Ctx client_ctx_;
  MemoryPeer peer_;
  std::optional<TlsStream<MemoryStream>> server_;
  std::optional<TlsClient> client_;
  std::optional<std::error_code> handshake_result_;
};

TEST_F(TlsStreamTest, AlpnFollowsTheServersOrder) {
  struct Case {
    const char* name;
    std::vector<std::string_view> server;
    std::vector<std::string_view> client;  // empty: no ALPN extension
    std::string_view chosen;
  };
  const std::vector<Case> cases = {
      {"both, server's order", {"h2", "http/1.1"}, {"h2", "http/1.1"}, "h2"},
      {"client prefers http/1.1", {"h2", "http/1.1"}, {"http/1.1", "h2"}, "h2"},
      {"client speaks only http/1.1", {"h2", "http/1.1"}, {"http/1.1"}, "http/1.1"},
      {"listener without h2", {"http/1.1"}, {"h2", "http/1.1"}, "http/1.1"},
      {"no ALPN from the client", {"h2", "http/1.1"}, {}, ""},
      {"nothing in common", {"h2", "http/1.1"}, {"spdy/3"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tls::select_alpn(server_ctx_.get(), c.server));
    TlsClient& client = connect();
    if (!c.client.empty()) {
      std::string wire;
      for (auto p : c.client) wire += static_cast<char>(p.size()) + std::string(p);
      SSL_set_alpn_protos(client.ssl(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    ASSERT_TRUE(client.handshake())
        << client.last_error
        << " server: " << (handshake_result_ ? handshake_result_->message() : "pending");
    ASSERT_TRUE(handshake_result_);
    EXPECT_FALSE(*handshake_result_) << handshake_result_->message();
    EXPECT_EQ(server_->alpn(), c.chosen);
  }
  const std::string_view bad[] = {"h2", ""};
  EXPECT_FALSE(tls::select_alpn(server_ctx_.get(), bad));
}

TEST_F(TlsStreamTest, ServerNameHookChoosesTheCertificate) {
  auto a = ca_.issue(CertSpec("a.example").dns("a.example"));
  auto b = ca_.issue(CertSpec("b.example").dns("b.example"));
  std::vector<std::string> seen;
  tls::on_server_name(server_ctx_.get(), [&](SSL* ssl, std::string_view name) {
    seen.emplace_back(name);
    if (name == "refused.example") return false;
    const auto* leaf = name == "a.example" ? &a : name == "b.example" ? &b : nullptr;
    if (leaf != nullptr) SSL_use_cert_and_key(ssl, leaf->cert.get(), leaf->key.get(), nullptr, 1);
    return true;
  });
  struct Case {
    const char* sent;  // nullptr: no SNI
    const char* hook_sees;
    const char* certificate;
  };
  const Case cases[] = {
      {"a.example", "a.example", "a.example"},
      {"B.Example", "b.example", "b.example"},
      {"other.example", "other.example", "default.example"},
      {nullptr, "", "default.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent != nullptr ? c.sent : "no name");
    TlsClient& client = connect();
    if (c.sent != nullptr) SSL_set_tlsext_host_name(client.ssl(), c.sent);
    seen.clear();
    ASSERT_TRUE(client.handshake())
        << client.last_error
        << " server: " << (handshake_result_ ? handshake_result_->message() : "pending");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.hook_sees);
    X509* cert = SSL_get0_peer_certificate(client.ssl());
    EXPECT_EQ(testing::subject_cn(cert), c.certificate);
    EXPECT_EQ(server_->server_name(), c.sent != nullptr ? c.sent : "");
  }
  // A name the hook refuses ends the handshake on both sides.
  TlsClient& client = connect();
  SSL_set_tlsext_host_name(client.ssl(), "refused.example");
  EXPECT_FALSE(client.handshake());
  ASSERT_TRUE(handshake_result_);
  EXPECT_TRUE(*handshake_result_);
}

TEST_F(TlsStreamTest, SessionsResumeByTicketAndByCache) {
  struct Case {
    const char* name;
    int version;
    bool tickets;  // else the server's session cache, by session id
    bool ask_for_certificates;
  };
  const Case cases[] = {
      {"TLS 1.3 ticket", TLS1_3_VERSION, true, false},
      {"TLS 1.2 ticket", TLS1_2_VERSION, true, false},
      {"TLS 1.2 session cache", TLS1_2_VERSION, false, false},
      // OpenSSL refuses to resume on a context that asks for certificates unless it has a
      // session id context, with a fatal alert: the deferred verdict gives it one.
      {"TLS 1.3 ticket, certificates asked for", TLS1_3_VERSION, true, true},
      {"TLS 1.2 session cache, certificates asked for", TLS1_2_VERSION, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = testing::server_context(server_cert_.cert.get(), server_cert_.key.get());
    SSL_CTX_set_session_cache_mode(server.get(), SSL_SESS_CACHE_SERVER);
    if (!c.tickets) SSL_CTX_set_options(server.get(), SSL_OP_NO_TICKET);
    if (c.ask_for_certificates) tls::defer_client_verdict(server.get());
    auto client_ctx = testing::client_context(ca_.cert.get());
    SSL_CTX_set_max_proto_version(client_ctx.get(), c.version);
    if (!c.tickets) SSL_CTX_set_options(client_ctx.get(), SSL_OP_NO_TICKET);

    TlsClient& first = connect(server.get(), client_ctx.get());
    ASSERT_TRUE(first.handshake());
    EXPECT_FALSE(server_->resumed());
    testing::Session session = first.session();
    ASSERT_TRUE(session);

    TlsClient& second = connect(server.get(), client_ctx.get());
    SSL_set_session(second.ssl(), session.get());
    ASSERT_TRUE(second.handshake());
    ASSERT_TRUE(handshake_result_);
    EXPECT_FALSE(*handshake_result_) << handshake_result_->message();
    EXPECT_TRUE(server_->resumed());
    EXPECT_EQ(SSL_session_reused(second.ssl()), 1);
  }
}

TEST_F(TlsStreamTest, ClientCertificatesAreAcceptedForALaterVerdict) {
  tls::defer_client_verdict(server_ctx_.get());
  Authority other;  // an issuer the server does not trust
  auto good = ca_.issue(CertSpec("good client").usage("clientAuth"));
  auto expired = ca_.issue(CertSpec("expired client").usage("clientAuth").validity(-7200, 3600));
  auto stranger = other.issue(CertSpec("stranger").usage("clientAuth"));
  struct Case {
    const char* name;
    const Authority::Leaf* leaf;  // nullptr: the client sends no certificate
    bool verifies;                // against the test's authority, as a later verdict would
  };
  const Case cases[] = {
      {"no certificate", nullptr, false},
      {"trusted", &good, true},
      {"expired", &expired, false},
      {"unknown issuer", &stranger, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client_ctx = testing::client_context(ca_.cert.get());
    if (c.leaf != nullptr) {
      SSL_CTX_use_certificate(client_ctx.get(), c.leaf->cert.get());
      SSL_CTX_use_PrivateKey(client_ctx.get(), c.leaf->key.get());
    }
    TlsClient& client = connect(nullptr, client_ctx.get());
    ASSERT_TRUE(client.handshake())
        << client.last_error
        << " server: " << (handshake_result_ ? handshake_result_->message() : "pending");
    ASSERT_TRUE(handshake_result_);
    EXPECT_FALSE(*handshake_result_) << handshake_result_->message();
    X509* presented = SSL_get0_peer_certificate(server_->native_handle());
    if (c.leaf == nullptr) {
      EXPECT_EQ(presented, nullptr);
      continue;
    }
    ASSERT_NE(presented, nullptr);
    EXPECT_EQ(testing::subject_cn(presented), testing::subject_cn(c.leaf->cert.get()));
    // The chain is there for the verdict.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca_.cert.get());
    X509_STORE_CTX* verify = X509_STORE_CTX_new();
    X509_STORE_CTX_init(verify, store, presented,
                        SSL_get_peer_cert_chain(server_->native_handle()));
    X509_STORE_CTX_set_purpose(verify, X509_PURPOSE_SSL_CLIENT);
    EXPECT_EQ(X509_verify_cert(verify) == 1, c.verifies);
    X509_STORE_CTX_free(verify);
    X509_STORE_free(store);
  }
}

TEST_F(TlsStreamTest, HandshakeFailuresAreErrorValues) {
  // Plain HTTP to a TLS stream.
  connect();
  peer_.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  settle();
  ASSERT_TRUE(handshake_result_);
  EXPECT_TRUE(*handshake_result_);
  EXPECT_FALSE(handshake_result_->message().empty());

  // A client that closes at once.
  connect();
  peer_.send_eof();
  settle();
  ASSERT_TRUE(handshake_result_);
  EXPECT_TRUE(*handshake_result_);

  // A client that sends nothing, or stops half-way, is bounded by the handshake's time.
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "half a hello" : "silent");
    TlsClient& client = connect(nullptr, nullptr, 10s);
    if (partial) {
      SSL_do_handshake(client.ssl());
      // Only the first bytes of the client's hello reach the server.
      const std::string hello = [&] {
        char* data = nullptr;
        const long n = BIO_get_mem_data(SSL_get_wbio(client.ssl()), &data);
        return std::string(data, static_cast<std::size_t>(n));
      }();
      peer_.send(std::string_view(hello).substr(0, 20));
      settle();
    }
    advance(9s);
    EXPECT_FALSE(handshake_result_);
    advance(1s);
    ASSERT_TRUE(handshake_result_);
    EXPECT_EQ(*handshake_result_, make_error_code(Errc::HandshakeTimedOut));
    EXPECT_EQ(handshake_result_->message(), "TLS handshake timed out");
  }

  // A stream without an SSL.
  auto [stream, peer] = make_memory_stream(context_.get_executor());
  TlsStream<MemoryStream> none(std::move(stream), UniqueSsl());
  std::optional<std::error_code> result;
  auto run = [](TlsStream<MemoryStream>* s, std::optional<std::error_code>* out) -> Task<void> {
    *out = co_await s->handshake();
  };
  asio::co_spawn(context_, run(&none, &result), asio::detached);
  settle();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, make_error_code(Errc::TlsUnavailable));
  char byte;
  EXPECT_EQ(std::get<0>(none.try_read_some(asio::buffer(&byte, 1))),
            make_error_code(Errc::TlsUnavailable));
  const asio::const_buffer b(&byte, 1);
  EXPECT_EQ(std::get<0>(none.try_write(std::span(&b, 1))), make_error_code(Errc::TlsUnavailable));
}

TEST_F(TlsStreamTest, ReadsAndWritesUnderBackPressure) {
  TlsClient& client = connect();
  ASSERT_TRUE(client.handshake()) << client.last_error << " server: "
                                  << (handshake_result_ ? handshake_result_->message() : "pending");
  // A read waits while a large write goes out through a narrow window; the client's bytes
  // reach the pending read in between.
  std::string received;
  std::error_code read_end;
  asio::co_spawn(context_, read_n(&*server_, 5, &received, &read_end), asio::detached);
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  IoResult written{asio::error::would_block, 0};
  peer_.set_window(10000);
  asio::co_spawn(context_, write_all(&*server_, big, &written), asio::detached);
  settle();
  EXPECT_EQ(std::get<1>(written), 0u);
  client.write("hello");
  EXPECT_EQ(received, "hello");
  std::string got;
  for (int i = 0; i < 1000 && got.size() < big.size(); ++i) {
    peer_.set_window(30000);
    got += client.read();
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_FALSE(std::get<0>(written));
  EXPECT_EQ(std::get<1>(written), big.size());

  // try_write: what the stream below does not take at once follows in the background, in
  // order, before a later write.
  peer_.set_window(100);
  const std::string first(5000, 'x');
  const asio::const_buffer b(first.data(), first.size());
  auto [ec, n] = server_->try_write(std::span(&b, 1));
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, first.size());
  // The next try waits for the background flush.
  EXPECT_TRUE(would_block(std::get<0>(server_->try_write(std::span(&b, 1)))));
  IoResult later{};
  asio::co_spawn(context_, write_all(&*server_, "after", &later), asio::detached);
  peer_.set_window(MemoryPeer::UNLIMITED);
  settle();
  EXPECT_EQ(client.read(), first + "after");
  EXPECT_FALSE(std::get<0>(later));
}

// The records of a large write need a batch's room; once written, that room goes back to the
// thread for the next connection that writes, so an idle stream holds none of it, whatever it
// sent before.
TEST_F(TlsStreamTest, AStreamThatHasWrittenHoldsNoRecordBuffers) {
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const auto send_big = [&](TlsClient& client) {
    IoResult written{asio::error::would_block, 0};
    asio::co_spawn(context_, write_all(&*server_, big, &written), asio::detached);
    std::string got;
    for (int i = 0; i < 1000 && got.size() < big.size(); ++i) {
      peer_.set_window(100000);
      got += client.read();
    }
    settle();
    ASSERT_EQ(got.size(), big.size());
    ASSERT_EQ(std::get<1>(written), big.size());
  };
  {
    // The thread's buffers, made once.
    TlsClient& client = connect();
    ASSERT_TRUE(client.handshake());
    send_big(client);
  }
  TlsClient& client = connect();
  ASSERT_TRUE(client.handshake());
  // The first connection's, given back.
  const std::size_t pooled = detail::pooled_output_buffers();
  EXPECT_GE(pooled, 1u);
  send_big(client);
  // Taken for the write, given back after it.
  EXPECT_EQ(detail::pooled_output_buffers(), pooled);
}

// A client that asks for a key update with every record and never reads the answers: what
// the server owes it piles up only to a bound, after which its read fails. (Records the
// stream protects itself owe one answer however many requests come: see below.)
TEST_F(TlsStreamTest, RecordsOwedToAClientThatDoesNotReadAreBounded) {
  testing::Ctx library_records =
      testing::server_context(server_cert_.cert.get(), server_cert_.key.get());
  SSL_CTX_set_keylog_callback(library_records.get(), nullptr);
  TlsClient& client = connect(library_records.get());
  ASSERT_TRUE(client.handshake()) << client.last_error;
  peer_.set_window(0);
  std::string received;
  std::error_code read_end;
  constexpr std::size_t RECORDS = 60000;  // their answers come to more than the bound
  asio::co_spawn(context_, read_n(&*server_, RECORDS, &received, &read_end), asio::detached);
  for (std::size_t i = 0; i < RECORDS; ++i) {
    ASSERT_EQ(SSL_key_update(client.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    std::size_t written = 0;
    ASSERT_EQ(SSL_write_ex(client.ssl(), "x", 1, &written), 1);
    if (i % 256 == 255) client.pump();
  }
  client.pump();
  EXPECT_GT(received.size(), 0u);
  EXPECT_LT(received.size(), RECORDS);
  EXPECT_EQ(read_end, std::make_error_code(std::errc::no_buffer_space));

  // Records the stream protects itself: one KeyUpdate answers all the requests, before the
  // next record the server writes, so nothing piles up and every byte is read.
  TlsClient& again = connect();
  ASSERT_TRUE(again.handshake()) << again.last_error;
  peer_.set_window(0);
  std::string all;
  std::error_code all_end;
  asio::co_spawn(context_, read_n(&*server_, RECORDS, &all, &all_end), asio::detached);
  for (std::size_t i = 0; i < RECORDS; ++i) {
    ASSERT_EQ(SSL_key_update(again.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    std::size_t written = 0;
    ASSERT_EQ(SSL_write_ex(again.ssl(), "x", 1, &written), 1);
    if (i % 256 == 255) again.pump();
  }
  again.pump();
  EXPECT_EQ(all.size(), RECORDS);
  EXPECT_FALSE(all_end);
  IoResult answered{};
  asio::co_spawn(context_, write_all(&*server_, "answer", &answered), asio::detached);
  peer_.set_window(MemoryPeer::UNLIMITED);
  settle();
  EXPECT_LT(peer_.output().size(), 1000u);  // the tickets, one KeyUpdate and the answer
  EXPECT_EQ(again.read(), "answer");
}

TEST_F(TlsStreamTest, SendTimeoutBoundsWritesBelowTheEncryption) {
  TlsClient& client = connect();
  ASSERT_TRUE(client.handshake()) << client.last_error << " server: "
                                  << (handshake_result_ ? handshake_result_->message() : "pending");
  Deadline deadline(context_.get_executor(), {5s, 5s}, &clock_);
  auto keep = std::make_shared<int>(0);
  deadline.start([](void* s) { static_cast<TlsStream<MemoryStream>*>(s)->cancel(); }, &*server_,
                 keep);
  server_->watch_writes(&deadline);
  peer_.set_window(0);  // the client stops reading
  IoResult written{};
  bool done = false;
  auto run = [](TlsStream<MemoryStream>* s, IoResult* out, bool* flag) -> Task<void> {
    const std::string bytes(100000, 'z');
    const asio::const_buffer b(bytes.data(), bytes.size());
    *out = co_await s->write(std::span(&b, 1));
    *flag = true;
  };
  asio::co_spawn(context_, run(&*server_, &written, &done), asio::detached);
  settle();
  advance(4s);
  EXPECT_FALSE(done);
  advance(1s);
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<0>(written), make_error_code(Errc::SendTimedOut));
  server_->watch_writes(nullptr);
  deadline.stop();
  settle();
}

TEST_F(TlsStreamTest, CloseNotifyBothWays) {
  TlsClient& client = connect();
  ASSERT_TRUE(client.handshake()) << client.last_error << " server: "
                                  << (handshake_result_ ? handshake_result_->message() : "pending");
  // The client's close_notify ends the server's reads.
  std::string received;
  std::error_code end;
  asio::co_spawn(context_, read_n(&*server_, 100, &received, &end), asio::detached);
  client.write("bye");
  SSL_shutdown(client.ssl());
  client.pump();
  EXPECT_EQ(received, "bye");
  EXPECT_EQ(end, asio::error::eof);
  // The server's shutdown sends close_notify, then shuts the socket's sending side.
  server_->shutdown_send();
  bool closed = false;
  EXPECT_EQ(client.read(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(peer_.send_shut());
}

// The close_notify of a shutdown is never cut short by a stream below that is full or still
// busy with earlier records: it follows them, the sending side below ends only after it, and a
// write of no bytes waits for it.
TEST_F(TlsStreamTest, CloseNotifyWaitsForTheRecordsBeforeIt) {
  struct Case {
    const char* what;
    std::size_t pending_bytes;  // taken by try_write before the shutdown
    std::size_t window;         // what the stream below takes until the client reads
  };
  for (const Case& c : {Case{"the stream below takes nothing", 0, 0},
                        Case{"records are still going out in the background", 200000, 1000}}) {
    SCOPED_TRACE(c.what);
    TlsClient& client = connect();
    ASSERT_TRUE(client.handshake()) << client.last_error;
    peer_.set_window(c.window);
    const std::string pending(c.pending_bytes, 'p');
    if (!pending.empty()) {
      const asio::const_buffer b(pending.data(), pending.size());
      EXPECT_EQ(std::get<1>(server_->try_write(std::span(&b, 1))), pending.size());
    }
    settle();
    server_->shutdown_send();
    IoResult waited{asio::error::would_block, 0};
    asio::co_spawn(context_, write_all(&*server_, "", &waited), asio::detached);
    settle();
    EXPECT_FALSE(peer_.send_shut());
    EXPECT_TRUE(would_block(std::get<0>(waited)));

    peer_.set_window(MemoryPeer::UNLIMITED);
    bool closed = false;
    const std::string got = client.read(&closed);
    EXPECT_EQ(got.size(), pending.size());
    EXPECT_TRUE(got == pending);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(peer_.send_shut());
    EXPECT_EQ(peer_.writes_after_shutdown(), 0u);
    EXPECT_FALSE(std::get<0>(waited));
  }
}

// A server's TLS 1.3 session tickets need no write of their own when the client's first
// request came with its Finished: they leave with the answer. A client that sent its Finished
// alone, and may read before it writes, gets them at the end of the handshake. Either way the
// client ends up with a ticket that resumes.
TEST_F(TlsStreamTest, Tls13TicketsLeaveWithTheFirstAnswer) {
  struct Case {
    const char* what;
    std::string request;                 // written by the client right after its Finished
    std::uint64_t writes_before_answer;  // the server's flight, and the tickets when they go
    bool ticket_before_answer;
  };
  const Case cases[] = {
      {"the request comes with the Finished", "GET / HTTP/1.1\r\n\r\n", 1, false},
      {"the Finished comes alone", "", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client_ctx = testing::client_context(ca_.cert.get());
    SSL_CTX_set_min_proto_version(client_ctx.get(), TLS1_3_VERSION);
    TlsClient& client = connect(nullptr, client_ctx.get());
    ASSERT_TRUE(client.handshake(c.request)) << client.last_error;
    ASSERT_TRUE(handshake_result_);
    EXPECT_FALSE(*handshake_result_) << handshake_result_->message();
    EXPECT_EQ(peer_.write_calls(), c.writes_before_answer);
    EXPECT_EQ(client.read(), "");
    EXPECT_EQ(SSL_SESSION_has_ticket(SSL_get0_session(client.ssl())),
              c.ticket_before_answer ? 1 : 0);

    if (!c.request.empty()) {
      std::string received;
      std::error_code end;
      asio::co_spawn(context_, read_n(&*server_, c.request.size(), &received, &end),
                     asio::detached);
      settle();
      EXPECT_EQ(received, c.request);
    }
    IoResult written{asio::error::would_block, 0};
    asio::co_spawn(context_, write_all(&*server_, "answer", &written), asio::detached);
    settle();
    EXPECT_FALSE(std::get<0>(written));
    EXPECT_EQ(peer_.write_calls(), c.writes_before_answer + 1);
    EXPECT_EQ(client.read(), "answer");
    testing::Session session(SSL_get1_session(client.ssl()));
    ASSERT_TRUE(session);
    EXPECT_EQ(SSL_SESSION_has_ticket(session.get()), 1);

    TlsClient& again = connect(nullptr, client_ctx.get());
    SSL_set_session(again.ssl(), session.get());
    ASSERT_TRUE(again.handshake()) << again.last_error;
    EXPECT_TRUE(server_->resumed());
  }
}

// What the client has written since it last sent, taken from it unsent.
std::string unsent(TlsClient& client) {
  BIO* out = SSL_get_wbio(client.ssl());
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string bytes(data, static_cast<std::size_t>(std::max(n, 0L)));
  (void)BIO_reset(out);
  return bytes;
}

// Everything the stream reads without waiting.
std::string read_arrived(TlsStream<MemoryStream>& stream) {
  std::string got;
  char buffer[64];
  for (;;) {
    auto [ec, n] = stream.try_read_some(asio::buffer(buffer));
    if (ec || n == 0) return got;
    got.append(buffer, n);
  }
}

// After a read that found nothing to return, the stream tells a record that has begun to arrive
// (whose rest may be data, an alert or the end) from records that came whole and yield nothing
// (a key update), which leave nothing behind. Once the rest comes, the record reads as it would
// have whole.
TEST_F(TlsStreamTest, TellsARecordBegunFromWholeRecordsThatYieldNothing) {
  struct Case {
    const char* what;
    int version;
    bool key_update;         // a whole key update comes first
    std::size_t data_bytes;  // the first bytes of a data record that come before the read
    bool unfinished;
  };
  const Case cases[] = {
      {"nothing", TLS1_3_VERSION, false, 0, false},
      {"three bytes of a record's header", TLS1_3_VERSION, false, 3, true},
      {"a record's header", TLS1_3_VERSION, false, 5, true},
      {"a header and part of its body", TLS1_3_VERSION, false, 12, true},
      {"a record's header, TLS 1.2", TLS1_2_VERSION, false, 5, true},
      {"a header and part of its body, TLS 1.2", TLS1_2_VERSION, false, 12, true},
      {"a whole key update", TLS1_3_VERSION, true, 0, false},
      {"a whole key update and the header of a record after it", TLS1_3_VERSION, true, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client_ctx = testing::client_context(ca_.cert.get());
    SSL_CTX_set_min_proto_version(client_ctx.get(), c.version);
    SSL_CTX_set_max_proto_version(client_ctx.get(), c.version);
    TlsClient& client = connect(nullptr, client_ctx.get());
    ASSERT_TRUE(client.handshake()) << client.last_error;
    client.read();  // the session tickets
    EXPECT_EQ(read_arrived(*server_), "");
    EXPECT_FALSE(server_->input_unfinished());
    std::string before;
    if (c.key_update) {
      ASSERT_EQ(SSL_key_update(client.ssl(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
      ASSERT_EQ(SSL_do_handshake(client.ssl()), 1);
      before = unsent(client);
      ASSERT_FALSE(before.empty());
    }
    std::size_t written = 0;
    ASSERT_EQ(SSL_write_ex(client.ssl(), "stray", 5, &written), 1);
    const std::string record = unsent(client);
    ASSERT_GT(record.size(), c.data_bytes);
    peer_.send(before + record.substr(0, c.data_bytes));
    char byte;
    EXPECT_TRUE(would_block(std::get<0>(server_->try_read_some(asio::buffer(&byte, 1)))));
    EXPECT_EQ(server_->input_unfinished(), c.unfinished);

    peer_.send(record.substr(c.data_bytes));
    EXPECT_EQ(read_arrived(*server_), "stray");
    EXPECT_FALSE(server_->input_unfinished());
  }
}

// Reads as the HTTP/2 loop does: what is ready, and a wait whenever nothing is.
Task<void> read_waiting(TlsStream<MemoryStream>* s, std::size_t n, std::string* out) {
  char buffer[1000];
  while (out->size() < n) {
    auto [ec, got] = s->read_ready(asio::buffer(buffer));
    if (would_block(ec)) {
      auto [wait_ec] = co_await s->wait_readable();
      if (wait_ec) co_return;
      continue;
    }
    if (ec || got == 0) co_return;
    out->append(buffer, got);
  }
}

Task<void> wait_once(TlsStream<MemoryStream>* s, bool* woken) {
  auto [ec] = co_await s->wait_readable();
  *woken = !ec;
}

// A wait takes what comes off the stream below itself, in a small room of its own; the reads
// that follow return every byte once and in order, whether the input comes in pieces smaller or
// larger than that room, cut inside records or not. Records a wait has taken count as sent by
// the peer until a read returns them.
TEST_F(TlsStreamTest, WaitsTakeWhatComesAndReadsReturnItWhole) {
  struct Case {
    const char* what;
    std::vector<std::size_t> writes;  // the client's writes, a record or more each
    std::size_t piece;                // the ciphertext comes in pieces of this size (0: whole)
  };
  const Case cases[] = {
      {"a small record", {10}, 0},
      {"records beyond the wait's room in one piece", {200, 200, 200}, 0},
      {"pieces of the wait's room", {300, 300, 300}, TLS_WAKE_READ_BYTES},
      {"pieces one byte short of it", {300, 300, 300}, TLS_WAKE_READ_BYTES - 1},
      {"pieces one byte past it", {300, 300, 300}, TLS_WAKE_READ_BYTES + 1},
      {"byte by byte", {40}, 1},
      {"full records in large pieces", {40000}, 7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsClient& client = connect();
    ASSERT_TRUE(client.handshake()) << client.last_error;
    client.read();  // the session tickets
    std::string plaintext;
    std::string ciphertext;
    for (std::size_t n : c.writes) {
      std::string bytes(n, '\0');
      for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>('a' + (plaintext.size() + i) % 26);
      std::size_t written = 0;
      ASSERT_EQ(SSL_write_ex(client.ssl(), bytes.data(), bytes.size(), &written), 1);
      plaintext += bytes;
      ciphertext += unsent(client);
    }

    // One wait alone: the record it takes is the peer's until read.
    bool woken = false;
    asio::co_spawn(context_, wait_once(&*server_, &woken), asio::detached);
    settle();
    EXPECT_FALSE(woken);
    const std::size_t piece = c.piece == 0 ? ciphertext.size() : c.piece;
    std::size_t at = 0;
    for (; !woken && at < ciphertext.size(); at += piece) {
      peer_.send(ciphertext.substr(at, piece));
      settle();
    }
    ASSERT_TRUE(woken);
    EXPECT_EQ(server_->peer_state(), PeerState::Sent);
    std::string got;
    asio::co_spawn(context_, read_waiting(&*server_, plaintext.size(), &got), asio::detached);
    settle();
    for (; at < ciphertext.size(); at += piece) {
      peer_.send(ciphertext.substr(at, piece));
      settle();
    }
    EXPECT_EQ(got.size(), plaintext.size());
    EXPECT_TRUE(got == plaintext);
    EXPECT_EQ(server_->peer_state(), PeerState::Quiet);
  }
}

// What a wait has taken off the stream below and no read has returned yet tells the peer's
// state as the socket would have: data is sent, a close_notify is the end, a key update is
// nothing either way, and a record only begun may be any of them, so it counts as sent.
TEST_F(TlsStreamTest, WhatAWaitTookTellsThePeersState) {
  enum class Send : std::uint8_t { Data, CloseNotify, KeyUpdate, HalfARecord };
  const std::pair<Send, PeerState> cases[] = {
      {Send::Data, PeerState::Sent},
      {Send::CloseNotify, PeerState::Gone},
      {Send::KeyUpdate, PeerState::Quiet},
      {Send::HalfARecord, PeerState::Sent},
  };
  for (const auto& [send, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(send));
    TlsClient& client = connect();
    ASSERT_TRUE(client.handshake()) << client.last_error;
    client.read();  // the session tickets
    std::size_t written = 0;
    switch (send) {
      case Send::Data:
      case Send::HalfARecord:
        ASSERT_EQ(SSL_write_ex(client.ssl(), "more", 4, &written), 1);
        break;
      case Send::CloseNotify:
        SSL_shutdown(client.ssl());
        break;
      case Send::KeyUpdate:
        ASSERT_EQ(SSL_key_update(client.ssl(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
        ASSERT_EQ(SSL_do_handshake(client.ssl()), 1);
        break;
    }
    std::string bytes = unsent(client);
    if (send == Send::HalfARecord) bytes.resize(bytes.size() / 2);
    // The wait takes the bytes, and for a record only begun goes on waiting for its rest.
    bool woken = false;
    asio::co_spawn(context_, wait_once(&*server_, &woken), asio::detached);
    settle();
    peer_.send(bytes);
    settle();
    EXPECT_EQ(server_->peer_state(), expected);
    server_->cancel();
    settle();
  }
}

// A stream that holds nothing may be left for a wait on the socket below: nothing it took in is
// unread and nothing it owes is unsent. Whatever a wait or a read has taken off the stream below
// and not returned (a record begun, a whole one, the peer's close_notify) counts, as do records
// that the stream below has not taken yet.
TEST_F(TlsStreamTest, HoldsNothingOnlyWithNothingTakenInOrOwed) {
  enum class Leave : std::uint8_t { Nothing, RecordBegun, RecordWaited, CloseNotify, Unsent };
  const std::pair<const char*, Leave> cases[] = {
      {"nothing", Leave::Nothing},
      {"the start of a record, read", Leave::RecordBegun},
      {"a whole record, taken by a wait", Leave::RecordWaited},
      {"close_notify, taken by a wait", Leave::CloseNotify},
      {"records the stream below has not taken", Leave::Unsent},
  };
  for (const auto& [what, leave] : cases) {
    SCOPED_TRACE(what);
    TlsClient& client = connect();
    ASSERT_TRUE(client.handshake()) << client.last_error;
    client.read();  // the session tickets
    EXPECT_EQ(read_arrived(*server_), "");
    EXPECT_TRUE(server_->holds_nothing());
    std::size_t written = 0;
    bool woken = false;
    switch (leave) {
      case Leave::Nothing:
        break;
      case Leave::RecordBegun: {
        ASSERT_EQ(SSL_write_ex(client.ssl(), "more", 4, &written), 1);
        const std::string record = unsent(client);
        peer_.send(record.substr(0, 8));
        EXPECT_EQ(read_arrived(*server_), "");
        EXPECT_FALSE(server_->holds_nothing());
        peer_.send(record.substr(8));
        EXPECT_EQ(read_arrived(*server_), "more");
        break;
      }
      case Leave::RecordWaited:
        ASSERT_EQ(SSL_write_ex(client.ssl(), "more", 4, &written), 1);
        asio::co_spawn(context_, wait_once(&*server_, &woken), asio::detached);
        peer_.send(unsent(client));
        settle();
        EXPECT_TRUE(woken);
        EXPECT_FALSE(server_->holds_nothing());
        EXPECT_EQ(read_arrived(*server_), "more");
        break;
      case Leave::CloseNotify: {
        SSL_shutdown(client.ssl());
        asio::co_spawn(context_, wait_once(&*server_, &woken), asio::detached);
        peer_.send(unsent(client));
        settle();
        EXPECT_TRUE(woken);
        EXPECT_FALSE(server_->holds_nothing());
        char byte;
        EXPECT_EQ(std::get<0>(server_->try_read_some(asio::buffer(&byte, 1))), asio::error::eof);
        // The end stays taken in: a wait on the socket would not see it again.
        EXPECT_FALSE(server_->holds_nothing());
        continue;
      }
      case Leave::Unsent: {
        peer_.set_window(100);
        const std::string answer(5000, 'x');
        const asio::const_buffer b(answer.data(), answer.size());
        EXPECT_EQ(std::get<1>(server_->try_write(std::span(&b, 1))), answer.size());
        EXPECT_FALSE(server_->holds_nothing());
        peer_.set_window(MemoryPeer::UNLIMITED);
        settle();
        EXPECT_EQ(client.read(), answer);
        break;
      }
    }
    EXPECT_TRUE(server_->holds_nothing());
  }
}

// After end_after_writes() the last records wait for the close_notify of shutdown_send() and
// leave with it in one write; an answer larger than a write batch still goes out in batches
// as it is written, and nothing is lost.
TEST_F(TlsStreamTest, TheLastAnswerLeavesWithCloseNotify) {
  struct Case {
    const char* what;
    std::size_t bytes;
    bool try_write;
    bool one_write;  // the answer and the alert in a single write below
  };
  const Case cases[] = {
      {"nothing more is written", 0, false, true},
      {"a small answer, written", 300, false, true},
      {"a small answer, taken at once", 300, true, true},
      {"an answer larger than a batch", 3 * TLS_WRITE_BATCH_BYTES + 7, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsClient& client = connect();
    ASSERT_TRUE(client.handshake()) << client.last_error;
    EXPECT_EQ(client.read(), "");  // the tickets, if any
    const std::uint64_t before = peer_.write_calls();
    server_->end_after_writes();
    const std::string answer(c.bytes, 'a');
    if (c.try_write) {
      const asio::const_buffer b(answer.data(), answer.size());
      EXPECT_EQ(std::get<1>(server_->try_write(std::span(&b, 1))), answer.size());
    } else if (!answer.empty()) {
      IoResult written{asio::error::would_block, 0};
      asio::co_spawn(context_, write_all(&*server_, answer, &written), asio::detached);
      settle();
      EXPECT_FALSE(std::get<0>(written));
      EXPECT_EQ(std::get<1>(written), answer.size());
    }
    settle();
    if (c.one_write) {
      EXPECT_EQ(peer_.write_calls(), before);
    }
    EXPECT_FALSE(peer_.send_shut());

    server_->shutdown_send();
    settle();
    if (c.one_write) {
      EXPECT_EQ(peer_.write_calls(), before + 1);
    }
    bool closed = false;
    EXPECT_EQ(client.read(&closed), answer);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(peer_.send_shut());
    EXPECT_EQ(peer_.writes_after_shutdown(), 0u);
  }
}

}  // namespace
}  // namespace kiv::http

namespace kiv::http {
namespace {

std::string patterned(std::size_t n, char first) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

// The client's key log, for records forged in its name.
std::vector<std::string>* client_key_log = nullptr;
void log_client_key(const SSL*, const char* line) {
  if (client_key_log != nullptr) client_key_log->emplace_back(line);
}

// Seals records as the client would, with its keys: its "server" direction holds the client's
// secret.
struct Forger {
  detail::Tls13Records keys;
  bool ready = false;
  std::string seal(std::string_view plain, std::uint8_t type) {
    std::string record(detail::Tls13Records::record_bytes(plain.size()), '\0');
    std::memcpy(record.data() + detail::Tls13Records::HEADER_BYTES, plain.data(), plain.size());
    EXPECT_TRUE(keys.seal(reinterpret_cast<unsigned char*>(record.data()), plain.size(), type));
    return record;
  }
};

class TlsRecordsTest : public TlsStreamTest {
 protected:
  // A connection whose client's records `forger` can forge from now on.
  TlsClient& connect_forging(Forger& forger) {
    std::vector<std::string> lines;
    client_key_log = &lines;
    forging_ctx_ = testing::client_context(ca_.cert.get());
    SSL_CTX_set_ciphersuites(forging_ctx_.get(), "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_keylog_callback(forging_ctx_.get(), &log_client_key);
    TlsClient& client = connect(nullptr, forging_ctx_.get());
    forger.ready = client.handshake();
    client_key_log = nullptr;
    for (const std::string& line : lines) {
      if (line.starts_with("CLIENT_TRAFFIC_SECRET_0 "))
        forger.keys.take_secret("SERVER_TRAFFIC_SECRET_0 " + line.substr(24));
      if (line.starts_with("SERVER_TRAFFIC_SECRET_0 "))
        forger.keys.take_secret("CLIENT_TRAFFIC_SECRET_0 " + line.substr(24));
    }
    forger.ready = forger.ready && forger.keys.start(0x1301, 0);
    return client;
  }
  testing::Ctx forging_ctx_;
};

// Reads as the HTTP/2 loop does: what is there at once, else a wait that takes what comes.
Task<void> read_by_waits(TlsStream<MemoryStream>* s, std::size_t n, std::string* out) {
  std::string buffer(40000, '\0');
  while (out->size() < n) {
    auto [ec, got] = s->read_ready(asio::buffer(buffer));
    if (would_block(ec)) {
      auto [waited] = co_await s->wait_readable();
      if (waited) co_return;
      continue;
    }
    if (ec || got == 0) co_return;
    out->append(buffer, 0, got);
  }
}

// A record begun near the end of the input buffer, its rest arriving to a wait: the wait's
// bytes go in after it, moved to the front when they do not fit.
TEST_F(TlsRecordsTest, AWaitTakesTheRestOfARecordBegunNearTheEndOfTheInput) {
  for (std::size_t room : {1, 68, 511, 512, 600}) {
    SCOPED_TRACE(room);
    Forger forger;
    connect_forging(forger);
    ASSERT_TRUE(forger.ready);
    const std::string first = forger.seal(patterned(16384, 'a'), 23);
    const std::string second = forger.seal(patterned(16384, 'b'), 23);
    const std::size_t cut = TLS_INPUT_BYTES - room - first.size();
    std::string received;
    asio::co_spawn(context_, read_by_waits(&*server_, 2 * 16384, &received), asio::detached);
    settle();
    peer_.send(first + second.substr(0, cut));
    settle();
    EXPECT_EQ(received.size(), 16384u);
    peer_.send(second.substr(cut));
    settle();
    EXPECT_TRUE(received == patterned(16384, 'a') + patterned(16384, 'b'));
  }
}

// A server's TLS 1.3 connection protects its records itself once the handshake is done:
// OpenSSL's object is gone after the first read, and with each suite data of every size
// crosses both ways exactly, across key updates either side starts.
TEST_F(TlsStreamTest, Tls13RecordsAreProtectedByTheStreamAfterTheHandshake) {
  for (const char* suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    testing::Ctx client_ctx = testing::client_context(ca_.cert.get());
    SSL_CTX_set_ciphersuites(client_ctx.get(), suite);
    TlsClient& client = connect(nullptr, client_ctx.get());
    ASSERT_TRUE(client.handshake()) << client.last_error;
    ASSERT_TRUE(handshake_result_.has_value());
    ASSERT_FALSE(*handshake_result_);
    EXPECT_NE(server_->native_handle(), nullptr);  // until the first read or write
    auto round_trip = [&](std::size_t size) {
      SCOPED_TRACE(size);
      std::string received;
      std::error_code end;
      asio::co_spawn(context_, read_n(&*server_, size, &received, &end), asio::detached);
      const std::string up = patterned(size, 'a');
      client.write(up);
      EXPECT_TRUE(received == up);
      EXPECT_EQ(server_->native_handle(), nullptr);
      const std::string down = patterned(size, 'A');
      IoResult written{};
      asio::co_spawn(context_, write_all(&*server_, down, &written), asio::detached);
      std::string got;
      for (int i = 0; i < 100 && got.size() < size; ++i) got += client.read();
      EXPECT_TRUE(got == down);
      EXPECT_FALSE(std::get<0>(written));
    };
    for (std::size_t size : {1, 16383, 16384, 16385, 100000}) round_trip(size);
    // The client moves to its next key, asking the server to move too or not; then three
    // requests in a row while the server writes nothing, which one answer covers.
    for (int kind : {SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_NOT_REQUESTED}) {
      ASSERT_EQ(SSL_key_update(client.ssl(), kind), 1);
      round_trip(300);
    }
    std::string xs;
    std::error_code end;
    asio::co_spawn(context_, read_n(&*server_, 3, &xs, &end), asio::detached);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(SSL_key_update(client.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
      client.write("x");
    }
    EXPECT_EQ(xs, "xxx");
    round_trip(70000);
    bool closed = false;
    server_->shutdown_send();
    EXPECT_EQ(client.read(&closed), "");
    EXPECT_TRUE(closed);
  }
}

// What a connection holds once its records are protected here: OpenSSL's object goes at the
// first read, the cipher contexts while it rests, and the next records make them again, a
// key update included.
TEST_F(TlsStreamTest, AConnectionThatProtectsItsRecordsHoldsLittleAndLessAtRest) {
  TlsClient& client = connect();
  ASSERT_TRUE(client.handshake()) << client.last_error;
  client.read();  // the session tickets
  auto exchange = [&](std::string_view up, std::string_view down) {
    std::string received;
    std::error_code end;
    asio::co_spawn(context_, read_n(&*server_, up.size(), &received, &end), asio::detached);
    client.write(up);
    EXPECT_EQ(received, up);
    IoResult written{};
    asio::co_spawn(context_, write_all(&*server_, std::string(down), &written), asio::detached);
    settle();
    EXPECT_EQ(client.read(), down);
  };
  const std::size_t handshaken = testing::allocated_bytes();
  exchange("first", "answer");
  const std::size_t running = testing::allocated_bytes();
  EXPECT_EQ(server_->native_handle(), nullptr);
  EXPECT_GT(handshaken, running + 5000);
  server_->rest();
  const std::size_t resting = testing::allocated_bytes();
  EXPECT_GT(running, resting + 1000);
  exchange("second", "answer again");
  server_->rest();
  ASSERT_EQ(SSL_key_update(client.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  exchange("after a key update", "with the next key");
}

// The labels of the key log lines that reach the records through a twin context.
std::vector<std::string> twin_log_labels;

void note_label_and_pass_on(const SSL* ssl, const char* line) {
  const std::string_view text(line);
  twin_log_labels.emplace_back(text.substr(0, text.find(' ')));
  detail::TlsRecords::log_key(ssl, line);
}

// With a twin context, a connection moves to it as the server writes its Finished: only the
// secrets that follow go through the key log, the stream protects the records with them, and
// the session stays with the context the connection began on (resumed there, by ticket or by
// the session cache). TLS 1.2 prints nothing and OpenSSL keeps its records.
TEST_F(TlsStreamTest, ATwinContextKeyLogsOnlyTheSecretsAfterTheServersFinished) {
  struct Case {
    const char* name;
    int version;
    bool tickets;                     // else the server's session cache, by session id
    std::vector<std::string> labels;  // in sorted order
  };
  const Case cases[] = {
      {"TLS 1.3 ticket",
       TLS1_3_VERSION,
       true,
       {"CLIENT_TRAFFIC_SECRET_0", "EXPORTER_SECRET", "SERVER_TRAFFIC_SECRET_0"}},
      {"TLS 1.3 session cache",
       TLS1_3_VERSION,
       false,
       {"CLIENT_TRAFFIC_SECRET_0", "EXPORTER_SECRET", "SERVER_TRAFFIC_SECRET_0"}},
      {"TLS 1.2 ticket", TLS1_2_VERSION, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = [&] {
      testing::Ctx ctx(SSL_CTX_new(TLS_server_method()));
      SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
      SSL_CTX_use_certificate(ctx.get(), server_cert_.cert.get());
      SSL_CTX_use_PrivateKey(ctx.get(), server_cert_.key.get());
      SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
      if (!c.tickets) SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
      tls::defer_client_verdict(ctx.get());
      return ctx;
    };
    testing::Ctx server = make();
    testing::Ctx twin = make();
    tls::protect_records_after_handshake(server.get(), twin.get());
    SSL_CTX_set_keylog_callback(twin.get(), &note_label_and_pass_on);
    twin.reset();  // the server's context keeps it
    auto client_ctx = testing::client_context(ca_.cert.get());
    SSL_CTX_set_max_proto_version(client_ctx.get(), c.version);
    if (!c.tickets) SSL_CTX_set_options(client_ctx.get(), SSL_OP_NO_TICKET);

    testing::Session session;
    for (const bool resuming : {false, true}) {
      SCOPED_TRACE(resuming ? "resumed" : "full");
      twin_log_labels.clear();
      TlsClient& client = connect(server.get(), client_ctx.get());
      if (resuming) SSL_set_session(client.ssl(), session.get());
      ASSERT_TRUE(client.handshake()) << client.last_error;
      ASSERT_TRUE(handshake_result_);
      EXPECT_FALSE(*handshake_result_) << handshake_result_->message();
      EXPECT_EQ(server_->resumed(), resuming);
      std::sort(twin_log_labels.begin(), twin_log_labels.end());
      EXPECT_EQ(twin_log_labels, c.labels);
      std::string received;
      std::error_code end;
      asio::co_spawn(context_, read_n(&*server_, 4, &received, &end), asio::detached);
      client.write("ping");
      EXPECT_EQ(received, "ping");
      EXPECT_EQ(server_->native_handle() == nullptr, c.version == TLS1_3_VERSION);
      IoResult written{};
      asio::co_spawn(context_, write_all(&*server_, "pong", &written), asio::detached);
      settle();
      EXPECT_EQ(client.read(), "pong");
      session = client.session();
      ASSERT_TRUE(session);
    }
  }
}

// What a client may not send after the handshake fails the connection with the alert the
// protocol asks for, whatever it was forged to look like: records are forged with the
// client's own keys, so that only the rule at stake is broken.
TEST_F(TlsRecordsTest, RecordsTheProtocolForbidsFailTheConnectionWithTheirAlert) {
  using detail::Tls13Records;
  struct Case {
    const char* what;
    std::function<std::string(Forger&)> records;
    bool then_end;             // the client's stream ends after the records
    std::error_code expected;  // the read's end
    int alert_reason;          // what the client's OpenSSL reports of the server's alert; 0: none
    std::string data = "";     // what reads return before the end
  };
  const std::string k(1, '\x18');  // KeyUpdate
  const std::vector<Case> cases = {
      {"a bit flipped in the tag",
       [](Forger& f) {
         std::string r = f.seal("hello", 23);
         r.back() ^= 1;
         return r;
       },
       false, make_error_code(Errc::TlsBadRecord), SSL_R_SSLV3_ALERT_BAD_RECORD_MAC},
      {"a length beyond any record, before its body",
       [](Forger&) { return std::string("\x17\x03\x03\x41\x01", 5); }, false,
       make_error_code(Errc::TlsRecordOverflow), SSL_R_TLSV1_ALERT_RECORD_OVERFLOW},
      {"plaintext beyond 16384 bytes",
       [](Forger& f) { return f.seal(std::string(16385, 'p'), 23); }, false,
       make_error_code(Errc::TlsRecordOverflow), SSL_R_TLSV1_ALERT_RECORD_OVERFLOW},
      {"change_cipher_spec after the handshake",
       [](Forger&) { return std::string("\x14\x03\x03\x00\x01\x01", 6); }, false,
       make_error_code(Errc::TlsUnexpectedMessage), SSL_R_SSLV3_ALERT_UNEXPECTED_MESSAGE},
      {"padding without a content type", [](Forger& f) { return f.seal(std::string(3, '\0'), 0); },
       false, make_error_code(Errc::TlsUnexpectedMessage), SSL_R_SSLV3_ALERT_UNEXPECTED_MESSAGE},
      {"a session ticket from the client",
       [](Forger& f) { return f.seal(std::string("\x04\x00\x00\x00", 4), 22); }, false,
       make_error_code(Errc::TlsUnexpectedMessage), SSL_R_SSLV3_ALERT_UNEXPECTED_MESSAGE},
      {"a KeyUpdate with bytes after it",
       [&](Forger& f) { return f.seal(k + std::string("\x00\x00\x01\x00", 4) + "more", 22); },
       false, make_error_code(Errc::TlsBadRecord), SSL_R_TLSV1_ALERT_DECODE_ERROR},
      {"a KeyUpdate asking for what does not exist",
       [&](Forger& f) { return f.seal(k + std::string("\x00\x00\x01\x02", 4), 22); }, false,
       make_error_code(Errc::TlsBadRecord), SSL_R_SSLV3_ALERT_ILLEGAL_PARAMETER},
      {"records without data, one too many",
       [](Forger& f) {
         std::string all;
         for (unsigned i = 0; i <= Tls13Records::MAX_RECORDS_WITHOUT_DATA; ++i)
           all += f.seal("", 23);
         return all;
       },
       false, make_error_code(Errc::TlsNoProgress), SSL_R_SSLV3_ALERT_UNEXPECTED_MESSAGE},
      {"the client's fatal alert", [](Forger& f) { return f.seal(std::string("\x02\x28", 2), 21); },
       false, make_error_code(Errc::TlsPeerAlert), 0},
      {"half a record, then the end",
       [](Forger& f) {
         std::string r = f.seal("cut short", 23);
         return r.substr(0, r.size() / 2);
       },
       true, make_error_code(Errc::TlsTruncated), 0},
      {"user_canceled, data, then close_notify",
       [](Forger& f) {
         std::string all = f.seal(std::string("\x01\x5a", 2), 21);
         all += f.seal("still here", 23);
         return all + f.seal(std::string("\x01\x00", 2), 21);
       },
       false, asio::error::eof, 0, "still here"},
      {"data, then the end without close_notify",
       [](Forger& f) { return f.seal("last words", 23); }, true, asio::error::eof, 0, "last words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Forger forger;
    TlsClient& client = connect_forging(forger);
    ASSERT_TRUE(forger.ready);
    std::string received;
    std::error_code end;
    asio::co_spawn(context_, read_n(&*server_, 1 << 20, &received, &end), asio::detached);
    settle();
    peer_.send(c.records(forger));
    if (c.then_end) peer_.send_eof();
    settle();
    EXPECT_EQ(received, c.data);
    EXPECT_EQ(end, c.expected) << end.message();
    // The alert reaches the client after the session tickets.
    client.pump();
    char byte;
    std::size_t got = 0;
    ERR_clear_error();
    EXPECT_NE(SSL_read_ex(client.ssl(), &byte, 1, &got), 1);
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (c.alert_reason != 0) {
      EXPECT_EQ(ERR_GET_REASON(error), c.alert_reason);
    } else {
      EXPECT_EQ(error, 0u) << ERR_reason_error_string(error);
    }
  }
}

// The bytes that `hex` spells.
std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const std::string digits(hex.substr(i, 2));
    bytes.push_back(static_cast<unsigned char>(std::stoi(digits, nullptr, 16)));
  }
  return bytes;
}

// HKDF-Expand-Label with an empty context as the library's own TLS 1.3 key derivation computes
// it: a reference made apart from the record layer's.
std::vector<unsigned char> library_expand_label(const char* digest,
                                                const std::vector<unsigned char>& secret,
                                                std::string label, std::size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(
      EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr), &EVP_KDF_free);
  if (!kdf) return {};
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) return {};
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char prefix[] = "tls13 ";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<unsigned char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix, 6),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, label.data(), label.size()),
      OSSL_PARAM_construct_end()};
  std::vector<unsigned char> out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return {};
  return out;
}

// The keys and IVs of a traffic secret, and the secret after it at a key update: exactly the
// published ones of RFC 8448's handshake (its handshake and application traffic secrets), and
// for both hashes exactly what the library's own derivation makes of the same secrets.
TEST(Tls13KeySchedule, KeysIvsAndNextSecretsAreExact) {
  using detail::tls13_next_secret;
  using detail::tls13_traffic_keys;
  struct Published {
    const char* what;
    const char* secret;
    const char* key;
    const char* iv;
  };
  const Published published[] = {
      {"server handshake traffic",
       "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38",
       "3fce516009c21727d0f2e4e86ee403bc", "5d313eb2671276ee13000b30"},
      {"client handshake traffic",
       "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21",
       "dbfaa693d1762c5b666af5d950258d01", "5bd3c71b836e0b76bb73265f"},
      {"server application traffic",
       "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643",
       "9f02283b6c9c07efc26bb9f2ac92e356", "cf782b88dd83549aadf1e984"},
  };
  const EVP_MD* sha256 = EVP_sha256();
  for (const Published& p : published) {
    SCOPED_TRACE(p.what);
    const std::vector<unsigned char> secret = from_hex(p.secret);
    std::vector<unsigned char> key(16);
    std::array<unsigned char, 12> iv{};
    ASSERT_TRUE(tls13_traffic_keys(sha256, secret, key, iv));
    EXPECT_EQ(key, from_hex(p.key));
    EXPECT_EQ(std::vector<unsigned char>(iv.begin(), iv.end()), from_hex(p.iv));
  }

  struct Suite {
    const char* digest;
    const EVP_MD* md;
    std::size_t key_bytes;
  };
  const Suite suites[] = {
      {"SHA256", EVP_sha256(), 16}, {"SHA256", EVP_sha256(), 32}, {"SHA384", EVP_sha384(), 32}};
  for (const Suite& suite : suites) {
    SCOPED_TRACE(suite.digest);
    const std::size_t hash_bytes = static_cast<std::size_t>(EVP_MD_get_size(suite.md));
    std::vector<unsigned char> secret(hash_bytes);
    for (std::size_t i = 0; i < secret.size(); ++i)
      secret[i] = static_cast<unsigned char>(7 * i + 1);
    // A chain of key updates: each secret's keys, then the next secret from it.
    for (int update = 0; update < 3; ++update) {
      SCOPED_TRACE(update);
      std::vector<unsigned char> key(suite.key_bytes);
      std::array<unsigned char, 12> iv{};
      ASSERT_TRUE(tls13_traffic_keys(suite.md, secret, key, iv));
      EXPECT_EQ(key, library_expand_label(suite.digest, secret, "key", suite.key_bytes));
      EXPECT_EQ(std::vector<unsigned char>(iv.begin(), iv.end()),
                library_expand_label(suite.digest, secret, "iv", 12));
      std::vector<unsigned char> next(hash_bytes);
      ASSERT_TRUE(tls13_next_secret(suite.md, secret, next));
      EXPECT_EQ(next, library_expand_label(suite.digest, secret, "traffic upd", hash_bytes));
      EXPECT_NE(next, secret);
      secret = next;
    }
  }
}

// A key log line gives its secret only when every character of it is a hex digit, of
// either case.
TEST(Tls13KeySchedule, KeyLogLinesGiveTheirSecretsOnlyWhenWhollyHex) {
  const std::string random(64, '0');
  const std::string good = "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643";
  struct Case {
    std::string client_secret;
    bool taken;
  };
  std::string upper = good;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const Case cases[] = {
      {good, true},
      {upper, true},
      {good.substr(0, 63) + "g", false},
      {good.substr(0, 31) + "/" + good.substr(32), false},
      {good.substr(0, 40) + ":" + good.substr(41), false},
      {good.substr(0, 10) + "\xc3" + good.substr(11), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_secret);
    detail::Tls13Records records;
    records.take_secret("SERVER_TRAFFIC_SECRET_0 " + random + " " + good);
    records.take_secret("CLIENT_TRAFFIC_SECRET_0 " + random + " " + c.client_secret);
    EXPECT_EQ(records.has_secrets(), c.taken);
    EXPECT_EQ(records.start(0x1301, 0), c.taken);
  }
}

}  // namespace
}  // namespace kiv::http
