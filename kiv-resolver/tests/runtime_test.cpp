#include "kiv/resolver/runtime.hpp"

#include <ares.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dns_fixture.hpp"

namespace kiv::resolver::runtime {
namespace {

using namespace std::chrono_literals;
using common::IpAddr;
using common::SocketAddr;
using testing::Dnsmasq;
using testing::DnsRelay;
using testing::SilentServer;
using testing::TYPE_A;
using testing::TYPE_AAAA;
using Clock = Resolver::Clock;
using Result = Expected<Answer, ResolveError>;
using Addrs = std::vector<IpAddr>;

// Only a failure guard: a test that waits this long has failed anyway.
constexpr auto GUARD = 30s;

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

std::set<std::string> as_set(const Addrs& addrs) {
  std::set<std::string> out;
  for (const auto& a : addrs) out.insert(a.to_string());
  return out;
}

// Runs `work` on an event loop of this thread until it completes. A run past the guard means
// a hang; the test program stops rather than tear the loop down under a waiting caller.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context context;
  std::optional<T> out;
  asio::co_spawn(context, std::move(work), [&out](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  context.run_for(GUARD);
  if (!out) {
    std::fprintf(stderr, "a resolver call did not complete\n");
    Dnsmasq::kill_all();
    std::abort();
  }
  return std::move(*out);
}

asio::awaitable<Result> resolve_copy(Resolver* resolver, std::string host) {
  Result result = co_await resolver->resolve(host);
  co_return result;
}

Result resolve_now(Resolver& resolver, std::string host) {
  return run(resolve_copy(&resolver, std::move(host)));
}

// Resolves `host` unless `patience` runs out first (then nothing), which cancels the lookup.
asio::awaitable<std::optional<Result>> resolve_or_give_up(Resolver* resolver, std::string host,
                                                          std::chrono::milliseconds patience) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, patience);
  auto either = co_await (resolver->resolve(host) || timer.async_wait(asio::use_awaitable));
  if (either.index() == 0) co_return std::get<0>(std::move(either));
  co_return std::nullopt;
}

// A serving thread: its own event loop on its own thread.
class LoopThread {
 public:
  LoopThread() : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~LoopThread() { join(); }

  asio::io_context& context() { return context_; }
  std::thread::id id() const { return thread_.get_id(); }

  // Waits until everything posted to the loop so far has run.
  bool drain() {
    std::promise<void> done;
    asio::post(context_, [&done] { done.set_value(); });
    return done.get_future().wait_for(GUARD) == std::future_status::ready;
  }

  // Lets the loop end once its work is done, and waits for it.
  void join() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Lets held queries go when a test ends early, so that its event loops can finish.
class ReleaseOnExit {
 public:
  ReleaseOnExit(DnsRelay& relay, std::vector<std::string> names)
      : relay_(relay), names_(std::move(names)) {}
  ~ReleaseOnExit() {
    for (const auto& name : names_) relay_.release(name);
  }

 private:
  DnsRelay& relay_;
  std::vector<std::string> names_;
};

// The cache's clock, moved by hand; readable from every thread.
class FakeClock {
 public:
  std::function<Clock::time_point()> fn() {
    return [this] { return base_ + Clock::duration(offset_.load()); };
  }
  void advance(Clock::duration d) { offset_ += d.count(); }

