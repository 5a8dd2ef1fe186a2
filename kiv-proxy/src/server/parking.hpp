#pragma once

// HTTP/1.1 connections idle between requests, plain or over TLS, kept without any task of
// their own.
//
// An idle keep-alive connection that waited in its task held the task's frames, the HTTP/1.1
// state and the request service: several times what it needs to go on. A parked connection is
// one record (the stream, the peer, the server, the stop, its counts and its header deadline)
// and one readiness wait on its socket, whose completion owns the record. A TLS connection keeps
// its TLS stream (the library's session and our record layer) and the verdict on its client's
// certificate, and parks only when its stream holds nothing: bytes taken off the socket and
// not yet read would wake no readiness wait. What ends the park:
// - the socket becomes readable (a request, the client's close, an error): connection serving
//   makes the service and the HTTP/1.1 state again, which read at once;
// - the stop of its generation: the same, and the new connection sees the stop as it is made,
//   so the drain treats it as it treats any connection idle after an answer;
// - its header deadline (the keep-alive time-out): the lot's timer cancels the wait and the
//   record closes the connection.
//
// Lifecycle: connection serving makes a record on the connection's serving thread when the
// HTTP/1.1 state parks, lists it in the thread's lot and hands it to the socket's wait; all of
// it is used on that thread only. The wait's completion handler owns the record: when the
// thread's loop ends with the wait pending, destroying the handler closes the connection and
// frees the record. The lot is a service of the loop: one timer for all the thread's parked
// connections, which share the configuration's time-out, and a list in order of deadline.

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "connection_share.hpp"
#include "kiv/core/shutdown.hpp"
#include "kiv/http/clock.hpp"
#include "kiv/http/http1_connection.hpp"
#include "kiv/http/stream.hpp"
#include "kiv/http/tls_stream.hpp"

namespace kiv::proxy::server {

class ProxyServer;
class ParkingLot;

// What a TLS connection keeps while parked: its stream, over the socket, and the verdict on its
// client's certificate, made once after the handshake.
struct ParkedTls {
  http::TlsStream<http::TcpStream> stream;
  std::optional<std::string_view> client_cert_error;
};

// A variant rather than a record type per stream: a TLS stream and its verdict take less room
// than a plain stream, so a TLS record costs no more than a plain one, and one lot lists both.
using ParkedStream = std::variant<http::TcpStream, ParkedTls>;

class ParkedConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a share of `server`'s open connections (the task that served the connection is
  // about to give back its own) and watches `stop`, which must not have been reached yet. The
  // stream moves in only once the record's memory is had: should that fail, the caller keeps
  // it.
  ParkedConnection(http::TcpStream&& stream, const asio::ip::tcp::endpoint& peer,
                   std::shared_ptr<ProxyServer> server, const core::shutdown::Watch& stop,
                   std::uint64_t conn_id, std::uint64_t served, const http::Http1Parked& http);
  ParkedConnection(http::TlsStream<http::TcpStream>&& stream,
                   std::optional<std::string_view> client_cert_error,
                   const asio::ip::tcp::endpoint& peer, std::shared_ptr<ProxyServer> server,
                   const core::shutdown::Watch& stop, std::uint64_t conn_id, std::uint64_t served,
                   const http::Http1Parked& http);
  ParkedConnection(const ParkedConnection&) = delete;
  ParkedConnection& operator=(const ParkedConnection&) = delete;
  ~ParkedConnection();

  // The header deadline passed: the wait was cancelled to close the connection.
  bool expired() const noexcept { return expired_; }
  // For the task that resumes the connection; afterwards the record no longer counts it.
  ConnectionShare take_share() noexcept;
  // The socket the readiness wait is on: the stream's, or the one below the TLS stream.
  http::TcpStream::Socket& socket() noexcept;
  http::Executor get_executor() noexcept { return socket().get_executor(); }

  ParkedStream stream;
  const asio::ip::tcp::endpoint peer;
  std::shared_ptr<ProxyServer> server;
  core::shutdown::Watch stop;
  const std::uint64_t conn_id;
  const std::uint64_t served;  // requests the request service started
  const http::Http1Parked http;

 private:
  friend class ParkingLot;
  ParkedConnection(ParkedStream&& stream, const asio::ip::tcp::endpoint& peer,
                   std::shared_ptr<ProxyServer> server, const core::shutdown::Watch& stop,
                   std::uint64_t conn_id, std::uint64_t served, const http::Http1Parked& http);
  void expire() noexcept;
  void cancel() noexcept;

  ParkingLot* lot_ = nullptr;  // while listed
  ParkedConnection* prev_ = nullptr;
  ParkedConnection* next_ = nullptr;
  ConnectionShare share_;  // of the server's open connections, until a task takes it
  bool expired_ = false;
  core::shutdown::Callback on_stop_;  // last: it refers to the stream
};

class ParkingLot final : public asio::execution_context::service {
 public:
  using Clock = ParkedConnection::Clock;
  static asio::execution_context::id id;

  explicit ParkingLot(asio::io_context& context);
  static ParkingLot& of(const http::Executor& executor);

  // Lists `connection` until it leaves (its destruction); once its header deadline passes its
  // wait is cancelled with expired() true. Once the loop shuts down, nothing is listed.
  void add(ParkedConnection& connection) noexcept;

 private:
  friend class ParkedConnection;
  void shutdown() override;
  void remove(ParkedConnection& connection) noexcept;
  void arm(Clock::time_point at) noexcept;
  void on_timer() noexcept;

  http::SteadyTimer timer_;
  ParkedConnection* head_ = nullptr;  // the first deadline
  ParkedConnection* tail_ = nullptr;
  Clock::time_point timer_at_ = Clock::time_point::max();  // of the wait pending, if any
  bool shut_down_ = false;
};

}  // namespace kiv::proxy::server
