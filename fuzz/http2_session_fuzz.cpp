// The HTTP/2 session, driven over the memory stream by a script taken from the input: raw
// bytes, frames of any type, flags, stream and payload, requests from a table (their header
// blocks written with literal fields, so that the input can bend them too), DATA, resets,
// window updates, clock advances, write back-pressure, a half-close, failed writes and a
// drain. Whatever happens, the session must end once the client stops sending and reads
// everything, with every request task finished; what it wrote must be whole frames (only a
// failed write may cut the last one short), and nothing may be written after the sending
// side was shut down.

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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/http/clock.hpp"
#include "kiv/http/http2_session.hpp"
#include "kiv/http/memory_stream.hpp"

namespace {

using namespace kiv::http;
using namespace std::chrono_literals;

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "http2_session_fuzz: %s\n", why);
  std::abort();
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

// Answers by the target's first letters.
class FuzzHandler final : public Handler {
 public:
  FuzzHandler(ManualClock& clock, int file) : clock_(clock), file_(file) {}

  Task<void> serve(Request& req, Response& res) override {
    ++served;
    const std::string_view t = req.head.target;
    res.headers.add("content-type", "text/plain");
    if (t.starts_with("/e")) {  // echo the body
      std::string body;
      for (;;) {
        auto piece = co_await req.body.read();
        if (!piece) {
          res.status = 400;
          body = piece.error().message();
          break;
        }
        if (piece->empty()) break;
        body += *piece;
      }
      res.body = full(std::move(body));
    } else if (t.starts_with("/s")) {
      res.body = streaming(std::make_unique<Pieces>(std::vector<std::string>{"a", "bc", "def"}),
                           std::nullopt);
    } else if (t.starts_with("/l")) {  // a declared length, kept or broken
      res.body = streaming(std::make_unique<Pieces>(std::vector<std::string>{"abc", "de"}),
                           t.size() > 2 ? 9 : 5);
    } else if (t.starts_with("/f")) {
      res.body = file_region(UniqueFd(::dup(file_)), 2, 70000);
    } else if (t.starts_with("/b")) {  // larger than a window
      res.body = full(std::string(100000, 'b'));
    } else if (t.starts_with("/w")) {  // waits for a second of the clock, then reads the body
      SteadyTimer timer(co_await asio::this_coro::executor, SteadyTimer::time_point::max());
      clock_.wake_at(timer, clock_.now() + 1s);
      co_await timer.async_wait(use_task_result);
      clock_.forget(timer);
      auto piece = co_await req.body.read();
      res.body = borrowed(piece ? "waited" : "failed");
    } else if (t.starts_with("/x")) {
      res.status = 1000;
    } else if (t.starts_with("/t")) {
      throw std::runtime_error("handler failed");
    } else if (t.starts_with("/h")) {
      res.headers.add("Connection", "close, x-hop");
      res.headers.add("x-hop", "1");
      res.headers.add("Transfer-Encoding", "chunked");
      res.headers.add("x-bad", "a\r\nb");
      res.body = borrowed("hop");
    } else {
      res.body = borrowed("hello");
    }
  }

  int served = 0;

