#pragma once

// The I/O of one HTTP/2 connection over a byte stream: a read loop that feeds what arrives
// to the protocol core, and a write loop that writes the frames it produces, batched. The
// two run at once, so that a client that stops reading does not stop the server from reading
// (and a flood of requests cannot hide behind a blocked write).
//
// Lifecycle: made shared by Http2Session; run() holds a reference, the write loop another.
// run() ends after both loops, a lingering close when the connection ended with GOAWAY, and
// every request task.

#include <asio/post.hpp>
#include <memory>
#include <type_traits>

#include "client_watch.hpp"
#include "http2_core.hpp"

namespace kiv::http::detail {

// Where received bytes are read to: the machine copies what it keeps before the next read,
// and reads into it never wait, so the connections of a thread share it.
char* h2_read_scratch();

template <class S>
class H2Connection final : public H2Core {
 public:
  H2Connection(S stream, Handler& handler, asio::ip::tcp::endpoint peer,
               const Http2Options& options)
      : H2Core(stream.get_executor(), handler, peer, options), stream_(std::move(stream)) {
    if constexpr (RESTS) rests_ = &WatchQueue::of(executor_);
  }

  // `self` is this connection, held by the frame.
  Task<void> run(std::shared_ptr<H2Connection> self);

 private:
  void cancel_io() noexcept override { stream_.cancel(); }
  Task<void> read_loop();
  static Task<void> write_loop(std::shared_ptr<H2Connection> self);
  Task<void> linger();
  // What the stream has for the loop without waiting; a TLS stream whose last read below
  // left room does not ask the socket again (the wait that follows reads what comes).
  IoResult read_ready(asio::mutable_buffer buffer) {
    if constexpr (requires { stream_.read_ready(buffer); }) {
      return stream_.read_ready(buffer);
    } else {
      return stream_.try_read_some(buffer);
    }
  }

  // A stream that can rest (TLS: its cipher contexts, made again by the next record) rests
  // once the connection has been idle for a whole tick of the loop's watch queue: a connection
  // between two bursts of requests would otherwise make them again for every burst.
  static constexpr bool RESTS = requires(S & s) { s.rest(); };
  struct NoEntry {
    NoEntry(WatchEntry::Due, void*) noexcept {}
    void leave() noexcept {}
  };
  using RestEntry = std::conditional_t<RESTS, WatchEntry, NoEntry>;
  static void rest_due(void* self) noexcept;
  // Nothing to write and nothing read: the stream may rest a tick from now.
  void idle_now() noexcept {
    park_output();
    if constexpr (RESTS) {
      if (!failed_ && !ended_) rests_->enlist(rest_entry_, options_.clock);
    }
  }

