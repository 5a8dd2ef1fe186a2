#pragma once

// The listener registry: every listening socket of the serving process (or of the single
// process), one per listen address and serving-thread index.
//
// Lifecycle: start-up creates it, registers the sockets the broker handed over, binds what is
// missing for the first configuration, and then shares it (main thread, and every generation's
// serving threads) until the process ends. A successful `ensure` binds the sockets of new
// addresses and new thread indices and keeps the rest, so an address that stays in the
// configuration keeps its sockets, and the connections in their kernel queues, across
// generations. Without a broker, the sockets of an address the configuration dropped stay
// bound but stop listening once the accept loops of the generations that served it have ended
// (see SharedListener), and listen again when a later configuration brings the address back: a
// process that gave up its privileges could not bind a low port again. With a broker, the
// sockets are the broker's and may be shared with another master during a binary upgrade: the
// registry never stops them, it lets go of its copies, and a later configuration that brings
// the address back has the broker bind it again. Every call is safe from any thread; one lock
// guards the map.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/core/broker/adopt.hpp"
#include "kiv/core/io.hpp"
#include "kiv/core/runtime.hpp"
#include "kiv/ir/model.hpp"

namespace kivd {

using kiv::core::runtime::SharedListener;

// A listening socket that the broker bound and handed over, under its key (the serving-thread
// index it was bound for).
using AdoptedListener = kiv::core::broker::AdoptedListener;

// Binds listening sockets on this process's behalf (the broker's Bind request), for a process
// that may not bind them itself. Its errors carry the broker's own text.
class ListenerBroker {
 public:
  virtual ~ListenerBroker() = default;
  virtual kiv::Expected<kiv::common::UniqueFd, kiv::core::IoError> bind(
      const kiv::common::SocketAddr& addr, std::uint64_t key) const = 0;
};

class Sockets {
 public:
  // Binds through `broker` when one is given (it must outlive the registry), locally
  // otherwise.
  explicit Sockets(const ListenerBroker* broker = nullptr) : broker_(broker) {}

  // Registers the sockets the broker handed over, in order; a later one under the same key
  // replaces an earlier one. A socket that cannot be made non-blocking is closed and skipped
  // with an ERROR event, so that `ensure` binds its key anew.
  void adopt(std::vector<AdoptedListener> adopted);

  // Makes `model`'s addresses the ones served: every listen address of `model` gets a socket
  // for every index 0 to n-1 (the missing ones are bound in model order), every socket of its
  // addresses listens (those of an address an earlier configuration dropped listen again),
  // and every other socket is disarmed, to stop listening once no accept loop holds it, or
  // with a broker removed from the registry, to close once no accept loop holds it. The
  // first failure ends the call with "binding {addr}: {reason}" ("listening on {addr}: ..."
  // when a kept socket cannot listen again) and changes nothing: the sockets this call bound
  // are closed, and those it armed are disarmed again.
  kiv::Expected<void, kiv::core::IoError> ensure(const kiv::ir::IrConfig& model, unsigned n);

  // The graceful stop of a process without a broker: disarms every socket, so that each
  // stops listening as soon as the accept loops on it have taken what was queued, and new
  // clients are refused. With a broker it leaves the sockets alone: they are the broker's.
  void disarm_all();

  // The socket registered under (addr, index), or null.
  std::shared_ptr<SharedListener> get(const kiv::common::SocketAddr& addr,
                                      std::uint64_t index) const;

  // The sockets of `addr` that serving thread `core` of a generation of `n` threads accepts
  // on, by increasing index: every index i with i mod n = core. A generation with fewer
  // threads than some earlier one thereby still accepts on every socket of an address it
  // uses; a socket left out would keep receiving its share of the address's connections
  // from the kernel, and nobody would take them.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<SharedListener>>> for_thread(
      const kiv::common::SocketAddr& addr, unsigned core, unsigned n) const;

  // The number of registered sockets.
  std::size_t size() const;

 private:
  // Per address, its sockets by index: ordered, so that a thread takes them in index order.
  using Indexed = std::vector<std::pair<std::uint64_t, std::shared_ptr<SharedListener>>>;

  static const std::shared_ptr<SharedListener>* find(const Indexed& sockets, std::uint64_t index);
  // Registers `listener` under `index`, in place of one already there.
  static void put(Indexed& sockets, std::uint64_t index, std::shared_ptr<SharedListener> listener);
  kiv::Expected<std::shared_ptr<SharedListener>, kiv::core::IoError> bind_one(
      const kiv::common::SocketAddr& addr, std::uint64_t index) const;

  const ListenerBroker* broker_;
  mutable std::mutex mutex_;  // guards map_
  std::unordered_map<kiv::common::SocketAddr, Indexed, kiv::common::SocketAddrHash> map_;
};

}  // namespace kivd
