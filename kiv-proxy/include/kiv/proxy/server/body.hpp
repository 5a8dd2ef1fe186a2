#pragma once

// The response bodies of the serving side, in the forms the HTTP engine sends them: a complete
// buffer and a file region (the engine's own `full` and `file_region`), and a body produced
// piece by piece by a task of the serving thread (a file reader, an upstream relay) and handed
// over through a bounded channel (`body_channel`, `streaming`).
//
// Lifecycle of a streamed body: request handling makes the channel, starts the producing task
// with the sending end and answers with a body made from the receiving end. The engine takes
// the pieces in order; an error piece ends the body with that error (the engine then abandons
// the response and the connection); the body ends normally once the sender has finished or is
// gone. When the client goes away the engine drops the body, and with it the receiving end:
// the producer's task, bound to the sender's cancellation slot, is cancelled, so that it stops
// at once wherever it waits, and its next send fails. Both ends are used on the serving
// thread only.

#include <asio/cancellation_signal.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "kiv/common/expected.hpp"
#include "kiv/http/clock.hpp"
#include "kiv/http/message.hpp"
#include "kiv/http/stream.hpp"

namespace kiv::proxy::server {

// One piece of a streamed body: bytes, or the error that ends the body.
using BodyPiece = kiv::Expected<std::string, http::BodyError>;

namespace detail {
struct BodyChannel;
}

// The producing end of a streamed body.
class BodySender {
 public:
  explicit BodySender(std::shared_ptr<detail::BodyChannel> channel);
  BodySender(BodySender&&) noexcept = default;
  BodySender& operator=(BodySender&&) noexcept = default;
  BodySender(const BodySender&) = delete;
  BodySender& operator=(const BodySender&) = delete;
  // Ends the body normally, unless it failed.
  ~BodySender() { finish(); }

  // Hands over the next piece, waiting while the channel is full. false: the body is gone (the
  // client went away, or the sender finished); the producer stops.
  http::Task<bool> send(std::string piece);
  // Ends the body with `error`, which the engine sees after the pieces already sent.
  http::Task<void> fail(http::BodyError error);
  // Ends the body normally; later sends fail.
  void finish() noexcept;
  // The slot to bind the producer's task to (co_spawn with bind_cancellation_slot): the
  // receiver's end emits it. Taken before the sender moves into the task.
  asio::cancellation_slot cancellation_slot() const noexcept;

 private:
  std::shared_ptr<detail::BodyChannel> channel_;
};

// The receiving end, until it becomes a body.
class BodyReceiver {
 public:
  explicit BodyReceiver(std::shared_ptr<detail::BodyChannel> channel);

 private:
  friend http::Body streaming(BodyReceiver receiver, std::optional<std::uint64_t> length);
  std::shared_ptr<detail::BodyChannel> channel_;
};

// A channel that holds at most `capacity` pieces that the engine has not taken yet.
std::pair<BodySender, BodyReceiver> body_channel(http::Executor executor, std::size_t capacity);

// A body of the pieces `receiver` gets; `length` is the body's exact length when it is known
// (the response is then framed by it), else it is sent chunked (HTTP/1.1) or in DATA frames
// until its end (HTTP/2).
http::Body streaming(BodyReceiver receiver, std::optional<std::uint64_t> length);

}  // namespace kiv::proxy::server
