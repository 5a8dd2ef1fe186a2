#pragma once

// A TLS connection over another byte stream (a TcpStream, or whatever the serving core puts
// under it), itself a ByteStream: the HTTP/1.1 connection and the HTTP/2 session serve on it as
// they serve on a plain socket. It is the server side of a client's connection, or, for the
// connections the proxy opens toward upstreams, the client side (`TlsRole::Client`).
//
// OpenSSL does the protocol; this stream moves its records. Received ciphertext is read from
// the stream below into a buffer that OpenSSL reads from, and the records OpenSSL writes
// collect in an output buffer that goes to the stream below with one write. So every write of
// the stream below, handshake included, passes through that stream's own write deadline: the
// send time-out bounds a TLS connection exactly as a plain one (watch_writes() is handed
// down).
//
// One read and one write may be pending at the same time, as an HTTP/2 session needs: a read
// that makes OpenSSL answer something (a key update) leaves the answer to the writer in
// progress, or sends it itself when none is.
//
// Lifecycle: built by the serving core on the connection's thread with an SSL_CTX (or an SSL
// of its own) after the connection is accepted; handshake() runs once, first; then the
// engine reads and writes until it closes the stream. Everything runs on that thread. The
// state lives on the heap, so the stream can be moved (into an AnyStream, to an upgrade
// tunnel) while nothing is pending.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "kiv/http/clock.hpp"
#include "kiv/http/limits.hpp"
#include "kiv/http/memory_stream.hpp"
#include "kiv/http/stream.hpp"

namespace kiv::http {

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using UniqueSsl = std::unique_ptr<SSL, SslFree>;

struct TlsHandshakeOptions {
  // The whole handshake must be done within this; 0: no limit. A client that connects and
  // never finishes its handshake would otherwise hold its connection slot for good.
  std::chrono::milliseconds timeout = DEFAULT_HEADER_TIMEOUT_MS;
  // A handshake write blocked this long without progress fails; 0: no limit.
  std::chrono::milliseconds send_timeout = DEFAULT_SEND_TIMEOUT_MS;
  // Tests: deadlines follow this clock instead of the steady clock.
  ManualClock* clock = nullptr;
};

// Which end of the handshake the stream plays.
enum class TlsRole : std::uint8_t { Server, Client };

namespace detail {
template <class Next>
class TlsState;
}

template <ByteStream Next>
class TlsStream {
 public:
  // A new server-side SSL of `context` (which keeps its own reference to the context).
  TlsStream(Next next, SSL_CTX* context);
  // The caller's SSL, set up as it likes (a per-connection option, a session, the server name
  // a client sends), put in the mode of `role`. A null SSL makes the handshake fail.
  TlsStream(Next next, UniqueSsl ssl, TlsRole role = TlsRole::Server);
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  // Runs the handshake of the stream's role to its end; an error value whose message describes why
  // it failed (the TLS library's reason, "TLS handshake timed out", the end of the stream).
  Task<std::error_code> handshake(TlsHandshakeOptions options = {});

  // After the handshake: the protocol ALPN selected ("" when none), the name the client sent
  // by SNI ("" when none), and whether the session was resumed.
  std::string_view alpn() const noexcept;
  std::string_view server_name() const noexcept;
  bool resumed() const noexcept;
  // The connection's SSL, for what the caller decides from it (the client's certificate
  // chain above all). It stays owned by the stream. Null after the first read or write of a
  // server's TLS 1.3 connection whose records the stream protects itself
  // (tls::protect_records_after_handshake()).
  SSL* native_handle() const noexcept;
  Next& next_layer() noexcept;

  // ByteStream.
  Executor get_executor();
  Task<IoResult> read_some(asio::mutable_buffer buffer);
  IoResult try_read_some(asio::mutable_buffer buffer);
  // As try_read_some(), but without asking the stream below when its last read took less
  // than it had room for: what arrives after that wakes wait_readable(), which reads it, and a
  // receive at once would almost always find nothing. For a loop that waits whenever a read
  // would block; a caller that must know whether bytes wait on the socket uses try_read_some().
  IoResult read_ready(asio::mutable_buffer buffer);
  Task<WaitResult> wait_readable();
  // The stream below's: a record that waits there (close_notify included) counts as bytes.
  PeerState peer_state();
  // Ciphertext has arrived that no read has taken whole. After a read that would block, that is
  // the start of a record whose rest is still on its way: a record that yields nothing (a
  // session ticket, a key update) leaves nothing behind once it is whole, while one that has
  // only begun to arrive may yet be data, an alert or the end.
  bool input_unfinished() const noexcept;
  // Nothing waits in the stream either way: no plaintext or ciphertext taken in that no read
  // has returned, no end of input taken in, no records unwritten and no write under way. A
  // wait on the socket below instead of the stream then misses nothing.
  bool holds_nothing();
  Task<IoResult> write(std::span<const asio::const_buffer> buffers);
  IoResult try_write(std::span<const asio::const_buffer> buffers);
  // Files go through the encryption: read into memory and written.
  Task<IoResult> send_file(std::span<const asio::const_buffer> prefix, int fd, std::uint64_t offset,
                           std::uint64_t length);
  void watch_writes(Deadline* deadline) noexcept;
  // The connection has been idle a while and waits for its next request with nothing to write:
  // the stream gives back what it can make again when bytes come (the cipher contexts of
  // records it protects itself, some 2 kB). Not for every wait: the next record pays for it.
  void rest() noexcept;
  void cancel();
  // Says that the connection ends after what is written from now on: the records of the last
  // write wait in memory for shutdown_send(), whose close_notify leaves with them in one
  // write. The caller must call shutdown_send() (or give up the connection) after them.
  void end_after_writes() noexcept;
  // Sends close_notify, then shuts down the sending side below. What the stream below does
  // not take at once (records still going out, the alert itself) follows in the background,
  // and the sending side below ends after it; a write of no bytes waits for that.
  void shutdown_send();
  void close();

 private:
  // Decrypts into `buffer` what has arrived already: the read's result when that ends it (data,
  // an error, too much unsent), nothing when the stream below must be read first.
  std::optional<IoResult> read_arrived(asio::mutable_buffer buffer);

  std::shared_ptr<detail::TlsState<Next>> state_;
};

extern template class TlsStream<TcpStream>;
extern template class TlsStream<AnyStream>;
extern template class TlsStream<MemoryStream>;

}  // namespace kiv::http

#include "kiv/http/tls_stream_impl.hpp"
