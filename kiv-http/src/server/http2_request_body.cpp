// The HTTP/2 core's request bodies: DATA frames kept in pooled pieces for the handler to read,
// the client's window opened again as the handler takes them, and a body that breaks its
// request's framing refused. Apart because a body flows in its own rhythm, between the
// machine's events and the handler's reads.

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cstring>
#include <utility>

#include "http2_core.hpp"

namespace kiv::http::detail {

namespace {

using namespace std::chrono_literals;

using h2::ErrorCode;

}  // namespace

void H2Stream::store_body(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (body_head == body_pieces.size() || body_fill == PIECE_BYTES) {
      if (body_head > 0 && body_pieces.size() == body_pieces.capacity()) {
        // The handles of pieces read and given back make room, rather than the list growing
        // for a body that never stops arriving while its reader keeps up.
        body_pieces.erase(body_pieces.begin(),
                          body_pieces.begin() + static_cast<std::ptrdiff_t>(body_head));
        body_head = 0;
      }
      body_pieces.push_back(PieceBuffer::take());
      body_fill = 0;
    }
    const std::size_t n = std::min(data.size(), PIECE_BYTES - body_fill);
    std::memcpy(body_pieces.back().data() + body_fill, data.data(), n);
    body_fill += n;
    data = data.subspan(n);
  }
}

std::string_view H2Stream::lend_body() noexcept {
  const std::size_t end = front_end();
  const std::string_view bytes(body_pieces[body_head].data() + body_at, end - body_at);
  body_at = end;
  return bytes;
}

void H2Stream::drop_read_pieces() noexcept {
  // The last piece goes too once it is read to its end: a stream that waits for more holds
  // no buffer, and the next bytes take one from the pool.
  while (body_head < body_pieces.size() && body_at == front_end()) {
    body_pieces[body_head++].reset();
    body_at = 0;
  }
  if (body_head == body_pieces.size()) clear_body();
}

void H2Stream::clear_body() noexcept {
  body_pieces.clear();
  body_head = 0;
  body_at = 0;
  body_fill = 0;
  lent = 0;
}

Task<Expected<std::string_view, BodyError>> H2Stream::read() {
  using Kind = BodyError::Kind;
  if (body_failure) co_return std::unexpected(BodyError(*body_failure, "request body failed"));
  H2Core& c = *core;
  // The bytes handed out last are done with: they open the client's window again, and the
  // pieces read to their end go back to the pool.
  c.give_back(*this, std::exchange(lent, 0));
  drop_read_pieces();
  for (;;) {
    if (body_unread()) {
      const std::string_view bytes = lend_body();
      lent = bytes.size();
      body_read += bytes.size();
      co_return bytes;
    }
    if (body_end) co_return std::string_view{};
    if (!open || c.ended_) {
      body_failure = Kind::Closed;
      co_return std::unexpected(
          BodyError(Kind::Closed, "client closed the stream before the body's end"));
    }
    if (head.expect_continue && !continue_sent && !responded && c.conn_) {
      continue_sent = true;
      h2::OutputBytes& block = h2_header_scratch().block;
      block.clear();
      c.encoder_.begin_block(block);
      c.encoder_.status(block, 100);
      c.conn_->send_headers(id, block, false);
      c.wake_writer();
    }
    // A reader that was cancelled waits no more: the cancellation of a wait only ends that wait,
    // and one emitted between two waits reaches none.
    const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(BodyError(Kind::Io, "request body read cancelled"));
    }
    const auto timeout = c.options_.body_read_timeout;
    const auto at = timeout > 0ms ? waiter->now() + timeout : Waiter::Clock::time_point::max();
    const bool timed_out = co_await waiter->wait(at);
    if (timed_out && !body_unread() && !body_end && open && !c.ended_) {
      body_failure = Kind::TimedOut;
      co_return std::unexpected(BodyError(Kind::TimedOut, "client body timed out"));
    }
  }
}

void H2Core::give_back(H2Stream& s, std::uint64_t bytes) noexcept {
  if (bytes == 0) return;
  bytes = std::min(bytes, s.unconsumed);
  s.unconsumed -= bytes;
  if (!conn_ || bytes == 0) return;
  // Of a stream that is gone, only the connection's window opens again.
  conn_->consume(s.id, static_cast<std::size_t>(bytes));
  wake_writer();
}

void H2Core::drop_body(H2Stream& s) noexcept {
  s.body_wanted = false;
  give_back(s, s.unconsumed);
  s.clear_body();
}

void H2Core::malformed_body(H2Stream& s) noexcept {
  if (s.body_failure == BodyError::Kind::Malformed) return;
  s.body_failure = BodyError::Kind::Malformed;
  s.waiter->wake();
  reset_stream(s, ErrorCode::ProtocolError);
}

void H2Core::body_ended(H2Stream& s) noexcept {
  if (s.content_length && s.body_received != *s.content_length) {
    malformed_body(s);
    return;
  }
  s.body_end = true;
  s.waiter->wake();
}

void H2Core::on_data(std::uint32_t stream_id, void* user, std::span<const std::uint8_t> data,
                     bool end_stream) {
  auto* s = static_cast<H2Stream*>(user);
  if (s == nullptr) {
    conn_->consume(stream_id, data.size());
    return;
  }
  s->body_received += data.size();
  if (s->content_length && s->body_received > *s->content_length && !s->body_failure) {
    conn_->consume(stream_id, data.size());
    malformed_body(*s);  // s may be gone
    return;
  }
  if (!s->body_wanted || s->body_failure) {
    // Nobody will read it: it goes back to the window at once.
    conn_->consume(stream_id, data.size());
  } else if (!data.empty()) {
    s->store_body(data);
    s->unconsumed += data.size();
    s->waiter->wake();
  }
  if (end_stream) body_ended(*s);
}

}  // namespace kiv::http::detail
