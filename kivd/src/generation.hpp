#pragma once

// Generations: the serving threads of one configuration, and the signal that stops them.
//
// Lifecycle: the main thread starts a generation with spawn_generation and owns it. Each of
// its n threads ("kiv-w{i}") pins itself, builds its own single-threaded event loop, takes its
// sockets from the listener registry and runs one accept loop per socket; then it waits for the
// stop. A stopping thread drains: it waits for its accept loops, then for its open
// connections, within a grace period counted from the moment it sees the stop, closes whatever
// is still open and ends. shutdown_and_join stops a generation and waits for it; retire stops
// it and leaves the joining to a thread of its own, so that a reload goes on at once while the
// old generation drains beside the new one.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/core/runtime.hpp"
#include "kiv/core/shutdown.hpp"
#include "kiv/ir/model.hpp"
#include "sockets.hpp"

namespace kivd {

// How long a stopping serving thread waits, and how often it looks at its connections.
struct DrainLimits {
  // From the moment the thread sees the stop: covers the wait for its accept loops and the
  // wait for its connections.
  std::chrono::milliseconds grace{30000};
  std::chrono::milliseconds poll{20};
};

// One listener's server on one serving thread: what accepts the listener's connections there
// and counts those still open. Runs on that thread's event loop only.
class ListenerServer {
 public:
  virtual ~ListenerServer() = default;

  // Accepts connections on `acceptor` (one of the listener's sockets that this thread takes)
  // until the stop reaches `stop`, then stops accepting and completes. It releases the
  // acceptor once it takes nothing more: until then the registry keeps the socket listening
  // even when no configuration serves its address any more. A thread that takes
  // several sockets of one listener runs one loop per socket on the same server. Connections
  // may outlive the loop; they count in active_connections until they end.
  virtual asio::awaitable<void> accept_loop(kiv::core::runtime::Acceptor acceptor,
                                            kiv::core::shutdown::Watch stop) = 0;

  // The connections this server accepted that are still open.
  virtual std::uint64_t active_connections() const noexcept = 0;
};

// What a generation serves its listeners with; shared by all its threads.
class Serving {
 public:
  virtual ~Serving() = default;

  // The server of listener `listener` (its index in the model) on serving thread `core`,
  // whose event loop is `context`. Called on that thread. An error skips the listener on that
  // thread; its text is reported.
  virtual kiv::Expected<std::shared_ptr<ListenerServer>, std::string> server_for(
      std::size_t listener, unsigned core, asio::io_context& context) const = 0;
};

class Generation {
 public:
  Generation(std::vector<std::thread> threads, kiv::core::shutdown::Sender shutdown)
      : threads_(std::move(threads)), shutdown_(std::move(shutdown)) {}
  Generation(Generation&&) noexcept = default;
  Generation& operator=(Generation&&) = delete;
  // Without shutdown_and_join or retire: the threads are stopped and left to end on their own.
  ~Generation();

  // Stops every thread and waits until each has ended (a drain takes at most the grace
  // period per thread).
  void shutdown_and_join();

  // Stops every thread and returns at once; a thread of its own joins them. The future is
  // ready once every thread has ended.
  std::future<void> retire();

  std::size_t thread_count() const noexcept { return threads_.size(); }

 private:
  std::vector<std::thread> threads_;  // in thread-index order
  kiv::core::shutdown::Sender shutdown_;
};

// The CPU-pinning policy of `worker_cpu_affinity`.
kiv::core::runtime::Affinity affinity_policy(const std::optional<kiv::ir::CpuAffinity>& setting);

// Starts the n serving threads of `model` (n at least 1) over `registry`, serving with
// `serving`. Returns once the threads are created, without waiting for them to start.
Generation spawn_generation(std::shared_ptr<const kiv::ir::IrConfig> model, unsigned n,
                            std::shared_ptr<const Sockets> registry,
                            std::shared_ptr<const Serving> serving, DrainLimits limits = {});

}  // namespace kivd
