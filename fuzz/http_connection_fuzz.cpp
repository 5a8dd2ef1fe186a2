// The whole HTTP/1.1 connection, driven over a memory stream by a script taken from the
// input: chunks of request bytes (raw or from a table of well-formed requests), clock
// advances, write back-pressure, a half-close, injected write failures and a drain.
// Whatever happens, the connection must end once the client stops sending and reads
// everything, and what it wrote, read back with the project's own response parser, must
// be one well-framed answer per request handed to the handler, in order, optionally
// followed by the answer to a refused head; only a failed write may cut it short.
#include <sys/mman.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/http/clock.hpp"
#include "kiv/http/http1_connection.hpp"
#include "kiv/http/memory_stream.hpp"
#include "kiv/http/response_head.hpp"

namespace {

using namespace kiv::http;
using namespace std::chrono_literals;

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "http_connection_fuzz: %s\n", why);
  std::abort();
}

// What the handler answered for one request.
struct Answer {
  std::uint16_t status = 200;
  std::string body;
  bool head_request = false;
  bool upgrade = false;
};

constexpr std::string_view TUNNEL_BYTES = "UPGRADED";

Task<void> tunnel(std::shared_ptr<UpgradeHandle> handle) {
  auto upgraded = co_await handle->wait();
  if (!upgraded) co_return;
  const asio::const_buffer b(TUNNEL_BYTES.data(), TUNNEL_BYTES.size());
  co_await upgraded->stream.write(std::span(&b, 1));
  upgraded->stream.close();
}

class Pieces final : public ChunkSource {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Task<kiv::Expected<std::string_view, BodyError>> next() override {
    if (i_ == pieces_.size()) co_return std::string_view{};
    co_return std::string_view(pieces_[i_++]);
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t i_ = 0;
};

// Answers by the target's first letters; records every answer it gives.
class FuzzHandler final : public Handler {
 public:
  FuzzHandler(ManualClock& clock, int file) : clock_(clock), file_(file) {}

  Task<void> serve(Request& req, Response& res) override {
    Answer a;
    const std::string seq = std::to_string(answers.size() + 1);
    a.head_request = req.head.is_head;
    res.headers.add("x-seq", seq);
    const std::string_view t = req.head.target;
    if (t.starts_with("/e")) {  // echo the body
      std::string body;
      for (;;) {
        auto piece = co_await req.body.read();
        if (!piece) {
          a.status = 400;
          body = piece.error().message();
          break;
        }
        if (piece->empty()) break;
        body += *piece;
      }
      a.body = body;
      res.status = a.status;
      res.body = full(std::move(body));
    } else if (t.starts_with("/s")) {  // stream, unknown length
      a.body = "s" + seq + "tream";
      res.body = streaming(std::make_unique<Pieces>(std::vector<std::string>{"s", seq, "tream"}),
                           std::nullopt);
    } else if (t.starts_with("/l")) {  // stream of a declared length
      a.body = "len" + seq;
      res.body =
          streaming(std::make_unique<Pieces>(std::vector<std::string>{"len", seq}), a.body.size());
    } else if (t.starts_with("/f")) {  // file region
      a.body = "23456";
      res.body = file_region(UniqueFd(::dup(file_)), 2, 5);
    } else if (t.starts_with("/h")) {  // larger than what answers are gathered with
      a.body = std::string(20000, 'h');
      res.body = full(a.body);
    } else if (t.starts_with("/w")) {  // waits for a second of the clock
      SteadyTimer timer(co_await asio::this_coro::executor, SteadyTimer::time_point::max());
      clock_.wake_at(timer, clock_.now() + 1s);
      co_await timer.async_wait(use_task_result);
      clock_.forget(timer);
      a.body = "waited";
      res.body = borrowed("waited");
    } else if (t.starts_with("/u") && req.upgrade) {
      a.status = 101;
      a.upgrade = true;
      res.status = 101;
      res.headers.add("connection", "upgrade");
      res.headers.add("upgrade", "x");
      auto task = tunnel(req.upgrade);
      asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
    } else if (t.starts_with("/x")) {  // a status the engine refuses
      a.status = 500;
      res.status = 1000;
    } else if (t.starts_with("/n")) {  // a stream without a source
      a.status = 500;
      res.body = streaming(nullptr, std::nullopt);
    } else {
      if (t.starts_with("/c")) res.headers.add("connection", "close");
      a.body = "body" + seq;
      res.body = full(a.body);
    }
    // A request the engine cancelled (its client closed or reset the connection while it
    // waited) is never answered: recording it would expect bytes the engine rightly withholds.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    answers.push_back(std::move(a));
  }

