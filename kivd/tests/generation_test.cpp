#include "generation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kiv/core/cpus.hpp"
#include "kiv/core/log.hpp"
#include "kiv/core/testing/events.hpp"
#include "kiv/core/testing/loopback.hpp"

namespace kivd {
namespace {

namespace log = kiv::core::log;
using namespace std::chrono_literals;
using kiv::common::SocketAddr;
using kiv::common::UniqueFd;
using kiv::core::shutdown::Watch;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace testing = kiv::core::testing;
using testing::Port;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a cancelled accept or a closed connection is an ordinary result that the loops below can
// test.
constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

// How the test's servers treat what they accept.
enum class Mode {
  Answer,    // write the serving thread's index and a line feed, then close
  Hold,      // keep the connection until the client closes it, whatever the stop says
  Stubborn,  // like Answer, but the accept loop never stops accepting
};

// What the servers of one generation saw, from every serving thread.
struct Record {
  std::mutex mutex;                                             // guards loops
  std::vector<std::tuple<std::size_t, unsigned, ino_t>> loops;  // (listener, core, socket)
  // Raised as the last step of an accept loop, so a loop that is destroyed while suspended is
  // missing from it. Comparing it with the size of loops shows whether all that began also ended.
  std::atomic<int> loops_ended{0};
  std::atomic<int> accepted{0};

  std::size_t loop_count() {
    const std::lock_guard lock(mutex);
    return loops.size();
  }
};

// The counter is held by shared pointer because this coroutine is detached and must not depend on
// the server object that started it. The count drops when a read reports an error, end of file
// included; what the client sends is read and thrown away.
asio::awaitable<void> hold(asio::ip::tcp::socket socket,
                           std::shared_ptr<std::atomic<std::uint64_t>> live) {
  char buf[64];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), AS_TUPLE);
    if (ec) break;
  }
  live->fetch_sub(1);
}

// The text is taken by value so that it lives in the coroutine while the write is suspended. The
// socket is destroyed when the coroutine ends, and that close gives the client the end of file its
// read waits for.
asio::awaitable<void> answer(asio::ip::tcp::socket socket, std::string text) {
  co_await asio::async_write(socket, asio::buffer(text), AS_TUPLE);
}

// A server for one listener on one serving thread. It differs from its siblings by its two
// indices, while the Record behind it is common to them all.
class TestServer final : public ListenerServer {
 public:
  TestServer(std::size_t listener, unsigned core, Mode mode, std::shared_ptr<Record> record)
      : listener_(listener), core_(core), mode_(mode), record_(std::move(record)) {}

  asio::awaitable<void> accept_loop(kiv::core::runtime::Acceptor acceptor, Watch stop) override {
    {
      // The loop enters itself before its first accept, so a test that waits for loop_count knows
      // which loops have begun. The inner scope releases the mutex before the coroutine can
      // suspend; holding it across a co_await would block the other threads and the test.
      const std::lock_guard lock(record_->mutex);
      record_->loops.emplace_back(listener_, core_, testing::inode_of(acceptor.native_handle()));
    }
    // Without this callback a loop waiting in async_accept would notice the stop only after one
    // more connection. The callback refers to the acceptor parameter, which outlives it because
    // locals are destroyed before the coroutine's parameters.
    std::optional<kiv::core::shutdown::Callback> cancel;
    if (mode_ != Mode::Stubborn) {
      cancel.emplace(stop, [&acceptor] { acceptor.cancel(); });
    }
    while (mode_ == Mode::Stubborn || !stop.stopped()) {
      auto [ec, socket] = co_await acceptor.async_accept(AS_TUPLE);
      // A cancelled accept arrives here as an error and goes back to the loop condition, which
      // then sees the stop. A stubborn loop has no such condition and simply accepts again.
      if (ec) continue;
      record_->accepted += 1;
      const auto executor = socket.get_executor();
      if (mode_ == Mode::Hold) {
        // The count is raised here rather than inside hold, with no suspension since the accept,
        // so the connection is already counted before other work on this thread can ask for the
        // number.
        live_->fetch_add(1);
        asio::co_spawn(executor, hold(std::move(socket), live_), asio::detached);
      } else {
        // The client receives the index of the thread that served it, for example "2\n" from index
        // 2, so a test can tell from the answer who accepted.
        asio::co_spawn(executor, answer(std::move(socket), std::to_string(core_) + "\n"),
                       asio::detached);
      }
    }
    record_->loops_ended += 1;
  }

