// The HTTP/2 server connection fed arbitrary frames after the client preface, by a user that
// decodes nothing and answers some streams. Whatever comes in: no event after a connection
// error (but the close of the streams left), never more streams than announced, output
// bounded while the client reads nothing, the machine's buffers bounded, and the same events
// and output whether the bytes come whole or in pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kiv/http/h2/connection.hpp"

namespace h2 = kiv::http::h2;

namespace {

struct User final : h2::ServerEvents {
  h2::ServerConnection* c = nullptr;
  bool answers = true;  // false: a server that answers nothing, whose client reads nothing
  bool failed = false;  // the connection reported its error: nothing may follow
  std::string log;

  // A DATA frame split across reads comes in pieces: the body bytes of a stream that follow
  // each other are logged (and consumed) as one, when another event comes or the body ends.
  std::uint32_t body_stream = 0;
  std::size_t body_bytes = 0;
  void flush_body(bool end) {
    if (body_stream == 0) return;
    log +=
        'd' + std::to_string(body_stream) + ' ' + std::to_string(body_bytes) + (end ? "e " : " ");
    if (answers) c->consume(body_stream, body_bytes);
    body_stream = 0;
    body_bytes = 0;
  }

  void note(char what, std::uint32_t id) {
    if (failed || c->closed()) std::abort();
    flush_body(false);
    log += what;
    log += std::to_string(id);
    log += ' ';
  }
  bool on_header_block(std::uint32_t id, void*, std::span<const std::uint8_t> block,
                       h2::BlockKind kind, bool end) override {
    note('h', id);
    log += std::to_string(static_cast<int>(kind)) + (end ? "e " : " ");
    // A block starting with 0xff "does not decode".
    if (!block.empty() && block[0] == 0xff) return false;
    if (!answers || kind != h2::BlockKind::Request) return true;
    static constexpr std::uint8_t head[] = {0x88};
    static const std::vector<std::uint8_t> body(40000, 'b');
    switch (id % 7) {
      case 1:
        c->send_headers(id, head, true);
        break;
      case 3:
        c->send_headers(id, head, false);
        c->send_data(id, body, true);
        break;
      case 5:
        c->reset_stream(id, h2::ErrorCode::Cancel);
        break;
      case 6: {  // a body read straight into the output, in as many frames as it takes
        c->send_headers(id, head, false);
        std::size_t left = 30000;
        for (auto room = c->prepare_data(id, left); !room.empty();
             room = c->prepare_data(id, left)) {
          std::fill(room.begin(), room.end(), std::uint8_t{'z'});
          left -= room.size();
          c->commit_data(id, room.size(), left == 0);
        }
        break;
      }
      default:
        break;  // answered later, or never
    }
    return true;
  }
  void on_data(std::uint32_t id, void*, std::span<const std::uint8_t> data, bool end) override {
    if (failed || c->closed()) std::abort();
    if (body_stream != id) flush_body(false);
    body_stream = id;
    body_bytes += data.size();
    if (end) flush_body(true);
    if (answers && end) {
      static constexpr std::uint8_t head[] = {0x88};
      c->send_headers(id, head, true);
    }
  }
  void on_stream_reset(std::uint32_t id, void*, h2::ErrorCode code, bool by_peer) override {
    note('r', id);
    log += std::to_string(static_cast<std::uint32_t>(code)) + (by_peer ? "p " : " ");
  }
  void on_settings(const h2::PeerSettings& s) override { note('s', s.initial_window_size); }
  void on_goaway(std::uint32_t last, h2::ErrorCode, std::span<const std::uint8_t>) override {
    note('g', last);
  }
  void on_window_open(std::uint32_t id, void*) override { note('w', id); }
  // Closes may follow the connection's error (every stream left is closed then).
  void on_stream_closed(std::uint32_t id, void*) override {
    flush_body(false);
    log += 'c';
    log += std::to_string(id);
    log += ' ';
  }
};

struct Outcome {
  std::string log;
  std::vector<std::uint8_t> output;
  int error = -1;
};

Outcome run(const std::uint8_t* data, std::size_t size, std::size_t piece, bool answers) {
  User user;
  user.answers = answers;
  h2::ServerConnection c(user);
  user.c = &c;
  Outcome o;
  h2::OutputBytes spare;
  const auto now = h2::ServerConnection::Clock::time_point{} + std::chrono::seconds(100);
  auto take = [&] {
    c.take_output(spare);
    o.output.insert(o.output.end(), spare.begin(), spare.end());
  };
  auto feed = [&](std::span<const std::uint8_t> bytes) {
    if (o.error >= 0) {
      auto again = c.receive(bytes, now);
      if (again || static_cast<int>(again.error().kind()) != o.error) std::abort();
      return;
    }
    auto r = c.receive(bytes, now);
    if (!r) {
      o.error = static_cast<int>(r.error().kind());
      user.failed = true;
    }
    if (c.open_streams() > kiv::http::H2_MAX_CONCURRENT_STREAMS) std::abort();
    // The buffers: the output up to twice its bound, a frame, a header block, each as grown.
    if (c.held_bytes() > 1024 * 1024) std::abort();
    if (answers) {
      take();  // the client reads everything
    } else if (c.output_bytes() > 64 * 1024) {
      std::abort();  // a client that reads nothing holds the output at its bound
    }
  };
  const auto* preface = reinterpret_cast<const std::uint8_t*>(h2::CLIENT_PREFACE.data());
  feed({preface, h2::CLIENT_PREFACE.size()});
  for (std::size_t at = 0; at < size; at += piece) feed({data + at, std::min(piece, size - at)});
  // The drain and the user's last answers must not disturb a connection that has failed.
  if (!user.failed) user.flush_body(false);
  c.shutdown();
  c.finish_drain();
  take();
  o.log = std::move(user.log);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const std::size_t piece = 1 + data[0] % 61;
  const bool answers = (data[0] & 0x80) == 0;
  ++data;
  --size;
  const Outcome whole = run(data, size, size == 0 ? 1 : size, answers);
  const Outcome split = run(data, size, piece, answers);
  // A client that reads between its writes may send more before the unread answers end the
  // connection: only that limit depends on how the bytes came.
  const int unread = static_cast<int>(h2::H2Error::Kind::UnreadControlFrames);
  if (whole.error == unread || split.error == unread) return 0;
  if (whole.error != split.error || whole.log != split.log || whole.output != split.output)
    std::abort();
  return 0;
}