  std::vector<Answer> answers;

 private:
  ManualClock& clock_;
  int file_;
};

constexpr std::string_view REQUESTS[] = {
    "GET /b HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /s HTTP/1.1\r\n\r\n",
    "POST /e HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
    "POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "HEAD /b HTTP/1.1\r\n\r\n",
    "GET /c HTTP/1.1\r\n\r\n",
    "GET /u HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n",
    "GET /b HTTP/1.0\r\n\r\n",
    "GET /s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "POST /e HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
    "POST /i HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
    "GET /f HTTP/1.1\r\n\r\n",
    "GET /w HTTP/1.1\r\n\r\n",
    "GET /x HTTP/1.1\r\n\r\n",
    "GET /l HTTP/1.1\r\n\r\n",
    "GET /h HTTP/1.1\r\n\r\n",
    "POST /i HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
    "GET /n HTTP/1.1\r\n\r\n",
    "POST /e HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",
};

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string_view bytes(std::size_t n) {
    n = std::min(n, size_ - pos_);
    const std::string_view out(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct Run {
  asio::io_context context{1};
  ManualClock clock;
  std::optional<FuzzHandler> handler;
  MemoryPeer peer;
  std::optional<Http1Connection<MemoryStream>> connection;
  bool finished = false;

  void settle() {
    context.restart();
    for (int i = 0; i < 1'000'000 && context.poll() > 0; ++i) {
    }
  }
};

Task<void> serve(Run* run) {
  co_await run->connection->run();
  run->finished = true;
}

bool is_refusal(int status) {
  return status == 400 || status == 414 || status == 431 || status == 505;
}

void check_output(std::string_view out, const std::vector<Answer>& answers, bool cut_short) {
  std::size_t index = 0;  // answers seen
  bool closed = false;
  while (!out.empty()) {
    if (closed) fail("bytes after the last answer");
    ResponseHeadParser parser;
    const auto status = parser.parse(out);
    if (status != ResponseHeadParser::Status::Complete) {
      if (status == ResponseHeadParser::Status::Error || !cut_short) fail("malformed answer head");
      return;  // cut short by a failed write
    }
    const ResponseHead& head = parser.head();
    const std::string_view rest = out.substr(head.length);
    if (head.status == 100) {  // interim: the final answer follows
      out = rest;
      continue;
    }
    const bool refusal = index == answers.size();
    if (refusal && !is_refusal(head.status)) fail("an answer to no request");
    const Answer* expected = refusal ? nullptr : &answers[index];
    if (expected != nullptr && head.status != expected->status) fail("wrong status");
    if (expected != nullptr && head.status != 500 &&
        head.find("x-seq") != std::to_string(index + 1))
      fail("answer out of order");
    auto framing = upstream_framing(head, expected != nullptr && expected->head_request);
    if (!framing) fail("invalid framing");
    if (expected != nullptr && expected->upgrade) {
      if (rest != TUNNEL_BYTES && !(cut_short && TUNNEL_BYTES.starts_with(rest)))
        fail("bytes after a 101 are not the tunnel's");
      return;
    }
    UpstreamBodyDecoder decoder(*framing);
    std::string body;
    std::string_view left = rest;
    while (!decoder.done() && !left.empty()) {
      auto step = decoder.decode(left);
      if (!step) fail("malformed answer body");
      body += step->data;
      left.remove_prefix(step->consumed);
    }
    if (!decoder.done() && !decoder.finish_at_eof()) {
      if (!cut_short) fail("answer body cut short");
      return;
    }
    // A body that ends with the connection, cut short by a failed write, looks whole: only
    // its start can be checked then.
    const bool until_close = framing->framing == ResponseFraming::UntilClose;
    if (expected != nullptr && !expected->head_request && expected->status != 500 &&
        body != expected->body &&
        !(until_close && cut_short && std::string_view(expected->body).starts_with(body)))
      fail("wrong answer body");
    if (head.find("connection") == "close" || refusal) closed = true;
    out = left;
    ++index;
  }
  if (!cut_short && index < answers.size()) fail("a request got no answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int file = [] {
    const int fd = ::memfd_create("fuzz-file", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, "0123456789", 10) != 10) std::abort();
    return fd;
  }();
  Script script(data, size);
  Run run;
  Http1Options options;
  options.header_timeout = 10s;
  options.body_read_timeout = 10s;
  options.send_timeout = 10s;
  options.drain_send_timeout = 5s;
  options.linger_timeout = 5s;
  const std::uint8_t setup = script.byte();
  options.keep_alive = setup % 8 != 0;
  // Both drains: closing an idle connection at once, and after a grace in which a request is
  // still let in.
  options.drain_grace = (setup & 8) != 0 ? 0ms : 500ms;
  options.clock = &run.clock;
  run.handler.emplace(run.clock, file);
  auto [stream, peer] = make_memory_stream(run.context.get_executor());
  run.peer = peer;
  run.connection.emplace(std::move(stream), *run.handler, asio::ip::tcp::endpoint{}, options);
  asio::co_spawn(run.context, serve(&run), asio::detached);
  run.settle();

  bool eof = false;
  bool failed_writes = false;
  while (!script.done() && !run.finished) {
    const std::uint8_t op = script.byte();
    switch (op % 10) {
      case 0:
      case 1:
      case 2:  // raw bytes
        if (!eof) run.peer.send(script.bytes(1 + script.byte()));
        break;
      case 3:
      case 4:  // a well-formed request
        if (!eof) run.peer.send(REQUESTS[script.byte() % std::size(REQUESTS)]);
        break;
      case 5:  // time passes
        run.clock.advance(std::chrono::milliseconds(250) * script.byte());
        break;
      case 6: {  // the client reads this much more, or everything
        const std::uint8_t w = script.byte();
        run.peer.set_window(w == 255 ? MemoryPeer::UNLIMITED : std::size_t{w} * 64);
        break;
      }
      case 7:
        run.peer.send_eof();
        eof = true;
        break;
      case 8:
        run.connection->shutdown();
        break;
      case 9:
        if (!failed_writes && op >= 200) {
          run.peer.fail_writes(asio::error::connection_reset, std::size_t{script.byte()} * 16);
          failed_writes = true;
        }
        break;
    }
    run.settle();
  }

  // The client stops sending and reads everything: the connection must end.
  run.peer.set_window(MemoryPeer::UNLIMITED);
  run.peer.send_eof();
  run.settle();
  // Each handler that waits for the clock needs its own advance; the rest ends within a
  // few deadlines once nothing moves any more.
  for (int idle = 0; idle < 20 && !run.finished; ++idle) {
    const std::size_t answers = run.handler->answers.size();
    run.clock.advance(1h);
    run.settle();
    if (run.handler->answers.size() != answers) idle = 0;
  }
  if (!run.finished) fail("the connection did not end");
  if (run.peer.writes_after_shutdown() > 0) fail("a write after the sending side was shut down");
  check_output(run.peer.output(), run.handler->answers, run.peer.write_failures() > 0);
  run.connection.reset();
  run.settle();
  return 0;
}
