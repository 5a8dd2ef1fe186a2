#pragma once

// The HTTP/2 server side of one connection: the codec of kiv-http (h2/: the connection machine
// and header compression) frames the protocol, driven through memory (it never touches the
// socket); response bodies share the client's windows round-robin, and every frame produced
// in one turn leaves in one write; every request runs the same Handler as HTTP/1.1, on
// the connection's thread, interleaved with the others: requests whose handlers answer at
// once run one after another in one task, and one whose handler waits leaves the rest to
// another.
//
// Lifecycle: built by the serving core for a connection whose TLS handshake chose "h2", on
// the serving thread that owns it; run() serves until the connection is finished and never
// reports an error. run() returns only once every request task has ended, so the handler may
// be released then. All calls, shutdown() included, are made on that thread.
//
// Behaviour:
// - the server's SETTINGS: 128 concurrent streams, 1 MiB initial window, 16 KiB frames and a
//   16 KiB header list; the connection's own window is raised to 1 MiB at the start;
// - request bodies are flow-controlled by the handler: bytes go back to the client's window
//   only once the handler has read them, so a connection holds at most its window of unread
//   body; each wait for body bytes has the body timeout; the bytes wait in pooled 64 KiB
//   pieces (piece_buffer.hpp), small frames filling the last one, each handed to the handler
//   whole and given back to the pool once read: a stream that has read everything holds none;
// - responses: header names are sent in lower case; connection-specific fields (and those
//   that Connection names) are left out, as are fields that are not well-formed; a date is
//   added when the response has none; content-length is set from a body of known size (a
//   HEAD or 304 answer keeps the handler's); a response the engine cannot send (status
//   outside 200-999, a stream body without a source) is answered 500; a body that fails or
//   breaks its declared length resets the stream; a file is read straight into the frames as
//   they are written, and one that fails or shrinks meanwhile resets the stream (INTERNAL_ERROR);
// - the response bytes a connection holds in memory that are not framed yet (the rest
//   of an in-memory body, the current piece of a streamed one, and the state a streamed
//   body's source reports, a compressor's; a file holds none) are bounded at 2 MiB: at or
//   past it, complete requests wait in arrival order before their handler starts, and
//   streamed bodies before they fetch their next piece, until the client's windows let held
//   bytes go (or streams holding them are reset); an answer larger than the bound is still
//   sent whole;
// - a stream that closes while its request task runs (reset by either side, or the
//   connection's end) cancels the task (see Handler::serve): what its handler or its body's
//   source awaits ends at once;
// - malformed requests (upper-case or connection-specific field names, a pseudo-header
//   missing, repeated or misplaced, a field with a forbidden character, a content-length the
//   DATA frames do not match, a host that differs from :authority, trailers that carry a
//   pseudo-header or do not end the stream) are refused with RST_STREAM PROTOCOL_ERROR before
//   the handler sees them; a header list over 16 KiB is answered 431 (body from
//   Handler::refused); a request with neither :authority nor Host is served, without Host;
// - a HEADERS frame on a stream the client has already used and that is gone ends the
//   connection with GOAWAY PROTOCOL_ERROR, and DATA on it is answered RST_STREAM
//   STREAM_CLOSED, unless this side reset that stream within the last second (one of the last
//   50 it reset): the client may have sent them before it saw the reset;
// - floods end the connection with GOAWAY ENHANCE_YOUR_CALM or at once: more than 20 streams
//   reset by the client before their task began (their handler never runs), more than 128
//   reset while their handler runs on, more than 1000 resets in a burst
//   (refilled at 33 a second), more than 1024 streams reset for the client's protocol errors,
//   more than 512 frames that carry no request (PING, SETTINGS, PRIORITY, empty DATA) between
//   two completed responses, more than 8 CONTINUATION frames after a HEADERS frame, 1000
//   acknowledgements the client does not read; a connection that ends for the client's fault
//   lingers after its GOAWAY like any other, so that the client reads why before the close (a
//   preface that is not HTTP/2, or a client that reads none of the answers to its frames, is
//   closed at once);
// - the send time-out bounds every write of the connection, and also a response that the
//   client's flow-control window keeps from moving: its stream is reset (CANCEL);
// - without an open stream, the connection waits at most the idle timeout for a request
//   (and for the client's preface at the start), then sends GOAWAY and closes;
// - shutdown() drains: GOAWAY with the largest stream id and a PING; when the PING is
//   answered (or after a second) GOAWAY with the last stream accepted; accepted streams
//   complete, no new one is accepted, and the connection closes; a write then gets the
//   drain's shorter send limit.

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

struct Http2Options {
  // Without an open stream, how long the connection waits for the next request (and for the
  // client's preface at the start); 0 disables it.
  std::chrono::milliseconds idle_timeout = DEFAULT_HEADER_TIMEOUT_MS;
  // Each wait for request-body bytes; 0 disables it.
  std::chrono::milliseconds body_read_timeout = DEFAULT_BODY_READ_TIMEOUT_MS;
  // A write blocked this long without progress ends the connection, and a response held
  // back by the client's window this long is reset; 0 disables it.
  std::chrono::milliseconds send_timeout = DEFAULT_SEND_TIMEOUT_MS;
  // The write limit after shutdown(), whatever send_timeout says; 0 leaves send_timeout.
  std::chrono::milliseconds drain_send_timeout = DEFAULT_DRAIN_SEND_TIMEOUT_MS;
  // How long a connection that ended with GOAWAY reads and drops input; 0: it closes at once.
  std::chrono::milliseconds linger_timeout = DEFAULT_LINGER_TIMEOUT_MS;
  // Tests and fuzzing: deadlines follow this clock instead of the steady clock.
  ManualClock* clock = nullptr;
};

namespace detail {
template <class S>
class H2Connection;
}

template <ByteStream Stream>
class Http2Session {
 public:
  Http2Session(Stream stream, Handler& handler, asio::ip::tcp::endpoint peer,
               Http2Options options = {});
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  Task<void> run();
  // Graceful drain (see above). Idempotent; before run() it takes effect when run() starts.
  void shutdown();
  // Requests handed to the handler so far.
  std::uint64_t requests() const noexcept;

 private:
  std::shared_ptr<detail::H2Connection<Stream>> state_;
};

extern template class Http2Session<TcpStream>;
extern template class Http2Session<AnyStream>;
extern template class Http2Session<MemoryStream>;
extern template class Http2Session<TlsStream<TcpStream>>;
extern template class Http2Session<TlsStream<MemoryStream>>;

}  // namespace kiv::http
