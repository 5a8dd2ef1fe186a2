#include "generation.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "kiv/core/log.hpp"
#include "logging.hpp"

namespace kivd {
namespace {

using kiv::core::log::display;
using kiv::core::shutdown::Watch;
using std::chrono::steady_clock;
using tuple_awaitable = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;
constexpr tuple_awaitable AS_TUPLE;

// What the threads of one generation share; each keeps a reference until it ends.
struct Shared {
  // (index in the model, address) of each listener, in model order.
  std::vector<std::pair<std::size_t, kiv::common::SocketAddr>> listeners;
  unsigned threads = 1;
  kiv::core::shutdown::Receiver shutdown;
  std::shared_ptr<const Sockets> registry;
  std::shared_ptr<const Serving> serving;
  std::shared_ptr<const kiv::ir::IrConfig> model;
  DrainLimits limits;
};

// The accept loops of one thread still running; touched only on that thread.
struct AcceptTasks {
  explicit AcceptTasks(asio::io_context& context) : wake(context) {}
  std::size_t running = 0;
  asio::steady_timer wake;  // cancelled whenever a loop ends
};

struct AcceptLoopEnded {
  std::shared_ptr<AcceptTasks> tasks;
  void operator()(const std::exception_ptr& error) const {
    // A task that throws broke an invariant: it ends the process.
    if (error) std::rethrow_exception(error);
    tasks->running -= 1;
    tasks->wake.cancel();
  }
};

// Holds the server for as long as its accept loop runs.
asio::awaitable<void> run_accept_loop(std::shared_ptr<ListenerServer> server,
                                      kiv::core::runtime::Acceptor acceptor, Watch stop) {
  co_await server->accept_loop(std::move(acceptor), std::move(stop));
}

// True when every accept loop ended before `deadline`.
asio::awaitable<bool> accept_loops_ended(std::shared_ptr<AcceptTasks> tasks,
                                         steady_clock::time_point deadline) {
  while (tasks->running > 0) {
    if (steady_clock::now() >= deadline) co_return false;
    tasks->wake.expires_at(deadline);
    co_await tasks->wake.async_wait(AS_TUPLE);
  }
  co_return true;
}

// The serving thread's work on its event loop: set up every listener it can, wait for the
// stop, drain. `context` is borrowed from the thread, which outlives every task on it.
asio::awaitable<void> serve_thread(std::shared_ptr<const Shared> g, unsigned core, Watch stop,
                                   asio::io_context& context) {
  std::vector<std::shared_ptr<ListenerServer>> servers;
  auto tasks = std::make_shared<AcceptTasks>(context);
  for (const auto& [index, addr] : g->listeners) {
    const std::string addr_text = addr.to_string();
    const auto sockets = g->registry->for_thread(addr, core, g->threads);
    const bool own = std::any_of(sockets.begin(), sockets.end(),
                                 [core](const auto& entry) { return entry.first == core; });
    if (!own) {
      KIV_ERROR(TARGET, "no bound socket for this worker", {"addr", display(addr_text)},
                {"core", core});
    }
    std::vector<kiv::core::runtime::Acceptor> acceptors;
    for (const auto& [key, listener] : sockets) {
      auto acceptor = listener->async_listener(context);
      if (!acceptor) {
        KIV_ERROR(TARGET, "failed to take a listener", {"addr", display(addr_text)},
                  {"err", display(acceptor.error().message())});
        continue;
      }
      acceptors.push_back(std::move(*acceptor));
    }
    if (acceptors.empty()) continue;
    auto server = g->serving->server_for(index, core, context);
    if (!server) {
      // The duplicates close with `acceptors`.
      KIV_ERROR(TARGET, "failed to configure listener", {"addr", display(addr_text)},
                {"err", display(server.error())});
      continue;
    }
    servers.push_back(*server);
    for (kiv::core::runtime::Acceptor& acceptor : acceptors) {
      tasks->running += 1;
      asio::co_spawn(context, run_accept_loop(*server, std::move(acceptor), stop),
                     AcceptLoopEnded{tasks});
    }
  }

  co_await stop.wait();
  const steady_clock::time_point deadline = steady_clock::now() + g->limits.grace;
  const bool ended = co_await accept_loops_ended(tasks, deadline);
  if (!ended) KIV_WARN(TARGET, "grace period expired while an accept loop was still draining");

  asio::steady_timer poll(context);
  for (;;) {
    std::uint64_t active = 0;
    for (const auto& server : servers) active += server->active_connections();
    if (active == 0) break;
    if (steady_clock::now() >= deadline) {
      KIV_WARN(TARGET, "grace period expired; closing remaining connections", {"active", active});
      break;
    }
    poll.expires_after(g->limits.poll);
    co_await poll.async_wait(AS_TUPLE);
  }
}

struct ThreadStartEnded {
  asio::io_context* context;
  void operator()(const std::exception_ptr& error) const {
    if (error) std::rethrow_exception(error);
    context->stop();
  }
};

void serving_thread(const std::shared_ptr<const Shared>& g, unsigned core) {
  std::optional<asio::io_context> context;
  try {
    // Only this thread touches the loop's sockets (other threads reach it by posting), so
    // the per-socket locks of each read and write would guard nothing; posts and timers stay
    // locked.
    context.emplace(ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  } catch (const std::system_error& e) {
    kiv::core::runtime::fatal(
        fmt::format("failed to build the serving thread's event loop: {}", e.what()));
  }
  {
    const kiv::core::shutdown::Link link(g->shutdown, *context);
    asio::co_spawn(*context, serve_thread(g, core, link.watch(), *context),
                   ThreadStartEnded{&*context});
    context->run();
  }
  // Whatever is left (accept loops past the grace period, connections still open) is
  // cancelled here, which closes its sockets.
  context.reset();
}

struct Retiring {
  std::vector<std::thread> threads;
  kiv::core::shutdown::Sender shutdown;  // let go once the threads have ended
  std::promise<void> ended;              // kept once the threads have ended
};

}  // namespace

Generation::~Generation() {
  shutdown_.send();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.detach();
  }
}

void Generation::shutdown_and_join() {
  shutdown_.send();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

std::future<void> Generation::retire() {
  // The new generation already serves the listeners: connections may hand their clients over
  // more gently than at a stop.
  shutdown_.send(kiv::core::shutdown::Reason::Replaced);
  auto retiring =
      std::make_shared<Retiring>(Retiring{std::move(threads_), std::move(shutdown_), {}});
  threads_.clear();
  std::future<void> ended = retiring->ended.get_future();
  try {
    std::thread([retiring] {
      for (std::thread& thread : retiring->threads) {
        if (thread.joinable()) thread.join();
      }
      // Let go before the threads are reported ended: a process that waits for the future may
      // end right after it.
      { const kiv::core::shutdown::Sender released = std::move(retiring->shutdown); }
      retiring->ended.set_value();
    }).detach();
  } catch (const std::system_error& e) {
    kiv::core::runtime::fatal(fmt::format("failed to spawn thread: {}", e.what()));
  }
  return ended;
}

kiv::core::runtime::Affinity affinity_policy(const std::optional<kiv::ir::CpuAffinity>& setting) {
  if (!setting) return {};
  if (const auto* masks = std::get_if<kiv::ir::cpu_affinity::Masks>(&*setting)) {
    return kiv::core::runtime::Affinity::explicit_cpus(masks->masks);
  }
  return kiv::core::runtime::Affinity::automatic();
}

Generation spawn_generation(std::shared_ptr<const kiv::ir::IrConfig> model, unsigned n,
                            std::shared_ptr<const Sockets> registry,
                            std::shared_ptr<const Serving> serving, DrainLimits limits) {
  kiv::core::shutdown::Sender shutdown;
  std::vector<std::pair<std::size_t, kiv::common::SocketAddr>> listeners;
  listeners.reserve(model->listeners.size());
  for (std::size_t i = 0; i < model->listeners.size(); ++i) {
    listeners.emplace_back(i, model->listeners[i].addr);
  }
  const kiv::core::runtime::Affinity affinity = affinity_policy(model->globals.cpu_affinity);
  const auto block = std::make_shared<const Shared>(Shared{
      .listeners = std::move(listeners),
      .threads = std::max(n, 1u),
      .shutdown = shutdown.receiver(),
      .registry = std::move(registry),
      .serving = std::move(serving),
      .model = std::move(model),
      .limits = limits,
  });
  auto threads = kiv::core::runtime::spawn_per_core(
      block->threads, affinity, [block](unsigned core) { serving_thread(block, core); });
  return Generation(std::move(threads), std::move(shutdown));
}

}  // namespace kivd
