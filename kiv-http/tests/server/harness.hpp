#pragma once

// Shared by the connection tests: an io_context driven from the test thread, a manual
// clock, the memory stream's peer, and a parser of what the connection wrote.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiv/http/clock.hpp"
#include "kiv/http/http1_connection.hpp"
#include "kiv/http/memory_stream.hpp"
#include "kiv/http/message.hpp"
#include "kiv/http/response_head.hpp"

namespace kiv::http::testing {

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  bool has(std::string_view field_line) const {
    return head.find(std::string("\r\n") + std::string(field_line) + "\r\n") != std::string::npos;
  }
};

// Parses one complete answer at the front of `bytes`, as a client would read it, and says
// how many bytes it took; nothing when the answer is not complete (or not well-framed).
inline std::optional<Reply> parse_reply(std::string_view bytes, std::size_t* used,
                                        bool head_request = false) {
  ResponseHeadParser parser;
  if (parser.parse(bytes) != ResponseHeadParser::Status::Complete) return std::nullopt;
  Reply r;
  r.status = parser.head().status;
  r.head = std::string(bytes.substr(0, parser.head().length));
  auto framing = upstream_framing(parser.head(), head_request);
  if (!framing) return std::nullopt;
  UpstreamBodyDecoder body(*framing);
  std::string_view rest = bytes.substr(r.head.size());
  *used = r.head.size();
  while (!body.done()) {
    if (rest.empty()) {
      // Only a body that ends with the connection may end here.
      if (framing->framing != ResponseFraming::UntilClose) return std::nullopt;
      break;
    }
    auto step = body.decode(rest);
    if (!step) return std::nullopt;
    r.body += step->data;
    rest.remove_prefix(step->consumed);
    *used += step->consumed;
  }
  return r;
}

// Takes one complete answer off the front of `bytes`.
inline std::optional<Reply> take_reply(std::string& bytes, bool head_request = false) {
  std::size_t used = 0;
  auto r = parse_reply(bytes, &used, head_request);
  if (r) bytes.erase(0, used);
  return r;
}

// Takes every complete answer off the front of `bytes`, in order.
inline std::vector<Reply> take_replies(std::string& bytes) {
  std::vector<Reply> out;
  std::size_t offset = 0, used = 0;
  while (auto r = parse_reply(std::string_view(bytes).substr(offset), &used)) {
    out.push_back(std::move(*r));
    offset += used;
  }
  bytes.erase(0, offset);
  return out;
}

// A body source that yields fixed pieces, then (optionally) fails.
class Pieces final : public ChunkSource {
 public:
  explicit Pieces(std::vector<std::string> pieces, bool fail_at_end = false)
      : pieces_(std::move(pieces)), fail_at_end_(fail_at_end) {}
  Task<Expected<std::string_view, BodyError>> next() override {
    if (i_ == pieces_.size()) {
      if (fail_at_end_) co_return std::unexpected(BodyError(BodyError::Kind::Io, "source failed"));
      co_return std::string_view{};
    }
    co_return std::string_view(pieces_[i_++]);
  }

 private:
  std::vector<std::string> pieces_;
  bool fail_at_end_;
  std::size_t i_ = 0;
};

// Sends "x", then the request body: the body is read only once the response has started.
class LateEcho final : public ChunkSource {
 public:
  explicit LateEcho(BodyReader& body) : body_(body) {}
  Task<Expected<std::string_view, BodyError>> next() override {
    if (!started_) {
      started_ = true;
      co_return std::string_view("x");
    }
    auto piece = co_await body_.read();
    co_return piece;
  }

 private:
  BodyReader& body_;
  bool started_ = false;
};

// What the cancellable waits of TestHandler saw: each ends at once when its request is
// cancelled, and only then.
struct Cancellations {
  int waits_started = 0;
  int waits_cancelled = 0;  // a /wait handler's wait ended by its request's cancellation
  int sources_parked = 0;
  int sources_stopped = 0;  // a /parked body's wait ended by the cancellation
  int sources_dropped = 0;  // a /parked body let go of by the engine
};

// Sends "p", then waits for a wake-up that never comes, as a producer stuck on a slow read
// would: only the request's cancellation ends the wait.
class Parked final : public ChunkSource {
 public:
  explicit Parked(Cancellations& seen) : seen_(seen) {}
  ~Parked() override { ++seen_.sources_dropped; }
  Task<Expected<std::string_view, BodyError>> next() override {
    if (!started_) {
      started_ = true;
      co_return std::string_view("p");
    }
    ++seen_.sources_parked;
    SteadyTimer never(co_await asio::this_coro::executor, SteadyTimer::time_point::max());
    auto [ec] = co_await never.async_wait(use_task_result);
    if (ec == asio::error::operation_aborted) ++seen_.sources_stopped;
    co_return std::unexpected(BodyError(BodyError::Kind::Closed, "cancelled"));
  }

 private:
  Cancellations& seen_;
  bool started_ = false;
};

