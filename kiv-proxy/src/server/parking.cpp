#include "parking.hpp"

#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <system_error>
#include <utility>

#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/stub.hpp"

namespace kiv::proxy::server {

namespace {

// The record's own share: the task that served the connection is about to give back its own.
ConnectionShare counted_share(const ProxyServer& server) {
  server.live()->fetch_add(1, std::memory_order_relaxed);
  stub::parked();
  return ConnectionShare(server.live());
}

}  // namespace

ParkedConnection::ParkedConnection(ParkedStream&& parked_stream,
                                   const asio::ip::tcp::endpoint& parked_peer,
                                   std::shared_ptr<ProxyServer> parked_server,
                                   const core::shutdown::Watch& parked_stop,
                                   std::uint64_t parked_conn_id, std::uint64_t parked_served,
                                   const http::Http1Parked& parked_http)
    : stream(std::move(parked_stream)),
      peer(parked_peer),
      server(std::move(parked_server)),
      stop(parked_stop),
      conn_id(parked_conn_id),
      served(parked_served),
      http(parked_http),
      share_(counted_share(*server)),
      // The stop wakes the connection as its client would: the task that resumes it sees the
      // stop at once and drains it.
      on_stop_(parked_stop, [this] { cancel(); }) {}

ParkedConnection::ParkedConnection(http::TcpStream&& parked_stream,
                                   const asio::ip::tcp::endpoint& parked_peer,
                                   std::shared_ptr<ProxyServer> parked_server,
                                   const core::shutdown::Watch& parked_stop,
                                   std::uint64_t parked_conn_id, std::uint64_t parked_served,
                                   const http::Http1Parked& parked_http)
    : ParkedConnection(ParkedStream(std::move(parked_stream)), parked_peer,
                       std::move(parked_server), parked_stop, parked_conn_id, parked_served,
                       parked_http) {}

ParkedConnection::ParkedConnection(http::TlsStream<http::TcpStream>&& parked_stream,
                                   std::optional<std::string_view> client_cert_error,
                                   const asio::ip::tcp::endpoint& parked_peer,
                                   std::shared_ptr<ProxyServer> parked_server,
                                   const core::shutdown::Watch& parked_stop,
                                   std::uint64_t parked_conn_id, std::uint64_t parked_served,
                                   const http::Http1Parked& parked_http)
    : ParkedConnection(
          ParkedStream(std::in_place_type<ParkedTls>, std::move(parked_stream), client_cert_error),
          parked_peer, std::move(parked_server), parked_stop, parked_conn_id, parked_served,
          parked_http) {}

ParkedConnection::~ParkedConnection() {
  if (lot_ != nullptr) lot_->remove(*this);
  stub::unparked();
}

ConnectionShare ParkedConnection::take_share() noexcept { return std::move(share_); }

http::TcpStream::Socket& ParkedConnection::socket() noexcept {
  if (auto* tls = std::get_if<ParkedTls>(&stream)) return tls->stream.next_layer().socket();
  return std::get<http::TcpStream>(stream).socket();
}

void ParkedConnection::expire() noexcept {
  expired_ = true;
  cancel();
}

void ParkedConnection::cancel() noexcept {
  // The readiness wait is the only operation pending on either stream.
  try {
    if (auto* tls = std::get_if<ParkedTls>(&stream)) {
      tls->stream.cancel();
    } else {
      std::get<http::TcpStream>(stream).cancel();
    }
  } catch (...) {
    // Cancelling a wait does not fail on a socket that is open; on one that is not, nothing
    // waits.
  }
}

asio::execution_context::id ParkingLot::id;

ParkingLot::ParkingLot(asio::io_context& context)
    : asio::execution_context::service(context), timer_(context.get_executor()) {}

ParkingLot& ParkingLot::of(const http::Executor& executor) {
  asio::io_context& context = asio::query(executor, asio::execution::context);
  return asio::use_service<ParkingLot>(context);
}

void ParkingLot::add(ParkedConnection& connection) noexcept {
  if (shut_down_) return;
  const Clock::time_point at = connection.http.head_deadline;
  // The deadlines of one configuration come in the order of parking: the new one goes last,
  // and the walk is for the rare one that comes earlier (another configuration's time-out).
  ParkedConnection* after = tail_;
  while (after != nullptr && after->http.head_deadline > at) after = after->prev_;
  connection.lot_ = this;
  connection.prev_ = after;
  connection.next_ = after != nullptr ? after->next_ : head_;
  if (connection.next_ != nullptr) {
    connection.next_->prev_ = &connection;
  } else {
    tail_ = &connection;
  }
  if (after != nullptr) {
    after->next_ = &connection;
  } else {
    head_ = &connection;
  }
  if (at != Clock::time_point::max()) arm(at);
}

void ParkingLot::remove(ParkedConnection& connection) noexcept {
  if (connection.prev_ != nullptr) {
    connection.prev_->next_ = connection.next_;
  } else {
    head_ = connection.next_;
  }
  if (connection.next_ != nullptr) {
    connection.next_->prev_ = connection.prev_;
  } else {
    tail_ = connection.prev_;
  }
  connection.lot_ = nullptr;
  connection.prev_ = connection.next_ = nullptr;
  // While connections are parked the timer is left as it is: a wake-up with nothing due costs
  // less than a cancellation per resumed connection. With none, its wait must not keep the loop
  // running until the deadline of a connection that is gone.
  if (head_ == nullptr && timer_at_ != Clock::time_point::max() && !shut_down_) {
    timer_at_ = Clock::time_point::max();
    try {
      timer_.cancel();
    } catch (...) {
      // Left to run out: a wake-up with nothing listed does nothing.
    }
  }
}

void ParkingLot::arm(Clock::time_point at) noexcept {
  if (at >= timer_at_) return;
  try {
    timer_.expires_at(at);
    // The service outlives every wait of its timer: the loop destroys pending handlers,
    // without running them, before it destroys its services.
    timer_.async_wait([this](std::error_code ec) {
      // A wait replaced by an earlier one ends cancelled; the earlier one is pending.
      if (ec != asio::error::operation_aborted) on_timer();
    });
    timer_at_ = at;
  } catch (...) {
    // Out of memory: the deadlines are kept by the next connection that parks, or are late.
    timer_at_ = Clock::time_point::max();
  }
}

void ParkingLot::on_timer() noexcept {
  timer_at_ = Clock::time_point::max();
  if (shut_down_) return;
  const Clock::time_point now = Clock::now();
  while (head_ != nullptr && head_->http.head_deadline <= now) {
    ParkedConnection& due = *head_;
    remove(due);
    due.expire();
  }
  if (head_ != nullptr && head_->http.head_deadline != Clock::time_point::max()) {
    arm(head_->http.head_deadline);
  }
}

void ParkingLot::shutdown() {
  shut_down_ = true;
  while (head_ != nullptr) remove(*head_);
  timer_at_ = Clock::time_point::min();  // nothing arms the timer again
  try {
    timer_.cancel();
  } catch (...) {
    // Its wait goes with the loop.
  }
}

}  // namespace kiv::proxy::server
