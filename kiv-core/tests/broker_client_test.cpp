#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/core/broker/client.hpp"
#include "kiv/core/broker/sock.hpp"
#include "kiv/core/testing/events.hpp"

namespace kiv::core::broker::client {
namespace {

using namespace std::chrono_literals;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Whether the read end of the pipe whose write end is `fd` has been closed everywhere.
bool reader_gone(int fd) {
  pollfd pfd{fd, POLLOUT, 0};
  return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLERR) != 0;
}

std::string reply(proto::Status status, std::int32_t os_error = 0) {
  const auto bytes = proto::encode_response(status, os_error);
  return {bytes.data(), bytes.size()};
}

// What the fake broker does with the next request it receives.
struct Step {
  std::string answer;      // the reply's bytes
  bool attach_fd = false;  // attach a pipe's read end to the reply
  bool hang = false;       // answer nothing until the client goes away
  std::chrono::milliseconds delay{0};  // wait this long before answering
};

// A broker on the other end of a socket pair, answering scripted replies on its own thread and
// recording the frames it received.
class FakeBroker {
 public:
  explicit FakeBroker(std::vector<Step> script) {
    auto ends = sock::pair();
    EXPECT_TRUE(ends);
    client_end_ = std::move(ends->first);
    broker_end_ = std::move(ends->second);
    thread_ = std::thread([this, script = std::move(script)] { run(script); });
  }
  ~FakeBroker() { join(); }

  common::UniqueFd take_client_end() { return std::move(client_end_); }
  // Waits for the script to end; what it received is then safe to read.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<std::string>& received() const { return received_; }
  // The write ends of the pipes whose read ends were sent.
  std::vector<common::UniqueFd> pipes;

 private:
  void run(const std::vector<Step>& script) {
    for (const Step& step : script) {
      std::array<char, proto::MAX_REQUEST_BYTES> buffer{};
      auto got = sock::recv(broker_end_.get(), buffer);
      if (!got || !got->has_value()) return;
      received_.emplace_back(buffer.data(), (*got)->size);
      if (step.hang) {
        // Stay silent until the client goes away.
        while (true) {
          auto more = sock::recv(broker_end_.get(), buffer);
          if (!more || !more->has_value()) return;
        }
      }
      if (step.delay.count() > 0) std::this_thread::sleep_for(step.delay);
      common::UniqueFd read_end;
      if (step.attach_fd) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end.reset(fds[0]);
        pipes.emplace_back(fds[1]);
      }
      (void)sock::send(broker_end_.get(), step.answer, read_end.get());
    }
    broker_end_.reset();  // the script is done: the broker goes away
  }

  common::UniqueFd client_end_, broker_end_;
  std::vector<std::string> received_;
  std::thread thread_;
};

constexpr std::string_view NOT_A_FILE =
    ": not a file of the configuration the broker read, so the broker will not open it. The "
    "broker opens only the certificates, keys, password files and logs the configuration names; "
    "name the file there and reload.";
constexpr std::string_view NOT_AN_ADDRESS =
    ": not a listen address of the configuration the broker read, so the broker will not bind "
    "it. The broker binds only the addresses the configuration's listen directives name; name "
    "the address there and reload.";

TEST(BrokerClient, RequestsGoOutAsFramesAndDescriptorsComeBack) {
  FakeBroker broker({
      {reply(proto::Status::Success), true},
      {reply(proto::Status::Success), true},
      {reply(proto::Status::Success), true},
      {reply(proto::Status::Done), false},
      {reply(proto::Status::Success), true},
  });
  BrokerClient client(broker.take_client_end());
  auto read = client.open_read("/etc/ssl/\xff.pem");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(*read);
  auto append = client.open_append("/var/log/kiv/a.log");
  ASSERT_TRUE(append) << append.error().message();
  auto bound = client.bind(common::SocketAddr(*common::IpAddr::parse("::1"), 443), 2);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_TRUE(client.exec_upgrade());
  // A ping answered with a descriptor still succeeds; the descriptor is not kept.
  EXPECT_TRUE(client.ping());
  broker.join();
  ASSERT_EQ(broker.pipes.size(), 4u);
  // The ping's descriptor was closed: its pipe has no reader left.
  EXPECT_TRUE(reader_gone(broker.pipes[3].get()));
  EXPECT_FALSE(reader_gone(broker.pipes[0].get()));

  const std::vector<std::string> frames = {
      std::string("\x01\x00\x0e\x00", 4) + "/etc/ssl/\xff.pem",
      std::string("\x01\x01\x12\x00", 4) + "/var/log/kiv/a.log",
      std::string("\x02\x00\x0b\x00", 4) + "[::1]:443/2",
      std::string("\x03\x00\x00\x00", 4),
      std::string("\x04\x00\x00\x00", 4),
  };
  EXPECT_EQ(broker.received(), frames);
}

