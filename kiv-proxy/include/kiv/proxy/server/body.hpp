#pragma once

// The response bodies of the serving side, in the forms the HTTP engine sends them: a complete
// buffer and a file region (the engine's own `full` and `file_region`), and a body produced
// piece by piece by a task of the serving thread (an upstream relay, a FastCGI body task) and
// handed over through a bounded channel (`body_channel`, `streaming`). Bodies read from a file
// on demand (file_source.hpp) are pulled by the engine and need no channel; they share the
// piece buffers only.
//
// Lifecycle of a streamed body: request handling makes the channel, starts the producing task
// with the sending end and answers with a body made from the receiving end. The engine takes
// the pieces in order; once it has taken those held, an error the sender set (`fail`) ends the
// body with that error, and again if asked again (the engine then abandons the response and
// the connection); the body ends normally once the sender has finished or is
// gone. When the client goes away the engine drops the body, and with it the receiving end:
// the producer's task, bound to the sender's cancellation slot, is cancelled, so that it stops
// at once wherever it waits, and its next send fails. Both ends are used on the serving
// thread only.
//
// The channel is a ring of at most `capacity` pieces (piece.hpp), made once per body: a piece
// moves through it without a copy or an allocation. An end that must wait (the producer on a
// full ring, the engine on an empty one) leaves its completion in the channel, and the other
// end's next action resumes it; a cancelled wait ends at once.
//
// A producer that reads its body (a relay, a FastCGI body task) writes into the room the
// channel lends it (`room`) and hands over what it wrote (`commit`). What it hands over goes
// on at once, however small; but the room is the rest of the buffer the last bytes went into
// for as long as the engine still holds some of them, and bytes handed over while the engine
// has not taken the previous ones join that piece. So a body that trickles toward a client that
// has stopped reading holds buffers in proportion to its bytes (one for a trickle), not one for
// every read. A buffer whose bytes the engine has all sent is written again from its start.

#include <asio/cancellation_signal.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "kiv/common/expected.hpp"
#include "kiv/http/message.hpp"
#include "kiv/http/stream.hpp"
#include "kiv/proxy/server/piece.hpp"

namespace kiv::proxy::server {

// The most pieces a channel holds.
inline constexpr std::size_t MAX_CHANNEL_PIECES = 8;

namespace detail {
struct BodyChannel;
// Lets go of one end of `channel`; the last end frees it.
void release(BodyChannel* channel) noexcept;
}  // namespace detail

// The producing end of a streamed body.
class BodySender {
 public:
  explicit BodySender(detail::BodyChannel* channel) noexcept : channel_(channel) {}
  BodySender(BodySender&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
  BodySender& operator=(BodySender&& other) noexcept {
    if (this != &other) {
      finish();
      channel_ = std::exchange(other.channel_, nullptr);
    }
    return *this;
  }
  BodySender(const BodySender&) = delete;
  BodySender& operator=(const BodySender&) = delete;
  // Ends the body normally, unless it failed.
  ~BodySender() { finish(); }

  // Hands over the next piece, waiting while the channel is full; an empty piece is dropped.
  // false: the body is gone (the client went away, or the sender finished) or the wait was
  // cancelled; the producer stops.
  http::Task<bool> send(Piece piece);
  // Where the producer writes the body's next bytes, up to the size given; valid until the
  // next commit. Empty once the sender has finished.
  std::span<char> room();
  // Hands over the first `size` bytes of room(), waiting while the channel is full; false as
  // for send. A producer uses either this or send, not both.
  http::Task<bool> commit(std::size_t size);
  // Ends the body with `error`, which the engine sees after the pieces already sent.
  void fail(http::BodyError error);
  // Ends the body normally; later sends fail.
  void finish() noexcept;
  // The slot to bind the producer's task to (co_spawn with bind_cancellation_slot): the
  // receiver's end emits it. Taken before the sender moves into the task.
  asio::cancellation_slot cancellation_slot() const noexcept;

 private:
  detail::BodyChannel* channel_ = nullptr;
};

// The receiving end, until it becomes a body. Dropped unused, it lets go of the body as the
// engine does.
class BodyReceiver {
 public:
  explicit BodyReceiver(detail::BodyChannel* channel) noexcept : channel_(channel) {}
  BodyReceiver(BodyReceiver&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
  BodyReceiver& operator=(BodyReceiver&&) = delete;
  BodyReceiver(const BodyReceiver&) = delete;
  BodyReceiver& operator=(const BodyReceiver&) = delete;
  ~BodyReceiver();

 private:
  friend http::Body streaming(BodyReceiver receiver, std::optional<std::uint64_t> length);
  detail::BodyChannel* channel_ = nullptr;
};

// A channel that holds at most `capacity` pieces (1 to MAX_CHANNEL_PIECES) that the engine has
// not taken yet.
std::pair<BodySender, BodyReceiver> body_channel(http::Executor executor, std::size_t capacity);

// A body of the pieces `receiver` gets; `length` is the body's exact length when it is known
// (the response is then framed by it), else it is sent chunked (HTTP/1.1) or in DATA frames
// until its end (HTTP/2).
http::Body streaming(BodyReceiver receiver, std::optional<std::uint64_t> length);

}  // namespace kiv::proxy::server