 private:
  ManualClock& clock_;
  int file_;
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

void put32(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  put32(f, stream);
  f.append(payload);
  return f;
}

// HPACK's integer with an n-bit prefix.
void hpack_int(std::string& out, std::uint8_t first, int bits, std::size_t value) {
  const std::size_t max = (1u << bits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A field as a literal without indexing: no compression state to keep in step.
void literal(std::string& block, std::string_view name, std::string_view value) {
  block.push_back(0);
  hpack_int(block, 0, 7, name.size());
  block.append(name);
  hpack_int(block, 0, 7, value.size());
  block.append(value);
}

constexpr std::string_view TARGETS[] = {"/a", "/e", "/s", "/l", "/ll", "/f",
                                        "/b", "/w", "/x", "/t", "/h",  "/e?q"};
constexpr std::string_view METHODS[] = {"GET", "POST", "HEAD", "PUT", "CONNECT"};

struct Run {
  asio::io_context context{1};
  ManualClock clock;
  std::optional<FuzzHandler> handler;
  MemoryPeer peer;
  std::optional<Http2Session<MemoryStream>> session;
  bool finished = false;

  void settle() {
    context.restart();
    for (int i = 0; i < 1'000'000 && context.poll() > 0; ++i) {
    }
  }
};

Task<void> serve(Run* run) {
  co_await run->session->run();
  run->finished = true;
}

// Whole frames, one after another; a failed write may cut the last one short.
void check_frames(std::string_view out, bool cut_short) {
  while (out.size() >= 9) {
    const std::size_t length = (std::size_t{static_cast<unsigned char>(out[0])} << 16) |
                               (std::size_t{static_cast<unsigned char>(out[1])} << 8) |
                               static_cast<unsigned char>(out[2]);
    if (out.size() < 9 + length) break;
    out.remove_prefix(9 + length);
  }
  if (!out.empty() && !cut_short) fail("a frame cut short");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int file = [] {
    const int fd = ::memfd_create("fuzz-file", MFD_CLOEXEC);
    const std::string bytes(70002, 'f');
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      std::abort();
    return fd;
  }();
  Script script(data, size);
  Run run;
  Http2Options options;
  options.idle_timeout = 10s;
  options.body_read_timeout = 10s;
  options.send_timeout = 10s;
  options.drain_send_timeout = 5s;
  options.linger_timeout = 5s;
  options.clock = &run.clock;
  run.handler.emplace(run.clock, file);
  auto [stream, peer] = make_memory_stream(run.context.get_executor());
  run.peer = peer;
  run.session.emplace(std::move(stream), *run.handler, asio::ip::tcp::endpoint{}, options);
  asio::co_spawn(run.context, serve(&run), asio::detached);
  run.settle();

  // Most inputs start as a client does; the rest send whatever they like from the start.
  if (script.byte() % 4 != 0) {
    std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    hello += frame(4, 0, 0, "");
    run.peer.send(hello);
  }
  bool eof = false;
  bool failed_writes = false;
  std::uint32_t next_stream = 1;
  while (!script.done() && !run.finished) {
    const std::uint8_t op = script.byte();
    // One of the last three streams opened (stream 1 before any).
    const auto recent = [&]() -> std::uint32_t {
      const std::uint32_t back = 2u * (script.byte() % 3u);
      return next_stream > back + 2 ? next_stream - 2 - back : 1;
    };
    std::string out;
    switch (op % 14) {
      case 0:
      case 1:  // raw bytes
        out = script.bytes(1 + script.byte());
        break;
      case 2:
      case 3: {  // any frame
        const std::uint8_t type = script.byte() % 11;
        const std::uint8_t flags = script.byte();
        const std::uint32_t id = script.byte() % 4 == 0 ? 0 : recent();
        out = frame(type, flags, id, script.bytes(script.byte()));
        break;
      }
      case 4:
      case 5: {  // a request from the table, sometimes bent
        const std::uint8_t shape = script.byte();
        std::string block;
        literal(block, ":method", METHODS[shape % std::size(METHODS)]);
        literal(block, ":scheme", "https");
        literal(block, ":authority", "fuzz.test");
        literal(block, ":path", TARGETS[script.byte() % std::size(TARGETS)]);
        if ((shape & 0x08) != 0) literal(block, "content-length", "5");
        if ((shape & 0x10) != 0) literal(block, "expect", "100-continue");
        if ((shape & 0x20) != 0) literal(block, "cookie", "a=1");
        if ((shape & 0x20) != 0) literal(block, "cookie", "b=2");
        if ((shape & 0x40) != 0) literal(block, script.bytes(script.byte() % 8), script.bytes(4));
        const bool end_stream = (shape & 0x80) != 0;
        const std::uint32_t id = next_stream;
        next_stream += 2;
        if ((shape & 0x04) != 0 && block.size() > 4) {  // split into CONTINUATION frames
          const std::size_t half = block.size() / 2;
          out = frame(1, end_stream ? 1 : 0, id, std::string_view(block).substr(0, half));
          out += frame(9, 4, id, std::string_view(block).substr(half));
        } else {
          out = frame(1, 4 | (end_stream ? 1 : 0), id, block);
        }
        break;
      }
      case 6: {  // DATA
        const std::uint8_t flags = script.byte() % 2;
        const std::uint32_t id = recent();
        out = frame(0, flags, id, script.bytes(script.byte()));
        break;
      }
      case 7: {  // RST_STREAM
        std::string p;
        put32(p, script.byte() % 14);
        out = frame(3, 0, recent(), p);
        break;
      }
      case 8: {  // WINDOW_UPDATE
        std::string p;
        put32(p, (std::uint32_t{script.byte()} << 16) | script.byte());
        const std::uint32_t id = script.byte() % 2 == 0 ? 0 : recent();
        out = frame(8, 0, id, p);
        break;
      }
      case 9:  // time passes
        run.clock.advance(std::chrono::milliseconds(250) * script.byte());
        break;
      case 10: {  // the client reads this much more, or everything
        const std::uint8_t w = script.byte();
        run.peer.set_window(w == 255 ? MemoryPeer::UNLIMITED : std::size_t{w} * 256);
        break;
      }
      case 11:
        run.peer.send_eof();
        eof = true;
        break;
      case 12:
        run.session->shutdown();
        break;
      case 13:
        if (!failed_writes && op >= 200) {
          run.peer.fail_writes(asio::error::connection_reset, std::size_t{script.byte()} * 64);
          failed_writes = true;
        }
        break;
    }
    if (!out.empty() && !eof) run.peer.send(out);
    run.settle();
  }

  // The client stops sending and reads everything: the session must end.
  run.peer.set_window(MemoryPeer::UNLIMITED);
  run.peer.send_eof();
  run.settle();
  for (int idle = 0; idle < 20 && !run.finished; ++idle) {
    const int served = run.handler->served;
    run.clock.advance(1h);
    run.settle();
    if (run.handler->served != served) idle = 0;
  }
  if (!run.finished) fail("the session did not end");
  if (run.peer.writes_after_shutdown() > 0) fail("a write after the sending side was shut down");
  check_frames(run.peer.output(), run.peer.write_failures() > 0);
  run.session.reset();
  run.settle();
  return 0;
}
