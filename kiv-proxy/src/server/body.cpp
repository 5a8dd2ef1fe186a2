#include "kiv/proxy/server/body.hpp"

#include <asio/this_coro.hpp>
#include <deque>

namespace kiv::proxy::server {

namespace detail {

// The pieces between the two ends of a streamed body, and what each end knows of the other.
// Both ends run on the serving thread, so nothing here is locked; a waiting end waits on a
// timer that never expires and is woken by the other end cancelling it.
struct BodyChannel {
  BodyChannel(http::Executor executor, std::size_t capacity)
      : capacity(capacity == 0 ? 1 : capacity),
        piece_ready(executor, http::SteadyTimer::time_point::max()),
        room_ready(executor, http::SteadyTimer::time_point::max()) {}

  std::size_t capacity;
  std::deque<BodyPiece> pieces;
  bool finished = false;          // the sender has ended the body
  bool receiver_gone = false;     // the engine let go of the body
  http::SteadyTimer piece_ready;  // the receiver waits on it
  http::SteadyTimer room_ready;   // the sender waits on it
  // The producer's task is bound to it; emitted when the receiver goes.
  asio::cancellation_signal producer_cancel;
};

// Whether the awaiting task's state `state` is cancelled: the timers here are also cancelled to
// wake the other end, so the wait's error alone does not tell.
bool cancelled(const asio::cancellation_state& state) noexcept {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace detail

namespace {

// The engine's side of a streamed body: each piece stays here until the next is asked for.
class ChannelSource final : public http::ChunkSource {
 public:
  explicit ChannelSource(std::shared_ptr<detail::BodyChannel> channel)
      : channel_(std::move(channel)) {}
  // The engine let go of the body: the producer's sends fail from now on, and whatever else it
  // awaits (a read on the blocking pool, an upstream) ends at once.
  ~ChannelSource() override {
    channel_->receiver_gone = true;
    channel_->pieces.clear();
    channel_->room_ready.cancel();
    channel_->producer_cancel.emit(asio::cancellation_type::terminal);
  }

  http::Task<kiv::Expected<std::string_view, http::BodyError>> next() override {
    detail::BodyChannel& c = *channel_;
    for (;;) {
      while (c.pieces.empty()) {
        // Finished with nothing left: the end of the body.
        if (c.finished) co_return std::string_view();
        co_await c.piece_ready.async_wait(http::use_task_result);
        // The request was cancelled (its client went away): the body ends here.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (detail::cancelled(state))
          co_return std::unexpected(
              http::BodyError(http::BodyError::Kind::Closed, "the request was cancelled"));
      }
      BodyPiece piece = std::move(c.pieces.front());
      c.pieces.pop_front();
      c.room_ready.cancel();
      if (!piece) co_return std::unexpected(std::move(piece).error());
      // An empty piece would read as the end of the body; there is nothing to send anyway.
      if (piece->empty()) continue;
      current_ = std::move(*piece);
      co_return std::string_view(current_);
    }
  }

 private:
  std::shared_ptr<detail::BodyChannel> channel_;
  std::string current_;
};

}  // namespace

BodySender::BodySender(std::shared_ptr<detail::BodyChannel> channel)
    : channel_(std::move(channel)) {}

BodyReceiver::BodyReceiver(std::shared_ptr<detail::BodyChannel> channel)
    : channel_(std::move(channel)) {}

http::Task<bool> BodySender::send(std::string piece) {
  // Held by this frame: the sender object may go while the send waits.
  const std::shared_ptr<detail::BodyChannel> channel = channel_;
  if (!channel || channel->finished) co_return false;
  while (!channel->receiver_gone && channel->pieces.size() >= channel->capacity) {
    co_await channel->room_ready.async_wait(http::use_task_result);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (detail::cancelled(state)) co_return false;
  }
  if (channel->receiver_gone || channel->finished) co_return false;
  channel->pieces.emplace_back(std::move(piece));
  channel->piece_ready.cancel();
  co_return true;
}

http::Task<void> BodySender::fail(http::BodyError error) {
  // The error is the body's last piece: it goes in whether or not there is room.
  if (channel_ && !channel_->finished && !channel_->receiver_gone) {
    channel_->pieces.emplace_back(std::unexpected(std::move(error)));
  }
  finish();
  co_return;
}

asio::cancellation_slot BodySender::cancellation_slot() const noexcept {
  return channel_ ? channel_->producer_cancel.slot() : asio::cancellation_slot();
}

void BodySender::finish() noexcept {
  if (!channel_) return;
  channel_->finished = true;
  channel_->piece_ready.cancel();
  channel_.reset();
}

std::pair<BodySender, BodyReceiver> body_channel(http::Executor executor, std::size_t capacity) {
  auto channel = std::make_shared<detail::BodyChannel>(executor, capacity);
  return {BodySender(channel), BodyReceiver(channel)};
}

http::Body streaming(BodyReceiver receiver, std::optional<std::uint64_t> length) {
  return http::streaming(std::make_unique<ChannelSource>(std::move(receiver.channel_)), length);
}

}  // namespace kiv::proxy::server
