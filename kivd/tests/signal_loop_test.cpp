#include "signal_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "blocked_signals.hpp"
#include "config.hpp"
#include "kiv/core/testing/events.hpp"
#include "kiv/core/testing/loopback.hpp"
#include "kiv/core/testing/temp_dir.hpp"

namespace kivd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::common::SocketAddr;
using kiv::core::IoError;
using kiv::core::IoErrorKind;
using kiv::core::shutdown::Watch;
using kiv::core::testing::Port;
using kiv::proxy::server::Prepared;
using ::testing::HasSubstr;

constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

// Writes `text`; with `hold`, then keeps the connection until the client closes it.
asio::awaitable<void> answer(asio::ip::tcp::socket socket, std::string text, bool hold,
                             std::shared_ptr<std::atomic<std::uint64_t>> live) {
  co_await asio::async_write(socket, asio::buffer(text), AS_TUPLE);
  char buf[64];
  while (hold) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), AS_TUPLE);
    if (ec) break;
  }
  live->fetch_sub(1);
}

// Answers every connection with `text` and closes it, or holds it open with `hold`.
class AnsweringServer final : public ListenerServer {
 public:
  AnsweringServer(std::string text, bool hold) : text_(std::move(text)), hold_(hold) {}

  asio::awaitable<void> accept_loop(kiv::core::runtime::Acceptor acceptor, Watch stop) override {
    const kiv::core::shutdown::Callback cancel(stop, [&acceptor] { acceptor.cancel(); });
    while (!stop.stopped()) {
      auto [ec, socket] = co_await acceptor.async_accept(AS_TUPLE);
      if (ec) continue;
      live_->fetch_add(1);
      const auto executor = socket.get_executor();
      asio::co_spawn(executor, answer(std::move(socket), text_, hold_, live_), asio::detached);
    }
  }
  std::uint64_t active_connections() const noexcept override { return live_->load(); }

 private:
  std::string text_;
  bool hold_;
  std::shared_ptr<std::atomic<std::uint64_t>> live_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Generation number `n` (counted from 1) answers "{n}\n" on every listener.
class NumberedServing final : public Serving {
 public:
  NumberedServing(std::size_t number, bool hold)
      : text_(std::to_string(number) + "\n"), hold_(hold) {}
  kiv::Expected<std::shared_ptr<ListenerServer>, std::string> server_for(
      std::size_t, unsigned, asio::io_context&) const override {
    return std::make_shared<AnsweringServer>(text_, hold_);
  }

