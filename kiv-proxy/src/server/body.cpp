#include "kiv/proxy/server/body.hpp"

#include <algorithm>
#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <type_traits>

namespace kiv::proxy::server {

namespace detail {

// An open buffer with less room than this left, while the engine holds some of its bytes, is
// let go for a fresh one: reads into a smaller room would cost a system call each for little.
constexpr std::size_t MIN_OPEN_ROOM = PIECE_BYTES / 4;

// The completion of a coroutine that waits in the channel: the coroutine itself, resumed by
// posting it to the serving thread.
using Waiter = asio::async_result<asio::use_awaitable_t<http::Executor>, void()>::handler_type;

// One end's wait: its stored completion while it waits, and whether the wait was cancelled.
struct Waiting {
  std::optional<Waiter> waiter;
  bool cancelled = false;
};

// The pieces between the two ends of a streamed body, and what each end knows of the other.
// Both ends run on the serving thread, so nothing here is locked or atomic.
struct BodyChannel {
  BodyChannel(http::Executor executor, std::size_t capacity)
      : executor(std::move(executor)), capacity(std::clamp<std::size_t>(capacity, 1, MAX_CHANNEL_PIECES)) {}

  http::Executor executor;
  std::size_t capacity;
  std::array<Piece, MAX_CHANNEL_PIECES> ring;
  std::size_t head = 0;   // the oldest piece
  std::size_t count = 0;  // pieces held
  std::optional<http::BodyError> error;  // the body's end, after the pieces held
  bool finished = false;                 // the sender has ended the body
  bool receiver_gone = false;            // the engine let go of the body
  std::uint8_t ends = 2;                 // ends not yet let go
  Waiting consumer;                      // the engine, on an empty ring
  Waiting producer;                      // the sender, on a full ring
  // The producer's task is bound to it; emitted when the receiver goes.
  asio::cancellation_signal producer_cancel;
  // The piece the engine sends, until it asks for the next.
  Piece taken;
  // The buffer the producer writes into (room, commit), and how much of it was handed over:
  // the pieces of it in the ring and `taken` view it, and the channel keeps it until it lets
  // it go to the last of them (close_open). Only the newest piece of the ring can view it: a
  // commit joins that piece while the engine has not taken it.
  PieceBuffer open;
  std::size_t used = 0;

  Piece& newest() noexcept { return ring[(head + count - 1) % capacity]; }
  // Whether the engine still holds bytes of the open buffer, taken or waiting in the ring.
  bool open_viewed() const noexcept {
    const char* base = open.data();
    return (count != 0 && ring[(head + count - 1) % capacity].within(base)) ||
           taken.within(base);
  }
  // Lets the open buffer go to the last piece that views it (the engine lets go of that one
  // last), or back to the pool when none does.
  void close_open() noexcept {
    if (!open) return;
    const char* base = open.data();
    if (count != 0 && newest().within(base)) {
      newest().adopt(std::move(open));
    } else if (taken.within(base)) {
      taken.adopt(std::move(open));
    } else {
      open.reset();
    }
    used = 0;
  }

  // Adds `size` bytes handed over at `used` to the newest piece of the ring, when that piece
  // ends where they begin (the engine has not taken it yet); whether it did.
  bool join(std::size_t size) noexcept {
    if (count == 0) return false;
    Piece& last = newest();
    if (!last.within(open.data()) || last.end() != open.data() + used) return false;
    last.grow(size);
    used += size;
    return true;
  }
  // Puts `size` bytes handed over at `used` in the ring as a piece of their own.
  void push_open(std::size_t size) noexcept {
    push(Piece(open.data() + used, size));
    used += size;
  }

  void push(Piece piece) noexcept {
    ring[(head + count) % capacity] = std::move(piece);
    ++count;
  }
  Piece pop() noexcept {
    Piece piece = std::move(ring[head]);
    head = (head + 1) % capacity;
    --count;
    return piece;
  }
  void clear() noexcept {
    while (count != 0) pop();
  }
};

namespace {

// Resumes the end waiting in `waiting`, if any: posted, so that it goes on after the action
// that woke it rather than inside it. `cancelled`: its wait was cancelled.
void wake(BodyChannel& channel, Waiting& waiting, bool cancelled) {
  if (!waiting.waiter) return;
  waiting.cancelled = cancelled;
  Waiter waiter = std::move(*waiting.waiter);
  waiting.waiter.reset();
  asio::post(channel.executor, std::move(waiter));
}

// Ends a wait at once when the waiting coroutine is cancelled. Asio clears it from the slot
// when the coroutine resumes, however it was woken.
struct CancelWait {
  BodyChannel* channel;
  Waiting* waiting;
  void operator()(asio::cancellation_type type) const {
    if (type != asio::cancellation_type::none) wake(*channel, *waiting, true);
  }
};

// Waits until the other end acts on `waiting`'s behalf, or the wait is cancelled.
http::Task<void> wait(BodyChannel& channel, Waiting& waiting) {
  waiting.cancelled = false;
  auto start = [&channel, &waiting](auto handler) {
    static_assert(std::is_same_v<decltype(handler), Waiter>);
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    waiting.waiter.emplace(std::move(handler));
    if (slot.is_connected()) slot.template emplace<CancelWait>(&channel, &waiting);
  };
  return asio::async_initiate<const asio::use_awaitable_t<http::Executor>&, void()>(
      std::move(start), http::use_task);
}

// Whether the awaiting coroutine, whose state is `state`, has been cancelled: checked before
// a wait, which would otherwise miss a signal emitted before it began.
bool cancelled(const asio::cancellation_state& state) noexcept {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

void release(BodyChannel* channel) noexcept {
  if (--channel->ends == 0) delete channel;
}

// The engine let go of the body: the producer's sends fail from now on, and whatever else it
// awaits (a read on the blocking pool, an upstream) ends at once.
void receiver_gone(BodyChannel* channel) noexcept {
  channel->receiver_gone = true;
  channel->taken.reset();
  channel->clear();
  wake(*channel, channel->producer, false);
  channel->producer_cancel.emit(asio::cancellation_type::terminal);
  release(channel);
}

}  // namespace detail

namespace {

// The engine's side of a streamed body: each piece stays in the channel (`taken`) until the
// next is asked for, and its buffer then goes back to the pool.
class ChannelSource final : public http::ChunkSource {
 public:
  explicit ChannelSource(detail::BodyChannel* channel) noexcept : channel_(channel) {}
  ~ChannelSource() override { detail::receiver_gone(channel_); }
  ChannelSource(const ChannelSource&) = delete;
  ChannelSource& operator=(const ChannelSource&) = delete;

