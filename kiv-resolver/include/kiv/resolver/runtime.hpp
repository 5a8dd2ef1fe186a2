#pragma once

// The run-time resolver: host names of variable proxy targets, resolved while requests are
// served. A Resolver wraps a DNS stub resolver (c-ares) with an answer cache that hands out
// each name's addresses in round-robin order, a per-name gate that keeps one query per name
// in flight, and a fixed classification of failures into the codes and texts that upstream
// proxying shows.
//
// Lifecycle: the runtime snapshot of a generation creates one Resolver per distinct resolver
// configuration and shares it between all serving threads; it lives as long as the
// generation. The stub resolver's channel is not thread-safe, so the Resolver starts one
// thread of its own that owns the channel; every other thread only hands queries to it and is
// resumed on its own event loop with the answer. A caller keeps the Resolver alive until its
// resolve() has completed, and awaits it from a single-threaded event loop (or a strand): a
// cancelled wait is withdrawn on the caller's thread. A waiting caller keeps its event loop
// from running out of work until it is resumed.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/common/text_map.hpp"
#include "kiv/resolver/directive.hpp"

namespace kiv::resolver::runtime {

class Gate;
class StubChannel;

// Why a lookup failed. Each value has a code (DNS response codes, and the errno value of a
// time-out) and a text, both shown in upstream error messages.
enum class ResolveFailure : std::uint8_t {
  FormatError,
  ServerFailure,
  HostNotFound,
  Unimplemented,
  Refused,
  TimedOut,
};

// 1, 2, 3, 4, 5 and 110.
int failure_code(ResolveFailure failure) noexcept;
// "Format error", "Server failure", "Host not found", "Unimplemented", "Operation refused",
// "Operation timed out".
std::string_view failure_text(ResolveFailure failure) noexcept;

// A status of the stub resolver (an ARES_* code) to its failure class: the DNS response codes
// to their own classes, an answer without records to HostNotFound, the stub's time-out to
// TimedOut, and anything else to ServerFailure.
ResolveFailure classify(int stub_status) noexcept;

struct NoResolver {
  std::string host;
  friend bool operator==(const NoResolver&, const NoResolver&) = default;
};
struct Failed {
  std::string host;
  ResolveFailure failure = ResolveFailure::ServerFailure;
  friend bool operator==(const Failed&, const Failed&) = default;
};

struct ResolveError {
  std::variant<NoResolver, Failed> reason;

  // "no resolver defined to resolve {host}" or "{host} could not be resolved ({code}: {text})"
  std::string message() const;

  friend bool operator==(const ResolveError&, const ResolveError&) = default;
};

// The addresses of one lookup, already rotated for this caller.
struct Answer {
  std::vector<common::IpAddr> addrs;
  // The lifetime left: the full lifetime for a fresh query, what remains for a cache hit.
  std::chrono::milliseconds ttl{0};

  // Every address with `port`, in list order.
  std::vector<common::SocketAddr> socket_addrs(std::uint16_t port) const;
};

// The addresses from `counter` modulo their number to the end, then those before it.
std::vector<common::IpAddr> rotate(std::span<const common::IpAddr> addrs, std::uint64_t counter);

// Names are resolved for client-chosen targets, so the cache must not grow without bound.
inline constexpr std::size_t MAX_CACHED_NAMES = 10'000;

struct ResolverOptions {
  using Clock = std::chrono::steady_clock;
  // Names kept in the answer cache; past it the least recently used name is dropped.
  std::size_t max_cached_names = MAX_CACHED_NAMES;
  // The clock that cache lifetimes are measured on; the monotonic clock when empty. Query
  // deadlines always use the monotonic clock.
  std::function<Clock::time_point()> clock;
};

class Resolver {
 public:
  using Clock = ResolverOptions::Clock;

  // Configures the stub resolver for `settings` (only these name servers, no search domains,
  // negative answers final) and starts the thread that owns it. The error is a text for the
  // warning that the caller emits.
  static Expected<std::unique_ptr<Resolver>, std::string> create(ResolverSettings settings,
                                                                 DurationMs timeout,
                                                                 ResolverOptions options = {});

  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  // The addresses of `host` (the exact text; no case folding), from the cache while its
  // answer is fresh, otherwise from one query under the name's gate. `host` is borrowed from
  // the caller's frame until the result is returned. The failure is always Failed.
  asio::awaitable<Expected<Answer, ResolveError>> resolve(std::string_view host);

  // The cached answer of `host`, rotated for this caller, while it is fresh; advances the
  // name's rotation counter.
  std::optional<Answer> take_fresh(std::string_view host);

  const ResolverSettings& settings() const noexcept { return settings_; }
  DurationMs timeout() const noexcept { return timeout_; }

  // Names in the cache, fresh or expired, and names with a gate (a query in flight or
  // callers waiting for one).
  std::size_t cached_names() const;
  std::size_t open_gates() const;

 private:
  class GateHold;
  struct Entry {
    std::string name;
    std::uint64_t counter = 0;
    std::shared_ptr<const std::vector<common::IpAddr>> answer;
    Clock::time_point expiry;
  };
  // Most recently used first, so the names to drop are at the back.
  using EntryList = std::list<Entry>;

  Resolver(std::unique_ptr<StubChannel> stub, ResolverSettings settings, DurationMs timeout,
           ResolverOptions options);

  Clock::time_point now() const;
  std::shared_ptr<Gate> gate_for(std::string_view host);
  void retire_gate(std::string_view host, std::shared_ptr<Gate> gate);
  asio::awaitable<Expected<Answer, ResolveError>> resolve_uncached(std::string_view host);
  void store(std::string_view host, std::vector<common::IpAddr> addrs, DurationMs lifetime,
             Answer& out);
  void make_room(Clock::time_point now);

  std::unique_ptr<StubChannel> stub_;
  ResolverSettings settings_;
  DurationMs timeout_;
  ResolverOptions options_;

  mutable std::mutex cache_mutex_;  // guards entries_ and index_
  EntryList entries_;
  std::unordered_map<std::string_view, EntryList::iterator> index_;  // keys view Entry::name

  mutable std::mutex gates_mutex_;  // guards gates_
  common::TextMap<std::shared_ptr<Gate>> gates_;
};

// Resolver::resolve, or NoResolver at once when the configuration has no usable resolver.
asio::awaitable<Expected<Answer, ResolveError>> resolve_maybe(Resolver* resolver,
                                                              std::string_view host);

}  // namespace kiv::resolver::runtime