 private:
  std::string text_;
  bool hold_;
};

// What the loop asked of the generation starter, per generation.
struct Started {
  std::shared_ptr<const kiv::ir::IrConfig> model;
  unsigned threads = 0;
  std::shared_ptr<const Prepared> prepared;
  // Gone once every thread of the generation has ended.
  std::weak_ptr<const Serving> serving;
};

// A signal source that runs one step per wait: each step may look at the daemon first, then
// names the signal it delivers or fails the wait.
class ScriptedSignals final : public SignalSource {
 public:
  using Step = std::function<kiv::Expected<int, IoError>()>;
  explicit ScriptedSignals(std::deque<Step> steps) : steps_(std::move(steps)) {}
  kiv::Expected<int, IoError> next() override {
    if (steps_.empty()) {
      ADD_FAILURE() << "the loop waited for a signal after its script ended";
      return std::unexpected(IoError::from_errno(EIO));
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    return step();
  }

 private:
  std::deque<Step> steps_;
};

// Whether `want` appear in `events` in this order, with anything between them.
::testing::AssertionResult in_order(const std::vector<std::string>& events,
                                    const std::vector<std::string>& want) {
  std::size_t found = 0;
  for (const std::string& event : events) {
    if (found < want.size() && event == want[found] + "\n") ++found;
  }
  if (found == want.size()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "missing: " << want[found] << "\nevents:\n";
  for (const std::string& event : events) failure << event;
  return failure;
}

class SignalLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { events_ = kiv::core::testing::capture_events(); }

  // "127.0.0.1:{port}" of a port kept for the test.
  static std::string text(const Port& port) { return port.addr().to_string(); }

  // Writes the configuration: `main` in the main context, `http` in the http block, then one
  // server listening on each of `addresses`, with `server` inside each.
  void write_conf(const std::string& main, const std::vector<std::string>& addresses,
                  const std::string& server = "", const std::string& http = "") {
    std::string conf = main + "\nevents {}\nhttp {\n" + http + "\n";
    for (const std::string& addr : addresses) {
      conf += "  server { listen " + addr + "; " + server + " }\n";
    }
    std::ofstream(conf_path_, std::ios::trunc) << conf << "}\n";
  }

  // Starts the first generation from the configuration written last, as start-up does.
  void start(ErrorLogFile* error_log = nullptr, std::optional<std::string> pid_path = {}) {
    auto config = load_validated(conf_path_);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    const unsigned threads = 2;
    ASSERT_TRUE(registry_->ensure(*config->model, threads).has_value());
    auto prepared = Prepared::load(*config->model);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    auto material = std::make_shared<const Prepared>(std::move(*prepared));
    const GenerationStarter starter = [this](std::shared_ptr<const kiv::ir::IrConfig> model,
                                             unsigned n, std::shared_ptr<const Sockets> sockets,
                                             std::shared_ptr<const Prepared> material) {
      auto serving = std::make_shared<const NumberedServing>(started_.size() + 1, hold_);
      started_.push_back(Started{model, n, material, serving});
      if (during_start_) during_start_(started_.size());
      return spawn_generation(std::move(model), n, std::move(sockets), std::move(serving));
    };
    Generation first = starter(config->model, threads, registry_, material);
    loop_ = std::make_unique<SignalLoop>(
        SignalLoop::Parts{
            .conf_path = conf_path_,
            .registry = registry_,
            .prepared = material,
            .start = starter,
            .error_log = error_log,
            .pid_path = std::move(pid_path),
            .load = loader_,
            .settle = [this](bool taken) { settled_.push_back(taken); },
        },
        std::move(first));
  }

  // What a connection to `addr` is answered, or "no answer".
  static std::string ask(const SocketAddr& addr) {
    const auto fd = kiv::core::testing::connect_to(addr);
    if (!fd) return "refused";
    return kiv::core::testing::read_to_end(fd.get(), 20s).value_or("no answer");
  }

  std::vector<std::string> events() const { return events_->events(); }

  // Waits until every thread of generation `number` has ended; a failure guard, never a
  // measure.
  bool ended(std::size_t number) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!started_.at(number - 1).serving.expired()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  kiv::core::testing::TempDir dir_{"kivd-signal-loop"};
  const std::string conf_path_ = dir_.file("kiv.conf");
  const Port a_;
  std::shared_ptr<Sockets> registry_ = std::make_shared<Sockets>();
  std::vector<Started> started_;
  std::function<void(std::size_t)> during_start_;  // called as generation n starts
  bool hold_ = false;  // whether the generations started now hold their connections open
  SignalLoop::Loader loader_;  // the loop's loader, when the test gives one
  std::vector<bool> settled_;  // what the loop told of each configuration, in order
  std::unique_ptr<SignalLoop> loop_;
  std::shared_ptr<kiv::core::testing::CapturingWriter> events_;
};

TEST_F(SignalLoopTest, ReloadStartsTheNewGenerationBeforeRetiringTheOld) {
  write_conf("worker_processes 2;", {text(a_)});
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(ask(a_.addr()), "1\n");

  const Port b;
  write_conf("worker_processes 3;", {text(a_), text(b)});
  loop_->reload();
  EXPECT_TRUE(in_order(events(), {" INFO kivd: SIGHUP: reloading configuration",
                                  " INFO kivd: loading configuration path=" + conf_path_,
                                  " INFO kivd: reload complete"}));
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(started_[1].threads, 3u);
  EXPECT_EQ(started_[1].model->listeners.size(), 2u);
  EXPECT_NE(started_[1].prepared, started_[0].prepared);
  EXPECT_EQ(loop_->prepared(), started_[1].prepared);
  // The registry gained the new address and the third index; the old address kept its
  // sockets.
  EXPECT_EQ(registry_->size(), 6u);
  EXPECT_EQ(settled_, std::vector<bool>{true});

  // The old generation drains and ends; the new one answers on the old and the new address.
  EXPECT_TRUE(ended(1));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(ask(a_.addr()), "2\n");
    EXPECT_EQ(ask(b.addr()), "2\n");
  }
  EXPECT_TRUE(in_order(events(), {" INFO kivd: reload complete"}));
}

TEST_F(SignalLoopTest, AFailedReloadKeepsTheRunningConfiguration) {
  write_conf("worker_processes 2;", {text(a_)});
  ASSERT_NO_FATAL_FAILURE(start());
  const Port free_port;
  const Port free_port_2;
  const Port taken(false);  // a plain listening socket: nothing can join it
  const std::string missing = dir_.file("missing/access.log");

  struct Case {
    std::string what;
    std::function<void()> write;
    std::string event;    // the start of the error event, up to its text
    const Port* dropped;  // a new address, which must not be listening afterwards
  };
  const std::string kept = "ERROR kivd: reload failed; keeping the running configuration err=";
  const Case cases[] = {
      {"a configuration that does not load", [&] { write_conf("", {text(a_)}, "frobnicate on;"); },
       kept + conf_path_ + ":5:36: frobnicate: ", nullptr},
      {"a configuration that does not validate", [&] { write_conf("", {text(a_) + " http2"}); },
       kept, nullptr},
      {"an address that cannot be bound, after one that can",
       [&] {
         write_conf("worker_processes 2;", {text(a_), text(free_port), text(taken)});
       },
       "ERROR kivd: reload failed to bind a new address; keeping the running configuration "
       "err=binding " +
           text(taken) + ": Address already in use (os error 98)",
       &free_port},
      {"a log file that cannot be opened, on a new address",
       [&] {
         write_conf("worker_processes 2;", {text(a_), text(free_port_2)},
                    "access_log " + missing + ";");
       },
       "ERROR kivd: reload could not load certificates, logs or password files; keeping the "
       "running configuration err=access_log " +
           missing + ": " + missing + ": No such file or directory (os error 2)",
       &free_port_2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    const std::size_t sockets = registry_->size();
    const std::size_t events_before = events().size();
    const std::size_t settled_before = settled_.size();
    loop_->reload();
    // Given up, once.
    EXPECT_EQ(std::vector<bool>(settled_.begin() + static_cast<std::ptrdiff_t>(settled_before),
                                settled_.end()),
              std::vector<bool>{false});

    const std::vector<std::string> all = events();
    const std::vector<std::string> reload(all.begin() + events_before, all.end());
    EXPECT_THAT(reload, ::testing::Contains(::testing::StartsWith(c.event)));
    EXPECT_THAT(reload, ::testing::Not(::testing::Contains(HasSubstr("reload complete"))));
    EXPECT_EQ(started_.size(), 1u);
    EXPECT_EQ(loop_->prepared(), started_[0].prepared);
    // Nothing is left listening where nobody would accept.
    EXPECT_EQ(registry_->size(), sockets);
    if (c.dropped != nullptr) {
      EXPECT_FALSE(kiv::core::testing::connect_to(c.dropped->addr()));
    }
    EXPECT_EQ(ask(a_.addr()), "1\n");
  }
}

// With a broker, a reload takes the configuration from it and never reads the file itself.
TEST_F(SignalLoopTest, AReloadThroughTheBrokerLoadsWhatItHandsOver) {
  write_conf("worker_processes 2;", {text(a_)});
  const std::string handed = dir_.file("handed.conf");
  std::optional<std::string> refusal;
  loader_ = [&]() -> kiv::Expected<std::shared_ptr<const kiv::ir::IrConfig>, std::string> {
    if (refusal) return std::unexpected(*refusal);
    return load(handed);
  };
  ASSERT_NO_FATAL_FAILURE(start());
  const Port b;
  fs::rename(conf_path_, handed);
  write_conf("worker_processes 2;", {text(a_), text(b)});
  fs::rename(conf_path_, handed);  // the file the loop was told of is gone

  loop_->reload();
  EXPECT_TRUE(in_order(events(), {" INFO kivd: reload complete"}));
  EXPECT_EQ(ask(b.addr()), "2\n");
  EXPECT_EQ(settled_, std::vector<bool>{true});

  refusal = "the broker has exited";
  loop_->reload();
  EXPECT_TRUE(in_order(events(), {"ERROR kivd: reload failed; keeping the running configuration "
                                  "err=the broker has exited"}));
  EXPECT_EQ(started_.size(), 2u);
  EXPECT_EQ(settled_, (std::vector<bool>{true, false}));
  EXPECT_EQ(ask(b.addr()), "2\n");
}

TEST_F(SignalLoopTest, ReopenSwitchesTheCurrentGenerationsLogsAfterRotation) {
  const std::string logs = dir_.file("logs");
  fs::create_directories(logs);
  const std::string diag_path = dir_.file("error.log");
  auto diag = ErrorLogFile::open(diag_path);
  ASSERT_TRUE(diag.has_value()) << diag.error().message();
  write_conf("", {text(a_)}, "error_log " + logs + "/e.log;", "access_log " + logs + "/a.log;");
  ASSERT_NO_FATAL_FAILURE(start(&*diag));

  // Rotation: every file moved away; the reopen creates each anew at its configured path.
  for (const std::string& path : {logs + "/a.log", logs + "/e.log", diag_path}) {
    fs::rename(path, path + ".1");
  }
  loop_->reopen();
  for (const std::string& path : {logs + "/a.log", logs + "/e.log", diag_path}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  EXPECT_TRUE(in_order(events(), {" INFO kivd: SIGUSR1: reopened access log files",
                                  " INFO kivd: SIGUSR1: reopened error log"}));

  // After a reload the reopen works on the new generation's files. Their directory is gone,
  // so they stay open as they were, and the diagnostic log is reopened all the same.
  write_conf("", {text(a_)}, "error_log " + logs + "/e.log;", "access_log " + logs + "/b.log;");
  loop_->reload();
  ASSERT_EQ(started_.size(), 2u);
  fs::rename(logs, logs + ".old");
  fs::rename(diag_path, diag_path + ".2");
  loop_->reopen();
  EXPECT_TRUE(in_order(
      events(), {"ERROR kivd: SIGUSR1: could not reopen an access log file; "
                 "keeping the open one err=access_log " +
                     logs + "/b.log: " + logs + "/b.log: No such file or directory (os error 2)",
                 " INFO kivd: SIGUSR1: reopened error log"}));
  EXPECT_TRUE(fs::exists(diag_path));
  EXPECT_FALSE(fs::exists(logs + "/a.log"));
}

TEST_F(SignalLoopTest, AStopLetsTheConnectionsOfARetiredGenerationFinish) {
  write_conf("worker_processes 2;", {text(a_)});
  hold_ = true;
  ASSERT_NO_FATAL_FAILURE(start());
  hold_ = false;
  kiv::common::UniqueFd client = kiv::core::testing::connect_to(a_.addr());
  ASSERT_TRUE(client);
  char answered[2] = {};
  ASSERT_EQ(::recv(client.get(), answered, sizeof answered, MSG_WAITALL), 2);
  EXPECT_EQ(std::string_view(answered, 2), "1\n");

  // Generation 1 is retired, and drains while its client keeps the connection open.
  loop_->reload();
  ASSERT_EQ(started_.size(), 2u);
  std::atomic<bool> closed{false};
  auto stopping = std::async(std::launch::async, [&] {
    loop_->shutdown();
    return closed.load();
  });
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
  closed = true;
  client.reset();
  EXPECT_TRUE(stopping.get()) << "the stop ended before the retired generation's connection";
  EXPECT_TRUE(started_[0].serving.expired());
  EXPECT_TRUE(in_order(events(),
                       {" INFO kivd: shutting down gracefully", " INFO kivd: shutdown complete"}));
}

// Answers an upgrade request as told.
class FakeBroker final : public UpgradeBroker {
 public:
  explicit FakeBroker(std::optional<std::string> refusal) : refusal_(std::move(refusal)) {}
  kiv::Expected<void, IoError> exec_upgrade() const override {
    calls += 1;
    if (refusal_) return std::unexpected(IoError(IoErrorKind::Other, *refusal_));
    return {};
  }
  mutable int calls = 0;

 private:
  std::optional<std::string> refusal_;
};

TEST_F(SignalLoopTest, UpgradeAsksTheBrokerOrWarnsWithoutOne) {
  const std::string asking = " INFO kivd: SIGUSR2: asking the broker to start the installed binary";
  FakeBroker agreeing(std::nullopt);
  FakeBroker refusing("the broker refused the request");
  struct Case {
    const FakeBroker* broker;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {nullptr,
       {" WARN kivd: SIGUSR2: a binary upgrade needs the broker, and this process is running "
        "without one (KIV_NO_BROKER is set, or this is not Linux). Restart to pick up a new "
        "binary."}},
      {&agreeing,
       {asking,
        " INFO kivd: SIGUSR2: a new master is starting; send WINCH then QUIT to the old master "
        "to retire it"}},
      {&refusing,
       {asking,
        "ERROR kivd: SIGUSR2: binary upgrade failed; nothing changed err=the broker refused the "
        "request"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events.back());
    const std::size_t before = events().size();
    // Nothing but the broker takes part: the loop runs no generation here.
    SignalLoop::Parts parts;
    parts.broker = c.broker;
    SignalLoop loop(std::move(parts), Generation({}, kiv::core::shutdown::Sender()));
    loop.upgrade();
    const std::vector<std::string> all = events();
    std::vector<std::string> seen(all.begin() + before, all.end());
    for (std::string& line : seen) line.pop_back();
    EXPECT_EQ(seen, c.events);
    if (c.broker != nullptr) {
      EXPECT_EQ(c.broker->calls, 1);
    }
  }
}

TEST_F(SignalLoopTest, RunActsOnEachSignalInTurnUntilAStop) {
  const std::string pid_path = dir_.write("kiv.pid", std::to_string(::getpid()) + "\n");
  write_conf("worker_processes 2;", {text(a_)});
  ASSERT_NO_FATAL_FAILURE(start(nullptr, pid_path));
  const Port b;

  ScriptedSignals source({
      [&]() -> kiv::Expected<int, IoError> {
        EXPECT_EQ(ask(a_.addr()), "1\n");
        write_conf("worker_processes 2;", {text(a_), text(b)});
        return SIGHUP;
      },
      [&]() -> kiv::Expected<int, IoError> {
        EXPECT_EQ(ask(b.addr()), "2\n");
        return SIGCHLD;  // asks nothing of the daemon
      },
      []() -> kiv::Expected<int, IoError> { return SIGUSR2; },
      []() -> kiv::Expected<int, IoError> { return SIGQUIT; },
  });
  const auto ran = loop_->run(source);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();

  // The current generation has ended by the time the loop returns.
  EXPECT_TRUE(started_[1].serving.expired());
  EXPECT_FALSE(fs::exists(pid_path));
  EXPECT_TRUE(in_order(events(),
                       {" INFO kivd: reload complete",
                        " WARN kivd: SIGUSR2: a binary upgrade needs the broker, and "
                        "this process is running without one (KIV_NO_BROKER is set, "
                        "or this is not Linux). Restart to pick up a new binary.",
                        " INFO kivd: shutting down gracefully", " INFO kivd: shutdown complete"}));
}

TEST_F(SignalLoopTest, AWaitThatFailsStopsTheGenerationAndEndsTheLoop) {
  write_conf("worker_processes 2;", {text(a_)});
  ASSERT_NO_FATAL_FAILURE(start());
  ScriptedSignals source({
      []() -> kiv::Expected<int, IoError> { return std::unexpected(IoError::from_errno(EBADF)); },
  });
  const auto ran = loop_->run(source);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "Bad file descriptor (os error 9)");
  EXPECT_TRUE(started_[0].serving.expired());
  EXPECT_THAT(events(), ::testing::Not(::testing::Contains(HasSubstr("shutdown complete"))));
}

// Signals that arrive while a reload runs are acted on after it, none lost: here a reopen and
// a stop, raised while the new generation starts.
TEST_F(SignalLoopTest, SignalsDuringAReloadAreActedOnAfterIt) {
  const testing::BlockedSignals blocked;
  auto signals = SignalFd::open();
  ASSERT_TRUE(signals.has_value()) << signals.error().message();
  write_conf("worker_processes 2;", {text(a_)});
  ASSERT_NO_FATAL_FAILURE(start());
  during_start_ = [](std::size_t number) {
    if (number != 2) return;
    raise(SIGTERM);
    raise(SIGUSR1);
  };

  ASSERT_EQ(raise(SIGHUP), 0);
  const auto ran = loop_->run(**signals);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(started_.size(), 2u);
  EXPECT_TRUE(in_order(
      events(), {" INFO kivd: SIGHUP: reloading configuration", " INFO kivd: reload complete",
                 " INFO kivd: SIGUSR1: reopened access log files",
                 " INFO kivd: shutting down gracefully", " INFO kivd: shutdown complete"}));
}

}  // namespace
}  // namespace kivd
