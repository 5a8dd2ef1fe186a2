#pragma once

// The HTTP/1.1 server side of one connection: reads request heads, hands each request to
// the Handler, writes its response, and keeps the connection alive between requests.
//
// Lifecycle: built by the serving core for an accepted connection, on the serving thread
// that owns it; run() serves until the connection is finished (closed by either side,
// timed out, refused, drained, or handed over after a 101) and never reports an error. All
// calls, shutdown() included, are made on that thread. The object must outlive run().
//
// Behaviour:
// - one request in flight; pipelined requests are answered in order;
// - the header timeout runs from the moment a head is awaited until it is complete, and
//   closes the connection without an answer when it expires;
// - refused heads get a minimal answer (400, 414, 431) with "Connection: close" (body from
//   Handler::refused); an HTTP/2 preface gets no answer;
// - the client's half-close ends the connection;
// - shutdown() drains: an idle connection that has answered a request closes at once;
//   otherwise the request in progress (or the first one) is answered as the last.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "kiv/http/limits.hpp"
#include "kiv/http/message.hpp"
#include "kiv/http/stream.hpp"

namespace kiv::http {

struct Http1Options {
  // From the start of the wait for a head to its end; 0 disables it.
  std::chrono::milliseconds header_timeout = DEFAULT_HEADER_TIMEOUT_MS;
  // Each wait for request-body bytes; 0 disables it.
  std::chrono::milliseconds body_read_timeout = DEFAULT_BODY_READ_TIMEOUT_MS;
  bool keep_alive = true;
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

  asio::awaitable<void> run();
  // Graceful drain (see above). Idempotent.
  void shutdown();
  // Requests handed to the handler so far.
  std::uint64_t requests() const noexcept;

 private:
  std::shared_ptr<detail::Http1State<Stream>> state_;
};

extern template class Http1Connection<TcpStream>;
extern template class Http1Connection<AnyStream>;

}  // namespace kiv::http
