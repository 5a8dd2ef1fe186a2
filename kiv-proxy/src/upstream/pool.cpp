#include "kiv/proxy/upstream/pool.hpp"

#include <algorithm>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kiv::proxy::upstream {

namespace {

// Keys are made from the configuration (a group's slot and one of its endpoints), never from
// what a client sends: groups resolved per request are never pooled. So a plain hash serves.
struct PoolKeyHash {
  std::size_t operator()(const PoolKey& key) const noexcept {
    const std::size_t slot = std::hash<std::uint64_t>{}(key.upstream);
    const std::size_t addr = common::SocketAddrHash{}(key.addr);
    std::size_t seed = slot ^ (addr + 0x9e3779b97f4a7c15ULL + (slot << 6) + (slot >> 2));
    if (key.tls != nullptr) {
      const std::size_t tls = std::hash<const TlsIdentity*>{}(key.tls);
      seed ^= tls + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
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
  // The idle connections of one key in arrival order, in a ring that keeps its room: taken
  // from the front and put at the back on every request, they would make a deque allocate a
  // block every few requests as it moves along.
  class Ring {
   public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    Idle& at(std::size_t i) noexcept { return slots_[(head_ + i) % slots_.size()]; }
    Idle& front() noexcept { return at(0); }
    void pop_front() noexcept {
      front() = Idle{};
      head_ = (head_ + 1) % slots_.size();
      --size_;
    }
    void push_back(Idle idle) {
      if (size_ == slots_.size()) grow();
      at(size_) = std::move(idle);
      ++size_;
    }
    // Takes out the entry at `i`; those behind it move up.
    void erase(std::size_t i) noexcept {
      for (; i + 1 < size_; ++i) at(i) = std::move(at(i + 1));
      at(size_ - 1) = Idle{};
      --size_;
    }

   private:
    void grow() {
      std::vector<Idle> bigger(std::max<std::size_t>(4, slots_.size() * 2));
      for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(at(i));
      slots_ = std::move(bigger);
      head_ = 0;
    }
    std::vector<Idle> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };
  struct Queue {
    Ring conns;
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
    for (std::size_t i = 0; i < q.conns.size(); ++i) {
      if (q.conns.at(i).conn.identity() != which) continue;
      q.conns.erase(i);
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
      for (std::size_t i = 0; i < queue.conns.size(); ++i) {
        Idle& entry = queue.conns.at(i);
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