 private:
  const Clock::time_point base_ = Clock::now();
  std::atomic<Clock::rep> offset_{0};
};

TEST(Rotate, StartsAtTheCounterModuloTheLength) {
  const IpAddr a = ip("10.0.0.1"), b = ip("10.0.0.2"), c = ip("10.0.0.3");
  struct Case {
    Addrs in;
    std::uint64_t counter;
    Addrs out;
  };
  const Case cases[] = {
      {{}, 5, {}},
      {{a}, 7, {a}},
      {{a, b, c}, 0, {a, b, c}},
      {{a, b, c}, 1, {b, c, a}},
      {{a, b, c}, 2, {c, a, b}},
      {{a, b, c}, 3, {a, b, c}},
      {{a, b, c}, 3001, {b, c, a}},
      {{a, b}, std::numeric_limits<std::uint64_t>::max(), {b, a}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.in.size() << " addresses, counter " << t.counter);
    EXPECT_EQ(rotate(t.in, t.counter), t.out);
  }
}

TEST(ResolveFailure, ClassesCodesAndTexts) {
  struct Case {
    int status;
    ResolveFailure failure;
    const char* message;
  };
  const Case cases[] = {
      {ARES_EFORMERR, ResolveFailure::FormatError,
       "b.test could not be resolved (1: Format error)"},
      {ARES_ESERVFAIL, ResolveFailure::ServerFailure,
       "b.test could not be resolved (2: Server failure)"},
      {ARES_ENOTFOUND, ResolveFailure::HostNotFound,
       "b.test could not be resolved (3: Host not found)"},
      {ARES_ENODATA, ResolveFailure::HostNotFound,
       "b.test could not be resolved (3: Host not found)"},
      {ARES_ENOTIMP, ResolveFailure::Unimplemented,
       "b.test could not be resolved (4: Unimplemented)"},
      {ARES_EREFUSED, ResolveFailure::Refused,
       "b.test could not be resolved (5: Operation refused)"},
      {ARES_ETIMEOUT, ResolveFailure::TimedOut,
       "b.test could not be resolved (110: Operation timed out)"},
      // Failures without a DNS response code of their own.
      {ARES_ECONNREFUSED, ResolveFailure::ServerFailure,
       "b.test could not be resolved (2: Server failure)"},
      {ARES_EBADNAME, ResolveFailure::ServerFailure,
       "b.test could not be resolved (2: Server failure)"},
      {ARES_EDESTRUCTION, ResolveFailure::ServerFailure,
       "b.test could not be resolved (2: Server failure)"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(::ares_strerror(t.status));
    EXPECT_EQ(classify(t.status), t.failure);
    const ResolveError error{Failed{"b.test", classify(t.status)}};
    EXPECT_EQ(error.message(), t.message);
  }
}

TEST(ResolveMaybe, WithoutAResolverNamesTheHost) {
  const Result r = run(resolve_maybe(nullptr, "backend.test"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ResolveError{NoResolver{"backend.test"}});
  EXPECT_EQ(r.error().message(), "no resolver defined to resolve backend.test");
}

TEST(ResolverCreate, RefusesAnEmptyServerList) {
  const auto r = Resolver::create(ResolverSettings{}, DurationMs(1000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no name servers defined");
}

// The records every test below asks for; names under .test that are not listed are
// answered NXDOMAIN, names elsewhere REFUSED. Every answer lists a name's addresses in the
// same order, so that a test can tell the resolver's rotation from the server's.
const std::vector<std::string> RECORDS = {
    "--no-round-robin",
    "--local=/test/",
    "--local-ttl=60",
    "--host-record=multi.test,10.0.0.1",
    "--host-record=multi.test,10.0.0.2",
    "--host-record=multi.test,10.0.0.3",
    "--host-record=both.test,10.0.1.1,2001:db8::1",
    "--host-record=v6only.test,2001:db8::5",
    "--host-record=a.test,10.1.0.1",
    "--host-record=b.test,10.1.0.2",
    "--host-record=c.test,10.1.0.3",
    "--host-record=ttl7.test,10.2.0.1,7",
};

class RuntimeResolver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    binary_ = Dnsmasq::find_binary();
    if (!binary_) return;
    auto started = Dnsmasq::start(*binary_, RECORDS);
    if (started) {
      server_ = std::move(*started);
    } else {
      start_error_ = started.error();
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!binary_) GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(server_) << start_error_;
    relay_ = std::make_unique<DnsRelay>(server_->port());
  }

  struct Config {
    bool ipv6 = false;
    std::optional<DurationMs> valid = {};
    DurationMs timeout = DurationMs(10'000);
    std::size_t max_cached_names = MAX_CACHED_NAMES;
    std::optional<std::uint16_t> server_port = {};  // the relay when absent
  };

  std::unique_ptr<Resolver> make(const Config& config) {
    ResolverSettings settings;
    settings.servers = {SocketAddr(ip("127.0.0.1"), config.server_port.value_or(relay_->port()))};
    settings.valid = config.valid;
    settings.ipv6 = config.ipv6;
    ResolverOptions options;
    options.max_cached_names = config.max_cached_names;
    options.clock = clock_.fn();
    auto resolver = Resolver::create(std::move(settings), config.timeout, std::move(options));
    if (!resolver) ADD_FAILURE() << resolver.error();
    return resolver ? std::move(*resolver) : nullptr;
  }

  static inline std::optional<std::string> binary_;
  static inline std::unique_ptr<Dnsmasq> server_;
  static inline std::string start_error_;
  std::unique_ptr<DnsRelay> relay_;
  FakeClock clock_;
};

TEST_F(RuntimeResolver, CacheHitsRotateTheAnswer) {
  auto resolver = make({});
  ASSERT_TRUE(resolver);

  const Result first = resolve_now(*resolver, "multi.test");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(as_set(first->addrs), (std::set<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(first->ttl, 60s);

  // Later callers within the lifetime get the same list rotated by one, two, then none.
  const Addrs& stub_order = first->addrs;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    clock_.advance(10s);
    const Result hit = resolve_now(*resolver, "multi.test");
    ASSERT_TRUE(hit) << hit.error().message();
    EXPECT_EQ(hit->addrs, rotate(stub_order, n));
    EXPECT_EQ(hit->ttl, 60s - n * 10s);
  }
  EXPECT_EQ(relay_->queries("multi.test"), 1u);

  const Result hit = resolve_now(*resolver, "multi.test");
  ASSERT_TRUE(hit);
  const std::vector<SocketAddr> with_port = hit->socket_addrs(8080);
  ASSERT_EQ(with_port.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(with_port[i], SocketAddr(hit->addrs[i], 8080));
}

TEST_F(RuntimeResolver, ExpiredAnswerIsQueriedAgainAndKeepsItsRotation) {
  auto resolver = make({});
  ASSERT_TRUE(resolver);
  const Result first = resolve_now(*resolver, "multi.test");
  ASSERT_TRUE(first) << first.error().message();

  clock_.advance(60s - 1ms);
  const Result last_hit = resolve_now(*resolver, "multi.test");
  ASSERT_TRUE(last_hit);
  EXPECT_EQ(last_hit->addrs, rotate(first->addrs, 1));
  EXPECT_EQ(last_hit->ttl, 1ms);
  EXPECT_EQ(relay_->queries("multi.test"), 1u);

  // At the expiry instant the answer is no longer served; the refresh goes on rotating.
  clock_.advance(1ms);
  const Result refreshed = resolve_now(*resolver, "multi.test");
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_EQ(relay_->queries("multi.test"), 2u);
  EXPECT_EQ(refreshed->addrs, rotate(first->addrs, 2));
  EXPECT_EQ(refreshed->ttl, 60s);
  EXPECT_EQ(resolver->cached_names(), 1u);
}

TEST_F(RuntimeResolver, ValidReplacesTheRecordLifetime) {
  constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<DurationMs> valid;
    Clock::duration lifetime;  // how long ttl7.test (records of 7 s) stays cached
  };
  const Case cases[] = {
      {std::nullopt, 7s},
      {DurationMs(5000), 5s},
      {DurationMs(0), 0s},
      // Beyond what the clock can count: cached for decades, not wrapped into the past.
      {DurationMs(U64_MAX), std::chrono::years(30)},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.valid ? std::to_string(t.valid->count()) + " ms" : "no valid=");
    auto resolver = make({.valid = t.valid});
    ASSERT_TRUE(resolver);
    const std::size_t before = relay_->queries("ttl7.test");

    const Result first = resolve_now(*resolver, "ttl7.test");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->addrs, Addrs{ip("10.2.0.1")});
    EXPECT_EQ(first->ttl, std::chrono::duration_cast<std::chrono::milliseconds>(t.lifetime));
    EXPECT_EQ(relay_->queries("ttl7.test"), before + 1);

    if (t.lifetime > 0s) {
      clock_.advance(t.lifetime - 1ms);
      ASSERT_TRUE(resolve_now(*resolver, "ttl7.test"));
      EXPECT_EQ(relay_->queries("ttl7.test"), before + 1) << "served from the cache";
      clock_.advance(1ms);
    }
    ASSERT_TRUE(resolve_now(*resolver, "ttl7.test"));
    EXPECT_EQ(relay_->queries("ttl7.test"), before + 2) << "queried again";
  }
}

TEST_F(RuntimeResolver, AddressFamiliesFollowTheIpv6Setting) {
  struct Case {
    const char* host;
    bool ipv6;
    std::set<std::string> addrs;
    std::size_t aaaa_queries;
  };
  const Case cases[] = {
      {"both.test", true, {"10.0.1.1", "2001:db8::1"}, 1},
      {"both.test", false, {"10.0.1.1"}, 0},
      {"v6only.test", true, {"2001:db8::5"}, 1},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.host << (t.ipv6 ? " ipv6=on" : " ipv6=off"));
    auto resolver = make({.ipv6 = t.ipv6});
    ASSERT_TRUE(resolver);
    const std::size_t aaaa_before = relay_->queries(t.host, TYPE_AAAA);
    const Result r = resolve_now(*resolver, t.host);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(as_set(r->addrs), t.addrs);
    EXPECT_EQ(relay_->queries(t.host, TYPE_AAAA) - aaaa_before, t.aaaa_queries);
  }
}

TEST_F(RuntimeResolver, FailuresCarryTheirCodeAndText) {
  struct Case {
    std::string host;
    std::string message;
    std::size_t queries;
  };
  const Case cases[] = {
      {"nope.test", "nope.test could not be resolved (3: Host not found)", 1},
      // The name exists, but with ipv6 off it has no address to give.
      {"v6only.test", "v6only.test could not be resolved (3: Host not found)", 1},
      {"outside.example", "outside.example could not be resolved (5: Operation refused)", 1},
      // Cut at the NUL, the name would be a different one; it is never asked for.
      {std::string("a.test\0.evil", 12),
       std::string("a.test\0.evil", 12) + " could not be resolved (3: Host not found)", 0},
  };
  auto resolver = make({});
  ASSERT_TRUE(resolver);
  for (const auto& t : cases) {
    SCOPED_TRACE(t.host);
    const std::size_t before = relay_->queries(t.host);
    const Result r = resolve_now(*resolver, t.host);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), t.message);
    EXPECT_EQ(relay_->queries(t.host) - before, t.queries);
  }
  EXPECT_EQ(relay_->queries("a.test"), 0u);
  EXPECT_EQ(resolver->cached_names(), 0u) << "failures are not cached";
}

TEST_F(RuntimeResolver, QueryPastTheTimeoutFailsWithCode110) {
  const SilentServer silent;
  auto resolver = make({.timeout = DurationMs(200), .server_port = silent.port()});
  ASSERT_TRUE(resolver);
  const auto start = Clock::now();
  const Result r = resolve_now(*resolver, "multi.test");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "multi.test could not be resolved (110: Operation timed out)");
  // The stub resolver's own first try alone waits seconds; a bound far above the 200 ms
  // timeout still tells the resolver's deadline from it.
  EXPECT_LT(Clock::now() - start, 4s);
}

