// Connection set-up and HTTP serving: from an accepted socket to the HTTP engine that serves
// it, with the graceful stop of the connection when its generation stops.

// GCC 12 takes Asio's recycled coroutine frame for one that plain operator new returned when it
// inlines a frame's destruction here: a false warning, since Asio allocates and frees every
// frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kiv/core/log.hpp"
#include "kiv/http/clock.hpp"
#include "kiv/http/http1_connection.hpp"
#include "kiv/http/http2_session.hpp"
#include "kiv/http/limits.hpp"
#include "kiv/http/tls_stream.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/request_service.hpp"
#include "parking.hpp"

namespace kiv::proxy::server {
namespace {

// How long a connection with no request in progress may still start one after the stop.
constexpr std::chrono::milliseconds DRAIN_GRACE = http::DEFAULT_DRAIN_GRACE_MS;

// Whole seconds of the configuration as a timeout; 0 stays 0 (no limit), and a value beyond
// any sensible one is cut where the clock arithmetic stays safe.
std::chrono::milliseconds seconds_ms(std::uint64_t secs) noexcept {
  constexpr std::uint64_t MAX_SECS = 1'000'000'000;  // about 31 years
  return std::chrono::milliseconds(std::min(secs, MAX_SECS) * 1000);
}

// A connection whose engine drains a connection with no request in progress itself
// (HTTP/1.1: Http1Options::drain_waits_for_first and DrainIdle).
template <class Connection>
constexpr bool DRAINS_ITSELF = false;
template <class Stream>
constexpr bool DRAINS_ITSELF<http::Http1Connection<Stream>> = true;

// Tells a connection to finish once its generation stops.
// - HTTP/1.1 is told at once. Its engine answers the request in progress as the last. A
//   connection idle after its answers closes at once at a stop (lingering only for bytes the
//   client sent that were not read); at a reload it gets DRAIN_GRACE, since its client is likely
//   to send its next request right away and the new generation takes the ones after. A
//   connection that has not had a request yet answers its first, whenever it comes, as the last
//   ("Connection: close"): served as usual for DRAIN_GRACE, after which it no longer holds its
//   generation (RequestService::stand_aside) and is closed when the generation's serving thread
//   ends, unless its request came first. A grace of the watch's own would let such a request
//   through with keep-alive, and the client's next one would meet the close.
// - Any other connection is told at once when it has started a request; otherwise after
//   DRAIN_GRACE, during which a request it sends is served as usual (HTTP/2's GOAWAY tells the
//   client which requests to send again).
// Either way a client that sends nothing holds its generation for DRAIN_GRACE, not until the
// generation's final cut, and a connection that starts after the stop sees it at once. Without a
// request service (a TLS handshake under way) the connection only ever gets the grace. Lives in
// the connection's task, on its thread.
template <class Connection>
class DrainWatch {
 public:
  DrainWatch(const core::shutdown::Watch& stop, http::Executor executor, Connection& connection,
             RequestService* service)
      : stop_(stop),
        executor_(executor),
        connection_(connection),
        service_(service),
        on_stop_(stop, [this] { stopped(); }) {}
  DrainWatch(const DrainWatch&) = delete;
  DrainWatch& operator=(const DrainWatch&) = delete;
  ~DrainWatch() {
    if (alive_) *alive_ = false;
  }

 private:
  void stopped() {
    const bool started = service_ != nullptr && service_->request_count() > 0;
    if constexpr (DRAINS_ITSELF<Connection>) {
      connection_.shutdown(stop_.reason() == core::shutdown::Reason::Replaced
                               ? http::DrainIdle::Grace
                               : http::DrainIdle::Close);
      if (started) return;
    } else if (started) {
      connection_.shutdown();
      return;
    }
    // Made only now: a connection that never sees a stop allocates nothing for it.
    alive_ = std::make_shared<bool>(true);
    grace_.emplace(executor_, DRAIN_GRACE);
    grace_->async_wait([alive = alive_, this](std::error_code ec) {
      if (!ec && *alive) grace_ended();
    });
  }

