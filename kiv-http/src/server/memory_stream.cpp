/*
 * Joins two ends in memory: what the peer sends is queued for the stream to read, and what the
 * stream writes is appended to an output string for the peer to inspect. Both ends hold one shared
 * pipe, which also carries the faults, limits and counters the peer sets or reads. The try_ calls
 * never wait; the awaiting calls retry them and sleep on a timer in between, and each change that
 * should wake them cancels that timer. Nothing locks, so both ends must be used from one thread or
 * strand.
 */
#include "kiv/http/memory_stream.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <vector>

#include "kiv/http/deadline.hpp"
#include "kiv/http/error.hpp"

namespace kiv::http {
namespace {

// The pipe's timers are also cancelled to wake a waiter, so an aborted wait alone does not
// say whether the task's own cancellation ended it: its state, cancelled during the wait, does.
// A state cancelled before the wait does not end it, as it would not end a socket's.
bool newly_cancelled(const asio::cancellation_state& state,
                     asio::cancellation_type_t before) noexcept {
  return before == asio::cancellation_type::none &&
         state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

namespace detail {

// What both ends share. The two timers never expire: they are cancelled to wake a waiting
// read or write, which then looks at the state again.
struct MemoryPipe {
  explicit MemoryPipe(Executor executor)
      : executor(executor),
        readable(executor, SteadyTimer::time_point::max()),
        writable(executor, SteadyTimer::time_point::max()) {}

  Executor executor;
  SteadyTimer readable;
  SteadyTimer writable;
  std::deque<std::string> chunks;
  // Seen only once `chunks` is empty, so bytes sent before the end are still read.
  bool eof = false;
  std::error_code read_error;
  std::string output;
  // Bytes the peer still accepts; try_write takes from it, and at 0 a write would block. UNLIMITED
  // is a marker and is never reduced.
  std::size_t window = MemoryPeer::UNLIMITED;
  std::error_code write_error;
  // Bytes still accepted before `write_error` is returned, counted down like the window.
  std::size_t write_error_after = MemoryPeer::UNLIMITED;
  bool send_shut = false;
  bool closed = false;
  std::uint64_t cancels = 0;  // cancel() calls: a waiter that sees this change was cancelled
  std::uint64_t read_calls = 0;
  std::uint64_t write_calls = 0;
  std::uint64_t largest_read = 0;
  std::uint64_t write_failures = 0;
  std::uint64_t writes_after_shutdown = 0;
  // Not owned: it must outlive its use here, or be cleared by close() or watch_writes(nullptr).
  Deadline* deadline = nullptr;

  bool read_ready() const { return !chunks.empty() || eof || read_error || closed; }
};

}  // namespace detail

Executor MemoryStream::get_executor() { return pipe_->executor; }

// The order of the checks is the contract: closed hides queued bytes, queued bytes come before a
// read error, and an error comes before the end of input.
IoResult MemoryStream::try_read_some(asio::mutable_buffer buffer) {
  auto& p = *pipe_;
  if (p.closed) return {asio::error::bad_descriptor, 0};
  if (!p.chunks.empty()) {
    std::string& chunk = p.chunks.front();
    // One call reads from one chunk only, so the peer's chunking shows in the reads: with a 4-byte
    // buffer, "abcdef" then "gh" arrives as "abcd", "ef", "gh".
    const std::size_t n = std::min(buffer.size(), chunk.size());
    if (n == 0) return {std::error_code{}, 0};
    std::copy_n(chunk.data(), n, static_cast<char*>(buffer.data()));
    chunk.erase(0, n);
    if (chunk.empty()) p.chunks.pop_front();
    ++p.read_calls;
    p.largest_read = std::max<std::uint64_t>(p.largest_read, n);
    return {std::error_code{}, n};
  }
  if (p.read_error) {
    ++p.read_calls;
    return {p.read_error, 0};
  }
  if (p.eof) {
    ++p.read_calls;
    return {asio::error::eof, 0};
  }
  return {asio::error::would_block, 0};
}

Task<IoResult> MemoryStream::read_some(asio::mutable_buffer buffer) {
  // Keeps the timer and counters alive while suspended. The stream object itself must also last,
  // as the loop calls try_read_some on it again.
  auto pipe = pipe_;
  for (;;) {
    IoResult r = try_read_some(buffer);
    if (!would_block(std::get<0>(r))) co_return r;
    // Taken before the wait, since new data and cancel() both wake the timer the same way. If the
    // count is still 3 afterwards, the loop tries again; if it is 4, the read was cancelled.
    const std::uint64_t epoch = pipe->cancels;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const asio::cancellation_type_t before = state.cancelled();
    co_await pipe->readable.async_wait(use_task_result);
    // Cancellation wins over data that came in the same wake; the chunk stays queued for a later
    // read.
    if (pipe->cancels != epoch || newly_cancelled(state, before))
      co_return IoResult{asio::error::operation_aborted, 0};
  }
}

Task<WaitResult> MemoryStream::wait_readable() {
  auto pipe = pipe_;
  // An end, an error or a close also counts as readable: the wait succeeds and the next read
  // reports which it was. Nothing is consumed.
  while (!pipe->read_ready()) {
    const std::uint64_t epoch = pipe->cancels;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const asio::cancellation_type_t before = state.cancelled();
    co_await pipe->readable.async_wait(use_task_result);
    if (pipe->cancels != epoch || newly_cancelled(state, before))
      co_return WaitResult{asio::error::operation_aborted};
  }
  co_return WaitResult{};
}

PeerState MemoryStream::peer_state() {
  const auto& p = *pipe_;
  // Unread bytes hide an end or error behind them, in the order a read would meet them.
  if (!p.chunks.empty()) return PeerState::Sent;
  if (p.eof || p.read_error || p.closed) return PeerState::Gone;
  return PeerState::Quiet;
}

IoResult MemoryStream::try_write(std::span<const asio::const_buffer> buffers) {
  auto& p = *pipe_;
  if (p.closed || p.send_shut) {
    ++p.writes_after_shutdown;
    return {p.closed ? asio::error::bad_descriptor : asio::error::broken_pipe, 0};
  }
  if (p.write_error && p.write_error_after == 0) {
    ++p.write_failures;
    return {p.write_error, 0};
  }
  // The smaller limit decides: with a window of 10 and an error after 4, this call takes 4 bytes,
  // the window drops to 6 and the next call returns the error.
  std::size_t allowed = std::min(p.window, p.write_error_after);
  std::size_t n = 0;
  for (const auto& b : buffers) {
    const std::size_t take = std::min(b.size(), allowed - n);
    p.output.append(static_cast<const char*>(b.data()), take);
    n += take;
    if (n == allowed) break;
  }
  // Only a write that had bytes to offer can block; an empty one succeeds with 0.
  if (n == 0 && asio::buffer_size(buffers) > 0) return {asio::error::would_block, 0};
  if (p.window != MemoryPeer::UNLIMITED) p.window -= n;
  if (p.write_error_after != MemoryPeer::UNLIMITED) p.write_error_after -= n;
  if (n > 0) {
    ++p.write_calls;
    if (p.deadline != nullptr) p.deadline->write_progressed();
  }
  return {std::error_code{}, n};
}

Task<IoResult> MemoryStream::write(std::span<const asio::const_buffer> buffers) {
  auto pipe = pipe_;
  const std::size_t total = asio::buffer_size(buffers);
  std::size_t done = 0;
  // An empty write succeeds without touching the pipe, even a closed one.
  while (done < total) {
    // The buffers from `done` on.
    std::vector<asio::const_buffer> rest;
    // Rebuilt each round from the byte count: for buffers of 3 and 5 bytes with `done` at 4, the
    // first is skipped whole and the second starts at its byte 1.
    std::size_t skip = done;
    for (const auto& b : buffers) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      rest.push_back(b + skip);
      skip = 0;
    }
    auto [ec, n] = try_write(rest);
    done += n;
    if (ec && !would_block(ec)) co_return IoResult{ec, done};
    // After a partial write, tries again at once; the wait begins only when nothing at all was
    // taken.
    if (n > 0) continue;
    if (pipe->deadline != nullptr) pipe->deadline->write_blocked();
    const std::uint64_t epoch = pipe->cancels;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const asio::cancellation_type_t before = state.cancelled();
    co_await pipe->writable.async_wait(use_task_result);
    if (pipe->cancels != epoch || newly_cancelled(state, before)) {
      ++pipe->write_failures;
      // The deadline tells a time-out from a plain cancel. close() clears it before cancelling, so
      // a write ended that way reports operation_aborted. `done` still tells how much went out.
      if (pipe->deadline != nullptr && pipe->deadline->write_expired())
        co_return IoResult{make_error_code(Errc::SendTimedOut), done};
      co_return IoResult{asio::error::operation_aborted, done};
    }
  }
  co_return IoResult{std::error_code{}, done};
}

Task<IoResult> MemoryStream::send_file(std::span<const asio::const_buffer> prefix, int fd,
                                       std::uint64_t offset, std::uint64_t length) {
  return copy_file(*this, prefix, fd, offset, length);
}

void MemoryStream::watch_writes(Deadline* deadline) noexcept { pipe_->deadline = deadline; }

// Ends only the waits in progress: a later call reads the new count as its starting point and is
// not affected.
void MemoryStream::cancel() {
  ++pipe_->cancels;
  pipe_->readable.cancel();
  pipe_->writable.cancel();
}

void MemoryStream::shutdown_send() { pipe_->send_shut = true; }

void MemoryStream::close() {
  pipe_->closed = true;
  pipe_->deadline = nullptr;
  cancel();
}

void MemoryPeer::send(std::string_view chunk) {
  // An empty chunk would stick at the front, as try_read_some returns at zero bytes before it can
  // pop it.
  if (chunk.empty()) return;
  pipe_->chunks.emplace_back(chunk);
  pipe_->readable.cancel();
}

void MemoryPeer::send_eof() {
  pipe_->eof = true;
  pipe_->readable.cancel();
}

void MemoryPeer::fail_reads(std::error_code error) {
  pipe_->read_error = error;
  pipe_->readable.cancel();
}

void MemoryPeer::reset() {
  // Unread bytes are dropped so that the next read meets the reset; fail_reads leaves them to be
  // read first.
  pipe_->chunks.clear();
  pipe_->read_error = asio::error::connection_reset;
  pipe_->readable.cancel();
}

const std::string& MemoryPeer::output() const { return pipe_->output; }

std::string MemoryPeer::take_output() { return std::exchange(pipe_->output, {}); }

void MemoryPeer::set_window(std::size_t bytes) {
  // Replaces what was left and does not add to it: with 6 remaining, a call with 10 leaves 10.
  pipe_->window = bytes;
  pipe_->writable.cancel();
}

void MemoryPeer::fail_writes(std::error_code error, std::size_t after_bytes) {
  pipe_->write_error = error;
  // Counted from this call, not from the stream's first byte.
  pipe_->write_error_after = after_bytes;
  pipe_->writable.cancel();
}

bool MemoryPeer::input_drained() const { return pipe_->chunks.empty(); }
bool MemoryPeer::send_shut() const { return pipe_->send_shut; }
bool MemoryPeer::closed() const { return pipe_->closed; }
std::uint64_t MemoryPeer::read_calls() const { return pipe_->read_calls; }
std::uint64_t MemoryPeer::write_calls() const { return pipe_->write_calls; }
std::uint64_t MemoryPeer::largest_read() const { return pipe_->largest_read; }
std::uint64_t MemoryPeer::write_failures() const { return pipe_->write_failures; }
std::uint64_t MemoryPeer::writes_after_shutdown() const { return pipe_->writes_after_shutdown; }

std::pair<MemoryStream, MemoryPeer> make_memory_stream(Executor executor) {
  auto pipe = std::make_shared<detail::MemoryPipe>(executor);
  return {MemoryStream(pipe), MemoryPeer(pipe)};
}

}  // namespace kiv::http
