// How a stop or a reload reaches the connections of the generation that ends: the ones with no
// request in progress (silent since they connected, idle after an answer, over TLS after the
// handshake, HTTP/2 with no stream) hold neither a graceful stop nor a retired generation beyond
// the idle grace; a request in progress is still answered in full, and so is the first request
// of a connection that has not sent one, within the grace or after it for as long as the stop
// lasts. At a stop a connection idle after its answers is closed at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"
#include "support/static_site.hpp"

namespace kiv::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The idle grace is 500 ms; this bounds each wait for what should follow it, with room for a
// busy machine and the sanitizers, and stays far below the generation's 30 s grace period that
// a held connection would cost.
constexpr Millis PROMPTLY = 3s;

// Waits for `done` up to `limit`, polling.
bool within(Millis limit, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class DrainTest : public KivdTest {
 protected:
  // Writes the configuration: one serving thread, a plain listener and a TLS one (HTTP/2
  // offered), both answering `text` on /, the plain one a large body on /big. Starts kivd with it
  // the first time.
  void serve(const std::string& text) {
    if (dir_.empty()) {
      dir_ = temp_dir().file("");
      const auto made =
          run("/usr/bin/openssl",
              {.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout",
                        dir_ + "server.key", "-out", dir_ + "server.pem"}});
      ASSERT_TRUE(made.has_value()) << made.error();
      ASSERT_TRUE(made->status.exited_with(0)) << made->err;
    }
    const std::string root = "location / { return 200 \"" + text + "\"; }";
    const std::string big =
        "location = /big { return 200 \"" + std::string(BIG_BYTES, 'x') + "\"; }";
    conf_ = temp_dir().write(
        "kiv.conf", "worker_processes 1;\nevents {}\nhttp {\n  access_log " + dir_ +
                        "access.log;\n  server { listen " + plain_.address() + "; " + root + " " +
                        big + " }\n  server { listen " + tls_.address() +
                        " ssl http2; ssl_certificate " + dir_ + "server.pem; ssl_certificate_key " +
                        dir_ + "server.key; " + root + " }\n}\n");
    if (kivd_ != nullptr) return;
    kivd_ = start_kivd({"-c", conf_}, SINGLE);
    ASSERT_NE(kivd_, nullptr);
    ASSERT_TRUE(wait_until_serving(*kivd_)) << kivd_->output(Stream::Err);
  }

  // A TLS client that completes its handshake (offering `alpn` when not empty) and then sends
  // nothing; it ends when the daemon closes the connection.
  std::unique_ptr<Process> tls_client(const std::string& alpn = "") {
    std::vector<std::string> args = {"s_client", "-connect", tls_.address(), "-ign_eof"};
    if (!alpn.empty()) args.insert(args.end(), {"-alpn", alpn});
    auto started = Process::start("/usr/bin/openssl", {.args = args});
    if (!started) {
      ADD_FAILURE() << started.error();
      return nullptr;
    }
    // Printed once the handshake is done.
    const std::string done = alpn.empty() ? "Verify return code" : "ALPN protocol: " + alpn;
    if (!(*started)->wait_for_output(Stream::Out, done, 20s)) {
      ADD_FAILURE() << "no TLS handshake: " << (*started)->output(Stream::Out)
                    << (*started)->output(Stream::Err);
    }
    return *std::move(started);
  }

  // Sends QUIT (or `signal`, another graceful stop) and waits until the daemon has begun its
  // graceful stop.
  void quit(int signal = SIGQUIT) {
    kivd_->send(signal);
    ASSERT_TRUE(kivd_->wait_for_output(Stream::Out, " INFO kivd: shutting down gracefully\n", 20s));
  }

  // A connection that has had one answer and keeps the connection.
  std::unique_ptr<RawConnection> kept_alive() {
    auto kept = std::make_unique<RawConnection>(plain_.port());
    EXPECT_TRUE(kept->send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto first = kept->response();
    EXPECT_TRUE(first.has_value());
    if (first) {
      EXPECT_EQ(first->body, "ok");
      EXPECT_FALSE(first->has("Connection: close"));
    }
    return kept;
  }

  static constexpr std::size_t BIG_BYTES = 4 * 1024 * 1024;
  std::string dir_;
  std::string conf_;
  ReservedPort plain_;
  ReservedPort tls_;
  Process* kivd_ = nullptr;
};

// Before, each of these held the stop for the whole 30 s grace period except the one that had
// answered a request.
TEST_F(DrainTest, AQuitClosesEveryConnectionWithNoRequestInProgress) {
  ASSERT_NO_FATAL_FAILURE(serve("ok"));
  RawConnection silent(plain_.port());
  RawConnection kept(plain_.port());
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(kept.response().value_or(RawConnection::Response{}).body, "ok");
  std::unique_ptr<Process> tls = tls_client();
  std::unique_ptr<Process> h2 = tls_client("h2");
  ASSERT_TRUE(silent.connected() && tls && h2);

  const auto start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(quit());
  EXPECT_TRUE(silent.closed(PROMPTLY)) << "a plain client that sent nothing";
  EXPECT_TRUE(kept.closed(PROMPTLY)) << "a plain client idle after an answer";
  // As a client does at the end of the stream: the daemon lingers until it does, so that its
  // answer is not lost to a reset.
  ::shutdown(kept.fd(), SHUT_RDWR);
  EXPECT_TRUE(tls->wait(PROMPTLY).has_value()) << "a TLS client that sent nothing";
  // An HTTP/2 client that does not answer the stop's PING gets the final GOAWAY a second
  // later.
  EXPECT_TRUE(h2->wait(PROMPTLY).has_value()) << "an HTTP/2 client with no stream";
  EXPECT_TRUE(kivd_->wait(PROMPTLY).has_value()) << "kivd did not stop";
  EXPECT_LT(Clock::now() - start, 2 * PROMPTLY);
  EXPECT_TRUE(stop_kivd(*kivd_).exited_with(0));
  EXPECT_THAT(kivd_->output(Stream::Out), HasSubstr(" INFO kivd: shutdown complete\n"));
  EXPECT_THAT(kivd_->output(Stream::Out), ::testing::Not(HasSubstr("grace period expired")));
}

// What stays: a request in progress at the stop is answered in full, and a client that has not
// started one may still send one within the idle grace, while the connections that are idle
// beside them are closed.
TEST_F(DrainTest, AQuitStillServesTheRequestInProgressAndOneSentWithinTheGrace) {
  ASSERT_NO_FATAL_FAILURE(serve("ok"));
  RawConnection silent(plain_.port());
  RawConnection late(plain_.port());
  // A small receive window, so that the answer is still being written when the stop comes.
  RawConnection download(plain_.port(), 16 * 1024);
  ASSERT_TRUE(silent.connected() && late.connected() && download.connected());
  ASSERT_TRUE(download.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string received;
  const auto read_some = [&] { return download.receive(received); };
  ASSERT_TRUE(read_some());

  ASSERT_NO_FATAL_FAILURE(quit());
  ASSERT_TRUE(late.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(late.response().value_or(RawConnection::Response{}).body, "ok");
  EXPECT_TRUE(late.closed(PROMPTLY));
  ::shutdown(late.fd(), SHUT_RDWR);
  // Neither closed the download, which nobody has read for a while.
  EXPECT_FALSE(kivd_->wait(0ms).has_value());

  while (read_some()) {
  }
  const auto head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_THAT(received.substr(0, head_end), HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(received.size() - head_end - 4, BIG_BYTES);
  ::shutdown(download.fd(), SHUT_RDWR);
  // The silent client, which might still have sent its first request while the download went
  // on, held nothing: it goes with the daemon.
  EXPECT_TRUE(silent.closed(PROMPTLY));
  EXPECT_TRUE(kivd_->wait(PROMPTLY).has_value()) << "kivd did not stop";
  EXPECT_TRUE(stop_kivd(*kivd_).exited_with(0));
  EXPECT_THAT(kivd_->output(Stream::Out), ::testing::Not(HasSubstr("grace period expired")));
}

// Both signals that stop the daemon gracefully.
class DrainStopTest : public DrainTest, public ::testing::WithParamInterface<int> {};

std::string signal_name(const ::testing::TestParamInfo<int>& info) {
  return info.param == SIGQUIT ? "Quit" : "Interrupt";
}

// A connection that has not sent a request when the stop comes has its first request answered,
// as the last, whether it sends it within the idle grace or after it while a download keeps
// the daemon going; its answer and its access-log line are out before the daemon exits. A
// client idle after its answers is closed at once, a silent one holds nothing, and the
// listening socket takes no new connection once the intake has ended.
TEST_P(DrainStopTest, TheFirstRequestOfAFreshConnectionIsAnsweredWithinTheGraceAndAfterIt) {
  ASSERT_NO_FATAL_FAILURE(serve("ok"));
  RawConnection silent(plain_.port());
  RawConnection within(plain_.port());
  RawConnection after(plain_.port());
  RawConnection download(plain_.port(), 16 * 1024);
  std::unique_ptr<RawConnection> kept = kept_alive();
  ASSERT_TRUE(silent.connected() && within.connected() && after.connected() &&
              download.connected() && kept->connected());
  ASSERT_TRUE(download.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string received;
  const auto read_some = [&] { return download.receive(received); };
  ASSERT_TRUE(read_some());

  ASSERT_NO_FATAL_FAILURE(quit(GetParam()));
  ASSERT_TRUE(within.send("GET /within HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(within.response().value_or(RawConnection::Response{}).body, "ok");
  EXPECT_TRUE(within.closed(PROMPTLY));
  ::shutdown(within.fd(), SHUT_RDWR);
  EXPECT_TRUE(kept->closed(PROMPTLY));

  // Well past the grace; the download still holds the stop.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(RawConnection(plain_.port()).connected()) << "a connection after the intake";
  ASSERT_TRUE(after.send("GET /after HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto late = after.response();
  ASSERT_TRUE(late.has_value()) << "no answer to a request sent after the grace";
  EXPECT_EQ(late->body, "ok");
  EXPECT_TRUE(late->has("Connection: close")) << late->head;
  EXPECT_TRUE(after.closed(PROMPTLY));
  ::shutdown(after.fd(), SHUT_RDWR);
  EXPECT_FALSE(kivd_->wait(0ms).has_value());

  while (read_some()) {
  }
  const auto head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(received.size() - head_end - 4, BIG_BYTES);
  ::shutdown(download.fd(), SHUT_RDWR);
  EXPECT_TRUE(silent.closed(PROMPTLY));
  EXPECT_TRUE(kivd_->wait(PROMPTLY).has_value()) << "kivd did not stop";
  EXPECT_TRUE(stop_kivd(*kivd_).exited_with(0));
  const std::string log = read_file(dir_ + "access.log");
  for (const char* request : {"\"GET /first ", "\"GET /big ", "\"GET /within ", "\"GET /after "}) {
    EXPECT_EQ(count(log, request), 1u) << request << " in " << log;
  }
  EXPECT_THAT(kivd_->output(Stream::Out), ::testing::Not(HasSubstr("grace period expired")));
}

// With only clients idle after their answers, a stop ends at once: they are closed without the
// idle grace and without lingering, which would hold the stop for seconds with a client that
// keeps its end open. Only a client that has sent bytes not yet read (the start of its next
// request) is lingered for, so that the close does not reset its connection.
TEST_P(DrainStopTest, IdleClientsAreClosedAtOnceAndOnlyUnreadBytesAreLingeredFor) {
  ASSERT_NO_FATAL_FAILURE(serve("ok"));
  std::unique_ptr<RawConnection> kept = kept_alive();
  std::unique_ptr<RawConnection> begun = kept_alive();
  ASSERT_TRUE(begun->send("GET /next HTTP/1.1\r\nHo"));

  const auto start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(quit(GetParam()));
  EXPECT_TRUE(kept->closed(PROMPTLY));
  EXPECT_TRUE(begun->closed(PROMPTLY));
  // Lingering for the unread bytes.
  EXPECT_FALSE(kivd_->wait(200ms).has_value());
  ::shutdown(begun->fd(), SHUT_RDWR);
  // `kept` keeps its end open: the daemon does not wait for it.
  EXPECT_TRUE(kivd_->wait(PROMPTLY).has_value()) << "kivd did not stop";
  EXPECT_LT(Clock::now() - start, 2 * PROMPTLY);
  EXPECT_TRUE(stop_kivd(*kivd_).exited_with(0));
}

INSTANTIATE_TEST_SUITE_P(Signals, DrainStopTest, ::testing::Values(SIGQUIT, SIGINT), signal_name);

// A retired generation ends (its serving thread goes away) although silent clients were
// connected to it, which the new generation does not serve. A kept-alive client that sends its
// next request as the reload happens still gets its answer from the old generation, which then
// closes the connection.
TEST_F(DrainTest, AReloadRetiresTheOldGenerationDespiteSilentClients) {
  ASSERT_NO_FATAL_FAILURE(serve("first"));
  RawConnection silent(plain_.port());
  RawConnection kept(plain_.port());
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(kept.response().value_or(RawConnection::Response{}).body, "first");
  std::unique_ptr<Process> tls = tls_client();
  ASSERT_TRUE(silent.connected() && tls);
  ASSERT_EQ(thread_ids(kivd_->pid(), "kiv-w0").size(), 1u);

  ASSERT_NO_FATAL_FAILURE(serve("second"));
  kivd_->send(SIGHUP);
  ASSERT_TRUE(kivd_->wait_for_output(Stream::Out, " INFO kivd: reload complete\n", 20s))
      << kivd_->output(Stream::Out);
  // Sent within the idle grace of the old generation's stop: before, it met a closed connection.
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(kept.response().value_or(RawConnection::Response{}).body, "first");
  EXPECT_TRUE(kept.closed(PROMPTLY));
  ::shutdown(kept.fd(), SHUT_RDWR);
  EXPECT_TRUE(silent.closed(PROMPTLY));
  EXPECT_TRUE(tls->wait(PROMPTLY).has_value());
  EXPECT_TRUE(within(PROMPTLY, [&] { return thread_ids(kivd_->pid(), "kiv-w0").size() == 1; }))
      << "the old generation's serving thread is still there";
  EXPECT_EQ(fetch("http://" + plain_.address() + "/").body, "second");

  EXPECT_TRUE(stop_kivd(*kivd_).exited_with(0));
}

}  // namespace
}  // namespace kiv::e2e
