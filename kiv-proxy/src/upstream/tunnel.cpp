#include "kiv/proxy/upstream/tunnel.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <utility>
#include <variant>

#include "kiv/core/log.hpp"
#include "kiv/http/clock.hpp"
#include "kiv/proxy/server/live_count.hpp"
#include "kiv/proxy/server/runtime.hpp"

namespace kiv::proxy::server {
namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t TUNNEL_BUFFER_BYTES = 65536;
// The upstream's own reads and writes wait without a deadline: the idle watch bounds them.
constexpr UpstreamTimeout NO_DEADLINE = UpstreamTimeout::max();

// When a byte last moved either way; shared by the two directions and the idle watch of one
// tunnel, all on its thread.
struct Activity {
  Clock::time_point last = Clock::now();
  void touch() noexcept { last = Clock::now(); }
};

http::Task<TunnelEnd> client_to_upstream(http::AnyStream& client, std::string leftover,
                                         UpStream& upstream, Activity& activity) {
  if (!leftover.empty()) {
    if (!co_await upstream.write(leftover, NO_DEADLINE)) co_return TunnelEnd::Failed;
    activity.touch();
  }
  std::string buffer(TUNNEL_BUFFER_BYTES, '\0');
  for (;;) {
    auto [ec, n] = co_await client.read_some(asio::buffer(buffer));
    if (ec == asio::error::eof || (!ec && n == 0)) co_return TunnelEnd::Closed;
    if (ec) co_return TunnelEnd::Failed;
    activity.touch();
    if (!co_await upstream.write(std::string_view(buffer.data(), n), NO_DEADLINE)) {
      co_return TunnelEnd::Failed;
    }
    activity.touch();
  }
}

http::Task<TunnelEnd> upstream_to_client(UpStream& upstream, std::string leftover,
                                         http::AnyStream& client, Activity& activity) {
  if (!leftover.empty()) {
    const asio::const_buffer first(leftover.data(), leftover.size());
    auto [ec, n] = co_await client.write(std::span<const asio::const_buffer>(&first, 1));
    if (ec) co_return TunnelEnd::Failed;
    activity.touch();
  }
  std::string buffer(TUNNEL_BUFFER_BYTES, '\0');
  for (;;) {
    auto read = co_await upstream.read_some(asio::buffer(buffer), NO_DEADLINE);
    if (!read) co_return TunnelEnd::Failed;
    if (*read == 0) co_return TunnelEnd::Closed;
    activity.touch();
    const asio::const_buffer bytes(buffer.data(), *read);
    auto [ec, n] = co_await client.write(std::span<const asio::const_buffer>(&bytes, 1));
    if (ec) co_return TunnelEnd::Failed;
    activity.touch();
  }
}

// Completes once nothing has moved for `idle`; sleeps until the next possible deadline rather
// than waking on every transfer. Never completes for an idle time-out of 0.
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
      // Dropped because another direction ended the tunnel.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return TunnelEnd::Closed;
    }
  }
}

TunnelEnd end_of(const std::variant<TunnelEnd, TunnelEnd, TunnelEnd>& first) noexcept {
  return std::visit([](TunnelEnd end) { return end; }, first);
}

http::Task<void> run_tunnel(std::shared_ptr<http::UpgradeHandle> handle, UpStream upstream,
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
                             UpStream& upstream, std::string upstream_leftover,
                             UpstreamTimeout idle) {
  Activity activity;
  auto up = client_to_upstream(client, std::move(client_leftover), upstream, activity);
  auto down = upstream_to_client(upstream, std::move(upstream_leftover), client, activity);
  auto watch = watch_idle(activity, idle);
  const auto first = co_await (std::move(up) || std::move(down) || std::move(watch));
  // No half-close: both sides end here.
  client.shutdown_send();
  upstream.shutdown_send();
  co_return end_of(first);
}

void start_tunnel(std::shared_ptr<http::UpgradeHandle> handle, UpStream upstream,
                  std::string upstream_leftover, UpstreamTimeout idle, common::SocketAddr addr,
                  std::shared_ptr<std::atomic<std::uint64_t>> live) {
  const http::Executor executor = upstream.get_executor();
  asio::co_spawn(executor,
                 run_tunnel(std::move(handle), std::move(upstream), std::move(upstream_leftover),
                            idle, addr, std::move(live)),
                 asio::detached);
}

}  // namespace kiv::proxy::server
