#include "sockets.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kiv/core/log.hpp"
#include "logging.hpp"

namespace kivd {
namespace {

using kiv::common::SocketAddr;
using kiv::core::IoError;

bool by_index(const std::pair<std::uint64_t, std::shared_ptr<SharedListener>>& entry,
              std::uint64_t index) {
  return entry.first < index;
}

}  // namespace

const std::shared_ptr<SharedListener>* Sockets::find(const Indexed& sockets, std::uint64_t index) {
  const auto at = std::lower_bound(sockets.begin(), sockets.end(), index, by_index);
  if (at == sockets.end() || at->first != index) return nullptr;
  return &at->second;
}

void Sockets::put(Indexed& sockets, std::uint64_t index, std::shared_ptr<SharedListener> listener) {
  const auto at = std::lower_bound(sockets.begin(), sockets.end(), index, by_index);
  if (at != sockets.end() && at->first == index) {
    // The earlier socket closes unless a serving thread still holds it.
    at->second = std::move(listener);
  } else {
    sockets.insert(at, {index, std::move(listener)});
  }
}

void Sockets::adopt(std::vector<AdoptedListener> adopted) {
  const std::lock_guard lock(mutex_);
  for (AdoptedListener& entry : adopted) {
    auto listener = SharedListener::adopt(std::move(entry.fd));
    if (!listener) {
      KIV_ERROR(TARGET, "could not adopt a broker listener",
                {"addr", kiv::core::log::display(entry.addr.to_string())}, {"core", entry.key},
                {"err", kiv::core::log::display(listener.error().message())});
      continue;
    }
    // A later hand-over under the same key wins.
    put(map_[entry.addr], entry.key, std::move(*listener));
  }
}

kiv::Expected<std::shared_ptr<SharedListener>, IoError> Sockets::bind_one(
    const SocketAddr& addr, std::uint64_t index) const {
  const std::string context = fmt::format("binding {}", addr.to_string());
  if (broker_ == nullptr) {
    auto bound = SharedListener::bind(addr);
    if (!bound) return std::unexpected(std::move(bound.error()).with_context(context));
    return std::move(*bound);
  }
  auto fd = broker_->bind(addr, index);
  if (!fd) return std::unexpected(std::move(fd.error()).with_context(context));
  auto adopted = SharedListener::adopt(std::move(*fd));
  if (!adopted) return std::unexpected(std::move(adopted.error()).with_context(context));
  return std::move(*adopted);
}

kiv::Expected<void, IoError> Sockets::ensure(const kiv::ir::IrConfig& model, unsigned n) {
  // Held throughout, broker round trips included: only a starting serving thread can be
  // kept waiting by it.
  const std::lock_guard lock(mutex_);
  // What this call changed, to be undone when a later step fails: a failed reload leaves no
  // new address listening with nobody to accept on it.
  std::vector<std::pair<SocketAddr, std::uint64_t>> bound;
  std::vector<std::shared_ptr<SharedListener>> armed;
  const auto undo = [&] {
    for (const auto& [addr, index] : bound) {
      Indexed& sockets = map_[addr];
      std::erase_if(sockets, [index](const auto& entry) { return entry.first == index; });
      if (sockets.empty()) map_.erase(addr);
    }
    for (const auto& listener : armed) listener->disarm();
  };

  for (const kiv::ir::Listener& listener : model.listeners) {
    for (unsigned i = 0; i < n; ++i) {
      Indexed& sockets = map_[listener.addr];
      if (find(sockets, i) != nullptr) continue;
      auto made = bind_one(listener.addr, i);
      if (!made) {
        if (sockets.empty()) map_.erase(listener.addr);
        undo();
        return std::unexpected(std::move(made.error()));
      }
      put(sockets, i, std::move(*made));
      bound.emplace_back(listener.addr, i);
    }
  }
  // Every socket of a served address is accepted on (see for_thread), those of indices at or
  // above n included.
  for (const kiv::ir::Listener& listener : model.listeners) {
    const auto at = map_.find(listener.addr);
    if (at == map_.end()) continue;
    for (const auto& [index, socket] : at->second) {
      if (socket->armed()) continue;
      if (auto listening = socket->arm(); !listening) {
        undo();
        return std::unexpected(
            std::move(listening.error())
                .with_context(fmt::format("listening on {}", listener.addr.to_string())));
      }
      armed.push_back(socket);
    }
  }
  // Nothing can fail from here on: the addresses the model does not name stop being served.
  const auto served = [&model](const SocketAddr& addr) {
    return std::any_of(
        model.listeners.begin(), model.listeners.end(),
        [&addr](const kiv::ir::Listener& listener) { return listener.addr == addr; });
  };
  if (broker_ != nullptr) {
    // The broker's sockets are shared: with the broker itself, and during a binary upgrade
    // with the other master and its serving process, which may still serve the address.
    // Stopping one would stop them all, so the registry only lets go of its copy; it closes
    // once the accept loops of the generations that served it are done, and the socket stops
    // listening when its last holder lets go. A configuration that names the address again
    // asks the broker for it anew.
    std::erase_if(map_, [&](const auto& entry) { return !served(entry.first); });
    return {};
  }
  for (auto& [addr, sockets] : map_) {
    if (served(addr)) continue;
    for (const auto& entry : sockets) entry.second->disarm();
  }
  return {};
}

void Sockets::disarm_all() {
  // The broker's sockets outlive this process: what is queued on them, and what arrives
  // during the drain, waits for the next serving process, or is taken by the serving process
  // of an upgraded master that accepts on the very same sockets. Stopping them would reset
  // those connections and refuse new ones.
  if (broker_ != nullptr) return;
  const std::lock_guard lock(mutex_);
  for (auto& [addr, sockets] : map_) {
    for (const auto& entry : sockets) entry.second->disarm();
  }
}

std::shared_ptr<SharedListener> Sockets::get(const SocketAddr& addr, std::uint64_t index) const {
  const std::lock_guard lock(mutex_);
  const auto at = map_.find(addr);
  if (at == map_.end()) return nullptr;
  const auto* found = find(at->second, index);
  return found != nullptr ? *found : nullptr;
}

std::vector<std::pair<std::uint64_t, std::shared_ptr<SharedListener>>> Sockets::for_thread(
    const SocketAddr& addr, unsigned core, unsigned n) const {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<SharedListener>>> mine;
  if (n == 0) return mine;
  const std::lock_guard lock(mutex_);
  const auto at = map_.find(addr);
  if (at == map_.end()) return mine;
  for (const auto& entry : at->second) {
    if (entry.first % n == core) mine.push_back(entry);
  }
  return mine;
}

std::size_t Sockets::size() const {
  const std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [addr, sockets] : map_) count += sockets.size();
  return count;
}

}  // namespace kivd
