#pragma once

// Every size, count and time limit of the HTTP engine (HTTP/1.1, HTTP/2 and the TLS stream),
// with its unit in its name.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kiv::http {

// Request heads.
inline constexpr std::size_t READ_BUFFER_INITIAL_BYTES = 8192;
// A head that does not fit in this many bytes is refused with 431.
inline constexpr std::size_t READ_BUFFER_MAX_BYTES = 8192 + 100 * 4096;  // 417792
inline constexpr std::size_t MAX_REQUEST_FIELDS = 100;
// A request target longer than this is refused with 414.
inline constexpr std::size_t MAX_TARGET_BYTES = 65534;
// Longest method token accepted; longer ones are refused with 400.
inline constexpr std::size_t MAX_METHOD_BYTES = 64;

// Request bodies are read this many bytes at a time at most (fewer when less is due).
inline constexpr std::size_t BODY_READ_BYTES = 65536;

// Body bytes that are held rather than passed on at once (HTTP/2 request bodies, streamed
// response bodies) wait in pooled buffers of this size (piece_buffer.hpp); each thread keeps
// this many spare ones.
inline constexpr std::size_t PIECE_BYTES = 65536;
inline constexpr std::size_t SPARE_PIECE_BUFFERS = 4;
// Bytes of an unread body (framing included) that the engine reads and drops after a
// response to keep the connection; a longer remainder ends it with a lingering close.
inline constexpr std::uint64_t MAX_DISCARD_BODY_BYTES = 65536;

// Chunked transfer coding (requests and upstream responses).
inline constexpr std::size_t MAX_CHUNK_LINE_BYTES = 8192;
inline constexpr std::size_t MAX_CHUNK_TRAILER_BYTES = 16384;

// Upstream response heads.
inline constexpr std::size_t MAX_UPSTREAM_HEAD_BYTES = 65536;
inline constexpr std::size_t MAX_UPSTREAM_FIELDS = 64;

// Responses. Answers to pipelined requests that are already buffered are gathered into one
// write while they come to at most this many bytes; an in-memory body is copied into that
// write only up to the second size, a longer one goes out from where it is.
inline constexpr std::size_t MAX_GATHERED_BYTES = 65536;
inline constexpr std::size_t MAX_GATHERED_BODY_BYTES = 16384;
// A file region goes to the socket this many bytes per sendfile call, and the thread turns to
// its other ready work between calls, rather than pushing one connection's whole file into
// its socket in one call until the send buffer is full. On loopback under 64 connections this
// sent 4 MiB files about twice as fast; calls of 128 KiB, 512 KiB or 1 MiB did less well.
inline constexpr std::uint64_t SENDFILE_CALL_BYTES = 262144;
// A connection that sends a file region keeps at most about this many bytes queued and not
// yet sent (TCP_NOTSENT_LOWAT), and is woken for more when half of them have gone, rather
// than the socket taking up to its whole send buffer (megabytes, once autotuned). With the
// limit 4 MiB files went out about a quarter faster, and at a steadier rate.
inline constexpr int SENDFILE_UNSENT_LOWAT_BYTES = 262144;
inline constexpr std::size_t FILE_COPY_CHUNK_BYTES = 65536;