asio::awaitable<void> lookup_into(Resolver* resolver, std::string host, std::optional<Result>* out,
                                  bool* on_own_thread, std::thread::id own_thread) {
  Result result = co_await resolver->resolve(host);
  *on_own_thread = std::this_thread::get_id() == own_thread;
  *out = std::move(result);
}

TEST_F(RuntimeResolver, ConcurrentLookupsFromTwoThreadsShareOneQuery) {
  auto resolver = make({});
  ASSERT_TRUE(resolver);
  relay_->set_mode("multi.test", DnsRelay::Mode::Hold);

  constexpr std::size_t N = 10;
  std::array<std::optional<Result>, N> results;
  std::array<bool, N> on_own_thread{};
  {
    std::array<LoopThread, 2> loops;
    const ReleaseOnExit release(*relay_, {"multi.test"});
    for (std::size_t i = 0; i < N; ++i) {
      LoopThread& loop = loops[i % 2];
      asio::co_spawn(
          loop.context(),
          lookup_into(resolver.get(), "multi.test", &results[i], &on_own_thread[i], loop.id()),
          asio::detached);
    }
    // One lookup has sent the query, which the relay holds back; once each loop has run what
    // was posted to it, every other lookup waits at the name's gate.
    ASSERT_TRUE(relay_->wait_for_queries("multi.test", 1, GUARD));
    for (auto& loop : loops) ASSERT_TRUE(loop.drain());
    EXPECT_EQ(resolver->open_gates(), 1u);
    relay_->release("multi.test");
  }

  EXPECT_EQ(relay_->queries("multi.test"), 1u);
  EXPECT_EQ(resolver->open_gates(), 0u);

  // Every caller got the one answer, each rotated one step further than the one before.
  const auto next = resolver->take_fresh("multi.test");  // rotation 10, that is 1
  ASSERT_TRUE(next);
  const Addrs stub_order = rotate(next->addrs, 2);
  std::vector<std::size_t> rotations;
  for (std::size_t i = 0; i < N; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]);
    ASSERT_TRUE(*results[i]) << results[i]->error().message();
    EXPECT_TRUE(on_own_thread[i]) << "resumed on another thread's loop";
    for (std::size_t k = 0; k < 3; ++k) {
      if (rotate(stub_order, k) == (*results[i])->addrs) rotations.push_back(k);
    }
  }
  std::sort(rotations.begin(), rotations.end());
  EXPECT_EQ(rotations, (std::vector<std::size_t>{0, 0, 0, 0, 1, 1, 1, 2, 2, 2}));
}