  // Counts held connections alone. In the other two modes it stays at 0, so such a server reports
  // nothing open even while an answer is being written.
  std::uint64_t active_connections() const noexcept override { return live_->load(); }

 private:
  std::size_t listener_;
  unsigned core_;
  Mode mode_;
  std::shared_ptr<Record> record_;
  // Shared with the detached hold coroutines, each of which keeps its own reference.
  std::shared_ptr<std::atomic<std::uint64_t>> live_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Makes a new TestServer for each listener and index asked for and gives every one the same
// record. That record is public so that the tests can read it while the threads run.
class TestServing final : public Serving {
 public:
  explicit TestServing(Mode mode) : mode_(mode) {}
  kiv::Expected<std::shared_ptr<ListenerServer>, std::string> server_for(
      std::size_t listener, unsigned core, asio::io_context&) const override {
    return std::make_shared<TestServer>(listener, core, mode_, record);
  }
  std::shared_ptr<Record> record = std::make_shared<Record>();

 private:
  Mode mode_;
};

// The names of this process's threads.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  // An unreadable directory yields an empty set, which serving_threads_left takes as no threads
  // left.
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread may end between the directory read and this one. Its name can then not be read, and
    // it is left out.
    if (std::getline(comm, name)) names.insert(name);
  }
  ::closedir(dir);
  return names;
}

// How many threads this process has: a thread shows here from its creation on, before it
// takes its name.
std::size_t thread_count_now() { return thread_names().size(); }

// Goes by the name prefix alone, so a thread that has not yet taken its name is not seen here;
// thread_count_now covers that case.
bool serving_threads_left() {
  for (const std::string& name : thread_names()) {
    if (name.starts_with("kiv-w")) return true;
  }
  return false;
}

// Waits for `done`, polling; a failure guard, never a measure.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline is looked at, so it is checked at least once
  // however short the limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs `fn`, which must end: a hang ends the test program instead of hanging it.
void ends(const std::function<void()>& fn) {
  std::promise<void> finished;
  std::thread runner([&] {
    fn();
    finished.set_value();
  });
  if (finished.get_future().wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "did not end within a minute\n");
    // _Exit leaves without running destructors. Unwinding would destroy a std::thread that is
    // still joinable, which calls std::terminate, while fn may still be using the caller's
    // objects.
    std::_Exit(1);
  }
  runner.join();
}

// Captures log events for each test and holds every test to leaving no serving thread behind,
// since a leftover one would show up in the next test's thread names and events.
class GenerationTest : public ::testing::Test {
 protected:
  void SetUp() override { events_ = testing::capture_events(); }
  void TearDown() override {
    // No thread of a generation may outlive its test.
    EXPECT_TRUE(eventually([] { return !serving_threads_left(); }));
    // Replaced after the wait above, so that what the threads log while ending still goes to this
    // test's capture.
    log::install(log::Subscriber{});
  }

  // A listener's index in the model is the position of its address in the argument, which is how
  // the tests below name listeners.
  static std::shared_ptr<const kiv::ir::IrConfig> model_of(const std::vector<SocketAddr>& addrs) {
    auto model = std::make_shared<kiv::ir::IrConfig>();
    for (const SocketAddr& addr : addrs) {
      kiv::ir::Listener listener;
      listener.addr = addr;
      model->listeners.push_back(listener);
    }
    return model;
  }

  std::vector<std::string> events() const { return events_->events(); }

  std::shared_ptr<testing::CapturingWriter> events_;
};

