/*
 * Drives Http1Connection over real loopback TCP. The fixture runs an io_context on its own thread,
 * accepts sockets and gives each a connection that calls TestHandler, while the test thread talks
 * to it through the blocking Client. Client splits the received bytes into replies with the
 * library's own head parser and body decoder and keeps what follows for the next reply. Options
 * and the handler's file path must be set before start(), because the server thread reads them
 * afterwards without a lock.
 */
#include "kiv/http/http1_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/http/response_head.hpp"

namespace kiv::http {
namespace {

using namespace std::chrono_literals;
// Makes an awaited operation return its error code in a tuple instead of throwing, so callers can
// unpack it with a structured binding.
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// A body source that yields fixed pieces.
class Pieces final : public ChunkSource {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // An empty view means the end of the body, so an empty string among the pieces would cut the
  // body short. The views point into pieces_, which is not changed after construction and so keeps
  // them valid.
  asio::awaitable<Expected<std::string_view, BodyError>> next() override {
    if (i_ == pieces_.size()) co_return std::string_view{};
    co_return std::string_view(pieces_[i_++]);
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t i_ = 0;
};

// Sends "x", then the request body: the body is read only once the response has started.
class LateEcho final : public ChunkSource {
 public:
  explicit LateEcho(BodyReader& body) : body_(body) {}
  asio::awaitable<Expected<std::string_view, BodyError>> next() override {
    if (!started_) {
      started_ = true;
      co_return std::string_view("x");
    }
    // The result is passed on as it is: an empty piece ends the request body and the response body
    // alike, and a read error becomes this source's error.
    auto piece = co_await body_.read();
    co_return piece;
  }

