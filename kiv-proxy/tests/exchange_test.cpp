#include "kiv/proxy/upstream/exchange.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kiv/http/clock.hpp"

namespace kiv::proxy::upstream {

namespace {

using namespace std::chrono_literals;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, http::Executor>;
using Socket = asio::basic_stream_socket<asio::ip::tcp, http::Executor>;

// What the fake upstream sends once it has read a request head: each piece after its pause,
// then it closes or keeps the connection open until the test ends.
struct Reply {
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
  bool close = false;
  std::string interim;         // sent as soon as the head has come
  std::size_t body_bytes = 0;  // read after the head before the pieces go out
};

struct Seen {
  std::string request;       // head and the body bytes that came with it
  bool peer_closed = false;  // the exchange's side closed while the upstream waited
};

http::Task<void> upstream(Acceptor& acceptor, Reply reply, Seen& seen) {
  auto [ec, socket] = co_await acceptor.async_accept(http::use_task_result);
  if (ec) co_return;
  std::string buffer;
  co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                  http::use_task_result);
  if (!reply.interim.empty()) {
    co_await asio::async_write(socket, asio::buffer(reply.interim), http::use_task_result);
  }
  const std::size_t head_end = buffer.find("\r\n\r\n") + 4;
  std::string more(65536, '\0');
  while (buffer.size() < head_end + reply.body_bytes) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(more), http::use_task_result);
    if (read_ec) break;
    buffer.append(more, 0, n);
  }
  seen.request = buffer;
  http::SteadyTimer pause(socket.get_executor());
  for (auto& [delay, bytes] : reply.pieces) {
    if (delay.count() > 0) {
      pause.expires_after(delay);
      co_await pause.async_wait(http::use_task_result);
    }
    co_await asio::async_write(socket, asio::buffer(bytes), http::use_task_result);
  }
  if (reply.close) co_return;
  char byte;
  auto [eof, got] = co_await socket.async_read_some(asio::buffer(&byte, 1), http::use_task_result);
  seen.peer_closed = eof == asio::error::eof;
}

struct Result {
  std::optional<kiv::Expected<BodyOutcome, UpstreamError>> outcome;
  http::Response response;
};

http::Task<void> run_exchange(common::SocketAddr addr, OutgoingBody body, std::string head,
                              bool head_method, ProxyTimeouts timeouts, Result& result,
                              bool retry_early_answer = false) {
  auto conn = co_await Connection::connect(addr, 5s);
  if (!conn) {
    result.outcome.emplace(std::unexpected(std::move(conn).error()));
    co_return;
  }
  ExchangeRequest request{head, head_method, false};
  request.retry_early_answer = retry_early_answer;
  auto outcome =
      co_await exchange(std::move(*conn), std::move(body), request, timeouts, result.response);
  result.outcome.emplace(std::move(outcome));
}

// A client's body: `pieces`, one per read, then its end, or, when it stalls, a wait that only
// a cancellation ends, as from a client still uploading.
class ScriptedBody final : public http::BodyReader {
 public:
  ScriptedBody(std::vector<std::string> pieces, bool stalls)
      : pieces_(std::move(pieces)), stalls_(stalls) {}
  http::Task<kiv::Expected<std::string_view, http::BodyError>> read() override {
    if (next_ < pieces_.size()) {
      read_ += pieces_[next_].size();
      co_return std::string_view(pieces_[next_++]);
    }
    if (!stalls_) co_return std::string_view();
    const http::Executor executor = co_await asio::this_coro::executor;
    http::SteadyTimer wait(executor, http::SteadyTimer::time_point::max());
    co_await wait.async_wait(http::use_task_result);
    co_return std::unexpected(http::BodyError(http::BodyError::Kind::Io, "stopped"));
  }
  std::optional<std::uint64_t> declared_length() const noexcept override { return std::nullopt; }
  bool at_end() const noexcept override { return next_ == pieces_.size() && !stalls_; }
  std::uint64_t bytes_read() const noexcept override { return read_; }

 private:
  std::vector<std::string> pieces_;
  bool stalls_;
  std::size_t next_ = 0;
  std::uint64_t read_ = 0;
};

std::vector<std::pair<std::string, std::string>> fields(const http::Response& response) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < response.headers.size(); ++i) {
    const http::HeaderField f = response.headers.at(i);
    out.emplace_back(f.name, f.value);
  }
  return out;
}