TEST(BrokerClient, RepliesBecomeTheirErrors) {
  struct Case {
    const char* name;
    Step step;
    std::string message;
    IoErrorKind kind;
  };
  const std::string malformed = "broker refused the request as malformed (this is a bug in kiv)";
  const Case cases[] = {
      {"denied",
       {reply(proto::Status::Denied), true},
       std::string("/etc/ssl/x.pem") + std::string(NOT_A_FILE),
       IoErrorKind::PermissionDenied},
      {"os error 13",
       {reply(proto::Status::OsError, 13), true},
       "broker: Permission denied (os error 13)",
       IoErrorKind::PermissionDenied},
      {"os error 2",
       {reply(proto::Status::OsError, 2)},
       "broker: No such file or directory (os error 2)",
       IoErrorKind::NotFound},
      {"status 4", {reply(proto::Status::Malformed)}, malformed, IoErrorKind::Other},
      {"status 5", {reply(static_cast<proto::Status>(5)), true}, malformed, IoErrorKind::Other},
      {"success without descriptor",
       {reply(proto::Status::Success)},
       malformed,
       IoErrorKind::Other},
      {"done to an open", {reply(proto::Status::Done), true}, malformed, IoErrorKind::Other},
      {"seven bytes",
       {reply(proto::Status::Success).substr(0, 7), true},
       malformed,
       IoErrorKind::Other},
      {"nine bytes",
       {reply(proto::Status::Success) + "x"},
       "broker: broker message exceeded the receive buffer",
       IoErrorKind::InvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker({c.step});
    BrokerClient client(broker.take_client_end());
    auto opened = client.open_read("/etc/ssl/x.pem");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.message);
    const IoError io = opened.error().to_io_error();
    EXPECT_EQ(io.message(), c.message);
    EXPECT_EQ(io.kind(), c.kind);
    broker.join();
    // A descriptor that came with a failure was closed.
    for (const auto& pipe : broker.pipes) EXPECT_TRUE(reader_gone(pipe.get()));
  }
}

TEST(BrokerClient, ARefusalSaysWhatTheBrokerWouldNotGrant) {
  const common::SocketAddr v6(*common::IpAddr::parse("::1"), 443);
  const common::SocketAddr v4(*common::IpAddr::parse("0.0.0.0"), 80);
  struct Case {
    std::string name;
    std::function<kiv::Expected<void, BrokerError>(const BrokerClient&)> ask;
    std::string message;
  };
  const auto void_of = [](kiv::Expected<common::UniqueFd, BrokerError> got) {
    return got ? kiv::Expected<void, BrokerError>() : std::unexpected(std::move(got).error());
  };
  const Case cases[] = {
      {"read", [&](const BrokerClient& c) { return void_of(c.open_read("/etc/ssl/\xff.pem")); },
       "/etc/ssl/\xef\xbf\xbd.pem" + std::string(NOT_A_FILE)},
      {"append", [&](const BrokerClient& c) { return void_of(c.open_append("/var/log/a.log")); },
       "/var/log/a.log" + std::string(NOT_A_FILE)},
      {"bind v6", [&](const BrokerClient& c) { return void_of(c.bind(v6, 3)); },
       "[::1]:443/3" + std::string(NOT_AN_ADDRESS)},
      {"bind v4", [&](const BrokerClient& c) { return void_of(c.bind(v4, 0)); },
       "0.0.0.0:80/0" + std::string(NOT_AN_ADDRESS)},
      {"load", [&](const BrokerClient& c) { return void_of(c.load_configuration()); },
       "load: refused by the broker"},
      {"ping", [](const BrokerClient& c) { return c.ping(); }, "ping: refused by the broker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker({{reply(proto::Status::Denied)}});
    BrokerClient client(broker.take_client_end());
    auto refused = c.ask(client);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is<Denied>());
    EXPECT_EQ(refused.error().message(), c.message);
    const IoError io = refused.error().to_io_error();
    EXPECT_EQ(io.kind(), IoErrorKind::PermissionDenied);
    EXPECT_EQ(io.message(), c.message);
  }
}