 private:
  // Not owned: the request body must outlive this source, which is still in use after serve() has
  // returned.
  BodyReader& body_;
  bool started_ = false;
};

// Takes the handle by value, because the coroutine is detached and its frame has to keep the
// handle alive by itself.
asio::awaitable<void> echo_upgraded(std::shared_ptr<UpgradeHandle> handle) {
  auto upgraded = co_await handle->wait();
  if (!upgraded) co_return;
  AnyStream& s = upgraded->stream;
  // Bytes the client sent right behind the request head count as the first message. With leftover
  // "early", round 0 writes "early" and reads "more", and round 1 writes "more" and waits for
  // further input. With no leftover, round 0 just reads.
  std::string data = upgraded->leftover;
  char buf[256];
  for (int round = 0; round < 2; ++round) {
    if (!data.empty()) {
      const asio::const_buffer b(data.data(), data.size());
      auto [ec, n] = co_await s.write(std::span(&b, 1));
      if (ec) co_return;
    }
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    if (ec || n == 0) co_return;
    data.assign(buf, n);
  }
  s.close();
}

// Answers by target: "/echo" returns the request body, "/ignore" leaves it unread, "/slow"
// waits 300 ms, "/stream" sends pieces, "/upgrade" switches to an echo protocol, "/file"
// sends the file at `file_path`, "/close" asks to close, "/late-echo" streams the body back
// after a first piece, "/interim" answers 103; anything else answers "hello".
class TestHandler final : public Handler {
 public:
  asio::awaitable<void> serve(Request& req, Response& res) override {
    const std::string_view target = req.head.target;
    ++served;
    res.headers.add("content-type", "text/plain");
    if (target == "/echo") {
      std::string body;
      for (;;) {
        auto piece = co_await req.body.read();
        if (!piece) {
          // A broken body is reported with its own message as the response body, so a test can
          // tell which error reached the handler.
          res.status = 400;
          res.body = full(std::string(piece.error().message()));
          co_return;
        }
        if (piece->empty()) break;
        body += *piece;
      }
      res.body = full(std::move(body));
    } else if (target == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      co_await t.async_wait(as_result);
      res.body = borrowed("slow");
    } else if (target == "/stream") {
      // No length is given, so the connection has to choose how to mark the end of the body: the
      // tests expect chunks for HTTP/1.1 and closing for HTTP/1.0.
      res.body = streaming(std::make_unique<Pieces>(std::vector<std::string>{"a", "bc", "def"}),
                           std::nullopt);
    } else if (target == "/upgrade" && req.upgrade) {
      res.status = 101;
      res.headers.add("connection", "upgrade");
      res.headers.add("upgrade", "echo");
      // Runs as a separate coroutine so that serve() can return with the 101 while the echo is
      // still waiting for the stream.
      asio::co_spawn(co_await asio::this_coro::executor, echo_upgraded(req.upgrade),
                     asio::detached);
    } else if (target == "/file") {
      const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
      // Offset 2 and length 5: of a file holding "0123456789" this sends "23456".
      res.body = file_region(UniqueFd(fd), 2, 5);
    } else if (target == "/late-echo") {
      res.body = streaming(std::make_unique<LateEcho>(req.body), std::nullopt);
    } else if (target == "/interim") {
      res.status = 103;
    } else if (target == "/close") {
      res.headers.add("connection", "close");
      res.body = borrowed("bye");
    } else {
      res.body = borrowed("hello");
    }
  }
  void refused(std::uint16_t status, Response& res) override {
    res.body = full("refused " + std::to_string(status));
  }
  std::string file_path;
  // Atomic because the server thread counts while the test thread reads.
  std::atomic<int> served{0};
};

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// A raw-socket client with a receive deadline on every read, so no test can hang.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Three seconds for each receive. Waits that a test expects the server to end, such as a 200
    // ms header timeout, must stay well below this.
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Client() { ::close(fd_); }
  void send(std::string_view data) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed expectation; otherwise
    // SIGPIPE would end the whole test process.
    EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  // Appends received bytes to pending_; false at end of stream or on timeout.
  bool fill() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Takes one response off the front of pending_ and leaves any bytes behind it for the next call,
  // which is how pipelined replies are told apart. Pass true when no body follows whatever the
  // head says, as after HEAD. Gives nullopt on a timeout, a malformed head or a body that breaks
  // off.
  std::optional<Reply> reply(bool head_request = false) {
    ResponseHeadParser parser;
    while (parser.parse(pending_) == ResponseHeadParser::Status::Incomplete) {
      if (!fill()) return std::nullopt;
    }
    // The loop above also ends on a head the parser rejects, so the status is asked for again.
    if (parser.parse(pending_) != ResponseHeadParser::Status::Complete) return std::nullopt;
    Reply r;
    r.status = parser.head().status;
    r.head = pending_.substr(0, parser.head().length);
    UpstreamBodyDecoder body(upstream_framing(parser.head(), head_request));
    pending_.erase(0, r.head.size());
    while (!body.done()) {
      auto step = body.decode(pending_);
      if (!step) return std::nullopt;
      // Copied before the erase below, which shifts the contents of pending_ and would spoil a
      // view into it.
      r.body += step->data;
      pending_.erase(0, step->consumed);
      // Without this check a complete body that empties pending_ would lead to another fill(),
      // which on a kept-alive connection blocks until the receive deadline.
      if (body.done()) break;
      if (pending_.empty() && !fill()) {
        // No more input came; the decoder decides whether this framing may end here, as a body
        // delimited by closing does.
        if (!body.finish_at_eof()) return std::nullopt;
        break;
      }
    }
    return r;
  }
  // True when the server closes the connection within the receive deadline, with nothing
  // more to read.
  bool closed_without_data() {
    // Bytes already buffered count as data too. After that, recv() must return 0, an orderly
    // close; a timeout or a reset returns -1 and gives false.
    if (!pending_.empty()) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  std::string& pending() { return pending_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

class Http1Test : public ::testing::Test {
 protected:
  // Once this returns, the socket is listening and port_ is set, so a Client can connect at once
  // even if the accept loop has not run yet.
  void start(Http1Options options = {}) {
    options_ = options;
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the kernel pick a free port, which is read back below, so parallel test runs do
    // not collide.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts: run() returns as soon as it finds no work.
    asio::co_spawn(ctx_, accept_loop(this), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  void TearDown() override {
    ctx_.stop();
    // Joining here ensures that the server thread is gone before the members it uses are
    // destroyed. The thread is not joinable if a test failed before start().
    if (thread_.joinable()) thread_.join();
  }
  void drain() {
    // live_ and the connections belong to the server thread, so the shutdown is posted there
    // instead of being called from the test thread.
    asio::post(ctx_, [this] {
      for (auto* c : live_) c->shutdown();
    });
  }
  static asio::awaitable<void> accept_loop(Http1Test* t) {
    for (;;) {
      auto [ec, socket] = co_await t->acceptor_.async_accept(as_result);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow request does not hold up accepting or
      // serving others.
      asio::co_spawn(t->ctx_, serve_one(t, std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve_one(Http1Test* t, asio::ip::tcp::socket socket) {
    // Read before the socket is moved into the connection, as a moved-from socket has no endpoint.
    const auto peer = socket.remote_endpoint();
    Http1Connection<TcpStream> connection(TcpStream(std::move(socket)), t->handler_, peer,
                                          t->options_);
    // The connection lives in this coroutine's frame, so the raw pointer is valid just until the
    // frame ends; it is erased as soon as run() returns.
    t->live_.push_back(&connection);
    co_await connection.run();
    std::erase(t->live_, &connection);
    ++t->finished_;
  }

  // Declared ahead of the acceptor, which is built on it and must be destroyed first.
  asio::io_context ctx_{1};
  asio::ip::tcp::acceptor acceptor_{ctx_};
  std::thread thread_;
  TestHandler handler_;
  Http1Options options_;
  std::vector<Http1Connection<TcpStream>*> live_;
  std::atomic<int> finished_{0};
  std::uint16_t port_ = 0;
};

TEST_F(Http1Test, KeepAliveAndPipelinedRequestsInOrder) {
  start();
  Client c(port_);
  // Three requests in one send, before any reply is read, so the server must find each boundary
  // itself and answer in order.
  c.send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
      "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r1 = c.reply();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hello");
  EXPECT_NE(r1->head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(r1->head.find("\r\nDate: "), std::string::npos);
  EXPECT_NE(r1->head.find("\r\nContent-Length: 5\r\n"), std::string::npos);
  // Persistence is the default in HTTP/1.1, so a connection that stays open needs no such field.
  EXPECT_EQ(r1->head.find("Connection"), std::string::npos);
  auto r2 = c.reply();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "xyz");
  auto r3 = c.reply();
  ASSERT_TRUE(r3);
  EXPECT_NE(r3->head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(r3->body, "abcdef");
  // Still open.
  c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The head announces five bytes that a HEAD response does not carry; without true, reply() would
  // wait for them.
  auto r4 = c.reply(true);
  ASSERT_TRUE(r4);
  EXPECT_NE(r4->head.find("Content-Length: 5"), std::string::npos);
  EXPECT_EQ(r4->body, "");
  c.send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r5 = c.reply();
  ASSERT_TRUE(r5);
  EXPECT_NE(r5->head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.closed_without_data());
}

TEST_F(Http1Test, RequestBodiesInPieces) {
  start();
  Client c(port_);
  // The first chunk announces five bytes but stops after "hel". The pause makes it likely that the
  // server reads the rest separately and has to resume inside the chunk.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
  std::this_thread::sleep_for(20ms);
  // Completes "hello", then sends a six-byte chunk with an extension and a trailer, neither of
  // which may show up in the body.
  c.send("lo\r\n6;ext\r\n world\r\n0\r\nTrailer: t\r\n\r\n");
  auto r = c.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello world");
  // A body of many reads, larger than the read buffer.
  const std::string big(100000, 'b');
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  // The handler collects the whole body before it answers, so this blocking send cannot deadlock
  // against a response nobody reads.
  c.send(big);
  auto r2 = c.reply();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, big);
  // A broken chunked body reaches the handler as an error and ends the connection.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  auto r3 = c.reply();
  ASSERT_TRUE(r3);
  // This 400 comes from serve(), since the head itself was valid; the refused() path would give
  // "refused 400".
  EXPECT_EQ(r3->status, 400);
  EXPECT_EQ(r3->body, "bad chunk size");
  EXPECT_NE(r3->head.find("Connection: close"), std::string::npos);
}

TEST_F(Http1Test, RefusedHeadsAreAnsweredAndClosed) {
  start();
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: closed without an answer
  };
  std::string many = "GET / HTTP/1.1\r\n";
  // 101 field lines without the closing blank line, which the table adds.
  for (int i = 0; i < 101; ++i) many += "X-F: v\r\n";
  const std::vector<Case> cases = {
      {"obs-fold", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400},
      {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"smuggling", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"long target", "GET /" + std::string(MAX_TARGET_BYTES + 1, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"many fields", many + "\r\n", 431},
      {"huge head", "GET / HTTP/1.1\r\nX: " + std::string(READ_BUFFER_MAX_BYTES, 'v'), 431},
      {"http2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.send(c.request);
    if (c.status == 0) {
      // The HTTP/2 preface gets no HTTP/1 answer at all, just the close.
      EXPECT_TRUE(client.closed_without_data());
      continue;
    }
    auto r = client.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, "refused " + std::to_string(c.status));
    EXPECT_NE(r->head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(client.closed_without_data());
  }
  EXPECT_EQ(handler_.served, 0);  // no refused head reached the handler
}

TEST_F(Http1Test, LargeHeadGrowsTheBuffer) {
  start();
  Client c(port_);
  c.send("GET / HTTP/1.1\r\nX-Big: " + std::string(50000, 'v') + "\r\n\r\n");
  auto r = c.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A second, small request shows that the connection is still usable after the buffer has grown.
  c.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(c.reply());
}

TEST_F(Http1Test, HeaderTimeoutClosesWithoutAnswer) {
  Http1Options o;
  o.header_timeout = 200ms;
  start(o);
  {
    SCOPED_TRACE("partial head");
    Client c(port_);
    c.send("GET / HT");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closed_without_data());
    // Less than the 200 ms timeout, because the server may start its timer before t0 is taken.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  }
  {
    SCOPED_TRACE("idle after a response, with the timer counted from the response");
    Client c(port_);
    // Two waits of 120 ms each stay below the 200 ms limit, but together they exceed it: a timer
    // still running from the connect would close before the second request.
    std::this_thread::sleep_for(120ms);
    c.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(c.reply());
    std::this_thread::sleep_for(120ms);
    c.send("GET / HTTP/1.1\r\n\r\n");  // 240 ms after connect, 120 ms after the response
    ASSERT_TRUE(c.reply());
    EXPECT_TRUE(c.closed_without_data());
  }
}

TEST_F(Http1Test, ContinueOnlyWhenTheBodyIsRead) {
  start();
  {
    Client c(port_);
    c.send("POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // Read raw, because reply() would take the interim answer for the final one. 25 is the length
    // of the status line, 21 bytes, plus two line breaks. The body is held back until it arrives.
    while (c.pending().size() < 25 && c.fill()) {
    }
    ASSERT_EQ(c.pending().substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.pending().erase(0, 25);
    c.send("data");
    auto r = c.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "data");
  }
  {
    Client c(port_);
    c.send("POST /ignore HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The four announced bytes are never sent. The server cannot know whether they will still
    // come, so it cannot look for a next request and has to close.
    auto r = c.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.closed_without_data());
  }
  {
    SCOPED_TRACE("a body first read after the response has started gets no interim answer");
    Client c(port_);
    c.send("POST /late-echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // Waits for the first chunk, size 1 and "x", which proves the response has started; the
    // leading line break is the end of the head. Nothing is erased, so reply() can parse the
    // response from its start, and an interim answer in between would break the chunks.
    while (c.pending().find("\r\n1\r\nx\r\n") == std::string::npos && c.fill()) {
    }
    c.send("data");
    auto r = c.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "xdata");
  }
}

TEST_F(Http1Test, UnreadBodyIsDiscardedOrTheConnectionCloses) {
  start();
  Client c(port_);
  // The next request follows the ten body bytes directly, so the server has to skip exactly ten to
  // find it.
  c.send("POST /ignore HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789GET /next HTTP/1.1\r\n\r\n");
  auto r1 = c.reply();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->head.find("Connection: close"), std::string::npos);
  auto r2 = c.reply();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "hello");
  // A declared remainder too long to read for nothing closes the connection instead.
  c.send("POST /ignore HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n");
  // None of the million bytes is sent, so the reply also shows that the server does not wait for
  // them.
  auto r3 = c.reply();
  ASSERT_TRUE(r3);
  EXPECT_NE(r3->head.find("Connection: close"), std::string::npos);
}

TEST_F(Http1Test, UpgradeHandsOverTheStreamAndEarlyBytes) {
  start();
  Client c(port_);
  c.send("GET /upgrade HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\nearly");
  // True because a 101 has no body: what follows belongs to the new protocol and must stay in
  // pending_.
  auto r = c.reply(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
  EXPECT_NE(r->head.find("Connection: upgrade\r\nUpgrade: echo\r\n"), std::string::npos);
  // Some or all of the echo may have arrived together with the head, so fill() runs just for what
  // is still lacking.
  while (c.pending().size() < 5 && c.fill()) {
  }
  EXPECT_EQ(c.pending(), "early");
  c.pending().clear();
  c.send("more");
  while (c.pending().size() < 4 && c.fill()) {
  }
  EXPECT_EQ(c.pending(), "more");
}

TEST_F(Http1Test, DrainClosesIdleConnectionsAndFinishesInFlightOnes) {
  start();
  Client idle(port_);
  idle.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(idle.reply());
  Client busy(port_);
  busy.send("GET /slow HTTP/1.1\r\n\r\n");
  Client fresh(port_);
  // Long enough for the handler to start, yet well inside its 300 ms wait, so the drain meets one
  // idle, one busy and one silent connection.
  std::this_thread::sleep_for(50ms);  // the slow request is in the handler
  drain();
  EXPECT_TRUE(idle.closed_without_data());
  auto r = busy.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  // The response head is written after the drain began, so it can still announce the close.
  EXPECT_NE(r->head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(busy.closed_without_data());
  // A connection that has not sent anything yet gets its first request answered, as the last.
  fresh.send("GET / HTTP/1.1\r\n\r\n");
  auto f = fresh.reply();
  ASSERT_TRUE(f);
  EXPECT_NE(f->head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(fresh.closed_without_data());
}

TEST_F(Http1Test, InterimStatusAsTheAnswerEndsTheConnection) {
  // A client takes a 1xx for an interim answer and waits on for the final one: the next
  // response on this connection would be taken as the answer to this request.
  start();
  Client c(port_);
  c.send("GET /interim HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
  auto r = c.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 103);
  EXPECT_NE(r->head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.closed_without_data());
}

TEST_F(Http1Test, ClientHalfCloseEndsTheConnection) {
  start();
  Client c(port_);
  c.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(c.reply());
  // Closes the sending side alone; the client can still receive, so the end of stream it then sees
  // is the server's own close.
  c.shutdown_send();
  EXPECT_TRUE(c.closed_without_data());
}

TEST_F(Http1Test, Http10) {
  start();
  Client c(port_);
  c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = c.reply();
  ASSERT_TRUE(r);
  // HTTP/1.0 closes by default, so staying open has to be stated in the response.
  EXPECT_NE(r->head.find("Connection: keep-alive"), std::string::npos);
  c.send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");  // unknown length
  auto r2 = c.reply();
  ASSERT_TRUE(r2);
  // HTTP/1.0 has no chunked coding, so the body ends where the connection does and reply()
  // finishes through finish_at_eof().
  EXPECT_EQ(r2->body, "abcdef");
  EXPECT_NE(r2->head.find("Connection: close"), std::string::npos);
}

TEST_F(Http1Test, FileRegionWithSendfile) {
  // A writable array, since mkstemp() replaces the X characters in place with the name it chose.
  char path[] = "/tmp/kiv-http-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  ::close(fd);
  handler_.file_path = path;
  start();
  Client c(port_);
  // Two requests for the same region: the second reply parses correctly only if the first sent
  // exactly its five bytes.
  c.send("GET /file HTTP/1.1\r\n\r\nGET /file HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto r = c.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "23456");
  }
  ::unlink(path);
  handler_.file_path.clear();
}

}  // namespace
}  // namespace kiv::http