TEST_F(RuntimeResolver, FailedRefreshDropsTheStaleAnswerAndTheWaiterQueriesAgain) {
  auto resolver = make({.timeout = DurationMs(300)});
  ASSERT_TRUE(resolver);
  const Result first = resolve_now(*resolver, "multi.test");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(resolve_now(*resolver, "multi.test"));  // the rotation counter is now 2

  clock_.advance(60s);
  relay_->set_mode("multi.test", DnsRelay::Mode::Drop);
  std::array<std::optional<Result>, 2> results;
  std::array<bool, 2> on_own_thread{};
  {
    LoopThread loop;
    for (std::size_t i = 0; i < 2; ++i) {
      asio::co_spawn(
          loop.context(),
          lookup_into(resolver.get(), "multi.test", &results[i], &on_own_thread[i], loop.id()),
          asio::detached);
    }
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message(), "multi.test could not be resolved (110: Operation timed out)");
  }
  // The caller that waited at the gate did not take the first one's failure as its own.
  EXPECT_EQ(relay_->queries("multi.test"), 3u);
  EXPECT_EQ(resolver->cached_names(), 0u);

  // The next answer starts a new rotation.
  relay_->set_mode("multi.test", DnsRelay::Mode::Forward);
  const Result again = resolve_now(*resolver, "multi.test");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->addrs, first->addrs);
}