TEST(BrokerClient, OverlongPayloadIsRefusedWithoutSending) {
  FakeBroker broker({{reply(proto::Status::Success), true}});
  BrokerClient client(broker.take_client_end());
  const std::string too_long = "/" + std::string(4096, 'a');
  auto refused = client.open_read(too_long);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<Malformed>());
  // The broker saw nothing of it: the next request is the first frame it receives.
  auto opened = client.open_read(too_long.substr(1));
  ASSERT_TRUE(opened) << opened.error().message();
  broker.join();
  ASSERT_EQ(broker.received().size(), 1u);
  EXPECT_EQ(broker.received()[0].size(), 4u + 4096u);
}

TEST(BrokerClient, GoneBrokerFailsEveryCallAndNeverHangs) {
  FakeBroker broker({});
  BrokerClient client(broker.take_client_end());
  broker.join();
  // The broker's end is closed: the channel ends (Closed) or the send breaks (Io).
  for (int i = 0; i < 2; ++i) {
    auto pinged = client.ping();
    ASSERT_FALSE(pinged);
    EXPECT_TRUE(pinged.error().is<Closed>() || pinged.error().is<Io>()) << pinged.error().message();
  }
  EXPECT_EQ(BrokerError(Closed{}).message(), "broker closed the channel");
  EXPECT_EQ(BrokerError(Closed{}).to_io_error().kind(), IoErrorKind::Other);
}

