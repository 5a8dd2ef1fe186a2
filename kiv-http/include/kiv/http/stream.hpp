#pragma once

// The byte streams the engine serves on. A stream is any type with the small set of
// operations of the ByteStream concept: plain TCP (TcpStream, with sendfile), an in-memory
// stream for tests (memory_stream.hpp), TLS over either (tls_stream.hpp), and whatever the
// serving core wraps them in, directly or through AnyStream.
//
// Every operation reports errors as values ({error_code, bytes}); none throws for I/O.
// Everything runs on one serving thread's io_context, whose concrete executor the
// coroutines hold (Task), so that no per-operation work goes through a type-erased one.

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>

#include "kiv/common/unique_fd.hpp"

namespace kiv::http {

using Executor = asio::io_context::executor_type;
template <class T = void>
using Task = asio::awaitable<T, Executor>;
inline constexpr asio::use_awaitable_t<Executor> use_task;
// Completion token that gives the operation's results, error code included, as a tuple.
inline constexpr auto use_task_result = asio::experimental::as_tuple(use_task);

using IoResult = std::tuple<std::error_code, std::size_t>;
using WaitResult = std::tuple<std::error_code>;

// What a look at the peer's side of a stream finds, without waiting and without taking a byte.
enum class PeerState : std::uint8_t {
  Quiet,  // nothing has arrived
  Sent,   // bytes wait to be read
  Gone,   // the peer closed its side or reset the connection, or the stream failed
};

class Deadline;

using UniqueFd = common::UniqueFd;

template <class S>
concept ByteStream = std::movable<S> &&
    requires(S& s, asio::mutable_buffer in, std::span<const asio::const_buffer> out, int fd,
             std::uint64_t n, Deadline* deadline) {
  { s.get_executor() } -> std::same_as<Executor>;
  // Reads at least one byte, waiting as long as it takes; reports the end of the stream as
  // asio::error::eof (or 0 bytes), or an error.
  { s.read_some(in) } -> std::same_as<Task<IoResult>>;
  // Reads what has arrived without waiting: would_block when nothing has.
  { s.try_read_some(in) } -> std::same_as<IoResult>;
  // Completes when a read would not wait: bytes, the end of the stream or an error. Lets an
  // idle connection wait without holding a buffer.
  { s.wait_readable() } -> std::same_as<Task<WaitResult>>;
  // Looks whether the peer has sent bytes or gone, leaving what it sent to be read.
  { s.peer_state() } -> std::same_as<PeerState>;
  // Writes every byte of the buffers (gather write) or reports an error. Given no bytes, it
  // waits until what the stream still holds back (TLS records, a close_notify) has gone out.
  { s.write(out) } -> std::same_as<Task<IoResult>>;
  // Writes what the peer takes now, without waiting: would_block when it takes nothing.
  { s.try_write(out) } -> std::same_as<IoResult>;
  // Writes the buffers `out` (a response head, say), then n bytes of the file fd from
  // offset n; the head may be held back to leave together with the first file bytes.
  { s.send_file(out, fd, n, n) } -> std::same_as<Task<IoResult>>;
  // The deadline that bounds this stream's blocked writes (send time-out), or none: every
  // write that cannot go on tells it write_blocked(), every write that moves bytes
  // write_progressed(), and a write ended by it fails with Errc::SendTimedOut.
  s.watch_writes(deadline);
  // Makes pending operations complete at once (operation_aborted); the stream stays usable.
  s.cancel();
  s.shutdown_send();
  s.close();
};

// Sends a file region by reading it into memory and writing it, after `prefix`: for streams
// that cannot hand a file to the kernel (TLS, memory) and for files the kernel refuses to
// splice. The bytes count includes the prefix.
template <class S>
Task<IoResult> copy_file(S& stream, std::span<const asio::const_buffer> prefix, int fd,
                         std::uint64_t offset, std::uint64_t length);

// A connected TCP socket, put in non-blocking mode so that writes try at once before they
// wait, and file regions go to the socket with sendfile. No operation raises SIGPIPE:
// writes send with MSG_NOSIGNAL, and send_file blocks SIGPIPE in the calling thread (sendfile
// has no such flag), so a peer that has gone away is an error value, whatever the process
// does with the signal.
class TcpStream {
 public:
  using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
  explicit TcpStream(Socket socket);

  Executor get_executor() { return socket_.get_executor(); }
  Task<IoResult> read_some(asio::mutable_buffer buffer) {
    // Asio's own awaitable: no extra coroutine frame on the hottest path.
    return socket_.async_read_some(buffer, use_task_result);
  }
  IoResult try_read_some(asio::mutable_buffer buffer);
  // A readiness wait: one change of the socket's registration (an epoll_ctl), which also
  // reports bytes that came before it. A peeking receive would cost two receives instead, the
  // one the reactor tries at once, which mostly finds nothing, and the one after the wake-up.
  Task<WaitResult> wait_readable();
  // One recv with MSG_PEEK | MSG_DONTWAIT.
  PeerState peer_state();
  Task<IoResult> write(std::span<const asio::const_buffer> buffers);
  IoResult try_write(std::span<const asio::const_buffer> buffers);
  Task<IoResult> send_file(std::span<const asio::const_buffer> prefix, int fd, std::uint64_t offset,
                           std::uint64_t length);
  void watch_writes(Deadline* deadline) noexcept { deadline_ = deadline; }
  void cancel();
  void shutdown_send();
  void close();
  Socket& socket() noexcept { return socket_; }

