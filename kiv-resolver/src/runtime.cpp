#include "kiv/resolver/runtime.hpp"

#include <ares.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "kiv/common/overloaded.hpp"
#include "runtime_gate.hpp"
#include "runtime_stub.hpp"

namespace kiv::resolver::runtime {

using common::IpAddr;
using common::SocketAddr;

namespace {

using Clock = Resolver::Clock;

// Deadlines and cache lifetimes further away than the clock can count are cut to this, which
// no generation outlives.
constexpr DurationMs FAR_FUTURE = std::chrono::duration_cast<DurationMs>(std::chrono::years(30));

Clock::duration clamp_to_clock(DurationMs d) noexcept {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(std::min(d, FAR_FUTURE).count())));
}

std::unexpected<ResolveError> failed(std::string_view host, ResolveFailure failure) {
  return std::unexpected(ResolveError{Failed{std::string(host), failure}});
}

}  // namespace

int failure_code(ResolveFailure failure) noexcept {
  switch (failure) {
    case ResolveFailure::FormatError:
      return 1;
    case ResolveFailure::ServerFailure:
      return 2;
    case ResolveFailure::HostNotFound:
      return 3;
    case ResolveFailure::Unimplemented:
      return 4;
    case ResolveFailure::Refused:
      return 5;
    case ResolveFailure::TimedOut:
      return 110;
  }
  return 2;
}

std::string_view failure_text(ResolveFailure failure) noexcept {
  switch (failure) {
    case ResolveFailure::FormatError:
      return "Format error";
    case ResolveFailure::ServerFailure:
      return "Server failure";
    case ResolveFailure::HostNotFound:
      return "Host not found";
    case ResolveFailure::Unimplemented:
      return "Unimplemented";
    case ResolveFailure::Refused:
      return "Operation refused";
    case ResolveFailure::TimedOut:
      return "Operation timed out";
  }
  return "Server failure";
}

ResolveFailure classify(int stub_status) noexcept {
  switch (stub_status) {
    case ARES_EFORMERR:
      return ResolveFailure::FormatError;
    case ARES_ESERVFAIL:
      return ResolveFailure::ServerFailure;
    case ARES_ENOTFOUND:  // NXDOMAIN
    case ARES_ENODATA:    // NOERROR without a record of the asked type
      return ResolveFailure::HostNotFound;
    case ARES_ENOTIMP:
      return ResolveFailure::Unimplemented;
    case ARES_EREFUSED:
      return ResolveFailure::Refused;
    case ARES_ETIMEOUT:
      return ResolveFailure::TimedOut;
    default:
      return ResolveFailure::ServerFailure;
  }
}

std::string ResolveError::message() const {
  return std::visit(overloaded{
                        [](const NoResolver& e) {
                          return fmt::format("no resolver defined to resolve {}", e.host);
                        },
                        [](const Failed& e) {
                          return fmt::format("{} could not be resolved ({}: {})", e.host,
                                             failure_code(e.failure), failure_text(e.failure));
                        },
                    },
                    reason);
}

std::vector<SocketAddr> Answer::socket_addrs(std::uint16_t port) const {
  std::vector<SocketAddr> out;
  out.reserve(addrs.size());
  for (const IpAddr& ip : addrs) out.emplace_back(ip, port);
  return out;
}

std::vector<IpAddr> rotate(std::span<const IpAddr> addrs, std::uint64_t counter) {
  std::vector<IpAddr> out;
  out.reserve(addrs.size());
  if (addrs.size() <= 1) {
    out.assign(addrs.begin(), addrs.end());
    return out;
  }
  const std::size_t start = static_cast<std::size_t>(counter % addrs.size());
  out.insert(out.end(), addrs.begin() + static_cast<std::ptrdiff_t>(start), addrs.end());
  out.insert(out.end(), addrs.begin(), addrs.begin() + static_cast<std::ptrdiff_t>(start));
  return out;
}

Resolver::Resolver(std::unique_ptr<StubChannel> stub, ResolverSettings settings, DurationMs timeout,
                   ResolverOptions options)
    : stub_(std::move(stub)),
      settings_(std::move(settings)),
      timeout_(timeout),
      options_(std::move(options)) {}

// The stub goes first: its destructor ends the queries still running on its own thread.
Resolver::~Resolver() { stub_.reset(); }

Expected<std::unique_ptr<Resolver>, std::string> Resolver::create(ResolverSettings settings,
                                                                  DurationMs timeout,
                                                                  ResolverOptions options) {
  auto stub = KIV_TRY(StubChannel::create(settings));
  return std::unique_ptr<Resolver>(
      new Resolver(std::move(stub), std::move(settings), timeout, std::move(options)));
}

// Unlocks a held gate and retires it when the caller is done with it, also when the caller's
// coroutine is torn down on the way: a gate left held would stall its name for good.
class Resolver::GateHold {
 public:
  GateHold(Resolver& resolver, std::string_view host)
      : resolver_(resolver), host_(host), gate_(resolver.gate_for(host)) {}
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() {
    if (held_) gate_->unlock();
    resolver_.retire_gate(host_, std::move(gate_));
  }

  Gate& gate() noexcept { return *gate_; }
  void set_held(bool held) noexcept { held_ = held; }

 private:
  Resolver& resolver_;
  std::string_view host_;
  std::shared_ptr<Gate> gate_;
  bool held_ = false;
};

Clock::time_point Resolver::now() const { return options_.clock ? options_.clock() : Clock::now(); }

std::size_t Resolver::cached_names() const {
  std::lock_guard lock(cache_mutex_);
  return entries_.size();
}