  http::Task<kiv::Expected<std::string_view, http::BodyError>> next() override {
    detail::BodyChannel& c = *channel_;
    c.taken.reset();
    for (;;) {
      if (c.count != 0) {
        c.taken = c.pop();
        detail::wake(c, c.producer, false);
        co_return c.taken.bytes();
      }
      // Kept: a body that failed fails again if asked again, rather than seeming to end.
      if (c.error) co_return std::unexpected(*c.error);
      // Finished with nothing left: the end of the body.
      if (c.finished) co_return std::string_view();
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      bool cancelled = detail::cancelled(state);
      if (!cancelled) {
        co_await detail::wait(c, c.consumer);
        cancelled = c.consumer.cancelled;
      }
      // The request was cancelled (its client went away): the body ends here.
      if (cancelled) {
        co_return std::unexpected(
            http::BodyError(http::BodyError::Kind::Closed, "the request was cancelled"));
      }
    }
  }

 private:
  detail::BodyChannel* channel_;
};

}  // namespace

BodyReceiver::~BodyReceiver() {
  if (channel_ != nullptr) detail::receiver_gone(channel_);
}

http::Task<bool> BodySender::send(Piece piece) {
  detail::BodyChannel* c = channel_;
  if (c == nullptr || c->finished || c->receiver_gone) co_return false;
  if (piece.empty()) co_return true;
  // Pieces of the open buffer stay the newest in the ring.
  c->close_open();
  while (c->count == c->capacity) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (detail::cancelled(state)) co_return false;
    co_await detail::wait(*c, c->producer);
    if (c->receiver_gone || c->producer.cancelled) co_return false;
  }
  c->push(std::move(piece));
  detail::wake(*c, c->consumer, false);
  co_return true;
}

std::span<char> BodySender::room() {
  detail::BodyChannel* c = channel_;
  // Nobody takes the body any more: no room, so that the producer stops before a read that
  // the cancellation, emitted while it was not waiting, would not end.
  if (c == nullptr || c->receiver_gone) return {};
  if (!c->open) {
    c->open = PieceBuffer::take();
    c->used = 0;
  } else if (!c->open_viewed()) {
    // The engine has sent all of it: the buffer is written again from its start.
    c->used = 0;
  } else if (PIECE_BYTES - c->used < detail::MIN_OPEN_ROOM) {
    c->close_open();
    c->open = PieceBuffer::take();
  }
  return {c->open.data() + c->used, PIECE_BYTES - c->used};
}

http::Task<bool> BodySender::commit(std::size_t size) {
  detail::BodyChannel* c = channel_;
  if (c == nullptr || c->finished || c->receiver_gone) co_return false;
  if (size == 0) co_return true;
  // The engine has not taken the bytes before these yet: they go on together.
  if (c->join(size)) co_return true;
  while (c->count == c->capacity) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (detail::cancelled(state)) co_return false;
    co_await detail::wait(*c, c->producer);
    if (c->receiver_gone || c->producer.cancelled) co_return false;
  }
  c->push_open(size);
  detail::wake(*c, c->consumer, false);
  co_return true;
}

void BodySender::fail(http::BodyError error) {
  // The error is the body's last piece: it goes in whether or not there is room.
  if (channel_ != nullptr && !channel_->finished && !channel_->receiver_gone) {
    channel_->error.emplace(std::move(error));
  }
  finish();
}

asio::cancellation_slot BodySender::cancellation_slot() const noexcept {
  return channel_ != nullptr ? channel_->producer_cancel.slot() : asio::cancellation_slot();
}

void BodySender::finish() noexcept {
  detail::BodyChannel* c = std::exchange(channel_, nullptr);
  if (c == nullptr) return;
  c->finished = true;
  detail::wake(*c, c->consumer, false);
  detail::release(c);
}

std::pair<BodySender, BodyReceiver> body_channel(http::Executor executor, std::size_t capacity) {
  auto* channel = new detail::BodyChannel(std::move(executor), capacity);
  return {BodySender(channel), BodyReceiver(channel)};
}

http::Body streaming(BodyReceiver receiver, std::optional<std::uint64_t> length) {
  return http::streaming(
      std::make_unique<ChannelSource>(std::exchange(receiver.channel_, nullptr)), length);
}

}  // namespace kiv::proxy::server