 private:
  // Writes the bytes of `buffers` from `done` on, waiting for room as needed.
  Task<IoResult> write_rest(std::span<const asio::const_buffer> buffers, std::size_t done,
                            int flags);

  Socket socket_;
  Deadline* deadline_ = nullptr;
  // Counts cancel() calls, for the waits that are not socket operations (send_file's turns).
  std::uint32_t cancels_ = 0;
  bool unsent_limited_ = false;  // TCP_NOTSENT_LOWAT is set
};

// A type-erased ByteStream: one heap object per stream, one virtual call per operation.
class AnyStream {
 public:
  // The exclusion comes first: checking ByteStream<AnyStream> would consider this very
  // constructor for AnyStream's own moves.
  template <class S>
  requires(!std::same_as<std::remove_cvref_t<S>, AnyStream> &&
           ByteStream<S>) explicit AnyStream(S stream)
      : impl_(std::make_unique<Model<S>>(std::move(stream))) {}

  Executor get_executor() { return impl_->get_executor(); }
  Task<IoResult> read_some(asio::mutable_buffer b) { return impl_->read_some(b); }
  IoResult try_read_some(asio::mutable_buffer b) { return impl_->try_read_some(b); }
  Task<WaitResult> wait_readable() { return impl_->wait_readable(); }
  PeerState peer_state() { return impl_->peer_state(); }
  Task<IoResult> write(std::span<const asio::const_buffer> b) { return impl_->write(b); }
  IoResult try_write(std::span<const asio::const_buffer> b) { return impl_->try_write(b); }
  Task<IoResult> send_file(std::span<const asio::const_buffer> prefix, int fd, std::uint64_t offset,
                           std::uint64_t length) {
    return impl_->send_file(prefix, fd, offset, length);
  }
  void watch_writes(Deadline* deadline) noexcept { impl_->watch_writes(deadline); }
  void cancel() { impl_->cancel(); }
  void shutdown_send() { impl_->shutdown_send(); }
  void close() { impl_->close(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual Executor get_executor() = 0;
    virtual Task<IoResult> read_some(asio::mutable_buffer) = 0;
    virtual IoResult try_read_some(asio::mutable_buffer) = 0;
    virtual Task<WaitResult> wait_readable() = 0;
    virtual PeerState peer_state() = 0;
    virtual Task<IoResult> write(std::span<const asio::const_buffer>) = 0;
    virtual IoResult try_write(std::span<const asio::const_buffer>) = 0;
    virtual Task<IoResult> send_file(std::span<const asio::const_buffer>, int, std::uint64_t,
                                     std::uint64_t) = 0;
    virtual void watch_writes(Deadline*) noexcept = 0;
    virtual void cancel() = 0;
    virtual void shutdown_send() = 0;
    virtual void close() = 0;
  };
  template <class S>
  struct Model final : Base {
    explicit Model(S s) : stream(std::move(s)) {}
    Executor get_executor() override { return stream.get_executor(); }
    Task<IoResult> read_some(asio::mutable_buffer b) override { return stream.read_some(b); }
    IoResult try_read_some(asio::mutable_buffer b) override { return stream.try_read_some(b); }
    Task<WaitResult> wait_readable() override { return stream.wait_readable(); }
    PeerState peer_state() override { return stream.peer_state(); }
    Task<IoResult> write(std::span<const asio::const_buffer> b) override { return stream.write(b); }
    IoResult try_write(std::span<const asio::const_buffer> b) override {
      return stream.try_write(b);
    }
    Task<IoResult> send_file(std::span<const asio::const_buffer> p, int fd, std::uint64_t o,
                             std::uint64_t n) override {
      return stream.send_file(p, fd, o, n);
    }
    void watch_writes(Deadline* d) noexcept override { stream.watch_writes(d); }
    void cancel() override { stream.cancel(); }
    void shutdown_send() override { stream.shutdown_send(); }
    void close() override { stream.close(); }
    S stream;
  };
  std::unique_ptr<Base> impl_;
};

// True for the codes of an operation that could not proceed without waiting.
inline bool would_block(const std::error_code& ec) noexcept {
  // The value first: most codes tested are success, which then costs no category lookups.
  const int value = ec.value();
  if (value != asio::error::would_block && value != asio::error::try_again) return false;
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace kiv::http

#include "kiv/http/stream_impl.hpp"