  void grace_ended() {
    if constexpr (DRAINS_ITSELF<Connection>) {
      // A request that has started holds the generation by itself.
      if (service_->request_count() == 0) service_->stand_aside();
    } else {
      connection_.shutdown();
    }
  }

  const core::shutdown::Watch& stop_;  // the connection task's own, which outlives this
  http::Executor executor_;
  Connection& connection_;
  RequestService* service_;
  std::shared_ptr<bool> alive_;  // false once the connection's task has let go of this
  std::optional<http::SteadyTimer> grace_;
  core::shutdown::Callback on_stop_;  // last: it may fire while this is being made
};

// How long a connection may wait for a request head (and a TLS client for the end of its
// handshake): the smaller of `keepalive_timeout` and `client_header_timeout`. 0 means no limit,
// as every other time-out of 0 does.
std::chrono::milliseconds header_timeout(const ir::Globals& globals) noexcept {
  return seconds_ms(std::min(globals.keepalive_timeout_secs, globals.client_header_timeout_secs));
}

// The HTTP/1.1 settings of the configuration.
http::Http1Options http1_settings(const ir::Globals& globals) noexcept {
  http::Http1Options settings;
  settings.header_timeout = header_timeout(globals);
  settings.body_read_timeout = seconds_ms(globals.client_body_timeout_secs);
  settings.send_timeout = seconds_ms(globals.send_timeout_secs);
  // The stop does not shorten the send time-out: the generation's own deadline bounds a drain.
  settings.drain_send_timeout = std::chrono::milliseconds(0);
  settings.drain_grace = DRAIN_GRACE;
  // The serving side keeps the grace of such a connection (DrainWatch).
  settings.drain_waits_for_first = true;
  settings.keep_alive = true;
  return settings;
}

// The HTTP/2 settings of the configuration: its time-outs as HTTP/1.1 has them, the wait for a
// request head serving as the wait for the next request.
http::Http2Options http2_settings(const ir::Globals& globals) noexcept {
  http::Http2Options settings;
  settings.idle_timeout = header_timeout(globals);
  settings.body_read_timeout = seconds_ms(globals.client_body_timeout_secs);
  settings.send_timeout = seconds_ms(globals.send_timeout_secs);
  settings.drain_send_timeout = std::chrono::milliseconds(0);
  return settings;
}

// Serves `stream` with `Protocol` (the HTTP/2 session) until the connection ends. HTTP/1.1 has
// serve_http1, which parks.
template <class Protocol, class Stream, class Settings>
http::Task<void> serve_protocol(std::shared_ptr<ProxyServer> server, Stream stream,
                                asio::ip::tcp::endpoint peer, core::shutdown::Watch stop,
                                RequestService::Options options, Settings settings) {
  const http::Executor executor = stream.get_executor();
  RequestService service(std::move(server), options);
  Protocol connection(std::move(stream), service, peer, settings);
  const DrainWatch<Protocol> drain(stop, executor, connection, &service);
  co_await connection.run();
}

// The per-request service's settings of a plain connection.
RequestService::Options plain_options(const ProxyServer& server, const ir::Globals& globals,
                                      const asio::ip::tcp::endpoint& peer, std::uint64_t conn_id) {
  RequestService::Options options;
  options.connection.peer =
      common::SocketAddr::from_sockaddr(peer.data(), static_cast<socklen_t>(peer.size()))
          .value_or(common::SocketAddr());
  options.connection.scheme = "http";
  options.connection.file_regions = server.file_io().is_inline();
  options.conn_id = conn_id;
  options.keepalive_limit = globals.keepalive_requests;
  return options;
}

using TlsOverTcp = http::TlsStream<http::TcpStream>;

// Where an HTTP/1.1 connection parks (parking.hpp): what the record takes from the serving
// task, which outlives the connection's run().
struct Parking {
  RequestService& service;
  const asio::ip::tcp::endpoint& peer;
  const core::shutdown::Watch& stop;
  // Of a TLS connection: the verdict on its client's certificate, made once after the
  // handshake, which the connection keeps across its parks.
  std::optional<std::string_view> client_cert_error;
};

template <class Stream>
bool park_idle(void* owner, Stream& stream, const http::Http1Parked& parked);

// HTTP/1.1 over `stream` until the connection ends or parks: after a TLS handshake, or when a
// parked connection goes on (`resumed`: a new request service and HTTP/1.1 state, which read
// at once).
template <class Stream>
http::Task<void> serve_http1(std::shared_ptr<ProxyServer> server, Stream stream,
                             asio::ip::tcp::endpoint peer, core::shutdown::Watch stop,
                             RequestService::Options options,
                             std::optional<http::Http1Parked> resumed) {
  const http::Http1Options settings = http1_settings((*server->routing())->globals);
  const http::Executor executor = stream.get_executor();
  RequestService service(std::move(server), options);
  http::Http1Connection<Stream> connection(std::move(stream), service, peer, settings);
  Parking parking{service, peer, stop, options.client_cert_error};
  connection.park_with({&park_idle<Stream>, &parking});
  if (resumed) connection.resume(*resumed);
  const DrainWatch<http::Http1Connection<Stream>> drain(stop, executor, connection, &service);
  co_await connection.run();
}

// The end of a park: the connection closes when its deadline passed, and goes on otherwise,
// with the request service's settings its first task had.
void unpark(std::unique_ptr<ParkedConnection> record) {
  if (record->expired()) return;
  const http::Executor executor = record->get_executor();
  // Completed as the accept loop's task is, with the share the park took.
  ConnectionEnded ended{record->take_share()};
  ParkedConnection& r = *record;
  RequestService::Options options =
      plain_options(*r.server, (*r.server->routing())->globals, r.peer, r.conn_id);
  options.served = r.served;
  if (auto* tls = std::get_if<ParkedTls>(&r.stream)) {
    options.connection.scheme = "https";
    options.client_cert_error = tls->client_cert_error;
    asio::co_spawn(executor,
                   serve_http1(std::move(r.server), std::move(tls->stream), r.peer,
                               std::move(r.stop), options, std::optional(r.http)),
                   std::move(ended));
    return;
  }
  asio::co_spawn(executor,
                 serve_http1(std::move(r.server), std::move(std::get<http::TcpStream>(r.stream)),
                             r.peer, std::move(r.stop), options, std::optional(r.http)),
                 std::move(ended));
}

// A record for `stream`, made before the stream moves: should that fail, the connection keeps
// its stream and waits in its task.
std::unique_ptr<ParkedConnection> parked_record(http::TcpStream& stream, const Parking& place,
                                                const http::Http1Parked& parked) {
  return std::make_unique<ParkedConnection>(std::move(stream), place.peer, place.service.server(),
                                            place.stop, place.service.conn_id(),
                                            place.service.request_count(), parked);
}

std::unique_ptr<ParkedConnection> parked_record(TlsOverTcp& stream, const Parking& place,
                                                const http::Http1Parked& parked) {
  return std::make_unique<ParkedConnection>(
      std::move(stream), place.client_cert_error, place.peer, place.service.server(), place.stop,
      place.service.conn_id(), place.service.request_count(), parked);
}

template <class Stream>
bool park_idle(void* owner, Stream& stream, const http::Http1Parked& parked) {
  const Parking& place = *static_cast<const Parking*>(owner);
  // The connection drains in its task once the stop has come.
  if (place.stop.stopped()) return false;
  if constexpr (std::is_same_v<Stream, TlsOverTcp>) {
    // What the TLS stream has taken off the socket (the start of a record, a request not yet
    // read, the peer's end) would wake no readiness wait, and records not yet written need
    // their writer: the task reads and writes them.
    if (!stream.holds_nothing()) return false;
    // Idle a tick already: what the stream can make again when bytes come goes meanwhile.
    stream.rest();
  }
  std::unique_ptr<ParkedConnection> record;
  try {
    ParkingLot& lot = ParkingLot::of(stream.get_executor());
    record = parked_record(stream, place, parked);
    lot.add(*record);
  } catch (...) {
    // Out of memory before the stream moved: the connection waits in its task.
    return false;
  }
  // The wait owns the record from here. A readiness wait, as the task's was: no receive is
  // tried at the wake-up, and a socket that is readable already completes it at once. Should
  // the wait fail to start (out of memory), the record goes with it and closes the connection.
  http::TcpStream::Socket& socket = record->socket();
  try {
    socket.async_wait(
        asio::socket_base::wait_read,
        [held = std::move(record)](std::error_code) mutable { unpark(std::move(held)); });
  } catch (...) {
  }
  return true;
}

// A handshake under way ends, as an idle connection does, by cancelling its stream.
struct HandshakeCut {
  TlsOverTcp& stream;
  void shutdown() { stream.cancel(); }
};

// A TLS connection: the handshake, the verdict on the client's certificate, then HTTP/2 when
// ALPN chose "h2" and HTTP/1.1 otherwise.
http::Task<void> serve_tls(std::shared_ptr<ProxyServer> server, http::TcpStream::Socket socket,
                           asio::ip::tcp::endpoint peer, core::shutdown::Watch stop,
                           RequestService::Options options) {
  const ir::Globals& globals = (*server->routing())->globals;
  TlsOverTcp stream(http::TcpStream(std::move(socket)), server->tls()->native_handle());
  http::TlsHandshakeOptions handshake;
  handshake.timeout = header_timeout(globals);
  handshake.send_timeout = seconds_ms(globals.send_timeout_secs);
  std::error_code failed;
  {
    // A stop during the handshake gives it the grace of an idle connection, not the whole
    // handshake time-out, so that a silent client does not hold its generation's drain.
    HandshakeCut cut{stream};
    const DrainWatch<HandshakeCut> drain(stop, stream.get_executor(), cut, nullptr);
    failed = co_await stream.handshake(handshake);
  }
  if (failed) {
    KIV_DEBUG_LIMITED(TARGET, "TLS handshake failed",
                      {"peer", core::log::display(options.connection.peer.to_string())},
                      {"err", core::log::display(failed.message())});
    co_return;
  }
  options.connection.scheme = "https";
  options.connection.file_regions = server->file_io().is_inline();
  if (const auto& trust = server->client_trust()) {
    options.client_cert_error = tls::client_cert_error(*trust, stream.native_handle());
  }
  if (stream.alpn() == "h2") {
    co_await serve_protocol<http::Http2Session<TlsOverTcp>>(std::move(server), std::move(stream),
                                                            peer, std::move(stop), options,
                                                            http2_settings(globals));
  } else {
    co_await serve_http1(std::move(server), std::move(stream), peer, std::move(stop), options,
                         std::optional<http::Http1Parked>());
  }
}

}  // namespace

http::Task<void> ProxyServer::serve_connection(std::shared_ptr<ProxyServer> server,
                                               http::TcpStream::Socket socket,
                                               asio::ip::tcp::endpoint peer,
                                               core::shutdown::Watch stop) {
  // TCP_NODELAY comes from the listening socket (core::runtime::listening_socket and
  // SharedListener::adopt set it there): setting it here would cost a system call per
  // connection.
  const ir::Globals& globals = (*server->routing())->globals;
  // A TLS connection sets its scheme and file regions itself.
  const RequestService::Options options =
      plain_options(*server, globals, peer, next_connection_id());
  if (server->tls()) {
    co_await serve_tls(std::move(server), std::move(socket), peer, std::move(stop), options);
    co_return;
  }
  // Plain HTTP/1.1, in this frame: one frame fewer for a connection that has not parked yet.
  const http::Http1Options settings = http1_settings(globals);
  const http::Executor executor = socket.get_executor();
  RequestService service(std::move(server), options);
  http::Http1Connection<http::TcpStream> connection(http::TcpStream(std::move(socket)), service,
                                                    peer, settings);
  Parking parking{service, peer, stop, std::nullopt};
  connection.park_with({&park_idle<http::TcpStream>, &parking});
  const DrainWatch<http::Http1Connection<http::TcpStream>> drain(stop, executor, connection,
                                                                 &service);
  co_await connection.run();
}

}  // namespace kiv::proxy::server