// Echoes what arrives on an upgraded stream, the bytes that came with the head first.
inline asio::awaitable<void, Executor> echo_upgraded(std::shared_ptr<UpgradeHandle> handle) {
  auto upgraded = co_await handle->wait();
  if (!upgraded) co_return;
  AnyStream& s = upgraded->stream;
  std::string data = upgraded->leftover;
  char buf[256];
  for (;;) {
    if (!data.empty()) {
      const asio::const_buffer b(data.data(), data.size());
      auto [ec, n] = co_await s.write(std::span(&b, 1));
      if (ec) break;
    }
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    if (ec || n == 0) break;
    data.assign(buf, n);
  }
  s.close();
}

// Answers by target:
//   /echo        the request body (400 with the error text when it fails)
//   /ignore      leaves the body unread
//   /gate        waits until the test calls release_all(), whatever becomes of its request
//                (as a handler stuck in a step that cannot be cancelled would)
//   /wait        waits until its request is cancelled or the test calls release_all(),
//                then answers "waited"
//   /parked      "p", then a body that waits until its request is cancelled
//   /stream      "abcdef" in three chunks; /stream-fail fails after them
//   /upgrade     101 to an echo protocol when the request may upgrade
//   /file        bytes 2-6 of the file at `file_path`
//   /late-echo   streams the body back after a first piece
//   /close       asks to close
//   /status/N    status N (a number the engine may refuse)
//   /null-stream a stream body without a source
//   /big/N       N bytes of 'b'
//   /length      "abcdef" in three chunks, its length declared
//   /short       a stream that declares 10 bytes and gives 3
//   /empty       no body
//   /not-modified 304 with the handler's own content-length
//   /hop         connection-specific and malformed fields beside ordinary ones
//   /throw       throws
//   /gate-echo   waits for release_all(), then echoes the body
//   /drain       reads the body to its end, keeping none of it, and answers its size
//   /gate-drain  waits for release_all(), then drains the body as /drain does
//   anything else "hello"
class TestHandler final : public Handler {
 public:
  Task<void> serve(Request& req, Response& res) override {
    const std::string target(req.head.target);
    ++served;
    if (on_request) on_request(req);
    upgrade_offered = req.upgrade != nullptr;
    res.headers.add("content-type", "text/plain");
    if (target == "/echo") {
      std::string body;
      for (;;) {
        auto piece = co_await req.body.read();
        if (!piece) {
          res.status = 400;
          res.body = full(std::string(piece.error().message()));
          co_return;
        }
        if (piece->empty()) break;
        body += *piece;
      }
      res.body = full(std::move(body));
    } else if (target == "/ignore") {
      res.body = borrowed("ignored");
    } else if (target == "/drain") {
      res.body = co_await drain(req.body);
    } else if (target == "/gate" || target == "/gate-echo" || target == "/gate-drain") {
      if (!released_) {
        if (!gate_)
          gate_.emplace(co_await asio::this_coro::executor, SteadyTimer::time_point::max());
        co_await gate_->async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), use_task_result));
      }
      res.body = borrowed("gate");
      if (target == "/gate-echo") {
        std::string body;
        for (;;) {
          auto piece = co_await req.body.read();
          if (!piece || piece->empty()) break;
          body += *piece;
        }
        res.body = full(std::move(body));
      } else if (target == "/gate-drain") {
        res.body = co_await drain(req.body);
      }
    } else if (target == "/wait") {
      ++cancellations.waits_started;
      SteadyTimer wait(co_await asio::this_coro::executor, SteadyTimer::time_point::max());
      if (!released_) {
        waits_.push_back(&wait);
        auto [ec] = co_await wait.async_wait(use_task_result);
        std::erase(waits_, &wait);
        if (ec == asio::error::operation_aborted && !released_) ++cancellations.waits_cancelled;
      }
      res.body = borrowed("waited");
    } else if (target == "/parked") {
      res.body = streaming(std::make_unique<Parked>(cancellations), std::nullopt);
    } else if (target == "/stream" || target == "/stream-fail") {
      res.body = streaming(std::make_unique<Pieces>(std::vector<std::string>{"a", "bc", "def"},
                                                    target == "/stream-fail"),
                           std::nullopt);
    } else if (target == "/upgrade" && req.upgrade) {
      res.status = 101;
      res.headers.add("connection", "upgrade");
      res.headers.add("upgrade", "echo");
      auto tunnel = echo_upgraded(req.upgrade);
      asio::co_spawn(co_await asio::this_coro::executor, std::move(tunnel), asio::detached);
    } else if (target == "/file") {
      const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
      res.body = file_region(UniqueFd(fd), 2, 5);
    } else if (target == "/late-echo") {
      res.body = streaming(std::make_unique<LateEcho>(req.body), std::nullopt);
    } else if (target == "/close") {
      res.headers.add("connection", "close");
      res.body = borrowed("bye");
    } else if (target.starts_with("/status/")) {
      res.status = static_cast<std::uint16_t>(std::stoi(target.substr(8)));
      res.body = borrowed("s");
    } else if (target == "/null-stream") {
      res.body = streaming(nullptr, std::nullopt);
    } else if (target.starts_with("/big/")) {
      res.body = full(std::string(std::stoul(target.substr(5)), 'b'));
    } else if (target == "/length") {
      res.body = streaming(std::make_unique<Pieces>(std::vector<std::string>{"a", "bc", "def"}), 6);
    } else if (target == "/short") {
      res.body = streaming(std::make_unique<Pieces>(std::vector<std::string>{"abc"}), 10);
    } else if (target == "/empty") {
      res.body = EmptyBody{};
    } else if (target == "/not-modified") {
      res.status = 304;
      res.headers.add("content-length", "42");
    } else if (target == "/hop") {
      res.headers.add("Connection", "close, X-Hop");
      res.headers.add("Keep-Alive", "timeout=5");
      res.headers.add("Proxy-Connection", "keep-alive");
      res.headers.add("Transfer-Encoding", "chunked");
      res.headers.add("Upgrade", "h2c");
      res.headers.add("TE", "trailers");
      res.headers.add("X-Hop", "named by connection");
      res.headers.add("X-Mixed-Case", "kept");
      res.headers.add("x-broken", "a\r\nb");
      res.headers.add("bad name", "v");
      res.headers.add("content-length", "999");
      res.body = borrowed("hop");
    } else if (target == "/throw") {
      throw std::runtime_error("handler failed");
    } else {
      res.body = borrowed("hello");
    }
  }
  void refused(std::uint16_t status, Response& res) override {
    res.body = full("refused " + std::to_string(status));
  }
  static Task<Body> drain(BodyReader& body) {
    std::uint64_t size = 0;
    for (;;) {
      auto piece = co_await body.read();
      if (!piece || piece->empty()) break;
      size += piece->size();
    }
    co_return full(std::to_string(size));
  }
  void release_all() {
    released_ = true;
    if (gate_) gate_->cancel();
    for (SteadyTimer* wait : waits_) wait->cancel();
  }

  std::string file_path;
  int served = 0;
  std::function<void(Request&)> on_request;
  bool upgrade_offered = false;
  Cancellations cancellations;

 private:
  std::optional<SteadyTimer> gate_;
  std::vector<SteadyTimer*> waits_;
  bool released_ = false;
};