std::string body_bytes(const http::Response& response) {
  if (const auto* buffer = std::get_if<http::BufferBody>(&response.body)) {
    return std::string(buffer->bytes());
  }
  return {};
}

class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() : acceptor_(context_.get_executor()) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    addr_ =
        common::SocketAddr(common::IpAddr::v4({127, 0, 0, 1}), acceptor_.local_endpoint().port());
  }

  // Runs one exchange of `head` against an upstream that answers `reply`.
  Result run(Reply reply, OutgoingBody body = {}, bool head_method = false,
             ProxyTimeouts timeouts = {}, std::string head = "GET / HTTP/1.1\r\n\r\n",
             bool retry_early_answer = false) {
    Result result;
    // A context that ran out of work stops; each exchange starts it again.
    context_.restart();
    asio::co_spawn(context_, upstream(acceptor_, std::move(reply), seen_), asio::detached);
    asio::co_spawn(context_,
                   run_exchange(addr_, std::move(body), std::move(head), head_method, timeouts,
                                result, retry_early_answer),
                   asio::detached);
    for (int i = 0; i < 2000 && !result.outcome; ++i) context_.run_for(10ms);
    return result;
  }

  asio::io_context context_{1};
  Acceptor acceptor_;
  common::SocketAddr addr_;
  Seen seen_;
};

std::string repeat_fields(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "x-f" + std::to_string(i) + ": v\r\n";
  return text;
}

// Whole answers: how the head is read, which fields pass, and whether the connection may be
// pooled afterwards.
TEST_F(ExchangeTest, WholeAnswers) {
  using Kind = BodyOutcome::Kind;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool head_method;
    std::uint16_t status;
    Fields fields;
    std::string body;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"head split across reads, even inside its empty line",
       {"HTTP/1.1 200 OK\r\nX-B: 2\r\nContent-Length: 5\r\n\r", "\nhel", "lo"},
       false,
       200,
       {{"x-b", "2"}, {"content-length", "5"}, {"server", "kiv/0.1.0"}},
       "hello",
       Kind::Reusable},
      {"the serving side's own fields are dropped, names lower case",
       {"HTTP/1.1 201 Created\r\nDate: x\r\nServer: up\r\nX-Pad: p\r\nConnection: keep-alive\r\n"
        "Set-Cookie: a=1\r\nset-cookie: b=2\r\nContent-Length: 0\r\n\r\n"},
       false,
       201,
       {{"set-cookie", "a=1"},
        {"set-cookie", "b=2"},
        {"content-length", "0"},
        {"server", "kiv/0.1.0"}},
       "",
       Kind::Reusable},
      {"close asked by the upstream",
       {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\nContent-Length: "
        "2\r\n\r\nok"},
       false,
       200,
       {{"content-length", "2"}, {"server", "kiv/0.1.0"}},
       "ok",
       Kind::Complete},
      {"HEAD keeps the upstream's length and has no body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"},
       true,
       200,
       {{"content-length", "1000"}, {"server", "kiv/0.1.0"}},
       "",
       Kind::Reusable},
      {"204 drops its length and what follows its head",
       {"HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc"},
       false,
       204,
       {{"server", "kiv/0.1.0"}},
       "",
       Kind::Complete},
      {"interim answers are read past",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz"},
       false,
       200,
       {{"content-length", "1"}, {"server", "kiv/0.1.0"}},
       "z",
       Kind::Reusable},
      {"an HTTP/1.0 answer without keep-alive is not pooled",
       {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\ny"},
       false,
       200,
       {{"content-length", "1"}, {"server", "kiv/0.1.0"}},
       "y",
       Kind::Complete},
      {"lines that end in a bare LF, split across reads",
       {"HTTP/1.1 200 OK\nX-B: 2\r\nContent-Length: 2\n", "\nok"},
       false,
       200,
       {{"x-b", "2"}, {"content-length", "2"}, {"server", "kiv/0.1.0"}},
       "ok",
       Kind::Reusable},
      {"64 fields fit",
       {"HTTP/1.1 200 OK\r\n" + repeat_fields(63) + "Content-Length: 0\r\n\r\n"},
       false,
       200,
       {},
       "",
       Kind::Reusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    for (const std::string& piece : c.pieces) reply.pieces.emplace_back(20ms, piece);
    Result result = run(reply, {}, c.head_method);
    ASSERT_TRUE(result.outcome);
    ASSERT_TRUE(result.outcome->has_value()) << result.outcome->error().message();
    EXPECT_EQ(result.response.status, c.status);
    if (!c.fields.empty()) {
      EXPECT_EQ(fields(result.response), c.fields);
    }
    EXPECT_EQ(body_bytes(result.response), c.body);
    EXPECT_EQ((*result.outcome)->kind, c.kind);
    EXPECT_EQ((*result.outcome)->connection.is_open(), c.kind == Kind::Reusable);
  }
}

