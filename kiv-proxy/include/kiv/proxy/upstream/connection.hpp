#pragma once

// A connection to an upstream server, and the failures of its I/O.
//
// Every wait toward an upstream has its own deadline, counted from the moment it starts: a
// connect, a read, a write of the whole buffers handed over. A read and a write may wait at
// the same time (a request body still going out while the answer is read), each under its own
// deadline. One timer per serving thread serves
// the waits of all its upstream connections; it is moved only when a deadline earlier than its
// wake-up is set, so that connections and their reads and writes with the same time-out cost no
// timer call each. A deadline that passes cancels the operation in progress, which then fails
// with "upstream timed out". A wait whose outcome had come when its deadline passed keeps it.
//
// Cancellation of the awaiting task (the client went away) ends a wait at once too; that
// failure is of kind Cancelled and is never reported: the request is gone.
//
// A connection carries plain TCP, or TLS once `start_tls` has run its handshake on it; the
// exchange, the relay, the tunnels and the pool use both alike.
//
// Lifecycle: made by `Connection::connect` on the serving thread of the request, used by one
// exchange at a time (an idle one waits in the thread's pool), closed when dropped. Never
// crosses threads.

#include <asio/buffer.hpp>
#include <asio/cancellation_state.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/http/stream.hpp"
#include "kiv/http/tls_stream.hpp"

namespace kiv::proxy::upstream {

class UpstreamError {
 public:
  enum class Kind : std::uint8_t {
    TimedOut,          // a wait passed its deadline
    UnexpectedEof,     // the upstream closed before a head or body was complete
    InvalidData,       // what the upstream sent cannot be used
    ClientBodyFailed,  // the client's body failed while it was being sent on
    Cancelled,         // the request was given up (its client went away)
    Io,                // the system's error
    // The request body kept in a temporary file was not read in time through the file-I/O
    // gate: this server's failure, not the upstream's, answered with status().
    BodyFile,
  };
  UpstreamError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // A BodyFile failure answered with `status`.
  static UpstreamError body_file(std::uint16_t status, std::string text) {
    UpstreamError error(Kind::BodyFile, std::move(text));
    error.status_ = status;
    return error;
  }
  Kind kind() const noexcept { return kind_; }
  std::string_view message() const noexcept { return text_; }
  // The status a BodyFile failure is answered with (503, 500); 0 for the other kinds.
  std::uint16_t status() const noexcept { return status_; }
  // The failure came before any byte of the request could reach the upstream: the first write
  // took nothing.
  bool nothing_sent() const noexcept { return nothing_sent_; }
  void set_nothing_sent(bool value) noexcept { nothing_sent_ = value; }

 private:
  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  bool nothing_sent_ = false;
};

// "upstream timed out"
UpstreamError timed_out();
// "upstream closed mid-response"
UpstreamError unexpected_eof();
UpstreamError invalid_data(std::string text);

// Whether the TCP connection `fd`, made to `dest`, has its own end at `dest`: it reached
// itself. A connect to a loopback port that nothing listens on may be given that very port as
// its own and then complete with itself; only destinations that can meet themselves (loopback,
// a port the system hands out for outgoing connections) are looked at, the others are false.
// `segments_in`, the count of segments the connection has received when known, spares asking
// the system for its own end when it shows the connection cannot have met itself.
bool connected_to_itself(int fd, const common::SocketAddr& dest,
                         std::optional<std::uint32_t> segments_in = std::nullopt) noexcept;

// A time-out of whole seconds as the upstream settings give it; one too large to be added to the
// clock means no deadline.
using UpstreamTimeout = std::chrono::seconds;
// A wait without a deadline.
inline constexpr UpstreamTimeout WITHOUT_DEADLINE = UpstreamTimeout::max();

class Connection {
 public:
  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Inline: a connection moves through several holders, and the moved-from ones have nothing
  // to close.
  ~Connection() {
    if (state_) close();
  }

