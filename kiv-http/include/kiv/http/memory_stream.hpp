#pragma once

// A ByteStream over memory, for tests and fuzzing: the other end (MemoryPeer, held by the
// test) scripts what the connection reads (chunks, each returned by reads on its own, a
// half-close, an error) and how much the connection may write before its writes block, as a
// client that stops reading would make them; it can also make writes fail. Everything runs
// on the io_context of the executor given to make_memory_stream(), driven by the test.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/http/clock.hpp"
#include "kiv/http/stream.hpp"

namespace kiv::http {

namespace detail {
struct MemoryPipe;
}

class MemoryStream {
 public:
  explicit MemoryStream(std::shared_ptr<detail::MemoryPipe> pipe) : pipe_(std::move(pipe)) {}

  Executor get_executor();
  Task<IoResult> read_some(asio::mutable_buffer buffer);
  IoResult try_read_some(asio::mutable_buffer buffer);
  Task<WaitResult> wait_readable();
  PeerState peer_state();
  Task<IoResult> write(std::span<const asio::const_buffer> buffers);
  IoResult try_write(std::span<const asio::const_buffer> buffers);
  Task<IoResult> send_file(std::span<const asio::const_buffer> prefix, int fd, std::uint64_t offset,
                           std::uint64_t length);
  void watch_writes(Deadline* deadline) noexcept;
  void cancel();
  void shutdown_send();
  void close();

 private:
  std::shared_ptr<detail::MemoryPipe> pipe_;
};

class MemoryPeer {
 public:
  static constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

  MemoryPeer() = default;
  explicit MemoryPeer(std::shared_ptr<detail::MemoryPipe> pipe) : pipe_(std::move(pipe)) {}

  // Input of the connection. Each chunk is read on its own: a read returns at most one.
  void send(std::string_view chunk);
  // Half-close: once the chunks are read, reads report the end of the stream.
  void send_eof();
  // Once the chunks are read, reads fail with `error`.
  void fail_reads(std::error_code error);
  // Reset by the peer: what was not read is lost, and reads fail with ECONNRESET.
  void reset();

  // Output of the connection: every byte written so far, and what is taken off it.
  const std::string& output() const;
  std::string take_output();
  // The connection may write `bytes` more before its writes block (UNLIMITED: no limit).
  void set_window(std::size_t bytes);
  // After `after_bytes` more bytes, writes fail with `error`.
  void fail_writes(std::error_code error, std::size_t after_bytes = 0);

  bool input_drained() const;  // every chunk has been read
  bool send_shut() const;      // the connection shut down its sending side
  bool closed() const;
  std::uint64_t read_calls() const;   // reads and waits that returned bytes, EOF or an error
  std::uint64_t write_calls() const;  // writes that moved bytes
  std::uint64_t largest_read() const;
  // Writes failed by fail_writes() or ended by the send time-out or cancel().
  std::uint64_t write_failures() const;
  // Writes tried after shutdown_send() or close(): always a fault of the writer.
  std::uint64_t writes_after_shutdown() const;

 private:
  std::shared_ptr<detail::MemoryPipe> pipe_;
};

std::pair<MemoryStream, MemoryPeer> make_memory_stream(Executor executor);

}  // namespace kiv::http
