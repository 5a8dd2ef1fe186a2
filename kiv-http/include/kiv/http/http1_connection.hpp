#pragma once

// The HTTP/1.1 server side of one connection: reads request heads, hands each request to
// the Handler, writes its response, and keeps the connection alive between requests.
//
// Lifecycle: built by the serving core for an accepted connection, on the serving thread
// that owns it; run() serves until the connection is finished (closed by either side,
// timed out, refused, drained, or handed over after a 101) and never reports an error. All
// calls, shutdown() included, are made on that thread. The task returned by run() holds the
// connection's state, so the object itself is needed only to call shutdown().
//
// Behaviour:
// - one request in flight; pipelined requests are answered in order, and the answers to
//   requests already received go out together;
// - every wait has a deadline: the header timeout runs from the moment a head is awaited
//   until it is complete and closes the connection without an answer; each wait for body
//   bytes has the body timeout; a write that makes no progress for the send timeout ends
//   the connection ("send_timeout: client stopped reading the response");
// - refused heads get a minimal answer (400, 414, 431, 505) with "Connection: close" (body
//   from Handler::refused); an HTTP/2 preface gets no answer; a response the engine cannot
//   send (status outside 100-999, a stream body without a source, a 101 without an
//   upgrade) is answered 500 instead;
// - a connection that ends after an answer shuts down its sending side and reads and drops
//   what the client still sends until it closes or the linger timeout passes, so that the
//   kernel does not reset the connection under answers the client has not read yet;
// - the client's half-close ends the connection once the requests before it are answered,
//   except that a request still waiting (its handler suspended, or its answer's write or
//   source blocked) when the client closes or resets the connection is cancelled at once (see
//   Handler::serve) and the connection ends unanswered; bytes from the client (a body, a
//   pipelined request) stop the watch for that request;
// - shutdown() drains. The request in progress is answered as the last. A connection with none,
//   whether or not it has answered a request, gets the drain grace (Http1Options::drain_grace):
//   a request whose head is complete before the grace ends (the header timeout still applies)
//   is answered as the last, with "Connection: close"; otherwise the connection closes when the
//   grace ends, together with any part of a head it has received. An answer that already
//   promised the next request when the drain began leaves its connection the same grace, from
//   the moment it has gone out. The grace ends at a time fixed when it begins, whatever the
//   client sends. A connection that has answered lingers as any closing connection does; one
//   that has not has nothing to protect and closes without lingering. With a grace of 0, a
//   connection with no request in progress closes at once. Once draining, a write that makes no
//   progress for the drain's send limit ends the connection. Two settings change this for a
//   connection with no request in progress: with Http1Options::drain_waits_for_first, one that
//   has answered nothing yet waits for its first request under the header timeout alone and
//   answers it as its last (its owner decides how long it keeps such a connection); with
//   DrainIdle::Close, one that has answered closes at once, lingering only when the client has
//   sent bytes that were not read;
// - an idle connection gives its buffers back to its thread's pool while it waits;
// - with a parking place (park_with), a connection that has answered, has nothing buffered,
//   nothing to write, no request in progress and no drain begun, and has waited in vain for a
//   tick of its thread's watch queue (10-20 ms: a busy client's next request comes sooner),
//   stops waiting in its task: it hands its stream and what it needs to go on (Http1Parked) to
//   the parking place, and run() ends without closing the stream. Whoever holds it then waits
//   for the stream to be readable without any task, and makes a new connection over it that is
//   told resume() before run(): it reads at once and keeps the counts and the header deadline
//   that the parked one had. An idle connection then costs its owner's record and the socket,
//   not the frames of its tasks and this state. A parking place that refuses is not asked
//   again until bytes of a head have been read.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "kiv/http/clock.hpp"
#include "kiv/http/limits.hpp"
#include "kiv/http/memory_stream.hpp"
#include "kiv/http/message.hpp"
#include "kiv/http/stream.hpp"
#include "kiv/http/tls_stream.hpp"