TEST_F(RuntimeResolver, CacheDropsTheLeastRecentlyUsedName) {
  auto resolver = make({.max_cached_names = 2});
  ASSERT_TRUE(resolver);
  for (const char* host : {"a.test", "b.test", "a.test", "c.test"}) {
    ASSERT_TRUE(resolve_now(*resolver, host)) << host;
  }
  EXPECT_EQ(resolver->cached_names(), 2u);
  // b.test was the least recently used when c.test came in.
  ASSERT_TRUE(resolve_now(*resolver, "a.test"));
  ASSERT_TRUE(resolve_now(*resolver, "c.test"));
  EXPECT_EQ(relay_->queries("a.test"), 1u);
  EXPECT_EQ(relay_->queries("c.test"), 1u);
  ASSERT_TRUE(resolve_now(*resolver, "b.test"));
  EXPECT_EQ(relay_->queries("b.test"), 2u);
  EXPECT_EQ(resolver->cached_names(), 2u);
}

TEST_F(RuntimeResolver, ExpiredAnswersMakeRoomForNewNames) {
  auto resolver = make({});
  ASSERT_TRUE(resolver);
  ASSERT_TRUE(resolve_now(*resolver, "a.test"));
  ASSERT_TRUE(resolve_now(*resolver, "ttl7.test"));
  clock_.advance(7s);  // ttl7.test has expired, a.test has not
  ASSERT_TRUE(resolve_now(*resolver, "b.test"));
  EXPECT_EQ(resolver->cached_names(), 3u) << "an expired name is kept while it is not the oldest";
  clock_.advance(60s);  // everything has expired
  ASSERT_TRUE(resolve_now(*resolver, "c.test"));
  EXPECT_EQ(resolver->cached_names(), 1u);
}