  S stream_;
  WatchQueue* rests_ = nullptr;                          // the loop's, for streams that rest
  RestEntry rest_entry_{&H2Connection::rest_due, this};  // listed while idle
  bool reading_over_ = false;
  bool writer_done_ = false;
  bool failed_ = false;  // the stream failed or the client closed: nothing more is written
};

template <class S>
Task<void> H2Connection<S>::run(std::shared_ptr<H2Connection> self) {
  stream_.watch_writes(&deadline_);
  deadline_.start(&H2Core::expire, static_cast<H2Core*>(this), self);
  bool started = false;
  try {
    started = start();
  } catch (...) {
  }
  if (started) {
    asio::co_spawn(executor_, write_loop(self), asio::detached);
    co_await read_loop();
    reading_over_ = true;
    if (failed_) cancel_io();  // a write still pending has nobody left to read it
    wake_writer();
    while (!writer_done_) co_await ends_.wait(Waiter::Clock::time_point::max());
  }
  // After a GOAWAY, for whatever reason, the connection lingers: a client still sending (a
  // flood above all) would otherwise get a reset that destroys the GOAWAY before it reads why.
  const bool lingers = goaway_sent_ && !failed_;
  end();
  if (lingers) co_await linger();
  deadline_.stop();
  stream_.watch_writes(nullptr);
  stream_.close();
  co_await wait_for_tasks();
}

template <class S>
Task<void> H2Connection<S>::read_loop() {
  char* scratch = h2_read_scratch();
  // Bytes taken since this loop last let the thread's other work run: a client that keeps
  // the socket full would otherwise hold the thread for as long as it sends, starving the
  // other connections, this connection's writer and its request tasks alike.
  std::size_t turn_bytes = 0;
  while (!writer_done_ && wants_read()) {
    if (turn_bytes >= H2_READ_TURN_BYTES) {
      turn_bytes = 0;
      co_await asio::post(executor_, use_task);
      continue;  // the connection may have ended meanwhile
    }
    auto [ec, n] = read_ready(asio::buffer(scratch, H2_READ_BYTES));
    if (would_block(ec)) {
      turn_bytes = 0;
      auto [wait_ec] = co_await stream_.wait_readable();
      if (wait_ec) {
        // Cancelled when the writer is done or a deadline ended the connection.
        if (wait_ec != asio::error::operation_aborted || deadline_.write_expired()) failed_ = true;
        co_return;
      }
      continue;
    }
    if (ec || n == 0) {
      failed_ = true;  // the client closed its side, or the stream failed
      co_return;
    }
    turn_bytes += n;
    rest_entry_.leave();
    bool ok = false;
    try {
      unpark_output();
      ok = receive(scratch, n);
      // The requests this read completed begin now, their handlers one after another as far
      // as they answer at once; the writer then finds all their answers in one batch.
      if (ok) launch();
    } catch (...) {
    }
    if (!ok) {
      failed_ = true;  // not HTTP/2, or a client that must be cut off at once
      co_return;
    }
    if (wants_write()) {
      wake_writer();
    } else {
      idle_now();  // nothing to answer (a SETTINGS ACK, a WINDOW_UPDATE): idle again
    }
  }
}

template <class S>
Task<void> H2Connection<S>::write_loop(std::shared_ptr<H2Connection> self) {
  H2Connection& c = *self;
  h2::OutputBytes out;
  for (;;) {
    if (c.failed_ || c.ended_) break;
    // The buffer handed to the machine, which gives back the one it filled: only a pooled
    // buffer has the batch's room.
    if (out.capacity() < H2_WRITE_BATCH_BYTES) out = take_write_buffer();
    bool ok = false;
    try {
      ok = c.produce(out);
    } catch (...) {
    }
    if (!ok) {
      c.failed_ = true;
      break;
    }
    if (out.empty()) {
      if (c.finished(c.reading_over_)) break;
      // Idle: the buffers go back to the thread while nothing is written.
      give_back_write_buffer(std::move(out));
      out = h2::OutputBytes();
      c.idle_now();
      co_await c.writer_.wait(Waiter::Clock::time_point::max());
      c.rest_entry_.leave();
      continue;
    }
    const asio::const_buffer bytes(out.data(), out.size());
    auto [ec, n] = co_await c.stream_.write(std::span(&bytes, 1));
    if (ec) {
      c.failed_ = true;
      break;
    }
  }
  if (out.capacity() >= H2_WRITE_BATCH_BYTES) give_back_write_buffer(std::move(out));
  c.writer_done_ = true;
  if (!c.reading_over_) c.cancel_io();  // the read loop is waiting: the connection is over
  c.ends_.wake();
}

template <class S>
void H2Connection<S>::rest_due(void* self) noexcept {
  auto& c = *static_cast<H2Connection*>(self);
  // The stream itself declines while it holds anything: bytes taken in and not yet read, or
  // records not yet written.
  if constexpr (RESTS) {
    if (!c.failed_ && !c.ended_) {
      c.forget_repeated_head();
      c.stream_.rest();
    }
  }
}

template <class S>
Task<void> H2Connection<S>::linger() {
  if (options_.linger_timeout <= std::chrono::milliseconds::zero()) co_return;
  // Closing with unread input would make the kernel reset the connection, destroying the
  // last frames before the client reads them.
  stream_.shutdown_send();
  lingering_ = true;
  deadline_.arm_read(options_.linger_timeout);
  char* scratch = h2_read_scratch();
  for (;;) {
    auto [ec, n] = co_await stream_.read_some(asio::buffer(scratch, H2_READ_BYTES));
    if (ec || n == 0) break;
  }
  deadline_.disarm_read();
}

}  // namespace kiv::http::detail