TEST(BrokerClient, SilentBrokerFailsTheCallAtItsTimeOut) {
  const auto events = testing::capture_events();
  FakeBroker broker({{"", false, true}});
  {
    BrokerClient client(broker.take_client_end(), 50ms);
    const auto start = std::chrono::steady_clock::now();
    auto opened = client.open_read("/etc/ssl/x.pem");
    ASSERT_FALSE(opened);
    ASSERT_TRUE(opened.error().is<Io>());
    EXPECT_EQ(opened.error().message(), "broker: Connection timed out (os error 110)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The first reply is still owed: the next call waits for it within its own time-out and,
    // while the broker stays silent, sends nothing it would answer out of turn.
    auto again = client.ping();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "broker: Connection timed out (os error 110)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  broker.join();
  EXPECT_EQ(broker.received().size(), 1u);
  // Each give-up says so, naming the request.
  std::vector<std::string> given_up;
  for (const std::string& line : events->events()) {
    if (line.find("broker did not answer in time") != std::string::npos) given_up.push_back(line);
  }
  ASSERT_EQ(given_up.size(), 2u);
  EXPECT_NE(given_up[0].find("ERROR"), std::string::npos) << given_up[0];
  EXPECT_NE(given_up[0].find("/etc/ssl/x.pem"), std::string::npos) << given_up[0];
  EXPECT_NE(given_up[0].find("the next request tries the broker again"), std::string::npos);
  EXPECT_NE(given_up[1].find("ping"), std::string::npos) << given_up[1];
}

// A Load waits for the broker to read the configuration and resolve its names, which may take
// far longer than opening a file: an answer that would be late for an open is taken for a Load.
TEST(BrokerClient, ALoadWaitsLongerThanOtherRequests) {
  FakeBroker broker({{reply(proto::Status::Success), true, false, 200ms}});
  BrokerClient client(broker.take_client_end(), 50ms);
  auto loaded = client.load_configuration();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(*loaded);
}

// A broker that answers after the client gave up: its late reply is taken and dropped before
// the next request goes out, so every later request gets its own answer.
TEST(BrokerClient, LateReplyIsDroppedAndTheBrokerIsUsedAgain) {
  struct Case {
    const char* name;
    Step late;                 // the reply that comes after the first call gave up
    proto::Status next;        // the broker's answer to the next request that goes out
    bool next_fd;              // whether that answer carries a descriptor
    int calls_before;          // calls that give up while the late reply is still on its way
  };
  const Case cases[] = {
      // Without the drop, the next open would read the refusal as its own.
      {"late refusal, next open granted", {reply(proto::Status::Denied), false, false, 150ms},
       proto::Status::Success, true, 0},
      // Without the drop, the next open would take the late descriptor for its file.
      {"late descriptor, next open refused", {reply(proto::Status::Success), true, false, 150ms},
       proto::Status::Denied, false, 0},
      // The broker stays silent past a second call's time-out too; that call sends nothing.
      {"late past two time-outs", {reply(proto::Status::Denied), false, false, 250ms},
       proto::Status::Success, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = testing::capture_events();
    FakeBroker broker({c.late, {reply(c.next), c.next_fd}});
    {
      BrokerClient client(broker.take_client_end(), 100ms);
      auto first = client.open_read("/srv/first.pem");
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().to_io_error().os_error(), ETIMEDOUT);
      for (int i = 0; i < c.calls_before; ++i) {
        auto waiting = client.ping();
        ASSERT_FALSE(waiting);
        EXPECT_EQ(waiting.error().to_io_error().os_error(), ETIMEDOUT);
      }
      // Well past the late reply: the next call takes it first, then sends its own.
      std::this_thread::sleep_for(c.late.delay);
      auto next = client.open_read("/srv/next.pem");
      if (c.next == proto::Status::Success) {
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_TRUE(is_open(next->get()));
      } else {
        ASSERT_FALSE(next);
        EXPECT_TRUE(next.error().is<Denied>()) << next.error().message();
        EXPECT_EQ(next.error().path(), "/srv/next.pem");
      }
    }
    broker.join();
    ASSERT_EQ(broker.received().size(), 2u);
    // The late reply's descriptor was closed, not leaked.
    if (c.late.attach_fd) {
      ASSERT_FALSE(broker.pipes.empty());
      EXPECT_TRUE(reader_gone(broker.pipes.front().get()));
    }
    std::size_t given_up = 0;
    for (const std::string& line : events->events()) {
      if (line.find("broker did not answer in time") != std::string::npos) ++given_up;
    }
    EXPECT_EQ(given_up, 1u + static_cast<std::size_t>(c.calls_before));
  }
}

TEST(BrokerClient, CallerWaitingForTheLockGivesUpToo) {
  FakeBroker broker({{"", false, true}});
  BrokerClient client(broker.take_client_end(), 200ms);
  std::optional<kiv::Expected<void, BrokerError>> first;
  std::thread holder([&] { first.emplace(client.ping()); });
  std::this_thread::sleep_for(20ms);
  auto second = client.ping();
  holder.join();
  ASSERT_TRUE(first && !*first);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<Io>());
  EXPECT_EQ(second.error().to_io_error().os_error(), ETIMEDOUT);
}

TEST(BrokerClient, AsPrivfileBrokerOpensByModeAndConvertsErrors) {
  FakeBroker broker({{reply(proto::Status::Success), true}, {reply(proto::Status::Denied)}});
  BrokerClient client(broker.take_client_end());
  const privfile::Broker& files = client.as_privfile_broker();
  auto log = files.open(privfile::Access::Append, "/var/log/kiv/a.log");
  ASSERT_TRUE(log) << log.error().message();
  auto key = files.open(privfile::Access::Read, "/srv/key.pem");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(key.error().message(), "/srv/key.pem" + std::string(NOT_A_FILE));
  broker.join();
  ASSERT_EQ(broker.received().size(), 2u);
  EXPECT_EQ(broker.received()[0][1], 1);  // Append
  EXPECT_EQ(broker.received()[1][1], 0);  // Read
}

TEST(BrokerClientSlot, InstallsOnceForTheProcess) {
  // The slot is process-wide and never cleared: check it in a child of its own.
  EXPECT_EXIT(
      {
        if (client() != nullptr) std::_Exit(2);
        auto ends = sock::pair();
        auto first = std::make_unique<BrokerClient>(std::move(ends->first));
        const BrokerClient* installed = first.get();
        if (!install(std::move(first))) std::_Exit(3);
        if (client() != installed) std::_Exit(4);
        const int second_fd = ::dup(0);
        auto again = install(std::make_unique<BrokerClient>(common::UniqueFd(second_fd)));
        if (again || again.error().message() != "a broker client is already installed" ||
            again.error().kind() != IoErrorKind::Other) {
          std::_Exit(5);
        }
        if (client() != installed || is_open(second_fd)) std::_Exit(6);
        // Privileged files refused for lack of permission now go to this client.
        if (privfile::installed_broker() != &installed->as_privfile_broker() || !is_brokered()) {
          std::_Exit(7);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv::core::broker::client