  // A TCP connection to `addr` within `timeout`, with TCP_NODELAY unless `no_delay` is false.
  // Errors: TimedOut, Cancelled, or Io with the system's text (such as "Connection refused").
  static http::Task<kiv::Expected<Connection, UpstreamError>> connect(common::SocketAddr addr,
                                                                      UpstreamTimeout timeout,
                                                                      bool no_delay = true);
  // connect() in two steps, for a caller that spares the task when the connection is made at
  // once, as it mostly is with a near upstream: connect_now gives the outcome when there is one
  // without waiting; otherwise nothing, and `pending` goes to finish_connect, which waits for
  // it within `timeout`.
  static std::optional<kiv::Expected<Connection, UpstreamError>> connect_now(
      const http::Executor& executor, common::SocketAddr addr, bool no_delay, Connection& pending);
  static http::Task<kiv::Expected<Connection, UpstreamError>> finish_connect(
      Connection pending, common::SocketAddr addr, UpstreamTimeout timeout, bool no_delay);
  // A Unix-domain stream connection to the socket at `path`, on `executor`'s thread. Never
  // waits: such a connect completes or fails at once (a full listen queue fails too). Errors:
  // Io with the system's text (such as "No such file or directory").
  static kiv::Expected<Connection, UpstreamError> connect_unix(const http::Executor& executor,
                                                               std::string_view path);

  // Runs the client side of a TLS handshake with `ssl` on this new connection within
  // `timeout`; afterwards every read and write goes through TLS. `keep` lives as long as the
  // connection (what the callbacks of `ssl` point into). Errors: TimedOut, Cancelled, or Io with
  // the TLS layer's text.
  http::Task<kiv::Expected<void, UpstreamError>> start_tls(http::UniqueSsl ssl,
                                                           UpstreamTimeout timeout,
                                                           std::shared_ptr<const void> keep);

  // Reads what has arrived into `buffer`, waiting at most `timeout` for the first byte; 0 at the
  // end of the stream.
  http::Task<kiv::Expected<std::size_t, UpstreamError>> read_some(asio::mutable_buffer buffer,
                                                                  UpstreamTimeout timeout);
  // read_some in two halves around a read the caller awaits itself, which spares a task per
  // read: begin_read arms the time-out and gives the read (the socket's, or under TLS the TLS
  // stream's), end_read ends it as read_some would. The connection must outlive the read, and
  // `cancelled` tells whether the caller's task was cancelled. A read begun with
  // WITHOUT_DEADLINE may be given one later, while it waits, by limit_read. Nothing when the
  // connection is closed. The upstream side reads through ReadInto, which uses these.
  std::optional<http::Task<http::IoResult>> begin_read(asio::mutable_buffer buffer,
                                                       UpstreamTimeout timeout);
  kiv::Expected<std::size_t, UpstreamError> end_read(const http::IoResult& result, bool cancelled);
  // Writes every byte of `buffers` within `timeout` (one deadline for them all). A failure
  // that took none of the bytes says so (`nothing_sent`).
  http::Task<kiv::Expected<void, UpstreamError>> write(std::span<const asio::const_buffer> buffers,
                                                       UpstreamTimeout timeout);
  http::Task<kiv::Expected<void, UpstreamError>> write(std::string_view bytes,
                                                       UpstreamTimeout timeout);
  // What write() does before it waits, without a task: the outcome when the socket took every
  // byte or failed, nothing when the rest must wait (write_rest), `sent` bytes being out.
  std::optional<kiv::Expected<void, UpstreamError>> write_now(
      std::span<const asio::const_buffer> buffers, std::size_t& sent);
  // Writes `buffers` from byte `sent` on, as write() does.
  http::Task<kiv::Expected<void, UpstreamError>> write_rest(
      std::span<const asio::const_buffer> buffers, std::size_t sent, UpstreamTimeout timeout);

  // The read in progress, begun without a deadline, must end within `timeout` from now.
  void limit_read(UpstreamTimeout timeout) noexcept;
  // Ends the waits in progress at once; they fail as cancelled.
  void cancel() noexcept;