TEST_F(RuntimeResolver, CancelledCallersStopWaiting) {
  // A resolver timeout far beyond the test's patience: only the cancellation ends the waits.
  auto resolver = make({.timeout = DurationMs(600'000)});
  ASSERT_TRUE(resolver);
  relay_->set_mode("multi.test", DnsRelay::Mode::Hold);
  relay_->set_mode("a.test", DnsRelay::Mode::Hold);

  std::optional<Result> holder;
  bool on_own_thread = false;
  LoopThread loop;
  const ReleaseOnExit release(*relay_, {"multi.test", "a.test"});
  asio::co_spawn(loop.context(),
                 lookup_into(resolver.get(), "multi.test", &holder, &on_own_thread, loop.id()),
                 asio::detached);
  ASSERT_TRUE(relay_->wait_for_queries("multi.test", 1, GUARD));

  // One caller gives up while it waits at the gate, another while its own query runs.
  auto at_gate = asio::co_spawn(
      loop.context(), resolve_or_give_up(resolver.get(), "multi.test", 20ms), asio::use_future);
  auto in_query = asio::co_spawn(loop.context(), resolve_or_give_up(resolver.get(), "a.test", 20ms),
                                 asio::use_future);
  ASSERT_EQ(at_gate.wait_for(GUARD), std::future_status::ready);
  ASSERT_EQ(in_query.wait_for(GUARD), std::future_status::ready);
  EXPECT_FALSE(at_gate.get().has_value());
  EXPECT_FALSE(in_query.get().has_value());
  ASSERT_TRUE(loop.drain());
  EXPECT_EQ(resolver->open_gates(), 1u) << "only the holder's gate is left";

  relay_->release("multi.test");
  relay_->release("a.test");
  loop.join();
  ASSERT_TRUE(holder);
  EXPECT_TRUE(*holder) << holder->error().message();
  EXPECT_TRUE(on_own_thread);
  EXPECT_EQ(resolver->open_gates(), 0u);

  // The abandoned query's late answer was not cached; the name is asked for again.
  const Result a = resolve_now(*resolver, "a.test");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(relay_->queries("a.test"), 2u);
}

}  // namespace
}  // namespace kiv::resolver::runtime