// Answers the exchange refuses: each fails the try (502 or 504 for the client).
TEST_F(ExchangeTest, RefusedAnswers) {
  struct Case {
    const char* name;
    std::string reply;
    bool close;
    std::string error;
    UpstreamError::Kind kind;
  };
  const std::string big_field = "x-big: " + std::string(70000, 'a') + "\r\n";
  const std::vector<Case> cases = {
      {"65 header lines", "HTTP/1.1 200 OK\r\n" + repeat_fields(65) + "\r\n", false,
       "malformed upstream response", UpstreamError::Kind::InvalidData},
      {"a head over 64 KiB", "HTTP/1.1 200 OK\r\n" + big_field, false, "upstream headers too large",
       UpstreamError::Kind::InvalidData},
      {"not a status line", "HTTP/1.1 2000 OK\r\n\r\n", false, "malformed upstream response",
       UpstreamError::Kind::InvalidData},
      {"a bare CR", "HTTP/1.1 200 OK\rX: y\n\n", false, "malformed upstream response",
       UpstreamError::Kind::InvalidData},
      {"status 099", "HTTP/1.1 099 Odd\r\n\r\n", false, "", UpstreamError::Kind::InvalidData},
      {"101 that nobody asked for",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n", false,
       "upstream answered 101 to a request that did not ask to upgrade",
       UpstreamError::Kind::InvalidData},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       false, "", UpstreamError::Kind::InvalidData},
      {"a coding other than a final chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", true, "",
       UpstreamError::Kind::InvalidData},
      {"a length beside chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false, "", UpstreamError::Kind::InvalidData},
      {"closed before the head's end", "HTTP/1.1 200 OK\r\nX: y\r\n", true,
       "upstream closed mid-response", UpstreamError::Kind::UnexpectedEof},
      {"closed inside a body read whole",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'b'), true,
       "upstream closed mid-response", UpstreamError::Kind::UnexpectedEof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    reply.pieces.emplace_back(0ms, c.reply);
    reply.close = c.close;
    Result result = run(reply);
    ASSERT_TRUE(result.outcome);
    ASSERT_FALSE(result.outcome->has_value());
    EXPECT_EQ(result.outcome->error().kind(), c.kind);
    if (!c.error.empty()) {
      EXPECT_EQ(result.outcome->error().message(), c.error);
    }
  }
}

