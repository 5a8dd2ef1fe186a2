// The accept loop of one listener's socket on one serving thread.

#include "kiv/proxy/server/accept.hpp"

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <exception>
#include <utility>

#include "kiv/core/log.hpp"
#include "kiv/http/clock.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/real_fs.hpp"
#include "kiv/proxy/server/stub.hpp"
#include "connection_share.hpp"

namespace kiv::proxy::server {
namespace {

using Clock = std::chrono::steady_clock;
using core::log::display;

// The drain after the stop: what arrives within this time is still served, as long as no gap
// between two connections is longer than DRAIN_GAP.
constexpr std::chrono::milliseconds DRAIN_WINDOW{500};
constexpr std::chrono::milliseconds DRAIN_GAP{20};
// How long the loop waits for its connections after the drain, and how often it looks.
constexpr std::chrono::seconds CONNECTIONS_GRACE{30};
constexpr std::chrono::milliseconds CONNECTIONS_POLL{20};

// The connections an accept loop takes from its queue in one turn of the thread's loop. Taken
// one per turn, each would wait behind every other event ready on the thread (each accept's
// completion goes to the back of the queue), so that under a stream of new connections the
// queue grows and their handshakes wait; a bound keeps the connections already open from
// waiting behind a flood of new ones.
constexpr int ACCEPT_BATCH = 32;

void start_connection(const std::shared_ptr<ProxyServer>& server, http::TcpStream::Socket socket,
                      const asio::ip::tcp::endpoint& peer, const core::shutdown::Watch& stop) {
  const http::Executor executor = socket.get_executor();
  ConnectionEnded ended{ConnectionShare::taken(server->live())};
  asio::co_spawn(executor, ProxyServer::serve_connection(server, std::move(socket), peer, stop),
                 std::move(ended));
}

std::string peer_text(const asio::ip::tcp::endpoint& peer) {
  const auto addr =
      common::SocketAddr::from_sockaddr(peer.data(), static_cast<socklen_t>(peer.size()));
  return addr ? addr->to_string() : std::string("?");
}

// Serves an accepted connection, or closes it at once when the thread's server already has
// `worker_connections` open.
void admit(const std::shared_ptr<ProxyServer>& server, http::TcpStream::Socket socket,
           const asio::ip::tcp::endpoint& peer, const core::shutdown::Watch& stop) {
  stub::accepted();
  const std::uint64_t limit = (*server->routing())->globals.worker_connections;
  const std::uint64_t in_flight = server->active_connections();
  // In wrapping arithmetic, so that a limit of 0 refuses nothing.
  if (limit - 1 < in_flight) {
    KIV_DEBUG_LIMITED(TARGET, "worker_connections reached, dropping",
                      {"peer", display(peer_text(peer))}, {"in_flight", in_flight});
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  start_connection(server, std::move(socket), peer, stop);
}

// Takes in what arrives right after the stop (see DRAIN_WINDOW); no `worker_connections`
// check applies. Borrows its arguments.
http::Task<void> drain_backlog(const std::shared_ptr<ProxyServer>& server,
                               core::runtime::Acceptor& acceptor,
                               const core::shutdown::Watch& stop) {
  using namespace asio::experimental::awaitable_operators;
  const http::Executor executor = co_await asio::this_coro::executor;
  const Clock::time_point deadline = Clock::now() + DRAIN_WINDOW;
  std::error_code ec;
  acceptor.non_blocking(true, ec);
  if (ec) co_return;
  http::SteadyTimer gap(executor);
  while (Clock::now() < deadline) {
    http::TcpStream::Socket socket(executor);
    asio::ip::tcp::endpoint peer;
    acceptor.accept(socket, peer, ec);
    if (!ec) {
      stub::accepted();
      start_connection(server, std::move(socket), peer, stop);
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return;
    gap.expires_after(std::min<Clock::duration>(DRAIN_GAP, deadline - Clock::now()));
    const auto woken =
        co_await (acceptor.async_wait(asio::socket_base::wait_read, http::use_task) ||
                  gap.async_wait(http::use_task));
    if (woken.index() == 1) co_return;  // a gap: nothing more is arriving
  }
}

void flush_access_logs(const ProxyServer& server) {
  if (server.access_logs()) server.access_logs()->flush_all();
}

}  // namespace

namespace {

// The errno value of a system error, whichever of the two system categories carries it (Asio
// has its own); 0 for other errors.
int errno_of(const std::error_code& ec) noexcept {
  if (ec.category() != asio::error::get_system_category() &&
      ec.category() != std::system_category()) {
    return 0;
  }
  return ec.value();
}

}  // namespace

bool out_of_resources(const std::error_code& ec) noexcept {
  switch (errno_of(ec)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

AcceptErrors::Step AcceptErrors::failed(const std::error_code& ec, Clock::time_point now) noexcept {
  Step step;
  if (errno_of(ec) == ECONNABORTED) return step;
  if (out_of_resources(ec)) step.pause = ACCEPT_PAUSE;
  if (!reported_ || now - last_report_ >= ACCEPT_REPORT_PERIOD) {
    reported_ = true;
    last_report_ = now;
    step.report = true;
    step.unreported = unreported_;
    unreported_ = 0;
  } else {
    ++unreported_;
  }
  return step;
}

http::Task<void> ProxyServer::accept_loop(std::shared_ptr<ProxyServer> server,
                                          core::runtime::Acceptor acceptor,
                                          core::shutdown::Watch stop) {
  const http::Executor executor = co_await asio::this_coro::executor;
  http::SteadyTimer pause(executor);
  // Writes out the generation's access logs every 500 ms for as long as this thread's loop
  // runs, so that a quiet server's lines reach their files without waiting for more traffic.
  accesslog::AccessLogs::spawn_flusher(server->access_logs(), executor);
  {
    // The stop takes precedence over a connection that is pending at the same moment, and
    // ends a pause after a failure at once.
    const core::shutdown::Callback on_stop(stop, [&acceptor, &pause] {
      std::error_code ignored;
      acceptor.cancel(ignored);
      pause.cancel();
    });
    AcceptErrors errors;
    // For the accepts that follow an awaited one in the same turn; the awaited ones are not
    // affected.
    std::error_code unblocked;
    acceptor.non_blocking(true, unblocked);
    while (!stop.stopped()) {
      http::TcpStream::Socket socket(executor);
      asio::ip::tcp::endpoint peer;
      auto [ec] = co_await acceptor.async_accept(socket, peer, http::use_task_result);
      if (ec) {
        if (ec == asio::error::operation_aborted) continue;
        // The socket no longer listens: nothing serves its address any more (a stop or a reload
        // that dropped it disarmed it, possibly before this loop took its duplicate). Retrying
        // would spin until the stop reaches this loop.
        if (ec == asio::error::invalid_argument) break;
        const AcceptErrors::Step step = errors.failed(ec, Clock::now());
        if (step.report) {
          const std::string text = ec.message();
          if (step.unreported > 0) {
            KIV_ERROR(TARGET, "accept failed", {"err", display(text)},
                      {"unreported", step.unreported});
          } else {
            KIV_ERROR(TARGET, "accept failed", {"err", display(text)});
          }
        }
        if (step.pause.count() > 0 && !stop.stopped()) {
          pause.expires_after(step.pause);
          co_await pause.async_wait(http::use_task_result);
        }
        continue;
      }
      admit(server, std::move(socket), peer, stop);
      // What else waits in the queue is taken now. A failure other than an empty queue is left
      // to the awaited accept, which reports it and pauses.
      for (int taken = 1; !unblocked && taken < ACCEPT_BATCH && !stop.stopped(); ++taken) {
        http::TcpStream::Socket next(executor);
        std::error_code failed;
        acceptor.accept(next, peer, failed);
        if (failed) break;
        // Taken without a wait, it may have come after this turn's answers went out (from a
        // client that had one): its requests must not reuse what the turn's lookups found.
        end_turn_reuse();
        admit(server, std::move(next), peer, stop);
      }
    }
  }

  co_await drain_backlog(server, acceptor, stop);
  // What was queued has been taken: once no accept loop holds the socket and no configuration
  // serves its address, it stops listening, so that new clients are refused at once instead of
  // waiting in a queue nobody takes from.
  acceptor.release();
  KIV_INFO(TARGET, "no longer accepting", {"index", server->listener()});
  flush_access_logs(*server);

  const Clock::time_point deadline = Clock::now() + CONNECTIONS_GRACE;
  while (server->active_connections() > 0 && Clock::now() < deadline) {
    pause.expires_after(CONNECTIONS_POLL);
    co_await pause.async_wait(http::use_task_result);
  }
  flush_access_logs(*server);
}

}  // namespace kiv::proxy::server
