#include "kiv/proxy/upstream/pool.hpp"

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <unordered_map>
#include <utility>

namespace kiv::proxy::upstream {

namespace {

// Keys are made from the configuration (a group's slot and one of its endpoints), never from
// what a client sends: groups resolved per request are never pooled. So a plain hash serves.
struct PoolKeyHash {
  std::size_t operator()(const PoolKey& key) const noexcept {
    const std::size_t slot = std::hash<std::uint64_t>{}(key.upstream);
    const std::size_t addr = common::SocketAddrHash{}(key.addr);
    std::size_t seed = slot ^ (addr + 0x9e3779b97f4a7c15ULL + (slot << 6) + (slot >> 2));
    if (key.tls) {
      seed ^= TlsIdentityHash{}(*key.tls) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
  }
};

// Empties the thread's pool when the event loop of its connections shuts down. The pool is the
// thread's and outlives that loop, but its connections' sockets and timers belong to the loop
// and must be closed before the loop goes.
class PoolReleaser final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PoolReleaser(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override;
};

asio::execution_context::id PoolReleaser::id;

// The loop whose shutdown empties this thread's pool.
thread_local asio::execution_context* RELEASED_WITH = nullptr;

void PoolReleaser::shutdown() {
  pool().clear();
  RELEASED_WITH = nullptr;
}

}  // namespace

// Queues and counts stay once made, so that the usual take and put allocate nothing. They are
// as many as the generation's groups and endpoints that keep connections (groups resolved per
// request keep none), and they go with the thread, which ends with its generation.
struct ConnPool::Impl {
  // The idle connections of one key, oldest at the front: the connection idle longest is
  // reused first. Its address is fixed (a node of the map), which the watches of its
  // connections hold.
  struct Idle {
    Connection conn;
    std::chrono::steady_clock::time_point since;
    UpstreamTimeout limit{0};
    bool watched = false;
  };
  struct Queue {
    std::deque<Idle> conns;
    std::uint64_t* count = nullptr;  // its group's entry in idle_count
  };
  std::unordered_map<PoolKey, Queue, PoolKeyHash> idle;
  // Per group slot, all its endpoints together.
  std::unordered_map<std::uint64_t, std::uint64_t> idle_count;
  // Wakes while connections wait unwatched, to start their watches; on the loop of the pool's
  // connections, and gone with it.
  std::optional<asio::steady_timer> sweep;
  bool sweeping = false;

  // The watch of a connection in `queue` ended it: out it goes, closed.
  static void ended(void* queue, const void* which) noexcept {
    Queue& q = *static_cast<Queue*>(queue);
    for (auto it = q.conns.begin(); it != q.conns.end(); ++it) {
      if (it->conn.identity() != which) continue;
      q.conns.erase(it);
      if (*q.count > 0) --*q.count;
      return;
    }
  }

  void start_sweep(const http::Executor& executor) {
    if (sweeping) return;
    if (!sweep) sweep.emplace(executor);
    sweeping = true;
    sweep->expires_after(WATCH_DELAY);
    sweep->async_wait([this](const std::error_code& ec) {
      if (ec) return;  // cancelled: the pool was emptied with its loop
      sweeping = false;
      run_sweep();
    });
  }

  // Starts the watch of every connection idle for WATCH_DELAY or longer, and comes back while
  // younger ones wait.
  void run_sweep() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<http::Executor> again;
    for (auto& [key, queue] : idle) {
      for (Idle& entry : queue.conns) {
        if (entry.watched) continue;
        if (now - entry.since < WATCH_DELAY) {
          again.emplace(entry.conn.get_executor());
          continue;
        }
        entry.watched = true;
        entry.conn.watch_idle(entry.limit, &Impl::ended, &queue);
      }
    }
    if (again) start_sweep(*again);
  }
};
ConnPool::ConnPool() : impl_(std::make_unique<Impl>()) {}
ConnPool::~ConnPool() = default;

std::optional<Connection> ConnPool::take(const PoolKey& key) {
  const auto queue = impl_->idle.find(key);
  if (queue == impl_->idle.end()) return std::nullopt;
  Impl::Queue& q = queue->second;
  if (q.conns.empty()) return std::nullopt;
  Impl::Idle entry = std::move(q.conns.front());
  q.conns.pop_front();
  if (*q.count > 0) --*q.count;
  if (entry.watched) entry.conn.end_idle_watch();
  return std::move(entry.conn);
}

void ConnPool::put(const PoolKey& key, Connection conn, std::uint64_t limit, UpstreamTimeout idle) {
  // A connection already closed would only fail the exchange that took it.
  if (limit == 0 || !conn.is_open()) return;
  asio::execution_context& loop = asio::query(conn.get_executor(), asio::execution::context);
  if (RELEASED_WITH != &loop) {
    asio::use_service<PoolReleaser>(loop);
    RELEASED_WITH = &loop;
  }
  auto count = impl_->idle_count.find(key.upstream);
  if (count != impl_->idle_count.end() && count->second >= limit) return;
  if (count == impl_->idle_count.end()) count = impl_->idle_count.emplace(key.upstream, 0).first;
  Impl::Queue& queue = impl_->idle[key];
  queue.count = &count->second;
  ++count->second;
  const http::Executor executor = conn.get_executor();
  queue.conns.push_back(Impl::Idle{std::move(conn), std::chrono::steady_clock::now(), idle});
  impl_->start_sweep(executor);
}

void ConnPool::clear() noexcept {
  impl_->idle.clear();
  impl_->idle_count.clear();
  impl_->sweep.reset();
  impl_->sweeping = false;
}

std::uint64_t ConnPool::idle(std::uint64_t upstream) const noexcept {
  const auto count = impl_->idle_count.find(upstream);
  return count == impl_->idle_count.end() ? 0 : count->second;
}

ConnPool& pool() {
  thread_local ConnPool thread_pool;
  return thread_pool;
}

}  // namespace kiv::proxy::upstream