// Connections.
inline constexpr std::chrono::milliseconds DEFAULT_HEADER_TIMEOUT_MS{60'000};
inline constexpr std::chrono::milliseconds DEFAULT_BODY_READ_TIMEOUT_MS{60'000};
// A write that makes no progress for this long ends the connection.
inline constexpr std::chrono::milliseconds DEFAULT_SEND_TIMEOUT_MS{60'000};
// Once a drain has begun, a write that makes no progress for this long ends the connection,
// whatever the send time-out says.
inline constexpr std::chrono::milliseconds DEFAULT_DRAIN_SEND_TIMEOUT_MS{5'000};
// Once a drain has begun, how long a connection with no request in progress may still receive
// one, answered as its last: a kept-alive client under load has usually sent its next request
// already, or is about to, and would see it fail on a connection closed under it.
inline constexpr std::chrono::milliseconds DEFAULT_DRAIN_GRACE_MS{500};
// How long a closing connection keeps reading (and dropping) what the client still sends
// after its last answer: closing with unread input makes the kernel reset the connection,
// which destroys answers the client has not read yet.
inline constexpr std::chrono::milliseconds DEFAULT_LINGER_TIMEOUT_MS{5'000};

// Workspaces (read buffer, head parser, response) kept per serving thread for reuse while
// connections are idle.
inline constexpr std::size_t MAX_POOLED_WORKSPACES = 32;

// TLS streams. Ciphertext is read this many bytes at a time at most (room for a full record);
// the buffer goes back to a per-thread pool whenever OpenSSL has taken all of it.
inline constexpr std::size_t TLS_INPUT_BYTES = 32768;
inline constexpr std::size_t MAX_POOLED_TLS_INPUTS = 64;
// A TLS stream waiting for input reads what comes into a room of its own this size, and only
// then into an input buffer from the pool: the room is held while the connection is idle, so it
// is small, yet enough for a batch of requests in one go.
inline constexpr std::size_t TLS_WAKE_READ_BYTES = 512;
// Plaintext is encrypted this much at a time before the records are written out.
inline constexpr std::size_t TLS_WRITE_BATCH_BYTES = 65536;
// What a write's last batch may carry beyond TLS_WRITE_BATCH_BYTES when that is all that is
// left: a response head or a few frame headers past a batch go with it, rather than in a small
// record and a write of their own.
inline constexpr std::size_t TLS_WRITE_SLACK_BYTES = 512;
// Buffers of records on their way out are kept per serving thread too, while no connection
// of it writes: a batch's room each, enough for the records of a full batch.
inline constexpr std::size_t MAX_POOLED_TLS_OUTPUTS = 64;
// The largest record's plaintext: small buffers are gathered to this size so that a head and
// its body leave in one record.
inline constexpr std::size_t TLS_RECORD_BYTES = 16384;
// Records that OpenSSL writes while it reads (answers to key updates, alerts) wait for the
// client to read them. Writes of our own leave in batches and never come near this many unsent
// bytes: a client that makes them pile up by sending without reading fails its next read
// ("no buffer space"), which ends the connection.
inline constexpr std::size_t TLS_MAX_UNSENT_BYTES = 1 << 20;

// HTTP/2 settings announced to the client.
inline constexpr std::uint32_t H2_MAX_CONCURRENT_STREAMS = 128;
inline constexpr std::uint32_t H2_INITIAL_WINDOW_BYTES = 1048576;
inline constexpr std::uint32_t H2_MAX_FRAME_BYTES = 16384;
// A request whose header list is larger (names, values and 32 bytes per field) is answered 431.
inline constexpr std::uint32_t H2_MAX_HEADER_LIST_BYTES = 16384;
// The receive window of the connection as a whole, raised from the protocol's 65535 at the
// start. It also bounds the request-body bytes a connection holds before handlers read them.
inline constexpr std::int32_t H2_CONNECTION_WINDOW_BYTES = 1048576;

// HTTP/2 protection against peers that make the server work for nothing.
// Streams the peer reset before their handler began (their task still waits its turn): more at
// once end the connection.
inline constexpr std::size_t H2_MAX_PENDING_PEER_RESETS = 20;
// Streams the peer reset while their handler runs on: more at once end the connection, so
// that resets cannot keep more handlers busy than twice the streams a client may open.
inline constexpr std::size_t H2_MAX_ABANDONED_TASKS = H2_MAX_CONCURRENT_STREAMS;
// Streams this side reset because the peer broke the protocol (malformed requests, frames on
// closed streams, flow-control errors, too many streams): more end the connection.
inline constexpr std::size_t H2_MAX_ERROR_RESETS = 1024;
// ... of which this many a second are forgiven again: a burst ends the connection, a fault
// now and then on a connection that lives for days does not.
inline constexpr std::uint64_t H2_ERROR_RESET_RATE_PER_S = 1;
// RST_STREAM frames from the peer: a token bucket of this size, refilled at this rate.
inline constexpr std::uint64_t H2_RESET_BURST = 1000;
inline constexpr std::uint64_t H2_RESET_RATE_PER_S = 33;
// CONTINUATION frames after one HEADERS frame.
inline constexpr std::size_t H2_MAX_CONTINUATIONS = 8;
// SETTINGS and PING acknowledgements queued because the peer does not read them.
inline constexpr std::size_t H2_MAX_QUEUED_ACKS = 1000;
// Frames that ask for work but carry no request (PING, SETTINGS, PRIORITY, DATA frames with
// neither data nor the end of the stream) since the last response was completed.
inline constexpr std::size_t H2_MAX_IDLE_FRAMES = 512;
// Frames are written in batches of about this many bytes.
inline constexpr std::size_t H2_WRITE_BATCH_BYTES = 65536;
// Received bytes are read this many at a time at most.
inline constexpr std::size_t H2_READ_BYTES = 32768;
// A connection that has taken this many bytes without its socket running dry lets the
// thread's other work run before it reads on (its own writer and request tasks included).
inline constexpr std::size_t H2_READ_TURN_BYTES = 65536;
// A graceful stop waits this long for the answer to its PING before it sends the final
// GOAWAY anyway.
inline constexpr std::chrono::milliseconds H2_SHUTDOWN_PING_TIMEOUT_MS{1'000};

}  // namespace kiv::http
