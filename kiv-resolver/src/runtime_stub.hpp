#pragma once

// The DNS stub resolver behind a Resolver: one c-ares channel and the thread that owns it.
// c-ares channels are not thread-safe, so every call into the channel happens on that thread;
// callers on the serving threads hand it a query and are resumed on their own event loop with
// the outcome.
//
// Lifecycle: Resolver::create makes it and the Resolver owns it. Its thread runs an event loop
// that watches the channel's sockets and time-outs and keeps one deadline per query. The
// destructor destroys the channel on that thread (queries still running end as failures),
// then joins it. Callers keep it alive until their query has completed.

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/resolver/directive.hpp"
#include "kiv/resolver/runtime.hpp"

struct ares_channeldata;
struct ares_addrinfo;

namespace kiv::resolver::runtime {

// The addresses of an answer in the stub resolver's order, with the shortest lifetime of
// their records (0 when the answer carried none).
struct QueryAnswer {
  std::vector<common::IpAddr> addrs;
  std::uint32_t ttl_secs = 0;
};

// The caller stopped waiting (its wait was cancelled); the query may still run on.
struct QueryAbandoned {};

using QueryOutcome = std::variant<QueryAnswer, ResolveFailure, QueryAbandoned>;

class StubChannel {
 public:
  using Clock = std::chrono::steady_clock;

  // A channel that asks only `settings.servers` (over UDP and TCP, each at its own port), with
  // no default domain and no search list, takes negative answers as final, and asks for IPv4
  // and IPv6 addresses or, with ipv6 off, IPv4 only. Everything else keeps c-ares' defaults.
  static Expected<std::unique_ptr<StubChannel>, std::string> create(
      const ResolverSettings& settings);

  StubChannel(const StubChannel&) = delete;
  StubChannel& operator=(const StubChannel&) = delete;
  ~StubChannel();

  // One lookup of `host`. At `deadline` the caller is answered TimedOut, whatever the stub
  // resolver is still doing. A cancellation through the awaiting operation's slot answers
  // QueryAbandoned.
  asio::awaitable<QueryOutcome> query(std::string host, Clock::time_point deadline);

 private:
  struct Pending;
  struct Watch;
  struct QueryInit;
  class CancelQuery;

  explicit StubChannel(int family);

  // All of these run on the channel's thread.
  void start(std::shared_ptr<Pending> pending);
  void abandon(std::uint64_t id);
  void finish(Pending& pending, QueryOutcome outcome);
  void watch(int fd, bool readable, bool writable);
  void arm(const std::shared_ptr<Watch>& w);
  void arm_stub_timer();
  void shutdown();

  static void on_sock_state(void* data, int fd, int readable, int writable);
  static void on_answer(void* arg, int status, int timeouts, ares_addrinfo* result);

  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ares_channeldata* channel_ = nullptr;
  int family_;                     // AF_UNSPEC or AF_INET
  asio::steady_timer stub_timer_;  // the channel's own retransmission and time-out schedule
  std::unordered_map<int, std::shared_ptr<Watch>> watches_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::atomic<std::uint64_t> next_id_{0};  // the only member touched by the callers' threads
  std::thread thread_;
};

}  // namespace kiv::resolver::runtime