namespace kiv::http {

struct Http1Options {
  // From the start of the wait for a head to its end; 0 disables it.
  std::chrono::milliseconds header_timeout = DEFAULT_HEADER_TIMEOUT_MS;
  // Each wait for request-body bytes; 0 disables it.
  std::chrono::milliseconds body_read_timeout = DEFAULT_BODY_READ_TIMEOUT_MS;
  // A write blocked this long without progress ends the connection; 0 disables it.
  std::chrono::milliseconds send_timeout = DEFAULT_SEND_TIMEOUT_MS;
  // The same after shutdown(), whatever send_timeout says; 0 leaves send_timeout alone.
  std::chrono::milliseconds drain_send_timeout = DEFAULT_DRAIN_SEND_TIMEOUT_MS;
  // After shutdown(), how long a connection with no request in progress may still receive one,
  // which is answered as its last; 0: it closes at once.
  std::chrono::milliseconds drain_grace = DEFAULT_DRAIN_GRACE_MS;
  // How long a closing connection reads and drops input; 0: it closes at once.
  std::chrono::milliseconds linger_timeout = DEFAULT_LINGER_TIMEOUT_MS;
  // After shutdown(), a connection that has answered nothing yet waits for its first request
  // without the drain grace, under the header timeout, and answers it as its last.
  bool drain_waits_for_first = false;
  bool keep_alive = true;
  // Tests and fuzzing: deadlines follow this clock instead of the steady clock.
  ManualClock* clock = nullptr;
};

// What a drain does with a connection that has answered requests and has none in progress.
enum class DrainIdle : std::uint8_t {
  // The drain grace: the client may be sending its next request already, and another server
  // (the process's next configuration) takes its later ones.
  Grace,
  // Closed at once: nothing serves the client after the drain, and the drain need not wait.
  Close,
};

// What a connection that parked carries over to the connection that resumes it.
struct Http1Parked {
  std::uint64_t requests = 0;   // handed to the handler so far
  std::uint64_t responses = 0;  // answered so far
  // The end of the header timeout of the wait for the next head, which runs across the park;
  // time_point::max() when there is none.
  std::chrono::steady_clock::time_point head_deadline =
      std::chrono::steady_clock::time_point::max();
};

// Where an idle connection may go instead of waiting in its task (see above). `park` is called
// on the connection's thread with the connection's stream: it either moves the stream out and
// returns true, or leaves it and returns false (the connection then waits in its task, as
// without a parking place, until it has read more of a head). `owner` is passed back to it
// and must outlive the connection's run().
template <class Stream>
struct Http1Parking {
  using Park = bool (*)(void* owner, Stream& stream, const Http1Parked& parked);
  Park park = nullptr;
  void* owner = nullptr;
};

namespace detail {
template <class S>
class Http1State;
}

template <ByteStream Stream>
class Http1Connection {
 public:
  Http1Connection(Stream stream, Handler& handler, asio::ip::tcp::endpoint peer,
                  Http1Options options = {});
  ~Http1Connection();
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  Task<void> run();
  // Before run(): where the connection parks when it is idle (see above).
  void park_with(Http1Parking<Stream> parking) noexcept;
  // Before run(): this connection goes on from one that parked. It reads at once, counts on
  // from its counts and keeps its header deadline.
  void resume(const Http1Parked& parked) noexcept;
  // Graceful drain (see above). Idempotent: the first call decides.
  void shutdown(DrainIdle idle = DrainIdle::Grace);
  // Requests handed to the handler so far.
  std::uint64_t requests() const noexcept;

 private:
  std::shared_ptr<detail::Http1State<Stream>> state_;
};

extern template class Http1Connection<TcpStream>;
extern template class Http1Connection<AnyStream>;
extern template class Http1Connection<MemoryStream>;
extern template class Http1Connection<TlsStream<TcpStream>>;

}  // namespace kiv::http
