#include "kiv/proxy/upstream/pool.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <unordered_map>
#include <utility>

namespace kiv::proxy::server {

namespace {

// Keys are made from the configuration (a group's slot and one of its endpoints), never from
// what a client sends: groups resolved per request are never pooled. So a plain hash serves.
struct PoolKeyHash {
  std::size_t operator()(const PoolKey& key) const noexcept {
    const std::size_t slot = std::hash<std::uint64_t>{}(key.upstream);
    const std::size_t addr = common::SocketAddrHash{}(key.addr);
    return slot ^ (addr + 0x9e3779b97f4a7c15ULL + (slot << 6) + (slot >> 2));
  }
};

}  // namespace

// Queues and counts are erased as soon as they empty: every reload brings new slot numbers,
// and a thread that kept the keys of old generations would grow with each reload.
struct ConnPool::Impl {
  // Oldest at the front: the connection idle longest is reused first.
  std::unordered_map<PoolKey, std::deque<UpStream>, PoolKeyHash> idle;
  // Per group slot, all its endpoints together; never holds a 0.
  std::unordered_map<std::uint64_t, std::uint64_t> idle_count;
};

ConnPool::ConnPool() : impl_(std::make_unique<Impl>()) {}
ConnPool::~ConnPool() = default;

std::optional<UpStream> ConnPool::take(const PoolKey& key) {
  const auto queue = impl_->idle.find(key);
  if (queue == impl_->idle.end()) return std::nullopt;
  UpStream conn = std::move(queue->second.front());
  queue->second.pop_front();
  if (queue->second.empty()) impl_->idle.erase(queue);
  if (const auto count = impl_->idle_count.find(key.upstream); count != impl_->idle_count.end()) {
    if (--count->second == 0) impl_->idle_count.erase(count);
  }
  return conn;
}

void ConnPool::put(const PoolKey& key, UpStream conn, std::uint64_t limit) {
  // A connection already closed would only fail the exchange that took it.
  if (limit == 0 || !conn.is_open()) return;
  const auto count = impl_->idle_count.find(key.upstream);
  if (count != impl_->idle_count.end() && count->second >= limit) return;
  impl_->idle[key].push_back(std::move(conn));
  if (count != impl_->idle_count.end()) {
    ++count->second;
  } else {
    impl_->idle_count.emplace(key.upstream, 1);
  }
}

std::uint64_t ConnPool::idle(std::uint64_t upstream) const noexcept {
  const auto count = impl_->idle_count.find(upstream);
  return count == impl_->idle_count.end() ? 0 : count->second;
}

ConnPool& pool() {
  thread_local ConnPool thread_pool;
  return thread_pool;
}

}  // namespace kiv::proxy::server