  // While the connection waits idle in a pool: `ended(owner, identity())` is called once, from
  // the event loop, when the upstream sends anything or closes (whole records that give no
  // bytes, such as a TLS session ticket, do not count; a record that has only begun to arrive
  // does), or when `idle` has passed; the callee drops the connection. end_idle_watch ends the
  // watch without a call. Starting the watch costs one non-blocking peek, which is also the look
  // for bytes that came after the answer (TLS records that came with the answer's end, already
  // off the socket, are looked at in the next turn instead).
  using IdleEnded = void (*)(void* owner, const void* which) noexcept;
  void watch_idle(UpstreamTimeout idle, IdleEnded ended, void* owner) noexcept;
  void end_idle_watch() noexcept;
  // What tells this connection from the others, for the owner of a watch.
  const void* identity() const noexcept { return state_.get(); }

  bool is_open() const noexcept;
  // Whether the upstream has closed its side, reset the connection or sent bytes nobody asked
  // for, as an idle connection shows before it is used: one look, without waiting. Over TLS a
  // record that has only begun to arrive counts too, since it may be any of those once whole.
  bool unusable() const noexcept;
  // The executor of the connection's serving thread, for tasks that go on with it (a relay).
  http::Executor get_executor() const noexcept;
  // Ends the sending side (the upstream reads the end of the stream); errors are ignored.
  void shutdown_send() noexcept;
  // Closes the connection at once; pending waits end.
  void close() noexcept;
  // close(), with a reset where the connection is TCP, for a protocol that ends its exchanges
  // within the stream and never reuses the connection: whatever is still in flight either way
  // is dropped, the upstream's next read fails instead of ending, and it keeps no closed
  // connection behind.
  void abort() noexcept;

  struct State;

 private:
  friend class ReadInto;
  explicit Connection(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  // The connection made: refused when it reached itself, else set up as asked.
  static kiv::Expected<Connection, UpstreamError> established(
      Connection conn, const common::SocketAddr& addr, bool no_delay,
      std::optional<std::uint32_t> segments_in = std::nullopt);
  std::shared_ptr<State> state_;
};

// One read into a room the caller lends: the reads of an exchange and of its body go through it
// (the head of an answer, a body read whole, a relayed body, FastCGI records), so that each
// reads, waits and ends on cancellation alike. (A tunnel's reads, outside an exchange, are
// read_some's.) It is awaited in the caller's own frame, since a task
// per read would cost a frame each:
//
//   ReadInto read(conn, room, cancel);
//   if (!read.done()) {
//     const http::IoResult result = co_await read.wait(timeout);
//     read.woke(result);
//   }
//   kiv::Expected<std::size_t, UpstreamError>& got = read.result();
//
// What has arrived is taken at once, without a wait, a deadline or a pass through the event
// loop, when bytes are likely there: the caller expects them (`expect_now`: an answer under
// load is mostly there once the request has gone out), or the connection's last read filled its
// whole room. Otherwise the read is the socket's own, which tries once before it waits: trying
// first here too would cost a second receive that finds nothing. Under TLS the TLS stream reads,
// which decrypts what it holds before it waits.
//
// A read that waited while the caller's task was cancelled (`cancel`, the task's state, read
// when the wait ends) fails as Cancelled even when bytes came with it: the request is gone, and
// a connection given up that way is closed, so nothing is lost that anybody would read.
//
// Lifecycle: made by the reading task on the connection's thread, for one read; the
// connection, the room and `cancel` must outlive it.
class ReadInto {
 public:
  ReadInto(Connection& conn, asio::mutable_buffer room, const asio::cancellation_state& cancel,
           bool expect_now = false);
  // The read has its outcome (result()); otherwise it is to be awaited (wait(), then woke()).
  bool done() const noexcept { return got_.has_value(); }
  // The read to await, with its deadline `timeout` from now; only when !done().
  http::Task<http::IoResult> wait(UpstreamTimeout timeout);
  // Ends the read with what the awaited read gave.
  void woke(const http::IoResult& result);
  // The count read, 0 at the end of the stream, or the failure: TimedOut, Cancelled, Io.
  kiv::Expected<std::size_t, UpstreamError>& result() noexcept { return *got_; }

 private:
  Connection* conn_;
  asio::mutable_buffer room_;
  const asio::cancellation_state* cancel_;
  std::optional<kiv::Expected<std::size_t, UpstreamError>> got_;
};

}  // namespace kiv::proxy::upstream