TEST_F(GenerationTest, EachThreadAcceptsOnTheSocketsOfItsIndex) {
  const Port a;
  const Port b;
  const auto model = model_of({a.addr(), b.addr()});
  auto registry = std::make_shared<Sockets>();
  ASSERT_TRUE(registry->ensure(*model, 4).has_value());
  auto serving = std::make_shared<TestServing>(Mode::Answer);
  Generation generation = spawn_generation(model, 4, registry, serving);
  EXPECT_EQ(generation.thread_count(), 4u);
  // Two listeners on four threads make 2 * 4 = 8 loops.
  ASSERT_TRUE(eventually([&] { return serving->record->loop_count() == 8; }));

  const std::multiset<std::string> names = thread_names();
  for (const char* name : {"kiv-w0", "kiv-w1", "kiv-w2", "kiv-w3"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
  std::set<std::tuple<std::size_t, unsigned, ino_t>> want;
  for (std::size_t listener = 0; listener < 2; ++listener) {
    for (unsigned core = 0; core < 4; ++core) {
      const SocketAddr& addr = model->listeners[listener].addr;
      // The inode identifies the socket itself, whatever descriptor number refers to it. The
      // expected set holds entries such as (1, 2, inode of b's socket for index 2), so a thread
      // that accepts on another index's socket fails the comparison even though the number of
      // loops is right.
      want.emplace(listener, core, testing::inode_of(registry->get(addr, core)->fd()));
    }
  }
  {
    const std::lock_guard lock(serving->record->mutex);
    const std::set<std::tuple<std::size_t, unsigned, ino_t>> got(serving->record->loops.begin(),
                                                                 serving->record->loops.end());
    EXPECT_EQ(got, want);
  }
  for (const Port* port : {&a, &b}) {
    const UniqueFd client = testing::connect_to(port->addr());
    ASSERT_TRUE(client);
    const auto answer = testing::read_to_end(client.get(), 10s);
    ASSERT_TRUE(answer.has_value());
    // The kernel picks which of the address's four sockets gets a connection, so any index from 0
    // to 3 is a right answer.
    EXPECT_THAT(*answer, ::testing::MatchesRegex("[0-3]\n"));
  }

  ends([&] { generation.shutdown_and_join(); });
  EXPECT_EQ(serving->record->loops_ended, 8);
  EXPECT_FALSE(serving_threads_left());
  // Nothing was open: no grace period ran out.
  EXPECT_THAT(events(), Not(Contains(HasSubstr("grace period"))));
}

TEST_F(GenerationTest, AThreadWithoutItsSocketServesItsOtherListeners) {
  const Port a;
  const Port b;
  auto registry = std::make_shared<Sockets>();
  ASSERT_TRUE(registry->ensure(*model_of({a.addr()}), 4).has_value());
  // b has sockets for indices 0, 1 and 3 only, as a broker may have handed them over.
  std::vector<AdoptedListener> handed;
  for (const std::uint64_t key : {0, 1, 3}) {
    auto bound = kiv::core::runtime::SharedListener::bind(b.addr());
    ASSERT_TRUE(bound.has_value());
    // The duplicate gives the handed entry a descriptor of its own, valid after bound goes out of
    // scope. The 3 is the lowest number fcntl may choose, which keeps it clear of the standard
    // streams.
    handed.push_back({b.addr(), key, UniqueFd(::fcntl((*bound)->fd(), F_DUPFD_CLOEXEC, 3))});
  }
  registry->adopt(std::move(handed));

  auto serving = std::make_shared<TestServing>(Mode::Answer);
  Generation generation = spawn_generation(model_of({a.addr(), b.addr()}), 4, registry, serving);
  // Four loops for a and three for b: index 2 has no socket for b but must still serve a.
  ASSERT_TRUE(eventually([&] { return serving->record->loop_count() == 7; }));
  ends([&] { generation.shutdown_and_join(); });

  const std::lock_guard lock(serving->record->mutex);
  std::multiset<std::pair<std::size_t, unsigned>> got;
  for (const auto& [listener, core, inode] : serving->record->loops) got.emplace(listener, core);
  EXPECT_EQ(got, (std::multiset<std::pair<std::size_t, unsigned>>{
                     {0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 3}}));
  EXPECT_THAT(events(), Contains("ERROR kivd: no bound socket for this worker addr=" +
                                 b.addr().to_string() + " core=2\n"));
}

TEST_F(GenerationTest, FewerThreadsAfterAReloadStillAnswerEveryConnection) {
  const Port a;
  const auto model = model_of({a.addr()});
  auto registry = std::make_shared<Sockets>();
  ASSERT_TRUE(registry->ensure(*model, 4).has_value());
  auto old_serving = std::make_shared<TestServing>(Mode::Answer);
  Generation old_generation = spawn_generation(model, 4, registry, old_serving);
  ASSERT_TRUE(eventually([&] { return old_serving->record->loop_count() == 4; }));

  // The reload: the registry still holds four sockets for the address, and the kernel keeps
  // giving each of them its share of new connections.
  ASSERT_TRUE(registry->ensure(*model, 2).has_value());
  auto serving = std::make_shared<TestServing>(Mode::Answer);
  Generation generation = spawn_generation(model, 2, registry, serving);
  old_generation.retire();
  // The old loops must be gone before the first client connects, or they could take connections
  // that are meant to show what the new generation does.
  ASSERT_TRUE(eventually([&] { return old_serving->record->loops_ended == 4; }));
  // Two threads run four loops here: the sockets of indices 2 and 3 need a thread as well, or
  // connections the kernel gives them would wait unanswered.
  ASSERT_TRUE(eventually([&] { return serving->record->loop_count() == 4; }));

  std::set<std::string> answered_by;
  // With this many connections the kernel's spreading should reach all four sockets. One without
  // an accept loop would show as a read that runs into its ten-second limit.
  for (int i = 0; i < 200; ++i) {
    const UniqueFd client = testing::connect_to(a.addr());
    ASSERT_TRUE(client) << i;
    const auto answer = testing::read_to_end(client.get(), 10s);
    ASSERT_TRUE(answer.has_value()) << "connection " << i << " was never accepted";
    answered_by.insert(*answer);
  }
  EXPECT_THAT(answered_by, ::testing::IsSubsetOf(std::set<std::string>{"0\n", "1\n"}));
  EXPECT_EQ(serving->record->accepted, 200);
  ends([&] { generation.shutdown_and_join(); });
}

TEST_F(GenerationTest, ADrainEndsWhenTheLastConnectionDoes) {
  const Port a;
  const auto model = model_of({a.addr()});
  auto registry = std::make_shared<Sockets>();
  ASSERT_TRUE(registry->ensure(*model, 1).has_value());
  auto serving = std::make_shared<TestServing>(Mode::Hold);
  Generation generation = spawn_generation(model, 1, registry, serving, DrainLimits{60s, 20ms});
  UniqueFd client = testing::connect_to(a.addr());
  ASSERT_TRUE(client);
  ASSERT_TRUE(eventually([&] { return serving->record->accepted == 1; }));

  // The stop ends the accept loop at once; the open connection keeps the thread draining
  // until the client goes, long before the grace period would.
  std::thread stopper([&] { generation.shutdown_and_join(); });
  ASSERT_TRUE(eventually([&] { return serving->record->loops_ended == 1; }));
  EXPECT_TRUE(serving_threads_left());
  client.reset();
  ends([&] { stopper.join(); });
  EXPECT_THAT(events(), Not(Contains(HasSubstr("grace period"))));
}

TEST_F(GenerationTest, WhatIsStillOpenAtTheEndOfTheGraceIsClosed) {
  struct Case {
    Mode mode;
    std::string event;
  };
  const Case cases[] = {
      {Mode::Hold, " WARN kivd: grace period expired; closing remaining connections active=1\n"},
      {Mode::Stubborn,
       " WARN kivd: grace period expired while an accept loop was still draining\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const Port a;
    const auto model = model_of({a.addr()});
    auto registry = std::make_shared<Sockets>();
    ASSERT_TRUE(registry->ensure(*model, 1).has_value());
    auto serving = std::make_shared<TestServing>(c.mode);
    Generation generation = spawn_generation(model, 1, registry, serving, DrainLimits{200ms, 20ms});
    const UniqueFd client = testing::connect_to(a.addr());
    ASSERT_TRUE(client);
    ASSERT_TRUE(eventually([&] { return serving->record->accepted == 1; }));

    ends([&] { generation.shutdown_and_join(); });
    EXPECT_THAT(events(), Contains(c.event));
    // The held loop obeys the stop and ends by itself, and just its connection outlasts the grace
    // period. The stubborn loop is cut off while accepting, so it does not reach its final count.
    EXPECT_EQ(serving->record->loops_ended, 0 + (c.mode == Mode::Hold ? 1 : 0));
    // The thread cancelled what was left: the held connection is closed.
    if (c.mode == Mode::Hold) {
      // An empty string means end of file without any data: hold writes nothing, so the client
      // sees the bare close.
      EXPECT_EQ(testing::read_to_end(client.get(), 10s), "");
    }
  }
}

TEST_F(GenerationTest, RetireAndDropLeaveTheThreadsToEndOnTheirOwn) {
  const Port a;
  const auto model = model_of({a.addr()});
  auto registry = std::make_shared<Sockets>();
  ASSERT_TRUE(registry->ensure(*model, 2).has_value());

  // Retired with a connection open: the caller goes on while the thread drains.
  auto held = std::make_shared<TestServing>(Mode::Hold);
  Generation retired = spawn_generation(model, 2, registry, held, DrainLimits{60s, 20ms});
  UniqueFd client = testing::connect_to(a.addr());
  ASSERT_TRUE(client);
  ASSERT_TRUE(eventually([&] { return held->record->accepted == 1; }));
  retired.retire();
  // The retired generation no longer counts its threads, although the one with the open connection
  // is still running, as the checks below show.
  EXPECT_EQ(retired.thread_count(), 0u);
  ASSERT_TRUE(eventually([&] { return held->record->loops_ended == 2; }));
  EXPECT_TRUE(serving_threads_left());
  client.reset();
  // This must finish before the count below is taken. Threads still ending would raise that count,
  // and the later wait could then succeed while dropped threads were still alive.
  ASSERT_TRUE(eventually([] { return !serving_threads_left(); }));

  // Let go without a stop, even before the threads are set up: the sender is gone, which
  // they take as the stop.
  // A thread let go this early may not have its name yet, so its end is seen by the count.
  const std::size_t before = thread_count_now();
  auto dropped = std::make_shared<TestServing>(Mode::Answer);
  { const Generation gone = spawn_generation(model, 2, registry, dropped); }
  ASSERT_TRUE(eventually([&] { return thread_count_now() <= before; }));
  // How far the threads got before seeing the stop is open, so no fixed number is expected: none
  // begun and none ended passes just as two and two does.
  EXPECT_EQ(dropped->record->loops_ended.load(), static_cast<int>(dropped->record->loop_count()));
}

TEST(AffinityPolicy, FromTheConfiguration) {
  // What each setting pins is tested with the policy itself; here, only which policy it is,
  // seen through a thread that applies it for index 0.
  const auto mask_after = [](const kiv::core::runtime::Affinity& policy) {
    std::vector<unsigned> mask;
    // Each policy gets a fresh thread because pinning lasts as long as the thread does. A new
    // thread inherits its creator's mask, so applying a policy on the test thread would narrow the
    // starting point of the later ones.
    std::thread([&] {
      policy.apply(0);
      mask = kiv::core::cpus::allowed().value_or(std::vector<unsigned>{});
    }).join();
    return mask;
  };
  const auto all = kiv::core::cpus::allowed().value_or(std::vector<unsigned>{});
  // Two CPUs are needed to tell the explicit mask apart from the automatic choice. A failed query
  // gives an empty list and skips the test too.
  if (all.size() < 2) GTEST_SKIP() << "needs two CPUs";
  std::optional<kiv::ir::CpuAffinity> setting;
  EXPECT_EQ(mask_after(affinity_policy(setting)), all);
  setting.emplace(std::in_place_type<kiv::ir::cpu_affinity::Auto>);
  EXPECT_EQ(mask_after(affinity_policy(setting)), std::vector<unsigned>{all[0]});
  std::get<kiv::ir::cpu_affinity::Masks>(
      setting.emplace(std::in_place_type<kiv::ir::cpu_affinity::Masks>))
      .masks.push_back({all[1]});
  // The mask names the second allowed CPU on purpose, since index 0 got the first one under Auto.
  EXPECT_EQ(mask_after(affinity_policy(setting)), std::vector<unsigned>{all[1]});
}

}  // namespace
}  // namespace kivd
