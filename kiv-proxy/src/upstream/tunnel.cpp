#include "kiv/proxy/upstream/tunnel.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <span>
#include <utility>

#include "kiv/core/log.hpp"
#include "kiv/http/clock.hpp"
#include "kiv/proxy/server/live_count.hpp"
#include "kiv/proxy/server/runtime.hpp"

namespace kiv::proxy::upstream {

using server::LiveCount;
using server::TARGET;
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t TUNNEL_BUFFER_BYTES = 65536;
// The upstream's own reads and writes wait without a deadline: the idle watch bounds them.
constexpr UpstreamTimeout NO_DEADLINE = UpstreamTimeout::max();

// When a byte last moved either way; shared by the two directions and the idle watch of one
// tunnel, all on its thread.
struct Activity {
  Clock::time_point last = Clock::now();
  void touch() noexcept { last = Clock::now(); }
};

// The two connections of one tunnel, and which of their sending sides a direction has ended
// already; borrowed from the tunnel's frame by its directions.
struct Sides {
  http::AnyStream& client;
  Connection& upstream;
  bool client_shut = false;
  bool upstream_shut = false;
};

// Client to upstream. At the client's end of stream every byte read has been written, so the
// upstream's sending side ends right away and reads the end after all of them.
http::Task<TunnelEnd> client_to_upstream(Sides& sides, std::string leftover, Activity& activity) {
  if (!leftover.empty()) {
    if (!co_await sides.upstream.write(leftover, NO_DEADLINE)) co_return TunnelEnd::Failed;
    activity.touch();
  }
  std::string buffer(TUNNEL_BUFFER_BYTES, '\0');
  for (;;) {
    auto [ec, n] = co_await sides.client.read_some(asio::buffer(buffer));
    if (ec == asio::error::eof || (!ec && n == 0)) break;
    if (ec) co_return TunnelEnd::Failed;
    activity.touch();
    if (!co_await sides.upstream.write(std::string_view(buffer.data(), n), NO_DEADLINE)) {
      co_return TunnelEnd::Failed;
    }
    activity.touch();
  }
  sides.upstream_shut = true;
  sides.upstream.shutdown_send();
  co_return TunnelEnd::Closed;
}

// Upstream to client, as above. A TLS client's close_notify may wait behind records the socket
// has not taken yet; this direction ends only once it has gone out, within the idle watch.
http::Task<TunnelEnd> upstream_to_client(Sides& sides, std::string leftover, Activity& activity) {
  if (!leftover.empty()) {
    const asio::const_buffer first(leftover.data(), leftover.size());
    auto [ec, n] = co_await sides.client.write(std::span<const asio::const_buffer>(&first, 1));
    if (ec) co_return TunnelEnd::Failed;
    activity.touch();
  }
  std::string buffer(TUNNEL_BUFFER_BYTES, '\0');
  for (;;) {
    auto read = co_await sides.upstream.read_some(asio::buffer(buffer), NO_DEADLINE);
    if (!read) co_return TunnelEnd::Failed;
    if (*read == 0) break;
    activity.touch();
    const asio::const_buffer bytes(buffer.data(), *read);
    auto [ec, n] = co_await sides.client.write(std::span<const asio::const_buffer>(&bytes, 1));
    if (ec) co_return TunnelEnd::Failed;
    activity.touch();
  }
  sides.client_shut = true;
  sides.client.shutdown_send();
  auto [ec, n] = co_await sides.client.write(std::span<const asio::const_buffer>{});
  co_return ec ? TunnelEnd::Failed : TunnelEnd::Closed;
}

// Completes with Idle once nothing has moved for `idle`; sleeps until the next possible
// deadline rather than waking on every transfer. Never completes by itself for an idle
// time-out of 0; cancelled, it gives Closed, which counts for nothing.
http::Task<TunnelEnd> watch_idle(const Activity& activity, UpstreamTimeout idle) {
  const http::Executor executor = co_await asio::this_coro::executor;
  http::SteadyTimer timer(executor, Clock::time_point::max());
  const bool limited =
      idle.count() > 0 &&
      idle < std::chrono::duration_cast<UpstreamTimeout>(Clock::duration::max()) / 2;
  for (;;) {
    if (limited) {
      const Clock::time_point deadline = activity.last + idle;
      if (Clock::now() >= deadline) co_return TunnelEnd::Idle;
      timer.expires_at(deadline);
    }
    auto [ec] = co_await timer.async_wait(http::use_task_result);
    if (ec == asio::error::operation_aborted) {
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return TunnelEnd::Closed;
    }
  }
}

// Decides, as each of the two directions and the idle watch completes, whether the others
// must stop: not while one direction has ended its stream in order and the other still runs;
// at once when a direction failed or the watch fired, and once both directions are done.
class EndOfTunnel {
 public:
  explicit EndOfTunnel(http::AnyStream& client) : client_(&client) {}