std::size_t Resolver::open_gates() const {
  std::lock_guard lock(gates_mutex_);
  return gates_.size();
}

std::optional<Answer> Resolver::take_fresh(std::string_view host) {
  const Clock::time_point at = now();
  std::lock_guard lock(cache_mutex_);
  const auto it = index_.find(host);
  if (it == index_.end()) return std::nullopt;
  Entry& entry = *it->second;
  // An expired entry stays: a successful query refreshes it and keeps its counter.
  if (!(entry.expiry > at)) return std::nullopt;
  entries_.splice(entries_.begin(), entries_, it->second);
  Answer answer{rotate(*entry.answer, entry.counter),
                std::chrono::ceil<std::chrono::milliseconds>(entry.expiry - at)};
  ++entry.counter;
  return answer;
}

std::shared_ptr<Gate> Resolver::gate_for(std::string_view host) {
  std::lock_guard lock(gates_mutex_);
  auto it = gates_.find(host);
  if (it == gates_.end()) it = gates_.emplace(std::string(host), std::make_shared<Gate>()).first;
  return it->second;
}

void Resolver::retire_gate(std::string_view host, std::shared_ptr<Gate> gate) {
  {
    std::lock_guard lock(gates_mutex_);
    const auto it = gates_.find(host);
    // New references are only taken under this lock, so two (the map's and the caller's)
    // means that nobody else holds the gate or waits for it.
    if (it != gates_.end() && it->second == gate && gate.use_count() == 2) gates_.erase(it);
  }
  gate.reset();
}

asio::awaitable<Expected<Answer, ResolveError>> Resolver::resolve(std::string_view host) {
  if (auto hit = take_fresh(host)) co_return std::move(*hit);

  GateHold hold(*this, host);
  bool held = hold.gate().try_lock();
  if (!held) {
    held = co_await hold.gate().lock();
  }
  hold.set_held(held);
  // A wait given up by the caller's own cancellation ends like a query past its deadline.
  if (!held) co_return failed(host, ResolveFailure::TimedOut);

  // A query that finished while this caller waited has filled the cache.
  if (auto hit = take_fresh(host)) co_return std::move(*hit);
  Expected<Answer, ResolveError> result = co_await resolve_uncached(host);
  co_return result;
}

asio::awaitable<Expected<Answer, ResolveError>> Resolver::resolve_uncached(std::string_view host) {
  // A NUL would cut the name short at the stub resolver's C interface and ask for another.
  if (host.empty() || host.find('\0') != std::string_view::npos) {
    co_return failed(host, ResolveFailure::HostNotFound);
  }

  const Clock::time_point deadline = Clock::now() + clamp_to_clock(timeout_);
  std::string name(host);
  QueryOutcome outcome = co_await stub_->query(std::move(name), deadline);

  if (std::holds_alternative<QueryAbandoned>(outcome)) {
    co_return failed(host, ResolveFailure::TimedOut);
  }
  if (const auto* failure = std::get_if<ResolveFailure>(&outcome)) {
    // A stale answer is never served after a failed refresh, and nothing records the
    // failure: the next caller queries again.
    std::lock_guard lock(cache_mutex_);
    if (const auto it = index_.find(host); it != index_.end()) {
      const EntryList::iterator entry = it->second;
      index_.erase(it);
      entries_.erase(entry);
    }
    co_return failed(host, *failure);
  }
  QueryAnswer& answer = std::get<QueryAnswer>(outcome);
  Answer out;
  store(host, std::move(answer.addrs), settings_.lifetime_for(answer.ttl_secs), out);
  co_return out;
}

void Resolver::store(std::string_view host, std::vector<IpAddr> addrs, DurationMs lifetime,
                     Answer& out) {
  auto shared = std::make_shared<const std::vector<IpAddr>>(std::move(addrs));
  const Clock::duration life = clamp_to_clock(lifetime);
  out.ttl = std::chrono::duration_cast<std::chrono::milliseconds>(life);
  const Clock::time_point at = now();

  std::lock_guard lock(cache_mutex_);
  auto it = index_.find(host);
  if (it == index_.end()) {
    if (options_.max_cached_names == 0) {
      out.addrs = rotate(*shared, 0);
      return;
    }
    make_room(at);
    entries_.push_front(Entry{std::string(host), 0, nullptr, {}});
    it = index_.emplace(entries_.front().name, entries_.begin()).first;
  } else {
    entries_.splice(entries_.begin(), entries_, it->second);
  }
  // A stale entry keeps its counter, so refreshing a name does not restart its rotation.
  Entry& entry = *it->second;
  entry.answer = std::move(shared);
  entry.expiry = at + life;
  out.addrs = rotate(*entry.answer, entry.counter);
  ++entry.counter;
}

void Resolver::make_room(Clock::time_point at) {
  // Expired answers are never served again; the least recently used end is where they
  // collect, since a hit or a refresh moves a name to the front.
  while (!entries_.empty() && !(entries_.back().expiry > at)) {
    index_.erase(entries_.back().name);
    entries_.pop_back();
  }
  while (!entries_.empty() && entries_.size() >= options_.max_cached_names) {
    index_.erase(entries_.back().name);
    entries_.pop_back();
  }
}

asio::awaitable<Expected<Answer, ResolveError>> resolve_maybe(Resolver* resolver,
                                                              std::string_view host) {
  if (resolver == nullptr) co_return std::unexpected(ResolveError{NoResolver{std::string(host)}});
  Expected<Answer, ResolveError> result = co_await resolver->resolve(host);
  co_return result;
}

}  // namespace kiv::resolver::runtime