// One connection over a memory stream, run on an io_context that the test drives: settle()
// runs everything that is ready, advance() moves the manual clock on and settles.
template <class H>
class ConnectionHarness {
 public:
  explicit ConnectionHarness(Http1Options options = {}) {
    options.clock = &clock_;
    auto [stream, peer] = make_memory_stream(context_.get_executor());
    peer_ = peer;
    connection_.emplace(std::move(stream), handler_, asio::ip::tcp::endpoint{}, options);
    asio::co_spawn(context_, run(this), asio::detached);
    settle();
  }
  ~ConnectionHarness() {
    // The connection must end once the client stops sending and reads everything: a test
    // that leaves it hanging fails.
    peer_.set_window(MemoryPeer::UNLIMITED);
    peer_.send_eof();
    handler_.release_all();
    for (int i = 0; i < 10 && !finished_; ++i) advance(std::chrono::hours(1));
    EXPECT_TRUE(finished_) << "the connection did not end";
    connection_.reset();
    settle();
  }

  void settle() {
    context_.restart();
    while (context_.poll() > 0) {
    }
  }
  void advance(std::chrono::nanoseconds by) {
    clock_.advance(by);
    settle();
  }
  // Runs one ready handler at a time until `done()` holds.
  template <class F>
  bool step_until(F done) {
    context_.restart();
    while (!done()) {
      if (context_.poll_one() == 0) return false;
    }
    return true;
  }
  void send(std::string_view bytes) {
    peer_.send(bytes);
    settle();
  }
  std::vector<Reply> replies() { return take_replies(pending_ += peer_.take_output()); }
  std::optional<Reply> reply(bool head_request = false) {
    pending_ += peer_.take_output();
    return take_reply(pending_, head_request);
  }
  std::string& unparsed() { return pending_ += peer_.take_output(); }

  H& handler() { return handler_; }
  MemoryPeer& peer() { return peer_; }
  ManualClock& clock() { return clock_; }
  asio::io_context& context() { return context_; }
  Http1Connection<MemoryStream>& connection() { return *connection_; }
  bool finished() const { return finished_; }

 private:
  static asio::awaitable<void, Executor> run(ConnectionHarness* self) {
    co_await self->connection_->run();
    self->finished_ = true;
  }

  asio::io_context context_{1};
  ManualClock clock_;
  H handler_;
  MemoryPeer peer_;
  std::optional<Http1Connection<MemoryStream>> connection_;
  bool finished_ = false;
  std::string pending_;
};

}  // namespace kiv::http::testing