  asio::cancellation_type_t operator()(std::exception_ptr error, TunnelEnd end) {
    if (ended_) return asio::cancellation_type::all;
    if (!error && end == TunnelEnd::Closed && ++closed_ < 2) return asio::cancellation_type::none;
    ended_ = true;
    // A write that waits for another one's flush of TLS records (a close_notify) does not
    // heed the cancellation of its task; the stream's own cancel ends it.
    if (error || end != TunnelEnd::Closed) client_->cancel();
    return asio::cancellation_type::all;
  }

 private:
  http::AnyStream* client_;
  int closed_ = 0;
  bool ended_ = false;
};

// How the tunnel ended, from the outcomes of its two directions (0 and 1) and its idle watch
// (2) in the order they completed: the first failure or time-out decides, else both
// directions have ended their streams.
TunnelEnd end_of(const std::array<std::size_t, 3>& order, const std::array<TunnelEnd, 3>& ends) {
  int closed = 0;
  for (const std::size_t i : order) {
    if (ends[i] != TunnelEnd::Closed) return ends[i];
    if (i < 2 && ++closed == 2) break;
  }
  return TunnelEnd::Closed;
}

http::Task<void> run_tunnel(std::shared_ptr<http::UpgradeHandle> handle, Connection upstream,
                            std::string upstream_leftover, UpstreamTimeout idle,
                            common::SocketAddr addr,
                            std::shared_ptr<std::atomic<std::uint64_t>> live) {
  const LiveCount counted(std::move(live));
  auto upgraded = co_await handle->wait();
  if (!upgraded) {
    KIV_DEBUG(TARGET, "client upgrade did not complete",
              {"err", core::log::display(upgraded.error().message())});
    co_return;
  }
  http::AnyStream client = std::move(upgraded->stream);
  const TunnelEnd end = co_await tunnel(client, std::move(upgraded->leftover), upstream,
                                        std::move(upstream_leftover), idle);
  if (end == TunnelEnd::Idle) {
    KIV_DEBUG(TARGET, "upgraded connection timed out",
              {"addr", core::log::display(addr.to_string())});
  }
}

}  // namespace

http::Task<TunnelEnd> tunnel(http::AnyStream& client, std::string client_leftover,
                             Connection& upstream, std::string upstream_leftover,
                             UpstreamTimeout idle) {
  const http::Executor executor = upstream.get_executor();
  Activity activity;
  Sides sides{client, upstream};
  auto up = client_to_upstream(sides, std::move(client_leftover), activity);
  auto down = upstream_to_client(sides, std::move(upstream_leftover), activity);
  auto watch = watch_idle(activity, idle);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(up), asio::experimental::deferred),
      asio::co_spawn(executor, std::move(down), asio::experimental::deferred),
      asio::co_spawn(executor, std::move(watch), asio::experimental::deferred));
  auto [order, up_error, up_end, down_error, down_end, watch_error, watch_end] =
      co_await group.async_wait(EndOfTunnel(client), http::use_task);
  const std::array<TunnelEnd, 3> ends{up_error ? TunnelEnd::Failed : up_end,
                                      down_error ? TunnelEnd::Failed : down_end,
                                      watch_error ? TunnelEnd::Failed : watch_end};
  const TunnelEnd end = end_of(order, ends);
  if (!sides.client_shut) client.shutdown_send();
  if (!sides.upstream_shut) upstream.shutdown_send();
  if (end != TunnelEnd::Closed) {
    // Whatever either side still had on its way is given up: nothing may keep a connection
    // open after its tunnel.
    client.close();
    upstream.close();
  }
  co_return end;
}

void start_tunnel(std::shared_ptr<http::UpgradeHandle> handle, Connection upstream,
                  std::string upstream_leftover, UpstreamTimeout idle, common::SocketAddr addr,
                  std::shared_ptr<std::atomic<std::uint64_t>> live) {
  const http::Executor executor = upstream.get_executor();
  asio::co_spawn(executor,
                 run_tunnel(std::move(handle), std::move(upstream), std::move(upstream_leftover),
                            idle, addr, std::move(live)),
                 asio::detached);
}

}  // namespace kiv::proxy::upstream