// A connection is kept for another exchange only when neither side asked to close it; of the
// request's side, the head (ours) says so.
TEST_F(ExchangeTest, ARequestHeadThatAsksToCloseLeavesNothingToKeep) {
  struct Case {
    const char* name;
    std::string head;
    BodyOutcome::Kind kind;
  };
  const Case cases[] = {
      {"HTTP/1.1", "GET / HTTP/1.1\r\nhost: a\r\ncontent-length: 0\r\n\r\n",
       BodyOutcome::Kind::Reusable},
      {"HTTP/1.1 asking to close",
       "GET / HTTP/1.1\r\nhost: a\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
       BodyOutcome::Kind::Complete},
      {"close in a list", "GET / HTTP/1.1\r\nhost: a\r\nConnection: TE, Close\r\n\r\n",
       BodyOutcome::Kind::Complete},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nhost: a\r\ncontent-length: 0\r\n\r\n",
       BodyOutcome::Kind::Complete},
      {"HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nhost: a\r\nconnection: keep-alive\r\n\r\n",
       BodyOutcome::Kind::Reusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    reply.pieces.emplace_back(0ms, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    Result result = run(reply, {}, false, {}, c.head);
    ASSERT_TRUE(result.outcome && result.outcome->has_value());
    EXPECT_EQ((*result.outcome)->kind, c.kind);
    EXPECT_EQ((*result.outcome)->connection.is_open(), c.kind == BodyOutcome::Kind::Reusable);
  }
}

// The answer is read while the request's body still goes out. A final answer that comes first
// (a 413 to an upload the upstream will not read) ends the write and is the answer, even when
// the write failed because the upstream stopped reading; the connection is not kept, since
// nothing tells where the request ended for the upstream. An interim answer ends nothing. On a
// reused connection, where such an answer may be one left from before, the exchange fails as one
// that got no answer, so that the request can go out again.
TEST_F(ExchangeTest, AnAnswerThatComesBeforeTheWholeBody) {
  struct Case {
    const char* name;
    std::size_t pieces;   // of 65536 bytes the client gives
    bool stalls;          // then it sends nothing more
    std::string interim;  // the upstream sends it at once
    std::size_t read;     // body bytes the upstream reads before it answers
    std::string answer;
    bool close;            // the upstream closes after answering, unread bytes and all
    bool retry;            // the connection was reused
    std::uint16_t status;  // 0: the exchange fails
    BodyOutcome::Kind kind;
  };
  const std::string too_large = "HTTP/1.1 413 Too Large\r\ncontent-length: 0\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";
  const std::vector<Case> cases = {
      {"413 while the client still sends", 1, true, "", 0, too_large, false, false, 413,
       BodyOutcome::Kind::Complete},
      {"413, then a close that fails the write", 256, false, "", 0, too_large, true, false, 413,
       BodyOutcome::Kind::Complete},
      {"100 continue, then the whole body", 3, false, "HTTP/1.1 100 Continue\r\n\r\n", 3 * 65536,
       ok, false, false, 200, BodyOutcome::Kind::Reusable},
      {"an early answer on a reused connection", 1, true, "", 0, too_large, false, true, 0,
       BodyOutcome::Kind::Complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces(c.pieces, std::string(65536, 'u'));
    ScriptedBody client(std::move(pieces), c.stalls);
    const std::uint64_t declared = (c.stalls ? c.pieces + 1 : c.pieces) * 65536;
    Reply reply;
    reply.interim = c.interim;
    reply.body_bytes = c.read;
    reply.pieces.emplace_back(0ms, c.answer);
    reply.close = c.close;
    ProxyTimeouts timeouts;
    timeouts.read = UpstreamTimeout(5);
    timeouts.send = UpstreamTimeout(30);
    timeouts.client_body = UpstreamTimeout(30);
    const auto started = std::chrono::steady_clock::now();
    ClientStream stream{client, declared};
    Result result =
        run(reply, OutgoingBody::streamed(stream), false, timeouts,
            "POST / HTTP/1.1\r\ncontent-length: " + std::to_string(declared) + "\r\n\r\n", c.retry);
    ASSERT_TRUE(result.outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    if (c.status == 0) {
      ASSERT_FALSE(result.outcome->has_value());
      EXPECT_EQ(result.outcome->error().message(),
                "upstream answered before the request was written");
      continue;
    }
    ASSERT_TRUE(result.outcome->has_value()) << result.outcome->error().message();
    EXPECT_EQ(result.response.status, c.status);
    EXPECT_EQ((*result.outcome)->kind, c.kind);
    EXPECT_EQ((*result.outcome)->connection.is_open(), c.kind == BodyOutcome::Kind::Reusable);
    if (c.read > 0) {
      EXPECT_EQ(seen_.request.size(), seen_.request.find("\r\n\r\n") + 4 + c.read);
    }
  }
}

// An upstream that reads the request head and then stops reading: the body's write passes its
// deadline while the answer is awaited, and the exchange reports the time-out, not a
// cancellation that would pass for a client gone away.
TEST_F(ExchangeTest, AnUpstreamThatStopsReadingTheBodyTimesOut) {
  ScriptedBody client(std::vector<std::string>(400, std::string(65536, 'u')), false);
  const std::uint64_t declared = 400 * 65536;
  Reply reply;
  reply.pieces.emplace_back(60s, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
  ProxyTimeouts timeouts;
  timeouts.read = UpstreamTimeout(30);
  timeouts.send = UpstreamTimeout(1);
  timeouts.client_body = UpstreamTimeout(30);
  const auto started = std::chrono::steady_clock::now();
  ClientStream stream{client, declared};
  Result result =
      run(reply, OutgoingBody::streamed(stream), false, timeouts,
          "POST / HTTP/1.1\r\ncontent-length: " + std::to_string(declared) + "\r\n\r\n");
  ASSERT_TRUE(result.outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(result.outcome->has_value());
  EXPECT_EQ(result.outcome->error().kind(), UpstreamError::Kind::TimedOut)
      << result.outcome->error().message();
}

// A body of 64 KiB is read whole; one byte more is relayed, framed by its length.
TEST_F(ExchangeTest, LongBodiesAreRelayed) {
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    const std::string body(size, 'q');
    Reply reply;
    reply.pieces.emplace_back(
        0ms, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body);
    Result result = run(reply);
    ASSERT_TRUE(result.outcome && result.outcome->has_value());
    BodyOutcome& outcome = **result.outcome;
    if (size == 65536) {
      EXPECT_EQ(outcome.kind, BodyOutcome::Kind::Reusable);
      EXPECT_EQ(body_bytes(result.response), body);
    } else {
      EXPECT_EQ(outcome.kind, BodyOutcome::Kind::Relay);
      EXPECT_EQ(outcome.framing, http::ResponseFraming::Length);
      EXPECT_EQ(outcome.length, size);
      EXPECT_TRUE(outcome.reusable);
      EXPECT_EQ(http::body_size(result.response.body), size);
      EXPECT_EQ(result.response.headers.get("content-length"), std::to_string(size));
    }
  }
}

// Each read has its own deadline: an upstream that sends a byte well within every deadline is
// never timed out, however long the head takes; one that stops is.
TEST_F(ExchangeTest, EachReadHasItsOwnDeadline) {
  ProxyTimeouts timeouts;
  timeouts.read = UpstreamTimeout(1);
  {
    Reply slow;
    for (const char c : std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) {
      slow.pieces.emplace_back(c == '\r' ? 400ms : 0ms, std::string(1, c));
    }
    Result result = run(slow, {}, false, timeouts);
    ASSERT_TRUE(result.outcome);
    EXPECT_TRUE(result.outcome->has_value());
  }
  {
    Reply silent;
    silent.pieces.emplace_back(0ms, "HTTP/1.1 200 OK\r\n");
    Result result = run(silent, {}, false, timeouts);
    ASSERT_TRUE(result.outcome && !result.outcome->has_value());
    EXPECT_EQ(result.outcome->error().kind(), UpstreamError::Kind::TimedOut);
    EXPECT_EQ(result.outcome->error().message(), "upstream timed out");
  }
}

// An upstream connection that echoes the first byte it reads after `delay`, then stays open.
http::Task<void> echo_later(Socket socket, std::chrono::milliseconds delay) {
  char byte;
  auto [ec, got] = co_await socket.async_read_some(asio::buffer(&byte, 1), http::use_task_result);
  if (ec) co_return;
  http::SteadyTimer pause(socket.get_executor(), delay);
  co_await pause.async_wait(http::use_task_result);
  co_await asio::async_write(socket, asio::buffer(&byte, 1), http::use_task_result);
  co_await socket.async_read_some(asio::buffer(&byte, 1), http::use_task_result);
}

http::Task<void> accept_echoing(Acceptor& acceptor, int count) {
  for (int i = 0; i < count; ++i) {
    auto [ec, socket] = co_await acceptor.async_accept(http::use_task_result);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_later(std::move(socket), 200ms), asio::detached);
  }
}

struct TimedRead {
  std::optional<kiv::Expected<std::size_t, UpstreamError>> outcome;
  std::chrono::steady_clock::duration took{};
};

// Connects, sends `ask` (nothing when empty) and reads once within `timeout`.
http::Task<void> read_once(common::SocketAddr addr, std::string ask, UpstreamTimeout timeout,
                           TimedRead& out) {
  auto conn = co_await Connection::connect(addr, 5s);
  if (!conn) {
    out.outcome.emplace(std::unexpected(std::move(conn).error()));
    co_return;
  }
  if (!ask.empty()) co_await conn->write(ask, 5s);
  const auto start = std::chrono::steady_clock::now();
  char buffer[16];
  auto got = co_await conn->read_some(asio::buffer(buffer), timeout);
  out.took = std::chrono::steady_clock::now() - start;
  out.outcome.emplace(std::move(got));
}

// The waits of every connection on one loop are bounded together, yet each ends at its own
// deadline: one armed after a longer one ends first, the longer one still ends once the shorter
// has gone, and one that is answered in time leaves the others' deadlines as they were.
TEST_F(ExchangeTest, EveryConnectionsDeadlineFiresOnASharedLoop) {
  TimedRead longer;
  TimedRead shorter;
  TimedRead answered;
  context_.restart();
  asio::co_spawn(context_, accept_echoing(acceptor_, 3), asio::detached);
  asio::co_spawn(context_, read_once(addr_, "", UpstreamTimeout(2), longer), asio::detached);
  asio::co_spawn(context_, read_once(addr_, "", UpstreamTimeout(1), shorter), asio::detached);
  asio::co_spawn(context_, read_once(addr_, "x", UpstreamTimeout(1), answered), asio::detached);
  for (int i = 0; i < 600 && !(longer.outcome && shorter.outcome && answered.outcome); ++i) {
    context_.run_for(10ms);
  }

  ASSERT_TRUE(answered.outcome && answered.outcome->has_value());
  EXPECT_EQ(**answered.outcome, 1u);
  for (const auto& [read, at_least, at_most] :
       {std::tuple{&shorter, 1s, 1900ms}, std::tuple{&longer, 2s, 3500ms}}) {
    ASSERT_TRUE(read->outcome && !read->outcome->has_value());
    EXPECT_EQ(read->outcome->error().kind(), UpstreamError::Kind::TimedOut);
    EXPECT_EQ(read->outcome->error().message(), "upstream timed out");
    EXPECT_GE(read->took, at_least - 10ms);
    EXPECT_LT(read->took, at_most);
  }
}

http::Task<void> connect_to(common::SocketAddr addr,
                            std::optional<kiv::Expected<Connection, UpstreamError>>& out) {
  out.emplace(co_await Connection::connect(addr, 5s));
}

// A read whose bytes came in the turn its deadline passed keeps them: they were read in time.
// The read is begun with a deadline that passes at once and left to the loop's timer, which
// expires it as it would one whose completion is already on its way; its end then comes with
// bytes, or with the cancellation the deadline caused.
TEST_F(ExchangeTest, AReadThatEndsAsItsDeadlinePassesKeepsItsBytes) {
  std::optional<kiv::Expected<Connection, UpstreamError>> made;
  context_.restart();
  asio::co_spawn(context_, connect_to(addr_, made), asio::detached);
  for (int i = 0; i < 500 && !made; ++i) context_.run_for(10ms);
  ASSERT_TRUE(made && made->has_value());
  Connection conn = std::move(**made);
  const struct {
    const char* name;
    http::IoResult result;
    kiv::Expected<std::size_t, UpstreamError> outcome;
  } cases[] = {
      {"bytes", {std::error_code(), 5}, std::size_t{5}},
      {"the end of the stream", {asio::error::eof, 0}, std::size_t{0}},
      {"cancelled by the deadline",
       {asio::error::operation_aborted, 0},
       std::unexpected(timed_out())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[8];
    auto read = conn.begin_read(asio::buffer(buffer), UpstreamTimeout(0));
    ASSERT_TRUE(read);
    context_.restart();
    context_.run_for(50ms);
    const auto got = conn.end_read(c.result, false);
    ASSERT_EQ(got.has_value(), c.outcome.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.outcome);
    } else {
      EXPECT_EQ(got.error().kind(), UpstreamError::Kind::TimedOut);
    }
  }
}

// The head and a buffered body reach the upstream as they are; the body with the head.
TEST_F(ExchangeTest, SendsTheHeadAndABufferedBody) {
  Reply reply;
  reply.pieces.emplace_back(0ms, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const std::string head = "POST /x HTTP/1.0\r\ncontent-length: 4\r\n\r\n";
  Result result = run(reply, OutgoingBody::buffered(std::make_shared<const std::string>("abcd")),
                      false, {}, head);
  ASSERT_TRUE(result.outcome && result.outcome->has_value());
  EXPECT_EQ(seen_.request.substr(0, head.size()), head);
}

TEST_F(ExchangeTest, ARefusedConnectNamesTheSystemError) {
  const std::uint16_t port = addr_.port();
  acceptor_.close();
  Result result;
  asio::co_spawn(context_,
                 run_exchange(common::SocketAddr(common::IpAddr::v4({127, 0, 0, 1}), port), {},
                              "GET / HTTP/1.0\r\n\r\n", false, {}, result),
                 asio::detached);
  for (int i = 0; i < 500 && !result.outcome; ++i) context_.run_for(10ms);
  ASSERT_TRUE(result.outcome && !result.outcome->has_value());
  EXPECT_EQ(result.outcome->error().kind(), UpstreamError::Kind::Io);
  EXPECT_EQ(result.outcome->error().message(), "Connection refused");
}

// abort() ends a TCP connection with a reset, which the upstream reads as such and after which
// it keeps nothing of the connection; close() ends it in order. A Unix-domain connection has
// no reset to send: abort() closes it as close() does.
TEST_F(ExchangeTest, AbortResetsATcpConnectionAndClosesOthersInOrder) {
  const std::string path = ::testing::TempDir() + "kiv-abort-" + std::to_string(::getpid());
  ::unlink(path.c_str());
  asio::local::stream_protocol::acceptor unix_acceptor(
      context_, asio::local::stream_protocol::endpoint(path));
  const struct {
    const char* name;
    bool unix_domain;
    bool abort;
    std::error_code end;  // what the upstream's next read gives
  } cases[] = {
      {"tcp, abort", false, true, asio::error::connection_reset},
      {"tcp, close", false, false, asio::error::eof},
      {"unix, abort", true, true, asio::error::eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<kiv::Expected<Connection, UpstreamError>> made;
    if (c.unix_domain) {
      made.emplace(Connection::connect_unix(context_.get_executor(), path));
    } else {
      context_.restart();
      asio::co_spawn(
          context_,
          [&]() -> http::Task<void> { made.emplace(co_await Connection::connect(addr_, 5s)); },
          asio::detached);
      for (int i = 0; i < 500 && !made; ++i) context_.run_for(10ms);
    }
    ASSERT_TRUE(made && made->has_value());
    Connection conn = std::move(**made);
    std::error_code ec;
    char byte = 0;
    std::size_t read = 0;
    if (c.unix_domain) {
      asio::local::stream_protocol::socket peer = unix_acceptor.accept();
      c.abort ? conn.abort() : conn.close();
      read = peer.read_some(asio::buffer(&byte, 1), ec);
    } else {
      asio::ip::tcp::socket peer(context_);
      acceptor_.accept(peer);
      c.abort ? conn.abort() : conn.close();
      read = peer.read_some(asio::buffer(&byte, 1), ec);
    }
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(ec, c.end) << ec.message();
    EXPECT_FALSE(conn.is_open());
  }
  ::unlink(path.c_str());
}

// A loopback connect to a port nobody listens on can be handed that very port as its own and
// complete with itself; the connect must count that as the refusal it is. A socket bound to a
// port the system chose (one it also hands out for outgoing connections) and connected to that
// port makes such a connection every time; one to a real listener must not be taken for it.
TEST(SelfConnectTest, AConnectionToItselfIsToldFromOneToAListener) {
  const auto loopback_socket = [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); };
  const auto port_of = [](int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    return ntohs(local.sin_port);
  };
  // The system's count of the segments a connection has received, past the end of the C
  // library's declaration of the record.
  const auto segments_in = [](int fd) {
    struct {
      tcp_info base;
      std::uint64_t rates_and_bytes[4];
      std::uint32_t segs_out;
      std::uint32_t segs_in;
    } info{};
    socklen_t len = sizeof info;
    EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    EXPECT_EQ(len, sizeof info);
    return info.segs_in;
  };
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto to = [](std::uint16_t port) {
    return common::SocketAddr(common::IpAddr::v4({127, 0, 0, 1}), port);
  };

  const int self = loopback_socket();
  ASSERT_EQ(::bind(self, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  const std::uint16_t own = port_of(self);
  sockaddr_in target = any;
  target.sin_port = htons(own);
  ASSERT_EQ(::connect(self, reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
  EXPECT_TRUE(connected_to_itself(self, to(own)));
  // Told the count of segments it has received, as the connect that just completed tells it,
  // it is still found: it received its own SYN and SYN-ACK.
  EXPECT_TRUE(connected_to_itself(self, to(own), segments_in(self)));

  const int listener = loopback_socket();
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const std::uint16_t listening = port_of(listener);
  const int client = loopback_socket();
  target.sin_port = htons(listening);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
  EXPECT_FALSE(connected_to_itself(client, to(listening)));
  EXPECT_FALSE(connected_to_itself(client, to(listening), segments_in(client)));
  // Asked about another destination than its own, even a self-connected socket is not one.
  EXPECT_FALSE(connected_to_itself(self, to(listening)));

  for (const int fd : {self, listener, client}) ::close(fd);
}

}  // namespace
}  // namespace kiv::proxy::upstream
